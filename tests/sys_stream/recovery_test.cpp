// Recovery while streaming: a transfer that fails stops all completion work, the stall watchdog asks for
// exactly one restart 100 device-timer ticks later, a restart that fails is asked for again, and streaming
// goes on; short and empty input packets are replaced by silence so that the clients see a steady rate.
#include <gtest/gtest.h>

#include <algorithm>

#include "qm530/descriptors.h"
#include "sys_stream/stream_fixture.h"

namespace streamtest {
namespace {

using sim::usb::Request;

class Recovery : public StreamTest {
  protected:
    void SetUp() override {
        SetLevel(5);
        p = PlugStarted(Device(48000));
        p.device->SetLoopback(0);
        ASSERT_EQ(Attach(p, &clients.set), 1);
        m().RunFor(100 * sim::kMillisecond);
        ASSERT_EQ(Clients().capture[0]->mismatches, 0u);
    }
    TestClients& Clients() { return clients; }
    CStreamEngine& E() { return Engine(p); }
    // Times the host selected the input's streaming setting.
    int InputSelections() {
        int n = 0;
        for (const auto& r : p.device->ControlLog())
            if (r.setup.bRequest == USB_REQUEST_SET_INTERFACE && r.setup.wIndex == qm530::kInputInterface &&
                r.setup.wValue == 1 && r.answer == sim::usb::Handshake::Ack)
                ++n;
        return n;
    }
    // One device-timer tick: its 0.8 ms, or the clock increment when that is longer (the timer expires at
    // the first clock interrupt after its due time).
    sim::Time Tick() { return std::max<sim::Time>(8000, m().ClockIncrement()); }
    sim::Time Until(const std::function<bool()>& done, sim::Time limit) {
        sim::Time from = m().Now();
        EXPECT_TRUE(m().RunUntil(done, limit));
        return m().Now() - from;
    }
    // After a restart: the loopback and the pattern are checked from their next words on.
    void Relock() {
        for (auto& c : clients.capture) c->Relock();
    }
    // Streaming goes on: after the start-up, frames come back in order and at the rate for `span`.
    void ExpectStreaming(sim::Time span) {
        m().RunFor(20 * sim::kMillisecond);
        Relock();
        uint64_t before = clients.capture[0]->received;
        uint64_t mismatches = clients.capture[0]->mismatches;
        uint64_t breaks = clients.capture[6]->patternBreaks;
        m().RunFor(span);
        uint64_t got = clients.capture[0]->received - before;
        EXPECT_NEAR(static_cast<double>(got), 48.0 * span / sim::kMillisecond, 48.0 * 2 * E().periodMs);
        EXPECT_NE(clients.capture[0]->firstArrival, ~0ull) << "the loopback came back";
        EXPECT_EQ(clients.capture[0]->mismatches, mismatches) << clients.capture[0]->firstMismatch;
        EXPECT_EQ(clients.capture[6]->patternBreaks, breaks);
    }

