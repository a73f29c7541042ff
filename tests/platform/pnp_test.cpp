// The PnP and power managers: arrival (AddDevice, start, capabilities, S0 and D0), query-remove judged by the
// IRP's final status, surprise removal waiting for the stack's files, unload once the driver's devices are
// gone, query-interface, power steps, stop and start, and shutdown.
#include <wdm.h>

#include <string>
#include <vector>

#include "kernel/io_internal.h"
#include "platform/io_fixture.h"
#include "sim/pnp.h"
#include "support/sim_test.h"

namespace {

using iotest::CompleteIrp;
using iotest::TestBus;
using iotest::TestDriver;
using iotest::U;

// Fixture with a one-device function driver on top of a bus-owned PDO. The lambdas in SetUp play
// the driver and append each call to log, while bus.log holds what got through to the PDO, so a
// test compares the two for order. Entries read "fdo pnp <minor>" and "fdo power <minor> <type>
// <state>", in decimal. Tests steer the driver by setting addStatus, startStatus, registerShutdown
// or pnpHook before the request that reads them.
class Pnp : public simtest::MachineTest {
  protected:
    void SetUp() override {
        driver.addDevice = [this](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) -> NTSTATUS {
            log.push_back("AddDevice");
            // Fails before any device exists, so a failing AddDevice has nothing to undo.
            if (addStatus != STATUS_SUCCESS) return addStatus;
            UNICODE_STRING name = U(L"\\Device\\TestFdo");
            NTSTATUS st = IoCreateDevice(d, 16, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
            if (!NT_SUCCESS(st)) return st;
            // The returned device is where every forwarded IRP goes. Attaching also makes the
            // FDO's StackSize one more than that of the device below it.
            lower = IoAttachDeviceToDeviceStack(fdo, pdo);
            // A device created in AddDevice keeps this flag until its driver clears it, and opens
            // are refused while it is set.
            fdo->Flags &= ~DO_DEVICE_INITIALIZING;
            if (registerShutdown) IoRegisterShutdownNotification(fdo);
            return STATUS_SUCCESS;
        };
        driver.dispatch[IRP_MJ_PNP] = [this](PDEVICE_OBJECT dev, PIRP irp) -> NTSTATUS {
            PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            // PnP IRPs must arrive on a system thread, not on the thread that called Plug or Gone.
            EXPECT_NE(KeGetCurrentThread(), testThread);
            log.push_back("fdo pnp " + std::to_string(s->MinorFunction));
            // A hook that returns true has completed the IRP itself and supplies the dispatch
            // return value. After that neither irp nor s may be touched, so the handler leaves at
            // once.
            if (pnpHook) {
                NTSTATUS st;
                if (pnpHook(irp, &st)) return st;
            }
            switch (s->MinorFunction) {
                case IRP_MN_REMOVE_DEVICE: {
                    // The control device is on no stack and gets no remove of its own, so it goes
                    // with the FDO. Otherwise the driver would still own a device and could not
                    // unload.
                    if (control) IoDeleteDevice(control);
                    control = nullptr;
                    irp->IoStatus.Status = STATUS_SUCCESS;
                    IoSkipCurrentIrpStackLocation(irp);
                    // The remove goes down while the FDO is still attached. Detach and delete
                    // follow, and the IRP is not touched again because the bus may already have
                    // completed it.
                    NTSTATUS st = IoCallDriver(lower, irp);
                    IoDetachDevice(lower);
                    IoDeleteDevice(dev);
                    fdo = nullptr;
                    return st;
                }
                case IRP_MN_START_DEVICE:
                    // A refused start is completed here and never reaches the bus. A successful
                    // one falls through to be marked and forwarded like the others.
                    if (startStatus != STATUS_SUCCESS) return CompleteIrp(irp, startStatus);
                    [[fallthrough]];
                case IRP_MN_QUERY_REMOVE_DEVICE:
                case IRP_MN_CANCEL_REMOVE_DEVICE:
                case IRP_MN_SURPRISE_REMOVAL:
                case IRP_MN_QUERY_STOP_DEVICE:
                case IRP_MN_STOP_DEVICE:
                case IRP_MN_CANCEL_STOP_DEVICE:
                    irp->IoStatus.Status = STATUS_SUCCESS;
                    break;
                // Minors the driver does not handle go down with their status unchanged, so the
                // preset value or the bus's answer decides the result.
                default:
                    break;
            }
            // Must be read before the IRP is forwarded, since the bus may change the status and
            // complete it.
            if (s->MinorFunction == IRP_MN_QUERY_INTERFACE) presetSeen = irp->IoStatus.Status;
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(lower, irp);
        };
        driver.dispatch[IRP_MJ_POWER] = [this](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            // State is a union, so reading DeviceState also yields the system state's number when
            // Type is 0. For example, "2 1 4" is set-power, device, D3, and "2 0 1" is set-power,
            // system, S0.
            log.push_back("fdo power " + std::to_string(s->MinorFunction) + " " +
                          std::to_string(s->Parameters.Power.Type) + " " +
                          std::to_string(s->Parameters.Power.State.DeviceState));
            // Has to be called while the current stack location is still this driver's, hence
            // before the skip.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(lower, irp);
        };
        driver.dispatch[IRP_MJ_SHUTDOWN] = [this](PDEVICE_OBJECT, PIRP irp) {
            log.push_back("fdo shutdown");
            return CompleteIrp(irp, STATUS_SUCCESS);
        };
        testThread = KeGetCurrentThread();
        // Only a handle on the machine's PnP state: the service and PDO registered through it are
        // still there for the separate sim::Pnp each test creates.
        sim::Pnp pnp(m());
        pnp.AddService({"TestDrv",
                        TestDriver::Entry,
                        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv",
                        {"TEST\\DEVICE"}});
        // The ID is in lower case while the service lists it in upper case, so every successful
        // Plug also shows that matching ignores case.
        pdo = pnp.CreatePdo(bus, "testbus", "test\\device");
        ASSERT_NE(pdo, nullptr);
    }

    TestDriver driver;
    TestBus bus;
    // fdo and lower are set by AddDevice, and fdo goes back to null in the remove handler. control
    // stays null unless a test creates a control device.
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr, lower = nullptr, control = nullptr;
    PKTHREAD testThread = nullptr;
    NTSTATUS addStatus = STATUS_SUCCESS, startStatus = STATUS_SUCCESS;
    NTSTATUS presetSeen = 0;
    bool registerShutdown = false;
    // Sees each PnP IRP before the normal handling. It returns false to let that handling go on.
    std::function<bool(PIRP, NTSTATUS*)> pnpHook;
    std::vector<std::string> log;
};

TEST_F(Pnp, ArrivalAddsStartsQueriesCapabilitiesAndPowersUpInThePnpThread) {
    sim::Pnp pnp(m());
    EXPECT_EQ(pnp.Driver("TestDrv"), nullptr);  // loaded with its first device
    EXPECT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    EXPECT_NE(pnp.Driver("TestDrv"), nullptr);
    // Minor 0 is start and 9 is query-capabilities. Then come set-power S0 ("2 0 1") and D0 ("2 1
    // 1").
    EXPECT_EQ(log, (std::vector<std::string>{"AddDevice", "fdo pnp 0", "fdo pnp 9", "fdo power 2 0 1",
                                             "fdo power 2 1 1"}));
    EXPECT_EQ(bus.log,
              (std::vector<std::string>{"pdo pnp 0", "pdo pnp 9", "pdo power 2 0 1", "pdo power 2 1 1"}));
    EXPECT_EQ(pnp.Top(pdo), fdo);
    // One location for the PDO plus one for the FDO attached to it.
    EXPECT_EQ(fdo->StackSize, 2);
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(pnp.QueryCapabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Size, sizeof caps);
    EXPECT_EQ(caps.Version, 1);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
}

TEST_F(Pnp, ArrivalFailuresLeaveNoDriverBehind) {
    // add and start are what the driver answers, and expected is what Plug must hand back
    // unchanged.
    struct Case {
        const char* name;
        NTSTATUS add, start;
        NTSTATUS expected;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"AddDevice fails",
         STATUS_INSUFFICIENT_RESOURCES,
         STATUS_SUCCESS,
         STATUS_INSUFFICIENT_RESOURCES,
         {"AddDevice"}},
        // A failed start is followed by a remove, which deletes the FDO; the PDO stays.
        {"start fails",
         STATUS_SUCCESS,
         STATUS_UNSUCCESSFUL,
         STATUS_UNSUCCESSFUL,
         {"AddDevice", "fdo pnp 0", "fdo pnp 2"}},
    };
    sim::Pnp pnp(m());
    int unloads = 0;
    // Both cases plug the same PDO, so the second also proves that the first failure left the PDO
    // usable.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        addStatus = k.add;
        startStatus = k.start;
        EXPECT_EQ(pnp.Plug(pdo), k.expected);
        // After a failed AddDevice there is no FDO to send anything to, so no PnP IRP is logged. A
        // failed start is not followed by query-capabilities (9) or power.
        EXPECT_EQ(log, k.log);
        EXPECT_EQ(pnp.Top(pdo), pdo);
        // The driver is loaded anew for each case, so the count goes to 1 and then 2.
        EXPECT_EQ(driver.unloads, ++unloads);
        EXPECT_EQ(pnp.Driver("TestDrv"), nullptr);
    }
    // A device no driver serves stays without one.
    PDEVICE_OBJECT other = pnp.CreatePdo(bus, "testbus", "TEST\\OTHER");
    EXPECT_EQ(pnp.Plug(other), STATUS_NO_SUCH_DEVICE);
    pnp.Gone(other);
    pnp.WaitIdle();
    // Counts only the device without a driver. The fixture's own PDO was never reported gone and
    // is still present.
    EXPECT_EQ(bus.removed, 1);
}

