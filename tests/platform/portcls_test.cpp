// The port-class adapter functions: the adapter device and its start routine, the answer to the driver's
// other devices, power to IAdapterPowerManagement, the subdevice limit, physical connections, the release at
// stop and removal, and CUnknown.
#include <wdm.h>

#include <portcls.h>
#include <stdunk.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/io_state.h"
#include "platform/io_fixture.h"
#include "portcls/portcls_internal.h"
#include "sim/pnp.h"
#include "sim/portcls.h"
#include "support/sim_test.h"

namespace {

using iotest::TestBus;
using iotest::TestDriver;
using iotest::U;

// Pool tag for the objects the tests allocate, so that PoolBytesInUse(kTag) can show whether any
// of them is left. The characters are reversed because the value is stored low byte first.
constexpr ULONG kTag = 'tseT';  // "Test"

// An adapter power object as a driver writes one.
class TestPower : public IAdapterPowerManagement, public CUnknown {
  public:
    // With a null outer the object is its own unknown. The log is borrowed and must outlive the
    // object, whose destructor still writes to it.
    TestPower(PUNKNOWN outer, std::vector<std::string>* log) : CUnknown(outer), log_(log) {}
    // Marks in the shared log the moment the last reference goes, which lets the tests check
    // release order against the bus's IRPs.
    ~TestPower() override { log_->push_back("power object gone"); }
    DECLARE_STD_UNKNOWN()
    void PowerChangeState(POWER_STATE s) override {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        // PowerDeviceD0 is 1, so one is taken off to get the usual name: PowerDeviceD3 is 4 and
        // logs as "change D3".
        log_->push_back("change D" + std::to_string(s.DeviceState - 1));
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE s) override {
        log_->push_back("query D" + std::to_string(s.DeviceState - 1));
        // Tests change queryAnswer to make the adapter refuse a power query.
        return queryAnswer;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override {
        log_->push_back("capabilities");
        // A mark the test can look for in the final capabilities to see that the adapter's changes
        // reach the caller.
        caps->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS queryAnswer = STATUS_SUCCESS;

  private:
    std::vector<std::string>* log_;
};

// Both IIDs give the same interface pointer. On failure the output is set to null, so a caller
// never keeps a stale pointer.
NTSTATUS TestPower::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *out = static_cast<IAdapterPowerManagement*>(this);
        // The reference handed to the caller, who must release it.
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// A port as the library sees it: it can close its instances and let go of its miniport.
class FakePort : public IPortClassSubdevice, public CUnknown {
  public:
    FakePort(std::string name, std::vector<std::string>* log)
        : CUnknown(nullptr), name_(std::move(name)), log_(log) {}
    // Logged when the count reaches zero, which may be long after the library has let go if the
    // driver holds a reference of its own.
    ~FakePort() override { log_->push_back("port gone " + name_); }
    DECLARE_STD_UNKNOWN()
    void CloseInstances() override { log_->push_back("close " + name_); }
    // Only logs. There is no real miniport, so the tests check when the library calls this, not
    // what it frees.
    void ReleaseMiniport() override { log_->push_back("miniport " + name_); }

  private:
    std::string name_;
    std::vector<std::string>* log_;
};

// Answers to IID_IPortClassSubdevice, the interface through which CloseInstances and
// ReleaseMiniport are reached.
NTSTATUS FakePort::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortClassSubdevice)) {
        *out = static_cast<IPortClassSubdevice*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Fixture for a driver built on the port-class library: the driver only supplies AddDevice and
// Start, and the library's dispatch routine handles the IRPs. Tests set maxObjects and onStart
// before Plug. log takes the driver's own calls, while bus.log is also lent to the power objects
// and some ports, so their entries interleave with the IRPs that reach the PDO.
class PortCls : public simtest::MachineTest {
  public:
    // AddDevice and Start are plain function pointers with no context argument, so they find the
    // fixture here. Only one fixture may be live at a time.
    static inline PortCls* self = nullptr;

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        self->pdoSeen = pdo;
        // The 544 bytes of extension are the library's 512 plus 32 for the driver.
        return PcAddAdapterDevice(driver, pdo, Start, self->maxObjects, 544);
    }
    static NTSTATUS Start(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
        // Recorded before onStart runs and never cleared, so after a removal fdo may name a device
        // that no longer exists.
        self->fdo = fdo;
        self->log.push_back("start");
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MinorFunction, IRP_MN_START_DEVICE);
        EXPECT_NE(resources, nullptr);
        if (resources) {
            // The test PDO has no hardware resources: the list must be there, but empty.
            EXPECT_EQ(resources->NumberOfEntries(), 0u);
        }
        // The start routine's status becomes the result of the start, which is how the tests
        // inject failures.
        return self->onStart ? self->onStart(fdo) : STATUS_SUCCESS;
    }

