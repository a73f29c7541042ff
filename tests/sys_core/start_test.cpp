// Device start through the whole machine: the order of the start, speeds, control device numbers, and a
// table of injected failures with what each leaves behind.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "sim/portcls.h"
#include "sys_core/core_fixture.h"

namespace coretest {
namespace {

// The start as a sequence of steps, read from the call log: USB requests, control device, settings reads,
// the bus query, the link. Runs of the same step are merged with their count; the settings reads, whose
// number depends on what the registry holds, are merged without one.
std::vector<std::string> StartTrace(const std::vector<std::string>& log) {
    std::vector<std::string> steps;
    auto add = [&](const std::string& step) {
        if (step == "settings" && !steps.empty() && steps.back() == step) return;
        if (!steps.empty()) {
            std::string& last = steps.back();
            std::string base = last.substr(0, last.find(" x"));
            if (base == step) {
                int n =
                    last.find(" x") == std::string::npos ? 1 : std::stoi(last.substr(last.find(" x") + 2));
                last = step + " x" + std::to_string(n + 1);
                return;
            }
        }
        steps.push_back(step);
    };
    for (const std::string& e : log) {
        if (e.rfind("IoBuildDeviceIoControlRequest(0x220003)", 0) == 0)
            add("urb");
        else if (e.rfind("IofCallDriver(IRP_MJ_PNP minor 0x8 ", 0) == 0)
            add("bus query");
        else if (e.rfind("IoCreateDevice(\\Device\\Qzwm3517", 0) == 0)
            add("control device " + e.substr(std::string("IoCreateDevice(\\Device\\Qzwm3517").size(), 3));
        else if (e.rfind("IoCreateUnprotectedSymbolicLink(\\DosDevices\\Qzwm3517", 0) == 0)
            add("link " +
                e.substr(std::string("IoCreateUnprotectedSymbolicLink(\\DosDevices\\Qzwm3517").size(), 3));
        else if (e.rfind("ZwQueryValueKey(", 0) == 0)
            add("settings");
    }
    return steps;
}

std::vector<std::string> SetupRequests(const qm530::Device& d) {
    std::vector<std::string> out;
    for (const auto& r : d.ControlLog()) {
        const auto& s = r.setup;
        if (s.bRequest == USB_REQUEST_GET_DESCRIPTOR)
            out.push_back("get descriptor " + std::to_string(s.wValue >> 8) + " " +
                          std::to_string(s.wLength));
        else if (s.bRequest == USB_REQUEST_SET_CONFIGURATION)
            out.push_back("set configuration " + std::to_string(s.wValue));
        else if (s.bRequest == USB_REQUEST_SET_INTERFACE)
            out.push_back("set interface " + std::to_string(s.wIndex) + " " + std::to_string(s.wValue));
    }
    return out;
}

class Start : public CoreTest {
  protected:
    void SelectStartCalls() {
        m().calls().Select({"IoBuildDeviceIoControlRequest", "IofCallDriver", "IoCreateDevice",
                            "IoCreateUnprotectedSymbolicLink", "ZwQueryValueKey"});
    }
};

TEST_F(Start, HighSpeedDeviceStartsInOrder) {
    SelectStartCalls();
    Plugged p = Plug(HighSpeed(48000));
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    EXPECT_EQ(StartTrace(m().calls().Entries()),
              (std::vector<std::string>{"urb x4", "control device 001", "settings", "bus query", "urb x3",
                                        "link 001"}));
    // After the hub's own read of the device descriptor: the four requests of the configuration, then the
    // MIDI interface at its MidiInLite setting and the two streaming interfaces at their zero-bandwidth
    // setting for the audio binders.
    EXPECT_EQ(SetupRequests(*p.device),
              (std::vector<std::string>{"get descriptor 1 18", "get descriptor 1 18", "get descriptor 2 136",
                                        "get descriptor 2 153", "set configuration 1", "set interface 2 0",
                                        "set interface 0 0", "set interface 1 0"}));
    CDeviceContext* c = Context(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->controlDeviceNumber, 0);
    EXPECT_EQ(c->core.highSpeed, 1);
    EXPECT_EQ(c->core.sampleRate, 48000);
    EXPECT_EQ(c->core.streamSummary.outputPacketSize, qm530::OutPacketSize(48000));
    EXPECT_EQ(c->core.streamSummary.inputPacketSize, qm530::InPacketSize(48000));
    EXPECT_EQ(c->core.midiAlternateSetting, 0);
    // Pipes: MIDI OUT is pipe 0 and MIDI IN pipe 1 of interface 2; the audio pipes wait for streaming.
    EXPECT_NE(c->core.midiOutBinder.pipeHandle, nullptr);
    EXPECT_NE(c->core.midiInBinder.pipeHandle, nullptr);
    EXPECT_NE(c->core.midiOutBinder.pipeHandle, c->core.midiInBinder.pipeHandle);
    EXPECT_EQ(c->core.midiOutBinder.maximumPacketSize, 512);
    EXPECT_EQ(c->core.audioOutBinder.pipeHandle, nullptr);
    EXPECT_EQ(c->core.audioOutBinder.maximumPacketSize, 0);
    EXPECT_EQ(c->core.audioInBinder.interfaceNumber, 1);
    EXPECT_EQ(pnp().LinkTarget(LinkName(1)), DeviceName(1));
    EXPECT_TRUE(sim::PortClass(m()).HasPowerManagement(Fdo(p)));
    EXPECT_NE(c->adapter, nullptr);
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    EXPECT_EQ(c->referenceCount, 1);
    // The device timer ticks once per clock tick.
    uint64_t before = m().TimerExpirations();
    m().RunFor(sim::kSecond);
    EXPECT_NEAR(static_cast<double>(m().TimerExpirations() - before), 64, 1);
}

TEST_F(Start, FullSpeedDeviceStartsWithoutLinkOrEngines) {
    SelectStartCalls();
    Plugged p = Plug(FullSpeed(44100));
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    EXPECT_EQ(StartTrace(m().calls().Entries()),
              (std::vector<std::string>{"urb x4", "control device 001", "settings", "bus query"}));
    EXPECT_EQ(SetupRequests(*p.device),
              (std::vector<std::string>{"get descriptor 1 18", "get descriptor 1 18", "get descriptor 2 136",
                                        "get descriptor 2 153", "set configuration 1"}));
    CDeviceContext* c = Context(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->core.highSpeed, 0);
    EXPECT_EQ(c->core.sampleRate, 44100);  // the default: the descriptors are not read at full speed
    EXPECT_NE(ControlDevice(1), nullptr);
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    EXPECT_TRUE(sim::PortClass(m()).Subdevices(Fdo(p)).empty());
    EXPECT_EQ(c->core.deviceState, DS_RUNNING);
    uint64_t before = m().TimerExpirations();
    m().RunFor(sim::kSecond);
    EXPECT_NEAR(static_cast<double>(m().TimerExpirations() - before), 64, 1);
}

TEST_F(Start, FourDevicesTakeTheFourNumbersAndAFreedNumberIsTakenAgain) {
    std::vector<Plugged> devices;
    for (int n = 1; n <= 4; ++n) {
        devices.push_back(Plug());
        ASSERT_EQ(StartStatus(devices.back()), STATUS_SUCCESS);
        EXPECT_EQ(Context(devices.back())->controlDeviceNumber, n - 1);
        EXPECT_EQ(pnp().LinkTarget(LinkName(n)), DeviceName(n));
    }
    // No fifth name: the start fails and undoes itself, and the record of the fifth device, whose last try
    // was number 4, leaves device 004's link alone.
    Plugged fifth = Plug();
    EXPECT_EQ(StartStatus(fifth), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(fifth.port->Configuration(), 0);
    EXPECT_EQ(fifth.device->Configuration(), 0);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(pnp().LinkTarget(LinkName(n)), DeviceName(n)) << n;
    EXPECT_FALSE(pnp().NameExists(DeviceName(5)));

    // Device 002 goes; the next start takes 002.
    Unplug(devices[1]);
    EXPECT_FALSE(pnp().NameExists(DeviceName(2)));
    EXPECT_FALSE(pnp().NameExists(LinkName(2)));
    Plugged again = Plug();
    ASSERT_EQ(StartStatus(again), STATUS_SUCCESS);
    EXPECT_EQ(Context(again)->controlDeviceNumber, 1);
    EXPECT_EQ(pnp().LinkTarget(LinkName(2)), DeviceName(2));
}

// ---- injected start failures ----

struct FailureCase {
    const char* what;
    std::function<void(sim::Machine&)> inject;
    bool highSpeed;
    NTSTATUS status;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

NTSTATUS const kFirstStage = STATUS_INSUFFICIENT_RESOURCES;

void FailUsb(sim::Machine& m, sim::usb::Request request, int nth, sim::usb::Failure f = {}) {
    sim::usb::Bus::Of(m).FailNth(request, nth, f);
}

const sim::usb::Failure kUrbStatusOnly{STATUS_SUCCESS, static_cast<int32_t>(USBD_STATUS_STALL_PID)};

class StartFailures : public CoreTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailures, UndoWhatTheStageStartedAndLeaveTheRestForTeardown) {
    const FailureCase& c = GetParam();
    uint64_t untaggedBefore = UntaggedPoolBytes();
    c.inject(m());
    Plugged p = Plug(c.highSpeed ? HighSpeed() : FullSpeed());
    m().faults().Clear();
    EXPECT_EQ(StartStatus(p), c.status);
    // Every failure the start can meet today is undone by the start itself: no control device, no link, no
    // configuration, no context, no power object. (A failed step of the start sequence leaves its pieces for
    // the teardown; those steps come with the engines.)
    EXPECT_EQ(ControlDevice(1), nullptr);
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    EXPECT_EQ(p.device->Configuration(), 0);
    EXPECT_EQ(UntaggedPoolBytes(), untaggedBefore);
    EXPECT_EQ(m().PoolBytesInUse('rCcP'), 0u);
    EXPECT_TRUE(pnp().OutstandingIrps().empty());

    Unplug(p);
    EXPECT_EQ(ControlDevice(1), nullptr);
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    EXPECT_EQ(UntaggedPoolBytes(), untaggedBefore);
    EXPECT_TRUE(pnp().OutstandingIrps().empty());
    // The shutdown's checks find no pool, IRP, reference or thread left behind.
    EXPECT_TRUE(ShutDown().empty());
}

const FailureCase kFailures[] = {
    {"context allocation",
     [](sim::Machine& m) {
         m.faults().FailNth("ExAllocatePoolWithTag", 1, [](const sim::FaultCall& f) {
             return f.tag == 0 && f.size == sizeof(CDeviceContext);
         });
     },
     true, STATUS_INSUFFICIENT_RESOURCES},
    {"device descriptor read", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::GetDescriptor, 1); }, true,
     kFirstStage},
    {"device descriptor read, URB status only",
     [](sim::Machine& m) { FailUsb(m, sim::usb::Request::GetDescriptor, 1, kUrbStatusOnly); }, true,
     kFirstStage},
    {"configuration header read", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::GetDescriptor, 2); },
     true, kFirstStage},
    {"whole configuration read", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::GetDescriptor, 3); },
     true, kFirstStage},
    {"configuration buffer",
     [](sim::Machine& m) {
         m.faults().FailNth("ExAllocatePoolWithTag", 1,
                            [](const sim::FaultCall& f) { return f.tag == 0 && f.size == 153; });
     },
     true, kFirstStage},
    {"select configuration", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::SelectConfiguration, 1); },
     true, kFirstStage},
    {"select configuration, URB status only",
     [](sim::Machine& m) { FailUsb(m, sim::usb::Request::SelectConfiguration, 1, kUrbStatusOnly); }, true,
     kFirstStage},
    {"no control device name",
     [](sim::Machine& m) {
         m.faults().FailAll("IoCreateDevice", [](const sim::FaultCall& f) {
             return f.name.find("Qzwm3517") != std::string_view::npos;
         });
     },
     true, kFirstStage},
    {"MIDI interface selection", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::SelectInterface, 1); },
     true, kFirstStage},
    {"MIDI interface selection, URB status only",
     [](sim::Machine& m) { FailUsb(m, sim::usb::Request::SelectInterface, 1, kUrbStatusOnly); }, true,
     kFirstStage},
    {"audio output binder", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::SelectInterface, 2); }, true,
     kFirstStage},
    {"audio input binder", [](sim::Machine& m) { FailUsb(m, sim::usb::Request::SelectInterface, 3); }, true,
     kFirstStage},
    {"interface information copy",
     [](sim::Machine& m) {
         // The MIDI interface's copy: two pipes.
         m.faults().FailNth("ExAllocatePoolWithTag", 1,
                            [](const sim::FaultCall& f) { return f.tag == 0 && f.size == 24 * 2 + 40; });
     },
     true, kFirstStage},
    {"DOS link", [](sim::Machine& m) { m.faults().FailNth("IoCreateUnprotectedSymbolicLink", 1); }, true,
     kFirstStage},
    {"adapter power object at high speed",
     [](sim::Machine& m) {
         m.faults().FailNth("ExAllocatePoolWithTag", 1,
                            [](const sim::FaultCall& f) { return f.tag == 'rCcP'; });
     },
     true, STATUS_UNSUCCESSFUL},
    {"adapter power object at full speed",
     [](sim::Machine& m) {
         m.faults().FailNth("ExAllocatePoolWithTag", 1,
                            [](const sim::FaultCall& f) { return f.tag == 'rCcP'; });
     },
     false, STATUS_UNSUCCESSFUL},
    {"power management registration at high speed",
     [](sim::Machine& m) { m.faults().FailNth("PcRegisterAdapterPowerManagement", 1); }, true,
     STATUS_UNSUCCESSFUL},
    {"power management registration at full speed",
     [](sim::Machine& m) { m.faults().FailNth("PcRegisterAdapterPowerManagement", 1); }, false,
     STATUS_UNSUCCESSFUL},
};

