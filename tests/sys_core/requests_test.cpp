// The control devices' requests through the whole machine: the routing sweep at both speeds, the
// device-level answers, buffer refusals, and the create, close, cleanup, power and PnP requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/request_dispatcher.h"
#include "sys_core/core_fixture.h"

namespace coretest {
namespace {

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class Requests : public CoreTest {
  protected:
    Plugged Start(qm530::Options o) {
        Plugged p = Plug(o);
        EXPECT_EQ(StartStatus(p), STATUS_SUCCESS);
        return p;
    }
};

// Every function number with every method, at both speeds. Codes whose handler belongs to an engine that
// is not part of the device yet are answered as a full-speed device answers them.
TEST_F(Requests, RoutingSweepAtBothSpeeds) {
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "high speed" : "full speed");
        Plugged p = Start(high ? HighSpeed() : FullSpeed());
        PDEVICE_OBJECT control = ControlDevice(1);
        ASSERT_NE(control, nullptr);
        for (uint32_t function = 0; function < 0x1000; ++function) {
            for (uint32_t method = 0; method < 4; ++method) {
                uint32_t code = QzPrivateCode(function, method);
                RequestRoute route = RouteForCode(code);
                if (route == RequestRoute::DeviceLevel) continue;  // answered below, code by code
                Reply r = Ioctl(control, code, 64, 64);
                NTSTATUS expected =
                    route == RequestRoute::CheckStarted && high ? STATUS_SUCCESS : AnswerWithoutEngine(route);
                ASSERT_EQ(r.status, expected) << std::hex << "code 0x" << code;
                // Information is the output length whatever the answer.
                ASSERT_EQ(r.information, 64u) << std::hex << "code 0x" << code;
            }
        }
        // A few codes outside the driver's range.
        for (uint32_t code : {0x220000u, 0x223FFCu, 0x2C2038u, IOCTL_GET_BUSY | 0x4000u})
            EXPECT_EQ(Ioctl(control, code, 4, 4).status, STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(Ioctl(control, IOCTL_NOTIFY_SETTINGS_WRITE, 4, 4).status, STATUS_INVALID_PARAMETER);
        Unplug(p);
    }
}

TEST_F(Requests, DeviceLevelAnswers) {
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "high speed" : "full speed");
        Plugged p = Start(high ? HighSpeed() : FullSpeed());
        PDEVICE_OBJECT control = ControlDevice(1);
        // The four-byte answers.
        const std::pair<ULONG, uint32_t> words[] = {{IOCTL_GET_BUSY, 0u},
                                                    {IOCTL_GET_HIGH_SPEED, high ? 1u : 0u},
                                                    {IOCTL_GET_INTERFACE_VERSION, 0x02000000u}};
        for (auto [code, value] : words) {
            Reply r = Ioctl(control, code, 4, 4);
            EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << code;
            EXPECT_EQ(U32(r.output, 0), value) << std::hex << code;
        }
        Reply counts = Ioctl(control, IOCTL_GET_CHANNEL_COUNTS, 8, 8);
        EXPECT_EQ(counts.status, STATUS_SUCCESS);
        EXPECT_EQ(U32(counts.output, 0), 1u);
        EXPECT_EQ(counts.output[4], 6);
        EXPECT_EQ(counts.output[5], 10);
        EXPECT_EQ(counts.output[6], 0xAB);  // not written
        EXPECT_EQ(counts.output[7], 0xAB);
        Reply settings = Ioctl(control, IOCTL_GET_SETTINGS, 336, 336);
        EXPECT_EQ(settings.status, STATUS_SUCCESS);
        EXPECT_EQ(U32(settings.output, 332), 1u);
        Unplug(p);
    }
}