TEST_F(Pnp, QueryRemoveIsJudgedByTheStatusTheIrpCompletedWith) {
    // completed is the status put in the IRP, returned is what the dispatch routine answers. They
    // differ only in the last case.
    struct Case {
        const char* name;
        NTSTATUS completed, returned;
        bool removed;
        const char* violation;  // the verifier's report, or null
    };
    const Case cases[] = {
        {"accepted", STATUS_SUCCESS, STATUS_SUCCESS, true, nullptr},
        {"refused busy", STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, false, nullptr},
        {"refused with an error", STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, false, nullptr},
        // The return value does not count: a driver that completes with success and answers busy is removed.
        {"busy answer over a completed success", STATUS_SUCCESS, STATUS_DEVICE_BUSY, true,
         "returned 0x80000011 but completed"},
    };
    sim::Pnp pnp(m());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
        log.clear();
        // Takes over the query-remove alone. The remove or cancel-remove that follows runs through
        // the fixture's normal handler.
        pnpHook = [&](PIRP irp, NTSTATUS* st) {
            if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_QUERY_REMOVE_DEVICE) return false;
            CompleteIrp(irp, k.completed);
            *st = k.returned;
            return true;
        };
        // The caller gets the IRP's status, so the last case yields success although the dispatch
        // routine answered busy.
        EXPECT_EQ(pnp.RequestRemoval(pdo), k.completed);
        // Cleared so that the second RequestRemoval in the refused cases is accepted by the normal
        // handler.
        pnpHook = nullptr;
        if (k.removed) {
            EXPECT_EQ(log, (std::vector<std::string>{"fdo pnp 1", "fdo pnp 2"}));
            EXPECT_EQ(pnp.Top(pdo), pdo);  // the PDO is still there; its FDO is gone
            EXPECT_EQ(pnp.Driver("TestDrv"), nullptr);
        } else {
            // A refusal is followed by cancel-remove (3), which tells the stack to carry on, and
            // the FDO stays on top.
            EXPECT_EQ(log, (std::vector<std::string>{"fdo pnp 1", "fdo pnp 3"}));
            EXPECT_EQ(pnp.Top(pdo), fdo);
            // Removes the device for real so that the next case can plug the PDO again.
            EXPECT_EQ(pnp.RequestRemoval(pdo), STATUS_SUCCESS);
        }
        if (k.violation) {
            // 0x80000011 is STATUS_DEVICE_BUSY, the value returned over an IRP completed with
            // success.
            EXPECT_TRUE(Reported("irp", k.violation));
        }
    }
}