    Plugged p;
    TestClients clients;
};

TEST_F(Recovery, TransferErrorGivesExactlyOneRestartAHundredTicksLater) {
    struct Row {
        const char* what;
        sim::usb::Failure failure;
        uint8_t endpoint;
    };
    const Row rows[] = {
        {"input URB error",
         {static_cast<int32_t>(STATUS_SUCCESS), USBD_STATUS_ISOCH_REQUEST_FAILED},
         qm530::kAudioInEndpoint},
        {"output IRP error",
         {static_cast<int32_t>(STATUS_UNSUCCESSFUL), USBD_STATUS_SUCCESS},
         qm530::kAudioOutEndpoint},
    };
    int selections = InputSelections();
    ASSERT_EQ(selections, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        bus().SetFailure(Request::IsochTransfer, r.failure);
        const uint8_t endpoint = r.endpoint;
        m().faults().FailNth(sim::usb::FaultPointName(Request::IsochTransfer), 1,
                             [endpoint](const sim::FaultCall& c) { return c.tag == endpoint; });
        Until([&] { return E().errorFlag != 0; }, 50 * sim::kMillisecond);
        // No completion work while the error stands: the capture clients get nothing more.
        uint64_t frozen = clients.capture[0]->received;
        sim::Time waited = Until([&] { return InputSelections() > selections; }, 200 * sim::kMillisecond);
        EXPECT_GE(waited, 99 * Tick());
        EXPECT_LE(waited, 102 * Tick());
        EXPECT_LE(clients.capture[0]->received - frozen, 0u);
        ++selections;
        EXPECT_EQ(E().mode, 1);
        ExpectStreaming(300 * sim::kMillisecond);
        EXPECT_EQ(InputSelections(), selections) << "one restart only";
        EXPECT_EQ(E().errorFlag, 0);
    }
}

TEST_F(Recovery, FailedRestartIsTriedAgain) {
    bus().SetFailure(Request::IsochTransfer,
                     {static_cast<int32_t>(STATUS_SUCCESS), USBD_STATUS_ISOCH_REQUEST_FAILED});
    m().faults().FailNth(sim::usb::FaultPointName(Request::IsochTransfer), 1);
    Until([&] { return E().errorFlag != 0; }, 50 * sim::kMillisecond);
    // The restart's start fails on the input's alternate setting.
    // (The restart's stop deselects both interfaces first.)
    bus().FailNth(Request::SelectInterface, 3, {}, p.device.get());
    sim::Time waited = Until([&] { return InputSelections() > 1; }, 400 * sim::kMillisecond);
    EXPECT_GE(waited, 199 * Tick()) << "the second request, a hundred ticks after the failed one";
    EXPECT_LE(waited, 205 * Tick());
    EXPECT_EQ(E().mode, 1);
    ExpectStreaming(200 * sim::kMillisecond);
    EXPECT_EQ(InputSelections(), 2);
}

TEST_F(Recovery, ShortAndEmptyInputPacketsKeepASteadyCaptureRate) {
    // Every 10th input packet comes empty and every 13th with 2 frames (below half the nominal 6): each is
    // replaced by the accumulator's share of silence.
    p.device->SetInPacketFault([](const sim::usb::Slot& s, uint32_t) -> std::optional<uint32_t> {
        if (s.index % 10 == 0) return 0;
        if (s.index % 13 == 0) return 2;
        return std::nullopt;
    });
    m().RunFor(20 * sim::kMillisecond);
    for (auto& c : clients.capture) c->minPeriodFrames = 1 << 30, c->maxPeriodFrames = 0;
    Relock();
    const uint64_t before = clients.capture[6]->received;
    const uint64_t silentBefore = clients.capture[6]->silentWords;
    m().RunFor(sim::kSecond);
    const CaptureClient& pattern = *clients.capture[6];
    // 3 ms periods of 144 frames: a substituted packet brings 5 or 6.
    EXPECT_GE(pattern.minPeriodFrames, 144 - 4);
    EXPECT_LE(pattern.maxPeriodFrames, 144 + 1);
    EXPECT_NEAR(static_cast<double>(pattern.received - before), 48000.0, 48000 * 0.002);
    // The silence stands exactly where the packets were replaced: 8000 x (1/10 + 1/13 - 1/130) packets a
    // second, about 6 frames each.
    const double substituted = 8000.0 * (1.0 / 10 + 1.0 / 13 - 1.0 / 130) * 5.994;
    EXPECT_NEAR(static_cast<double>(pattern.silentWords - silentBefore), substituted, substituted * 0.01);
    EXPECT_EQ(pattern.mismatches, 0u);
    EXPECT_EQ(pattern.patternBreaks, 0u) << "frames between the gaps are the device's, in order";
    EXPECT_EQ(E().errorFlag, 0) << "short packets are no error";
}

}  // namespace
}  // namespace streamtest