    void SetUp() override {
        self = this;
        // Runs at each driver load. PcInitializeAdapterDriver takes over the dispatch table and
        // records AddDevice for the devices that arrive later.
        driver.entry = [](PDRIVER_OBJECT d) { return PcInitializeAdapterDriver(d, nullptr, AddDevice); };
        bus.log.clear();
        sim::Pnp pnp(m());
        pnp.AddService({"TestDrv",
                        TestDriver::Entry,
                        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv",
                        {"TEST\\DEVICE"}});
        pdo = pnp.CreatePdo(bus, "testbus", "TEST\\DEVICE");
    }
    void TearDown() override {
        MachineTest::TearDown();
        // Cleared only after the base teardown, so driver callbacks that run during it still find
        // the fixture.
        self = nullptr;
    }

    // The start registers a power object, which the library then holds alone.
    NTSTATUS RegisterPower(PDEVICE_OBJECT fdo) {
        // A new CUnknown starts with a count of zero, so the AddRef that follows gives this
        // function its own reference for the time of the call.
        power = new (NonPagedPool, kTag) TestPower(nullptr, &bus.log);
        power->AddRef();
        NTSTATUS st = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(power), fdo);
        // After a successful registration this leaves the library's reference as the only one.
        // After a failed one the count drops to zero and the object is deleted here.
        power->Release();
        return st;
    }

    TestDriver driver;
    TestBus bus;
    PDEVICE_OBJECT pdo = nullptr, pdoSeen = nullptr, fdo = nullptr;
    // The subdevice limit handed to PcAddAdapterDevice, so a change has to come before Plug.
    ULONG maxObjects = 14;
    std::function<NTSTATUS(PDEVICE_OBJECT)> onStart;
    // Not owned: valid only while the library holds the object, that is until the next stop or
    // removal.
    TestPower* power = nullptr;
    std::vector<std::string> log;
};