TEST_F(Requests, MissingOrShortBuffersAreRefused) {
    Plugged p = Start(HighSpeed());
    PDEVICE_OBJECT control = ControlDevice(1);
    struct Case {
        ULONG code;
        ULONG layout;
    };
    const Case cases[] = {
        {IOCTL_GET_BUSY, 4},
        {IOCTL_GET_HOST_CONTROLLER_NAME, 2056},
        {IOCTL_GET_CHANNEL_COUNTS, 8},
        {IOCTL_GET_HIGH_SPEED, 4},
        {IOCTL_GET_INTERFACE_VERSION, 4},
        {IOCTL_SET_MIDI_IN_LITE_OVERRIDE, 4},
        {IOCTL_GET_SETTINGS, 336},
        {IOCTL_SET_SETTINGS, 336},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // No buffer at all.
        Reply none = Ioctl(control, c.code, 0, 0);
        EXPECT_EQ(none.status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(none.information, 0u);
        // One byte short on either side.
        EXPECT_EQ(Ioctl(control, c.code, c.layout - 1, c.layout - 1).status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(Ioctl(control, c.code, c.layout - 1, c.layout).status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(Ioctl(control, c.code, c.layout, c.layout - 1).status, STATUS_INVALID_HANDLE);
    }
    // A refused request changed nothing: the override was not taken.
    EXPECT_EQ(Context(p)->core.settingsStore->Current.MidiInLiteOverride, 0u);
}

TEST_F(Requests, HostControllerName) {
    struct Case {
        std::string name;
        uint32_t replyLength;
    };
    const std::string sixty(30, 'H');      // 60 bytes
    const std::string longest(1023, 'L');  // 2046 bytes
    const std::string longer(1024, 'X');   // 2048 bytes: cut to 2046
    const Case cases[] = {
        {"\\Device\\USBFDO-0", 32},
        {sixty, 60},
        {longest, 2046},
        {longer, 2046},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replyLength);
        sim::usb::ControllerOptions o;
        o.name = U16(c.name);
        sim::usb::Controller& controller = bus().AddController(o);
        Plugged p = Plug(HighSpeed(), &controller);
        ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
        Reply r = Ioctl(ControlDevice(1), IOCTL_GET_HOST_CONTROLLER_NAME, 2056, 2056);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 2056u);
        EXPECT_EQ(U32(r.output, 0), 0xABABABABu);  // not written
        ASSERT_EQ(U32(r.output, 4), c.replyLength);
        std::u16string expected = U16(c.name).substr(0, c.replyLength / 2);
        EXPECT_EQ(std::memcmp(r.output.data() + 8, expected.data(), c.replyLength), 0);
        EXPECT_EQ(r.output[8 + c.replyLength], 0);
        EXPECT_EQ(r.output[9 + c.replyLength], 0);
        // What follows the NUL is what the caller sent.
        for (size_t i = 10 + c.replyLength; i < r.output.size(); ++i) ASSERT_EQ(r.output[i], 0xAB) << i;
        Unplug(p);
    }
    // A name that cannot be read.
    Plugged p = Plug(HighSpeed());
    bus().FailNth(sim::usb::Request::GetControllerName, 1);
    Reply r = Ioctl(ControlDevice(1), IOCTL_GET_HOST_CONTROLLER_NAME, 2056, 2056);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(U32(r.output, 4), 20u);
    std::u16string none = u"NoHostName";
    EXPECT_EQ(std::memcmp(r.output.data() + 8, none.data(), 20), 0);
    EXPECT_EQ(r.output[28], 0);
    EXPECT_EQ(r.output[29], 0);
    EXPECT_EQ(r.output[30], 0xAB);
    // No work buffer: the reply is untouched and the request fails.
    m().faults().FailNth("ExAllocatePoolWithTag", 1, [](const sim::FaultCall& f) { return f.size == 2052; });
    r = Ioctl(ControlDevice(1), IOCTL_GET_HOST_CONTROLLER_NAME, 2056, 2056);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
}

// The output part beyond the input goes back to the caller: it holds what the handler wrote and zeros, never
// what the buffer held before.
TEST_F(Requests, OutputBeyondTheInputIsCleared) {
    Plugged p = Start(HighSpeed());
    Reply r = Ioctl(ControlDevice(1), IOCTL_GET_BUSY, 4, 64, {}, 0xAB);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 64u);
    for (size_t i = 4; i < 64; ++i) ASSERT_EQ(r.output[i], 0) << i;
    r = Ioctl(ControlDevice(1), IOCTL_MIDI_OUT_NOP, 2, 16, {}, 0xAB);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    for (size_t i = 2; i < 16; ++i) ASSERT_EQ(r.output[i], 0) << i;
}