INSTANTIATE_TEST_SUITE_P(Each, StartFailures, testing::ValuesIn(kFailures), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// A bus-interface query that fails is no failure: the device runs at full speed.
TEST_F(Start, FailedBusQueryMeansFullSpeed) {
    bus().FailNth(sim::usb::Request::QueryInterface, 1);
    Plugged p = Plug(HighSpeed());
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    EXPECT_EQ(Context(p)->core.highSpeed, 0);
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    EXPECT_EQ(p.port->InterfaceReferences(), 0);
}

// Configuration descriptors whose counts cannot be trusted fail the start.
TEST_F(Start, UntrustworthyConfigurationDescriptorsFailTheStart) {
    struct Variant {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const Variant variants[] = {
        {"wTotalLength below 9",
         [](std::vector<uint8_t>& d) {
             d.resize(8);
             d[2] = 8;
             d[3] = 0;
         }},
        {"more than eight interfaces", [](std::vector<uint8_t>& d) { d[4] = 9; }},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        qm530::Options o = HighSpeed();
        o.configuration = qm530::BuildConfigurationDescriptor(o.descriptor);
        v.edit(o.configuration);
        Plugged p = Plug(o);
        EXPECT_EQ(StartStatus(p), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(ControlDevice(1), nullptr);
        Unplug(p);
    }
    EXPECT_TRUE(ShutDown().empty());
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// The device's counts are not bounds for what the driver keeps: the MIDI interface is used even when the
// configuration counts only two interfaces, and its information is freed with the others; a MIDI setting
// with one endpoint gives the input binder no pipe.
TEST_F(Start, DeviceCountsAreNoBoundsForWhatTheDriverKeeps) {
    constexpr size_t kMidiAlt0 = 99;
    qm530::Options o = HighSpeed();
    o.configuration = qm530::BuildConfigurationDescriptor(o.descriptor);
    ASSERT_EQ(o.configuration[kMidiAlt0 + 2], 2);
    o.configuration[4] = 2;              // bNumInterfaces
    o.configuration[kMidiAlt0 + 4] = 1;  // bNumEndpoints of interface 2, alternate 0
    Plugged p = Plug(o);
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    CDeviceContext* c = Context(p);
    ASSERT_NE(c->core.interfaceInfo[2], nullptr);
    EXPECT_NE(c->core.midiOutBinder.pipeHandle, nullptr);
    EXPECT_EQ(c->core.midiInBinder.pipeHandle, nullptr);
    EXPECT_EQ(c->core.midiInBinder.maximumPacketSize, 0);
    Unplug(p);
    EXPECT_TRUE(ShutDown().empty());
}

}  // namespace
}  // namespace coretest