TEST_F(Pnp, SurpriseRemovalWaitsForTheFilesOnTheStackThenRemovesAndDeletesThePdo) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::detail::IoOpenFile(u"\\Device\\TestFdo", UserMode, 0, &file), STATUS_SUCCESS);
    // The file was opened on the FDO's name but is counted for the whole stack, which is looked up
    // by its PDO.
    EXPECT_EQ(pnp.OpenFiles(pdo), 1);
    log.clear();
    pnp.Gone(pdo);
    pnp.WaitIdle();
    // Only surprise removal (23) has been sent. The open file holds back the remove (2), even once
    // the PnP work is idle.
    EXPECT_EQ(log, (std::vector<std::string>{"fdo pnp 23"}));
    EXPECT_EQ(bus.removed, 0);
    // Closing the last file lets the pending remove go on, and WaitIdle then waits for it to
    // finish.
    sim::detail::IoCloseFileHandle(file);
    pnp.WaitIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"fdo pnp 23", "fdo pnp 2"}));
    EXPECT_EQ(bus.removed, 1);
    EXPECT_FALSE(sim::detail::IoIsLiveDevice(pdo));
    EXPECT_EQ(driver.unloads, 1);
    EXPECT_TRUE(pnp.Names("\\Device").empty());
}

TEST_F(Pnp, UnloadWaitsUntilAControlDeviceHeldOpenIsGone) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    UNICODE_STRING name = U(L"\\Device\\TestCtl");
    ASSERT_EQ(IoCreateDevice(driver.object, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &control),
              STATUS_SUCCESS);
    // Cleared by hand because this device is created after the driver's entry routine has run. The
    // open below needs it.
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::detail::IoOpenFile(u"\\Device\\TestCtl", UserMode, 0, &file), STATUS_SUCCESS);
    pnp.Gone(pdo);
    pnp.WaitIdle();
    EXPECT_EQ(bus.removed, 1);  // the control device is on no stack: removal goes on
    // The name disappears as soon as the device is deleted, while the open file keeps the device
    // object itself, and so the driver, from going away.
    EXPECT_FALSE(pnp.NameExists("\\Device\\TestCtl"));
    EXPECT_EQ(driver.unloads, 0);
    sim::detail::IoCloseFileHandle(file);
    pnp.WaitIdle();
    EXPECT_EQ(driver.unloads, 1);
}

