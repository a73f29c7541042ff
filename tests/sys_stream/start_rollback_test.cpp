// A start that fails at any step undoes all of it: no IRP, URB or buffer is left, nothing is in flight, both
// audio interfaces are back at alternate setting 0, the client set is detached again, and the next start
// streams.
#include <gtest/gtest.h>

#include <functional>

#include "core/settings_store.h"
#include "qm530/descriptors.h"
#include "sys_stream/stream_fixture.h"

namespace streamtest {
namespace {

using sim::usb::Request;

struct Step {
    const char* name;
    std::function<void(sim::Machine&, sim::usb::Bus&, const qm530::Device*)> inject;
};

// At level 5 (3 ms periods, 4 of them) and 48 kHz: both rings' URBs have 24 packets and 440 bytes; an input
// buffer is 3 x 8 x 280 bytes, two pages, and an output buffer 3 x 8 x 168 bytes, one page. The ten input
// entries are created before the 32 output ones.
constexpr uint64_t kUrbBytes = 440;
constexpr uint64_t kInputBufferBytes = 8192;
constexpr uint64_t kOutputBufferBytes = 4096;

sim::Faults::Match DriverIrp() {
    return [](const sim::FaultCall& c) { return c.object == nullptr; };
}
sim::Faults::Match Size(uint64_t bytes) {
    return [bytes](const sim::FaultCall& c) { return c.size == bytes; };
}
// Transfers on one endpoint, refused when submitted.
void RefuseTransfer(sim::Machine& m, sim::usb::Bus& bus, uint8_t endpoint, int nth) {
    sim::usb::Failure refused;
    refused.irpStatus = static_cast<int32_t>(STATUS_UNSUCCESSFUL);
    refused.atSubmission = true;
    bus.SetFailure(Request::IsochTransfer, refused);
    m.faults().FailNth(sim::usb::FaultPointName(Request::IsochTransfer), nth,
                       [endpoint](const sim::FaultCall& c) { return c.tag == endpoint; });
}

const Step kSteps[] = {
    {"FirstInputIrp", [](auto& m, auto&, auto) { m.faults().FailNth("IoAllocateIrp", 1, DriverIrp()); }},
    {"LastInputIrp", [](auto& m, auto&, auto) { m.faults().FailNth("IoAllocateIrp", 10, DriverIrp()); }},
    {"FirstOutputIrp", [](auto& m, auto&, auto) { m.faults().FailNth("IoAllocateIrp", 11, DriverIrp()); }},
    {"LastOutputIrp", [](auto& m, auto&, auto) { m.faults().FailNth("IoAllocateIrp", 42, DriverIrp()); }},
    {"FirstInputUrb",
     [](auto& m, auto&, auto) { m.faults().FailNth("ExAllocatePoolWithTag", 1, Size(kUrbBytes)); }},
    {"FirstOutputUrb",
     [](auto& m, auto&, auto) { m.faults().FailNth("ExAllocatePoolWithTag", 11, Size(kUrbBytes)); }},
    {"LastOutputUrb",
     [](auto& m, auto&, auto) { m.faults().FailNth("ExAllocatePoolWithTag", 42, Size(kUrbBytes)); }},
    {"InputBuffer",
     [](auto& m, auto&, auto) { m.faults().FailNth("ExAllocatePoolWithTag", 5, Size(kInputBufferBytes)); }},
    {"LastInputBuffer",
     [](auto& m, auto&, auto) { m.faults().FailNth("ExAllocatePoolWithTag", 10, Size(kInputBufferBytes)); }},
    {"OutputBuffer",
     [](auto& m, auto&, auto) { m.faults().FailNth("ExAllocatePoolWithTag", 20, Size(kOutputBufferBytes)); }},
    {"InputAlternateSetting",
     [](auto&, auto& bus, auto d) { bus.FailNth(Request::SelectInterface, 1, {}, d); }},
    {"OutputAlternateSetting",
     [](auto&, auto& bus, auto d) { bus.FailNth(Request::SelectInterface, 2, {}, d); }},
    {"FirstInputPriming",
     [](auto& m, auto& bus, auto) { RefuseTransfer(m, bus, qm530::kAudioInEndpoint, 1); }},
    {"LastInputPriming",
     [](auto& m, auto& bus, auto) { RefuseTransfer(m, bus, qm530::kAudioInEndpoint, 4); }},
    {"FirstOutputPriming",
     [](auto& m, auto& bus, auto) { RefuseTransfer(m, bus, qm530::kAudioOutEndpoint, 1); }},
    {"LastOutputPriming",
     [](auto& m, auto& bus, auto) { RefuseTransfer(m, bus, qm530::kAudioOutEndpoint, 4); }},
};

class StartRollback : public StreamTest, public ::testing::WithParamInterface<Step> {};

TEST_P(StartRollback, LeavesNothingAndTheNextStartStreams) {
    SetLevel(5);
    Plugged p = PlugStarted(Device(48000));
    p.device->SetLoopback(0);
    CStreamEngine& e = Engine(p);
    const uint64_t poolBefore = UntaggedPoolBytes();
    const int64_t irpsBefore = IrpsNotFreed();

    GetParam().inject(m(), bus(), p.device.get());
    TestClients clients;
    EXPECT_EQ(Attach(p, &clients.set), 0) << "the start must fail";
    m().faults().Clear();
    bus().SetFailure(Request::IsochTransfer, {});
    m().RunFor(10 * sim::kMillisecond);

    EXPECT_EQ(e.mode, 0);
    EXPECT_EQ(e.errorFlag, 0);
    EXPECT_EQ(clients.set.attached, 0);
    EXPECT_EQ(e.router.setCount, 0);
    EXPECT_EQ(e.router.clientCount, 0);
    EXPECT_EQ(Core(p).timerResolution.count, 0);
    EXPECT_LE(g_settingsStore->ActiveStreams, 0);
    EXPECT_EQ(g_settingsStore->UnitSync.GetSyncState(e.GetUnitIndex()), -1);
    ExpectNothingLeft(p, "after the failed start");
    EXPECT_EQ(UntaggedPoolBytes(), poolBefore);
    EXPECT_EQ(IrpsNotFreed(), irpsBefore);
    EXPECT_EQ(e.inputBinder->IsActive(), 0);
    EXPECT_EQ(e.outputBinder->IsActive(), 0);

    // Nothing of the failure stays in the way of the next start.
    ASSERT_EQ(Attach(p, &clients.set), 1);
    m().RunFor(100 * sim::kMillisecond);
    EXPECT_GT(clients.capture[0]->received, 4000u);
    EXPECT_NE(clients.capture[0]->firstArrival, ~0ull);
    EXPECT_EQ(clients.capture[0]->mismatches, 0u) << clients.capture[0]->firstMismatch;
    Detach(p, &clients.set);
    ExpectNothingLeft(p, "after the detach");
    EXPECT_EQ(UntaggedPoolBytes(), poolBefore);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StartRollback, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace streamtest
