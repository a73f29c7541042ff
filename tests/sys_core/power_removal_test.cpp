// Power changes, removal and teardown of a started device, through the PnP manager and the port-class
// library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/adapter_power.h"
#include "sim/portcls.h"
#include "sys_core/core_fixture.h"

namespace coretest {
namespace {

// Counts the entries that start with the prefix; rfind with position 0 can match only at the
// beginning. A bare function name therefore counts its calls whatever their arguments.
int Count(const std::vector<std::string>& log, const std::string& prefix) {
    int n = 0;
    for (const auto& e : log)
        if (e.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Finds the first entry at or after `from` that starts with the prefix. Searches can be chained to
// prove an order: if one step is missing, its npos is passed on as `from`, the loop does not run,
// and the later steps come out as npos too.
size_t IndexOf(const std::vector<std::string>& log, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

// Counts SET_INTERFACE requests for interface 2 with the given alternate setting. The device's
// whole control log is searched, so selections made while the device was started are included.
int MidiSelections(const qm530::Device& d, int alternate) {
    int n = 0;
    for (const auto& r : d.ControlLog())
        if (r.setup.bRequest == USB_REQUEST_SET_INTERFACE && r.setup.wIndex == 2 &&
            r.setup.wValue == alternate)
            ++n;
    return n;
}

// Starts each test with one plugged, successfully started device and its context. The ASSERTs in
// SetUp keep a test body from running with a null context.
class Power : public CoreTest {
  protected:
    void SetUp() override {
        p = Plug();
        ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
        c = Context(p);
        ASSERT_NE(c, nullptr);
    }
    // Advances simulated time by 100 ms and tells whether any timer on the machine expired
    // meanwhile. Calling it moves the clock, so it belongs after the checks of the state at that
    // moment.
    bool Ticking() {
        uint64_t before = m().TimerExpirations();
        m().RunFor(100 * sim::kMillisecond);
        return m().TimerExpirations() > before;
    }
    // Sends the value as a 4-byte buffered request to the first control device. The result is the
    // status of the request alone; whether the interface really switched has to be read from the
    // context or the control log.
    NTSTATUS Override(int32_t value) {
        std::vector<uint8_t> in(4);
        std::memcpy(in.data(), &value, 4);
        return Ioctl(ControlDevice(1), IOCTL_SET_MIDI_IN_LITE_OVERRIDE, 4, 4, in).status;
    }
    Plugged p;
    CDeviceContext* c = nullptr;
};

TEST_F(Power, SuspendThenPowerUp) {
    // Selected before the power change so that the registry writes of the suspend are recorded.
    m().calls().Select({"ZwSetValueKey", "IoBuildDeviceIoControlRequest"});
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_SUSPENDED);
    EXPECT_EQ(c->timer.active, 0);
    EXPECT_FALSE(Ticking());
    // The suspend saved the settings: the four persisted values.
    EXPECT_EQ(Count(m().calls().Entries(), "ZwSetValueKey"), 4);

    // A MidiInLite change while suspended waits for the power-up.
    EXPECT_EQ(Override(1), STATUS_SUCCESS);
    // The override is accepted, but neither the device nor the recorded setting has moved yet.
    EXPECT_EQ(MidiSelections(*p.device, 1), 0);
    EXPECT_EQ(c->core.midiAlternateSetting, 0);

    // Drops the suspend's entries, so the order checked below comes from the power-up alone.
    m().calls().Clear();
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    // The port is asked first, then the MIDI interface moves to the new setting, then the device runs and
    // the timer ticks again.
    auto log = m().calls().Entries();
    size_t port = IndexOf(log, "IoBuildDeviceIoControlRequest(0x220013)");
    ASSERT_NE(port, std::string::npos);
    // Searching from `port` makes this an order check: a matching request made before the port
    // query would not satisfy it.
    EXPECT_NE(IndexOf(log, "IoBuildDeviceIoControlRequest(0x220003)", port), std::string::npos);
    EXPECT_EQ(MidiSelections(*p.device, 1), 1);
    EXPECT_EQ(c->core.midiAlternateSetting, 1);
    EXPECT_NE(c->core.midiInBinder.pipeHandle, nullptr);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    EXPECT_EQ(c->timer.active, 1);
    EXPECT_TRUE(Ticking());

    // D0 again in D0: nothing, not even the port status.
    m().calls().Clear();
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Count(m().calls().Entries(), "IoBuildDeviceIoControlRequest"), 0);
}

TEST_F(Power, SystemWorkingBeforeDeviceD0) {
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_SUSPENDED);
    // The system state alone moves the device only as far as DS_RESUMING; the timer stays off
    // until the device itself reaches D0.
    ASSERT_EQ(pnp().SetSystemPower(p.pdo, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_RESUMING);
    EXPECT_FALSE(Ticking());
    // A control device opens while resuming.
    NTSTATUS st;
    PFILE_OBJECT f = Open(1, &st);
    EXPECT_EQ(st, STATUS_SUCCESS);
    if (f) Close(f);
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    EXPECT_TRUE(Ticking());
    // S0 on a running device changes nothing.
    ASSERT_EQ(pnp().SetSystemPower(p.pdo, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
}

TEST_F(Power, PowerUpWithThePortDisconnectedDoesNothing) {
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    bus().FailAll(sim::usb::Request::GetPortStatus);
    // The power request reports success even though the device stays suspended, so the context
    // state is what shows the failed power-up.
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_SUSPENDED);
    EXPECT_FALSE(Ticking());
    // The port answers again from here on, so the next D0 is ignored because of the stored state
    // and not because of the fault.
    m().faults().Clear();
    // The stored power state is D0 already, so a second D0 is ignored; a suspend and a power-up recover.
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_SUSPENDED);
    // D1 changes the stored state, which lets the D0 after it count as a new power-up.
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD1), STATUS_SUCCESS);
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    EXPECT_TRUE(Ticking());
}

TEST_F(Power, AdapterPowerObjectFaces) {
    IDeviceAdapter* adapter = c->adapter;
    ASSERT_NE(adapter, nullptr);
    // `other` starts as a non-null pointer to itself, so finding it null later proves that the
    // refused query cleared it.
    PVOID unknown = nullptr, device = nullptr, power = nullptr, other = &other;
    ASSERT_EQ(adapter->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    ASSERT_EQ(adapter->QueryInterface(IID_IDeviceAdapter, &device), STATUS_SUCCESS);
    ASSERT_EQ(adapter->QueryInterface(IID_IAdapterPowerManagement, &power), STATUS_SUCCESS);
    // COM identity: both queries must give the same pointer.
    EXPECT_EQ(unknown, device);
    EXPECT_EQ(adapter->QueryInterface(IID_IResourceList, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    auto* pm = static_cast<IAdapterPowerManagement*>(power);
    struct Query {
        DEVICE_POWER_STATE state;
        NTSTATUS answer;
    };
    // The four real device states are accepted, and the values on either side of that range are
    // not.
    for (Query q : {Query{PowerDeviceD0, STATUS_SUCCESS}, Query{PowerDeviceD1, STATUS_SUCCESS},
                    Query{PowerDeviceD2, STATUS_SUCCESS}, Query{PowerDeviceD3, STATUS_SUCCESS},
                    Query{PowerDeviceUnspecified, STATUS_NOT_IMPLEMENTED},
                    Query{PowerDeviceMaximum, STATUS_NOT_IMPLEMENTED}}) {
        POWER_STATE s;
        s.DeviceState = q.state;
        EXPECT_EQ(pm->QueryPowerChangeState(s), q.answer) << q.state;
    }
    // A state outside D0..D3 changes nothing.
    POWER_STATE odd;
    odd.DeviceState = PowerDeviceMaximum;
    pm->PowerChangeState(odd);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    EXPECT_EQ(c->timer.active, 1);
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(pm->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    DEVICE_CAPABILITIES expected{};
    expected.SurpriseRemovalOK = 1;
    // Compares the whole structure, so setting any capability other than SurpriseRemovalOK would
    // fail here.
    EXPECT_EQ(std::memcmp(&caps, &expected, sizeof caps), 0);
    // One release for each of the three successful queries. The refused query gave no reference,
    // and `adapter` was borrowed from the context without taking one.
    static_cast<PUNKNOWN>(unknown)->Release();
    static_cast<PUNKNOWN>(device)->Release();
    pm->Release();
}

TEST_F(Power, MidiInLiteOverrideSwitchesOnlyWhenTheSettingChanges) {
    EXPECT_EQ(Override(0), STATUS_SUCCESS);  // already in effect: no selection
    // The one selection of setting 0 dates from the device's start; the override added none.
    EXPECT_EQ(MidiSelections(*p.device, 0), 1);
    // A nonzero override such as 5 selects alternate setting 1; the value is not used as the
    // setting number.
    EXPECT_EQ(Override(5), STATUS_SUCCESS);
    EXPECT_EQ(MidiSelections(*p.device, 1), 1);
    EXPECT_EQ(c->core.midiAlternateSetting, 1);
    EXPECT_EQ(Override(-1), STATUS_SUCCESS);  // back to the record's MidiInLite 0
    EXPECT_EQ(MidiSelections(*p.device, 0), 2);
    EXPECT_EQ(c->core.midiAlternateSetting, 0);
    // A failed switch keeps the old setting and its pipes.
    USBD_PIPE_HANDLE pipe = c->core.midiOutBinder.pipeHandle;
    // Fails just the next interface selection. The request below still succeeds, so the unchanged
    // setting and pipe handle are the evidence that the switch did not happen.
    bus().FailNth(sim::usb::Request::SelectInterface, 1);
    EXPECT_EQ(Override(1), STATUS_SUCCESS);
    EXPECT_EQ(c->core.midiAlternateSetting, 0);
    EXPECT_EQ(c->core.midiOutBinder.pipeHandle, pipe);
}

class Removal : public CoreTest {};

TEST_F(Removal, QueryRemoveIsRefused) {
    Plugged p = Plug();
    CDeviceContext* c = Context(p);
    EXPECT_EQ(pnp().RequestRemoval(p.pdo), STATUS_DEVICE_BUSY);
    // The same context pointer shows that the refusal left the device in place and did not rebuild
    // it.
    EXPECT_EQ(Context(p), c);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    EXPECT_NE(ControlDevice(1), nullptr);
}

TEST_F(Removal, SurpriseRemovalMovesOnlyStartedStates) {
    Plugged p = Plug();
    CDeviceContext* c = Context(p);
    // Pairs of the state before the surprise removal and the state expected after it. Only
    // running, resuming and suspended change.
    const std::pair<int32_t, int32_t> table[] = {
        {DS_NOT_STARTED, DS_NOT_STARTED},           {DS_RUNNING, DS_SURPRISE_REMOVED},
        {DS_RESUMING, DS_SURPRISE_REMOVED},         {DS_SUSPENDED, DS_SURPRISE_REMOVED},
        {DS_SURPRISE_REMOVED, DS_SURPRISE_REMOVED}, {DS_STOPPED, DS_STOPPED},
    };
    for (auto [before, after] : table) {
        c->core.deviceState = before;
        // Sends just the PnP request and leaves the device plugged in, so one device can serve for
        // the whole table.
        pnp().SendPnp(p.pdo, IRP_MN_SURPRISE_REMOVAL);
        EXPECT_EQ(c->core.deviceState, after) << "from " << before;
    }
    // The last row leaves DS_STOPPED behind; the device goes back to running before the fixture is
    // torn down.
    c->core.deviceState = DS_RUNNING;
}

TEST_F(Removal, UnplugTearsDownInOrder) {
    Plugged p = Plug();
    m().calls().Select(
        {"ZwSetValueKey", "IoBuildDeviceIoControlRequest", "IoDeleteSymbolicLink", "IoDeleteDevice"});
    // Taken while the device is still configured, so the later comparison shows that the teardown
    // gave pool memory back.
    uint64_t untagged = UntaggedPoolBytes();
    Unplug(p);
    auto log = m().calls().Entries();
    // Power-down saves the settings, the teardown unconfigures USB, the last release deletes link and device.
    size_t save = IndexOf(log, "ZwSetValueKey");
    // Each search starts at the previous hit, so the four NE checks below prove the order as well
    // as the presence of the calls.
    size_t unconfigure = IndexOf(log, "IoBuildDeviceIoControlRequest(0x220003)", save);
    size_t link = IndexOf(log, "IoDeleteSymbolicLink(\\DosDevices\\Qzwm3517001", unconfigure);
    size_t device = IndexOf(log, "IoDeleteDevice(\\Device\\Qzwm3517001", link);
    EXPECT_NE(save, std::string::npos);
    EXPECT_NE(unconfigure, std::string::npos);
    EXPECT_NE(link, std::string::npos);
    EXPECT_NE(device, std::string::npos);
    EXPECT_EQ(Count(log, "ZwSetValueKey"), 4);
    EXPECT_FALSE(pnp().NameExists(DeviceName(1)));
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    EXPECT_LT(UntaggedPoolBytes(), untagged);
    uint64_t before = m().TimerExpirations();
    m().RunFor(100 * sim::kMillisecond);
    // The machine keeps running after the unplug, and an unchanged count means no timer outlived
    // the device.
    EXPECT_EQ(m().TimerExpirations(), before);
    EXPECT_TRUE(ShutDown().empty());
}

TEST_F(Removal, SuspendedDeviceIsTornDown) {
    Plugged p = Plug();
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    // Selected only after the suspend, so the four writes counted below come from the teardown and
    // not from the power-down before it.
    m().calls().Select({"ZwSetValueKey"});
    Unplug(p);
    EXPECT_EQ(Count(m().calls().Entries(), "ZwSetValueKey"), 4);
    EXPECT_FALSE(pnp().NameExists(DeviceName(1)));
    EXPECT_TRUE(ShutDown().empty());
}

TEST_F(Removal, ControlHandleHeldAcrossTeardownKeepsTheContext) {
    Plugged p = Plug();
    PFILE_OBJECT file = Open(1);
    ASSERT_NE(file, nullptr);
    CDeviceContext* c = Context(p);
    // One reference belongs to the adapter device and one to the open handle. The second keeps `c`
    // valid after the unplug, which the checks below rely on.
    EXPECT_EQ(c->referenceCount, 2);
    Unplug(p);
    // The adapter device is gone and torn down; the context lives on for the handle.
    EXPECT_EQ(c->referenceCount, 1);
    EXPECT_EQ(c->core.deviceState, DS_STOPPED);
    EXPECT_EQ(ControlDevice(1), c->controlDevice.controlDevice);
    EXPECT_EQ(c->core.lowerDevice, nullptr);
    // Requests that touch the device are refused; the ones that only unwind still succeed.
    EXPECT_EQ(Ioctl(ControlDevice(1), IOCTL_GET_HOST_CONTROLLER_NAME, 2056, 2056).status,
              STATUS_DELETE_PENDING);
    EXPECT_EQ(Ioctl(ControlDevice(1), IOCTL_GET_SETTINGS, 336, 336).status, STATUS_DELETE_PENDING);
    // Closing MIDI output needs no device, so a client can still clean up after the removal.
    EXPECT_EQ(Ioctl(ControlDevice(1), IOCTL_MIDI_OUT_CLOSE, 8, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(ControlDevice(1), 0x222000, 4, 4).status, STATUS_INVALID_PARAMETER);
    NTSTATUS st;
    // The name still resolves, but a new open is refused, so no further handle can prolong the
    // context's life.
    EXPECT_EQ(Open(1, &st), nullptr);
    EXPECT_EQ(st, STATUS_DELETE_PENDING);
    // The close is the last release: control device and link go with the context.
    Close(file);
    // `c` must not be used from here on, since the context went with the last reference.
    EXPECT_FALSE(pnp().NameExists(DeviceName(1)));
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    EXPECT_TRUE(ShutDown().empty());
}

TEST_F(Removal, StopTearsDownAndAStartBuildsANewContext) {
    Plugged p = Plug();
    PDEVICE_OBJECT fdo = Fdo(p);
    ASSERT_EQ(pnp().Stop(p.pdo), STATUS_SUCCESS);
    // The adapter device stays, but no longer points to the context its teardown freed.
    EXPECT_EQ(Fdo(p), fdo);
    EXPECT_EQ(ContextOf(fdo), nullptr);
    EXPECT_FALSE(pnp().NameExists(DeviceName(1)));
    // Requests that reach the adapter device now find no context.
    EXPECT_EQ(pnp().SetSystemPower(p.pdo, PowerSystemWorking), STATUS_SUCCESS);
    pnp().SendPnp(p.pdo, IRP_MN_SURPRISE_REMOVAL);
    ASSERT_EQ(pnp().Start(p.pdo), STATUS_SUCCESS);
    CDeviceContext* c = ContextOf(fdo);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    // The number counts from 0 while the names count from 1, so number 0 goes with Qzwm3517001.
    // Getting it again shows that the stop released the slot.
    EXPECT_EQ(c->controlDeviceNumber, 0);
    EXPECT_EQ(pnp().LinkTarget(LinkName(1)), DeviceName(1));
    Unplug(p);
    EXPECT_TRUE(ShutDown().empty());
}

}  // namespace
}  // namespace coretest