// The link exchange hands kernel addresses between drivers; a user-mode caller is refused.
TEST_F(Requests, LinkExchangeOnlyFromKernelMode) {
    Plugged p = Start(HighSpeed());
    Reply user = SendIrp(ControlDevice(1), IRP_MJ_DEVICE_CONTROL, 0, UserMode, IOCTL_ASIO_LINK_EXCHANGE, 72);
    EXPECT_EQ(user.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(user.information, 72u);
    Reply kernel =
        SendIrp(ControlDevice(1), IRP_MJ_DEVICE_CONTROL, 0, KernelMode, IOCTL_ASIO_LINK_EXCHANGE, 72);
    EXPECT_EQ(RouteForCode(IOCTL_ASIO_LINK_EXCHANGE), RequestRoute::Asio);
    EXPECT_NE(kernel.status, STATUS_INVALID_PARAMETER);
}

TEST_F(Requests, OtherMajorFunctionsOfAControlDevice) {
    Plugged p = Start(HighSpeed());
    PDEVICE_OBJECT control = ControlDevice(1);
    PDRIVER_OBJECT driver = pnp().Driver("Qzwm3517");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLEANUP], &DispatchDeviceIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_SHUTDOWN], &DispatchShutdown);
    EXPECT_EQ(SendIrp(control, IRP_MJ_CLEANUP, 0, KernelMode).status, STATUS_SUCCESS);
    EXPECT_EQ(SendIrp(control, IRP_MJ_POWER, IRP_MN_SET_POWER, KernelMode).status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(SendIrp(control, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, KernelMode).status,
              STATUS_NOT_IMPLEMENTED);
    // Shutdown is answered with success and tears nothing down; the system's S5 reaches the device as D3.
    pnp().Shutdown();
    CDeviceContext* c = Context(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->core.deviceState, DS_SUSPENDED);
    EXPECT_EQ(c->timer.active, 0);
    EXPECT_EQ(ControlDevice(1), c->controlDevice.controlDevice);
}

TEST_F(Requests, CreatesFollowTheDeviceState) {
    Plugged p = Start(HighSpeed());
    CDeviceContext* c = Context(p);
    struct Case {
        int32_t state;
        NTSTATUS answer;
    };
    const Case cases[] = {
        {DS_NOT_STARTED, STATUS_DELETE_PENDING},
        {DS_RUNNING, STATUS_SUCCESS},
        {DS_RESUMING, STATUS_SUCCESS},
        {DS_SUSPENDED, STATUS_SUCCESS},
        {DS_SURPRISE_REMOVED, STATUS_DELETE_PENDING},
        {DS_STOPPED, STATUS_DELETE_PENDING},
    };
    for (const Case& k : cases) {
        c->core.deviceState = k.state;
        NTSTATUS st;
        PFILE_OBJECT f = Open(1, &st);
        EXPECT_EQ(st, k.answer) << "state " << k.state;
        // A refused open gives its reference back; an accepted one holds one until it closes.
        EXPECT_EQ(c->referenceCount, f ? 2 : 1);
        if (f) Close(f);
        EXPECT_EQ(c->referenceCount, 1);
    }
    c->core.deviceState = DS_RUNNING;
}

}  // namespace
}  // namespace coretest