TEST_F(Pnp, QueryInterfaceStartsAsNotSupportedAndTheBusLeavesAnUnknownOneAlone) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    static const GUID kIid = {0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    INTERFACE iface{};
    // Fills the stack location before the IRP is sent. InterfaceType and Interface are pointers,
    // so kIid and iface must outlive the call.
    auto setup = [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &kIid;
        s->Parameters.QueryInterface.Size = sizeof iface;
        s->Parameters.QueryInterface.Version = 1;
        s->Parameters.QueryInterface.Interface = &iface;
    };
    EXPECT_EQ(pnp.SendPnp(pdo, IRP_MN_QUERY_INTERFACE, setup), STATUS_NOT_SUPPORTED);
    // The driver saw the preset value on the way down, and the bus left it alone, so the same
    // value came back to the sender.
    EXPECT_EQ(presetSeen, STATUS_NOT_SUPPORTED);
    bus.queryInterface = [&](PDEVICE_OBJECT, PIO_STACK_LOCATION s) -> NTSTATUS {
        if (!IsEqualGUID(*s->Parameters.QueryInterface.InterfaceType, kIid)) return STATUS_NOT_SUPPORTED;
        // Writes through the caller's pointer, which the check on iface.Version below picks up.
        s->Parameters.QueryInterface.Interface->Version = 1;
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(pnp.SendPnp(pdo, IRP_MN_QUERY_INTERFACE, setup), STATUS_SUCCESS);
    EXPECT_EQ(iface.Version, 1);
}

TEST_F(Pnp, PowerStepsStopAndStartArriveOneByOne) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    log.clear();
    EXPECT_EQ(pnp.SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    // S0 alone does not bring the device back from D3. The D0 request after it is a separate step.
    EXPECT_EQ(pnp.SetSystemPower(pdo, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(pnp.SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(pnp.QueryPower(pdo, DevicePowerState, d2), STATUS_SUCCESS);
    // The last entry is query-power (3) for a device state (1) of D2, whose number is 3. The other
    // three are set-power (2).
    EXPECT_EQ(log, (std::vector<std::string>{"fdo power 2 1 4", "fdo power 2 0 1", "fdo power 2 1 1",
                                             "fdo power 3 1 3"}));
    log.clear();
    EXPECT_EQ(pnp.Stop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.Start(pdo), STATUS_SUCCESS);
    // Stop sends query-stop (5) and then stop (4). Starting again repeats start, capabilities, S0
    // and D0, but there is no second AddDevice because the FDO was kept.
    EXPECT_EQ(log, (std::vector<std::string>{"fdo pnp 5", "fdo pnp 4", "fdo pnp 0", "fdo pnp 9",
                                             "fdo power 2 0 1", "fdo power 2 1 1"}));
    EXPECT_EQ(pnp.Start(pdo), STATUS_INVALID_DEVICE_STATE);  // only a stopped device starts again
}

TEST_F(Pnp, ShutdownSendsShutdownThenSystemPowerS5AndRemovesNothing) {
    // Has to be set before Plug, because AddDevice reads it when it registers the FDO.
    registerShutdown = true;
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.ShutdownRegistrations(), std::vector<PDEVICE_OBJECT>{fdo});
    log.clear();
    pnp.Shutdown();
    // "2 0 6" is set-power to PowerSystemShutdown. No device-state request and no remove goes with
    // it.
    EXPECT_EQ(log, (std::vector<std::string>{"fdo shutdown", "fdo power 2 0 6"}));
    EXPECT_EQ(pnp.Top(pdo), fdo);
}

TEST_F(Pnp, MachineShutdownRemovesEveryDeviceAndUnloadsTheDriver) {
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Plug(pdo), STATUS_SUCCESS);
    log.clear();
    // Unlike pnp.Shutdown above, ending the machine takes the devices away: surprise removal (23),
    // then remove (2). It returns the violations found, which must be none.
    auto v = ShutDown();
    EXPECT_TRUE(v.empty()) << simtest::Describe(v);
    EXPECT_EQ(log, (std::vector<std::string>{"fdo pnp 23", "fdo pnp 2"}));
    EXPECT_EQ(bus.removed, 1);
    EXPECT_EQ(driver.unloads, 1);
}

}  // namespace