TEST_F(PortCls, TheAdapterDeviceSitsOnThePdoAndStartsOnStartDevice) {
    sim::Pnp pnp(m());
    sim::PortClass pc(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    // The library fills every slot of the dispatch table, so requests to other devices of the
    // driver come to it as well.
    for (auto f : driver.object->MajorFunction) EXPECT_EQ(f, PcDispatchIrp);
    EXPECT_EQ(pdoSeen, pdo);
    EXPECT_EQ(log, std::vector<std::string>{"start"});
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(pnp.Top(pdo), fdo);
    EXPECT_TRUE(pc.IsAdapterDevice(fdo));
    EXPECT_EQ(pc.MaxObjects(fdo), 14u);
    // Counts runs of the start routine for this device. A stop and a new start raise it to 2.
    EXPECT_EQ(pc.Starts(fdo), 1);
    EXPECT_EQ(pc.DeviceState(fdo), PowerDeviceD0);
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
    // The driver's part of the extension follows the library's 512 bytes and starts zeroed.
    auto* ext = static_cast<UCHAR*>(fdo->DeviceExtension);
    // Checks the 32 bytes from 512 to 543.
    for (size_t i = PORT_CLASS_DEVICE_EXTENSION_SIZE; i < 544; ++i) EXPECT_EQ(ext[i], 0) << i;
    // The start reached the bus first.
    EXPECT_EQ(bus.log.front(), "pdo pnp 0");
}

TEST_F(PortCls, FailedStartRoutineFailsTheStartAndTheDeviceIsRemoved) {
    onStart = [](PDEVICE_OBJECT) { return STATUS_INSUFFICIENT_RESOURCES; };
    sim::Pnp pnp(m());
    EXPECT_EQ(pnp.Plug(pdo), STATUS_INSUFFICIENT_RESOURCES);
    // By now fdo names a deleted device. It serves only as a key for the lookup and must not be
    // dereferenced.
    EXPECT_FALSE(sim::PortClass(m()).IsAdapterDevice(fdo));
    EXPECT_EQ(pnp.Top(pdo), pdo);
    // The failed start removed the adapter device, and the driver, left without devices, was
    // unloaded.
    EXPECT_EQ(driver.unloads, 1);
}

TEST_F(PortCls, InjectedFailuresOfTheAdapterFunctions) {
    sim::Pnp pnp(m());
    // Fails the first call made from here on. Each fault fires once, so the later steps get past
    // the functions that failed before.
    m().faults().FailNth("PcInitializeAdapterDriver", 1);
    EXPECT_EQ(pnp.LoadDriver("TestDrv"), STATUS_INSUFFICIENT_RESOURCES);
    // The driver now loads, and the failure comes from AddDevice instead.
    m().faults().FailNth("PcAddAdapterDevice", 1);
    EXPECT_EQ(pnp.Plug(pdo), STATUS_INSUFFICIENT_RESOURCES);
    onStart = [this](PDEVICE_OBJECT f) { return RegisterPower(f); };
    m().faults().FailNth("PcRegisterAdapterPowerManagement", 1);
    // The failed registration is returned by onStart and so fails the whole start. The device is
    // removed again, which is why the next Plug can begin afresh.
    EXPECT_EQ(pnp.Plug(pdo), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(sim::PortClass(m()).HasPowerManagement(fdo));
}

TEST_F(PortCls, TheDriversOwnDevicesGetCleanupAndNothingElse) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    UNICODE_STRING name = U(L"\\Device\\TestCtl");
    PDEVICE_OBJECT control = nullptr;
    // The extension is larger than the library's 512 bytes (528), so a library that mistook this
    // for an adapter device would have room to write there, and the zero check below would show
    // it.
    ASSERT_EQ(IoCreateDevice(driver.object, 528, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &control),
              STATUS_SUCCESS);
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    struct Case {
        UCHAR major;
        NTSTATUS status;
    };
    // Cleanup is the one request that succeeds. Even create and close are refused.
    for (Case k : {Case{IRP_MJ_CLEANUP, STATUS_SUCCESS}, Case{IRP_MJ_CREATE, STATUS_INVALID_DEVICE_REQUEST},
                   Case{IRP_MJ_CLOSE, STATUS_INVALID_DEVICE_REQUEST},
                   Case{IRP_MJ_DEVICE_CONTROL, STATUS_INVALID_DEVICE_REQUEST},
                   Case{IRP_MJ_POWER, STATUS_INVALID_DEVICE_REQUEST},
                   Case{IRP_MJ_PNP, STATUS_INVALID_DEVICE_REQUEST}}) {
        // Starts at a value other than zero, so the check below proves that the request's
        // information was really set to zero.
        ULONG_PTR info = 99;
        // No case expects the STATUS_NOT_SUPPORTED passed in here, so a request that came back
        // untouched would not pass.
        EXPECT_EQ(sim::detail::IoSendAndWait(control, nullptr, k.major, 0, STATUS_NOT_SUPPORTED, KernelMode,
                                             {}, &info),
                  k.status)
            << sim::detail::MajorName(k.major);
        EXPECT_EQ(info, 0u);
    }
    auto* ext = static_cast<UCHAR*>(control->DeviceExtension);
    for (size_t i = 0; i < 528; ++i) ASSERT_EQ(ext[i], 0) << i;
    // The control device belongs to the test, and while it exists the driver still has a device
    // and cannot unload.
    IoDeleteDevice(control);
}

TEST_F(PortCls, PowerReachesTheAdapterInTheRightOrderAroundTheBus) {
    onStart = [this](PDEVICE_OBJECT f) { return RegisterPower(f); };
    sim::Pnp pnp(m());
    sim::PortClass pc(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    // Started in D0: the adapter hears of capabilities only; S0 and the D0 that follows change nothing.
    EXPECT_EQ(bus.log, (std::vector<std::string>{"pdo pnp 0", "pdo pnp 9", "capabilities", "pdo power 2 0 1",
                                                 "pdo power 2 1 1"}));
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(pnp.QueryCapabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    // One power request with the result it must give, the shared log it must leave and the device
    // state afterwards. send is a callable so that the request goes out inside the loop, after the
    // log is cleared.
    struct Step {
        const char* name;
        std::function<NTSTATUS()> send;
        NTSTATUS status;
        std::vector<std::string> log;
        DEVICE_POWER_STATE after;
    };
    POWER_STATE d2, s3;
    // POWER_STATE is a union, so a device query and a system query each need their own variable
    // with the matching member set.
    d2.DeviceState = PowerDeviceD2;
    s3.SystemState = PowerSystemSleeping3;
    // The steps build on each other and must stay in this order. S0 leaves the adapter in D3 until
    // D0 is asked for, a second D0 reaches only the bus, and S3 takes the adapter from D0 to D3
    // before the bus sees it. A query asks about a state without entering it.
    const Step steps[] = {
        // Down: the adapter first, then the bus. Up: the bus first.
        {"D3",
         [&] { return pnp.SetDevicePower(pdo, PowerDeviceD3); },
         STATUS_SUCCESS,
         {"change D3", "pdo power 2 1 4"},
         PowerDeviceD3},
        {"S0",
         [&] { return pnp.SetSystemPower(pdo, PowerSystemWorking); },
         STATUS_SUCCESS,
         {"pdo power 2 0 1"},
         PowerDeviceD3},
        {"D0",
         [&] { return pnp.SetDevicePower(pdo, PowerDeviceD0); },
         STATUS_SUCCESS,
         {"pdo power 2 1 1", "change D0"},
         PowerDeviceD0},
        {"D0 again",
         [&] { return pnp.SetDevicePower(pdo, PowerDeviceD0); },
         STATUS_SUCCESS,
         {"pdo power 2 1 1"},
         PowerDeviceD0},
        {"query D2",
         [&] { return pnp.QueryPower(pdo, DevicePowerState, d2); },
         STATUS_SUCCESS,
         {"query D2", "pdo power 3 1 3"},
         PowerDeviceD0},
        {"S3",
         [&] { return pnp.SetSystemPower(pdo, PowerSystemSleeping3); },
         STATUS_SUCCESS,
         {"change D3", "pdo power 2 0 4"},
         PowerDeviceD3},
        {"query S3",
         [&] { return pnp.QueryPower(pdo, SystemPowerState, s3); },
         STATUS_SUCCESS,
         {"query D3", "pdo power 3 0 4"},
         PowerDeviceD3},
        {"unspecified",
         [&] { return pnp.SetDevicePower(pdo, PowerDeviceUnspecified); },
         STATUS_SUCCESS,
         {"pdo power 2 1 0"},
         PowerDeviceD3},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.name);
        bus.log.clear();
        EXPECT_EQ(k.send(), k.status);
        EXPECT_EQ(bus.log, k.log);
        // The library's own record and the power manager's must agree after each step.
        EXPECT_EQ(pc.DeviceState(fdo), k.after);
        EXPECT_EQ(pnp.PowerState(fdo), k.after);
    }
    // A refused query stops at the adapter.
    power->queryAnswer = STATUS_NOT_IMPLEMENTED;
    bus.log.clear();
    // The adapter's status comes back unchanged, and the log has no "pdo power 3 1 3", so the bus
    // was not asked.
    EXPECT_EQ(pnp.QueryPower(pdo, DevicePowerState, d2), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(bus.log, std::vector<std::string>{"query D2"});
}

TEST_F(PortCls, SubdevicesAreLimitedAndNamedOnce) {
    // Two is enough to let the third valid name below hit the limit.
    maxObjects = 2;
    // Static because the port lives on until the library releases it, after the test body has
    // ended, and its destructor still writes here.
    static std::vector<std::string> portLog;
    onStart = [this](PDEVICE_OBJECT f) {
        struct Case {
            const wchar_t* name;
            PDEVICE_OBJECT device;
            NTSTATUS status;
        };
        FakePort* port = new (NonPagedPool, kTag) FakePort("p", &portLog);
        // Keeps the port alive across the registrations that fail.
        port->AddRef();
        auto* unk = static_cast<IPortClassSubdevice*>(port);
        // Order matters. The name in another case collides, and a device that is not the adapter
        // is refused without using up "Topology" or a place. "Topology" then takes the second of
        // two places, so "Midi1-1" finds none left.
        const Case cases[] = {
            {L"Wave1-1", f, STATUS_SUCCESS},
            {L"wave1-1", f, STATUS_OBJECT_NAME_COLLISION},
            {L"Topology", pdo, STATUS_INVALID_PARAMETER},
            {L"Topology", f, STATUS_SUCCESS},
            {L"Midi1-1", f, STATUS_INSUFFICIENT_RESOURCES},
        };
        for (const Case& k : cases)
            EXPECT_EQ(PcRegisterSubdevice(k.device, const_cast<PWSTR>(k.name), unk), k.status)
                << simtest::Narrow(k.name);
        port->Release();
        return STATUS_SUCCESS;
    };
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    // Names keep the spelling they were registered with, in the order of registration.
    EXPECT_EQ(sim::PortClass(m()).Subdevices(fdo), (std::vector<std::string>{"Wave1-1", "Topology"}));
    EXPECT_TRUE(portLog.empty());  // the registrations hold the port
}

TEST_F(PortCls, PhysicalConnectionsAreRecordedAndOnePinMayTakeSeveral) {
    static std::vector<std::string> portLog;
    // Static so that the lambda, which captures nothing, and the checks after Plug can both reach
    // them.
    static FakePort *topo, *wave1, *wave2;
    onStart = [](PDEVICE_OBJECT f) {
        topo = new (NonPagedPool, kTag) FakePort("topo", &portLog);
        wave1 = new (NonPagedPool, kTag) FakePort("w1", &portLog);
        wave2 = new (NonPagedPool, kTag) FakePort("w2", &portLog);
        // The test's own references, which keep the pointers valid for the comparisons below until
        // the loop at the end releases them.
        for (FakePort* p : {topo, wave1, wave2}) p->AddRef();
        PUNKNOWN t = static_cast<IPortClassSubdevice*>(topo), w1 = static_cast<IPortClassSubdevice*>(wave1),
                 w2 = static_cast<IPortClassSubdevice*>(wave2);
        // Two different sources join the same input, pin 0 of topo, and neither replaces the
        // other.
        EXPECT_EQ(PcRegisterPhysicalConnection(f, w1, 0, t, 0), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterPhysicalConnection(f, w2, 0, t, 0), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterPhysicalConnection(f, t, 33, w1, 3), STATUS_SUCCESS);
        // A connection needs both ends. The refused one leaves no record, so the count below is
        // three and not four.
        EXPECT_EQ(PcRegisterPhysicalConnection(f, t, 33, nullptr, 3), STATUS_INVALID_PARAMETER);
        return STATUS_SUCCESS;
    };
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    auto c = sim::PortClass(m()).Connections(fdo);
    ASSERT_EQ(c.size(), 3u);
    // The library records the interface pointer it was given. FakePort has several bases, so the
    // comparison must use the same cast and not the FakePort pointer itself.
    const void* t = static_cast<IPortClassSubdevice*>(topo);
    EXPECT_EQ(c[0].from, static_cast<IPortClassSubdevice*>(wave1));
    EXPECT_EQ(c[1].from, static_cast<IPortClassSubdevice*>(wave2));
    EXPECT_EQ(c[0].to, t);
    EXPECT_EQ(c[1].to, t);
    EXPECT_EQ(c[1].toPin, 0u);
    EXPECT_EQ(c[2].from, t);
    EXPECT_EQ(c[2].fromPin, 33u);
    EXPECT_EQ(c[2].toPin, 3u);
    for (FakePort* p : {topo, wave1, wave2}) p->Release();
}

// At removal the library lets go of everything it holds, in order, before the remove reaches the bus, even
// though the driver still holds its own port references.
TEST_F(PortCls, RemovalReleasesMiniportsPortsAndThePowerObjectBeforeTheBusSeesIt) {
    // Static because the unload lambda captures nothing and has to reach the ports after the
    // removal.
    static FakePort *a, *b;
    onStart = [this](PDEVICE_OBJECT f) {
        a = new (NonPagedPool, kTag) FakePort("A", &bus.log);
        b = new (NonPagedPool, kTag) FakePort("B", &bus.log);
        for (FakePort* p : {a, b}) p->AddRef();  // the driver's own, kept
        EXPECT_EQ(PcRegisterSubdevice(f, const_cast<PWSTR>(L"A"), static_cast<IPortClassSubdevice*>(a)),
                  STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(f, const_cast<PWSTR>(L"B"), static_cast<IPortClassSubdevice*>(b)),
                  STATUS_SUCCESS);
        // The power object shares bus.log with the ports, so one list shows the order of
        // everything.
        return RegisterPower(f);
    };
    // The driver lets its own references go when it unloads, after the removal.
    driver.unload = [](PDRIVER_OBJECT) {
        // Drops the last references, so "port gone" is logged here, after the bus has seen the
        // remove.
        for (FakePort* p : {a, b}) p->Release();
    };
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    bus.log.clear();
    pnp.Gone(pdo);
    pnp.WaitIdle();
    // Surprise removal (23) releases nothing. At the remove all ports are closed first, then all
    // miniports are released, each in order of registration, then the power object goes. Only
    // after that does the remove (2) reach the bus.
    EXPECT_EQ(bus.log,
              (std::vector<std::string>{"pdo pnp 23", "close A", "close B", "miniport A", "miniport B",
                                        "power object gone", "pdo pnp 2", "port gone A", "port gone B"}));
    EXPECT_EQ(driver.unloads, 1);
    // Both ports and the power object carry this tag, so zero means that no reference was left
    // over.
    EXPECT_EQ(m().PoolBytesInUse(kTag), 0u);
}

TEST_F(PortCls, StopReleasesLikeRemovalAndAStartAgainCallsTheStartRoutineAgain) {
    onStart = [this](PDEVICE_OBJECT f) { return RegisterPower(f); };
    sim::Pnp pnp(m());
    sim::PortClass pc(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    bus.log.clear();
    EXPECT_EQ(pnp.Stop(pdo), STATUS_SUCCESS);
    // Query-stop (5) releases nothing, since the stop may still be cancelled. The release happens
    // at the stop itself (4), before the bus sees it.
    EXPECT_EQ(bus.log, (std::vector<std::string>{"pdo pnp 5", "power object gone", "pdo pnp 4"}));
    EXPECT_FALSE(pc.HasPowerManagement(fdo));
    // Stop gives up what the start routine registered, not the adapter device.
    EXPECT_TRUE(pc.IsAdapterDevice(fdo));
    EXPECT_EQ(pnp.Start(pdo), STATUS_SUCCESS);
    EXPECT_EQ(pc.Starts(fdo), 2);
    // onStart made a new power object. The earlier one was deleted at the stop.
    EXPECT_TRUE(pc.HasPowerManagement(fdo));
}

TEST_F(PortCls, SubdevicesOpenByNameOnTheAdapterDevice) {
    static FakePort* port;
    onStart = [](PDEVICE_OBJECT f) {
        // No reference is taken for the test, so the one the registration takes is the only one
        // and the port dies when the library lets go. The lambda captures nothing and therefore
        // reaches the log through self.
        port = new (NonPagedPool, kTag) FakePort("W", &self->log);
        return PcRegisterSubdevice(f, const_cast<PWSTR>(L"Wave1-1"), static_cast<IPortClassSubdevice*>(port));
    };
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    std::string pdoName;
    // The bus chose the PDO's name, so it is found by resolving every name under \Device until one
    // leads to the PDO.
    for (auto& n : pnp.Names("\\Device"))
        if (pnp.Resolve(n) == pdo) pdoName = n;
    ASSERT_FALSE(pdoName.empty());
    // Widens character by character, which is enough for a plain ASCII device name.
    std::u16string path(pdoName.begin(), pdoName.end());
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(sim::detail::IoOpenFile(path + u"\\Wave1-2", UserMode, 0, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    // The rest of the path after the device name selects the subdevice, and case does not matter:
    // "wave1-1" opens "Wave1-1".
    ASSERT_EQ(sim::detail::IoOpenFile(path + u"\\wave1-1", UserMode, 0, &file), STATUS_SUCCESS);
    EXPECT_NE(file->FsContext, nullptr);
    // The removal waits for the open filter.
    pnp.Gone(pdo);
    pnp.WaitIdle();
    // The subdevice's file counts as open on the stack, so the remove is held back until it is
    // closed.
    EXPECT_EQ(bus.removed, 0);
    sim::detail::IoCloseFileHandle(file);
    pnp.WaitIdle();
    EXPECT_EQ(bus.removed, 1);
    // Nothing is logged between "start" and the close of the file. The three releases come only
    // with the remove that follows.
    EXPECT_EQ(log, (std::vector<std::string>{"start", "close W", "miniport W", "port gone W"}));
}

TEST_F(PortCls, ADriverThatWritesIntoTheReservedAreaIsReported) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    // Clears exactly the library's 512 bytes and leaves the driver's own 32 alone.
    std::memset(fdo->DeviceExtension, 0, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    DEVICE_CAPABILITIES caps{};
    // Sends an IRP through the library, which then notices the damage. Its status is ignored
    // because only the report matters.
    pnp.QueryCapabilities(pdo, &caps);
    EXPECT_TRUE(Reported("portcls", "overwrote the port-class library's part of the extension"));
}

// ---- CUnknown ----

struct Counted : public IResourceList, public CUnknown {
    explicit Counted(PUNKNOWN outer) : CUnknown(outer) {}
    DECLARE_STD_UNKNOWN()
    ULONG NumberOfEntries() override { return 7; }
    ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override { return nullptr; }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
        return nullptr;
    }
    NTSTATUS AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override { return 0; }
    NTSTATUS AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override { return 0; }
    PCM_RESOURCE_LIST TranslatedList() override { return nullptr; }
    PCM_RESOURCE_LIST UntranslatedList() override { return nullptr; }
    // Left uninitialized by the constructor on purpose: if it reads as zero, the allocation itself
    // did the clearing.
    ULONG payload[4];
};

NTSTATUS Counted::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IResourceList)) {
        *out = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // The base class answers for IID_IUnknown and refuses other IIDs, clearing the output pointer.
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

TEST_F(PortCls, CUnknownCountsReferencesZeroFillsAndFreesItsPool) {
    // Fills fresh pool with a pattern, so that zeros in the object cannot be there by chance.
    m().SetPoison(true);
    auto* o = new (NonPagedPool, kTag) Counted(nullptr);
    ASSERT_NE(o, nullptr);
    for (ULONG v : o->payload) EXPECT_EQ(v, 0u);  // fresh pool would be poisoned
    EXPECT_GT(m().PoolBytesInUse(kTag), 0u);
    // Without an outer unknown the object is its own: the faces count on the non-delegating unknown.
    EXPECT_EQ(o->AddRef(), 1u);
    // The same count reached through the outer unknown: the AddRef before gave 1, this one gives
    // 2.
    EXPECT_EQ(o->GetOuterUnknown()->AddRef(), 2u);
    PUNKNOWN unknown = nullptr;
    // A successful query adds a reference, so the count is now 3, and the query for the resource
    // list below makes it 4.
    EXPECT_EQ(o->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), STATUS_SUCCESS);
    EXPECT_EQ(unknown, o->GetOuterUnknown());
    IResourceList* list = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IResourceList, reinterpret_cast<PVOID*>(&list)), STATUS_SUCCESS);
    EXPECT_EQ(list->NumberOfEntries(), 7u);
    // Starts non-null so that the check below can tell whether a failed query clears the pointer.
    PVOID none = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(o->QueryInterface(IID_IAdapterPowerManagement, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    // Releasing through any of the interfaces lowers the one shared count: 4 to 3 here, then 2, 1
    // and 0, where the object is deleted.
    EXPECT_EQ(list->Release(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(o->Release(), 1u);
    EXPECT_EQ(o->Release(), 0u);
    EXPECT_EQ(m().PoolBytesInUse(kTag), 0u);

    // An aggregated object's faces go to its outer unknown; its own count is the non-delegating one.
    auto* outer = new (NonPagedPool, kTag) Counted(nullptr);
    outer->AddRef();
    // Allocated without a tag, so it is counted under PC_NEW_TAG, apart from the outer object.
    auto* inner = new (NonPagedPool) Counted(outer->GetOuterUnknown());
    EXPECT_GT(m().PoolBytesInUse(PC_NEW_TAG), 0u);
    // The call is passed to the outer object, whose count goes from 1 to 2. The inner object's own
    // count is still zero.
    EXPECT_EQ(inner->AddRef(), 2u);  // the outer's count
    EXPECT_EQ(inner->Release(), 1u);
    EXPECT_EQ(inner->NonDelegatingAddRef(), 1u);
    // The inner object's own count went from 0 to 1 and is now back at 0, which deletes it without
    // touching the outer one.
    EXPECT_EQ(inner->NonDelegatingRelease(), 0u);
    EXPECT_EQ(m().PoolBytesInUse(PC_NEW_TAG), 0u);
    outer->Release();
    EXPECT_EQ(m().PoolBytesInUse(kTag), 0u);
}

}  // namespace
