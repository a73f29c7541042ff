// Full-duplex streaming through the whole machine: test clients attached to a device's router render a
// known sequence on the six outputs; the device records every OUT frame and loops the outputs back to its
// first six inputs. Every rendered sample must reach the device as sample << 8 in its channel and come back
// to the capture clients bit-exact, after a delay that never changes, while the device's clock drifts
// against the host's.
//
// Ten simulated seconds per case: long enough for the drifting clocks to move by whole frames many times.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "sys_stream/stream_fixture.h"

namespace streamtest {
namespace {

constexpr uint32_t kLoopbackDelay = 16;

// Checks the OUT frames as the device receives them: silence until the sequence starts, then frame 1, 2,
// ... of each render channel.
struct OutChecker {
    std::array<uint64_t, 6> next{};
    uint64_t frames = 0;
    uint64_t mismatches = 0;
    std::string first;
    void operator()(const qm530::OutFrame& f) {
        ++frames;
        for (int c = 0; c < 6; ++c) {
            uint32_t w = f.words[static_cast<size_t>(c)];
            if (next[static_cast<size_t>(c)] == 0) {
                if (w == 0) continue;
                next[static_cast<size_t>(c)] = 1;
            }
            uint64_t& k = next[static_cast<size_t>(c)];
            if (w != RenderWord(c, k) && mismatches++ == 0) {
                char text[120];
                std::snprintf(text, sizeof text, "OUT frame %llu channel %d: %08x, expected %08x",
                              static_cast<unsigned long long>(frames), c, w, RenderWord(c, k));
                first = text;
            }
            ++k;
        }
    }
};

struct Case {
    uint32_t rate;
    uint32_t level;
    double driftPpm;
    sim::Time duration;
};

class Loopback : public StreamTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Loopback, EverySampleArrivesAndComesBackBitExact) {
    const Case c = GetParam();
    SetLevel(c.level);
    qm530::Options o = Device(c.rate, c.driftPpm);
    o.recordOutput = false;
    Plugged p = PlugStarted(o);
    auto checker = std::make_shared<OutChecker>();
    p.device->outputObserver = [checker](const qm530::OutFrame& f) { (*checker)(f); };
    p.device->SetLoopback(kLoopbackDelay);

    TestClients clients;
    ASSERT_EQ(Attach(p, &clients.set), 1);
    CStreamEngine& e = Engine(p);
    const uint32_t period = static_cast<uint32_t>(e.periodMs);
    m().RunFor(c.duration);

    // The output: every rendered frame arrived in order in its channel, nothing else after the start.
    EXPECT_EQ(checker->mismatches, 0u) << checker->first;
    const uint64_t rendered = clients.render[0]->next - 1;
    for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(clients.render[ch]->next - 1, rendered);
    EXPECT_GT(checker->next[0], 0u) << "the device never received the sequence";
    const uint64_t atDevice = checker->next[0] - 1;
    EXPECT_LE(rendered - atDevice, static_cast<uint64_t>(e.periodCount) * period * c.rate / 1000 + 64)
        << "rendered frames that never reached the device";

    // The device played the output on its own clock without running dry or overflowing: the output follows
    // the input, whatever the drift.
    const qm530::AudioStats& s = p.device->Stats();
    EXPECT_EQ(s.badOutPackets, 0u);
    EXPECT_EQ(s.underrunFrames, 0u);
    EXPECT_EQ(s.overrunFrames, 0u);

    // The capture: render frame 1, 2, 3 ... in every loopback channel after one fixed delay, the device's
    // frames one after the other in the others.
    const CaptureClient& first = *clients.capture[0];
    ASSERT_NE(first.firstArrival, ~0ull) << "nothing came back";
    for (int ch = 0; ch < 10; ++ch) {
        const CaptureClient& cap = *clients.capture[ch];
        EXPECT_EQ(cap.received, first.received) << "channel " << ch;
        EXPECT_EQ(cap.mismatches, 0u) << "channel " << ch << ": " << cap.firstMismatch;
        if (ch < 6) {
            EXPECT_EQ(cap.firstRender, 1u) << "channel " << ch;
            EXPECT_EQ(cap.firstArrival, first.firstArrival) << "channel " << ch;
            EXPECT_EQ(cap.nextRender - cap.firstRender, cap.received - cap.firstArrival) << "channel " << ch;
        } else {
            EXPECT_EQ(cap.patternBreaks, 0u) << "channel " << ch;
            EXPECT_EQ(cap.silentWords, 0u) << "channel " << ch;
        }
    }
    // The capture keeps up with the device's clock: the latest device frame captured is behind the frames
    // the clock has made by no more than the input transfers in flight.
    const uint64_t made = p.device->FramesAt(m().Now());
    const uint64_t lastCaptured = clients.capture[6]->lastPattern;
    EXPECT_LE(made - 1 - lastCaptured,
              static_cast<uint64_t>(e.periodCount + 1) * period * c.rate / 1000 + 64);
    // Each period the output carries as many frames as the input delivered: what the clients were told each
    // period moved is what was captured and rendered, so the output runs at the device's clock.
    EXPECT_EQ(rendered, first.received);
    // The round trip: the output runs the primed periods ahead of the input, aligned to it modulo the
    // period; the device plays a frame one microframe after it arrives and loops it back kLoopbackDelay
    // frames later.
    const uint64_t delay = first.firstArrival;
    const double expected = e.periodCount * period * c.rate / 1000.0 + c.rate / 8000.0 + kLoopbackDelay;
    EXPECT_NEAR(static_cast<double>(delay), expected, 3.0);
    const double seconds = static_cast<double>(c.duration) / sim::kSecond;
    EXPECT_NEAR(static_cast<double>(first.received), seconds * c.rate * (1 + c.driftPpm * 1e-6),
                c.rate * 0.2 /* start-up */);
    std::printf(
        "rate %u level %u drift %+g: period %u ms x %d, %llu frames captured, round trip %llu frames\n",
        c.rate, c.level, c.driftPpm, period, e.periodCount, static_cast<unsigned long long>(first.received),
        static_cast<unsigned long long>(delay));

    Detach(p, &clients.set);
    ExpectNothingLeft(p, "after the detach");
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndLevels, Loopback,
    ::testing::Values(Case{44100, 0, 0, 10 * sim::kSecond}, Case{44100, 5, 100, 10 * sim::kSecond},
                      Case{44100, 8, -100, 10 * sim::kSecond}, Case{48000, 0, -100, 10 * sim::kSecond},
                      Case{48000, 5, 0, 10 * sim::kSecond}, Case{48000, 8, 100, 10 * sim::kSecond},
                      Case{192000, 0, 100, 10 * sim::kSecond}, Case{192000, 5, -100, 10 * sim::kSecond},
                      Case{192000, 8, 0, 10 * sim::kSecond}),
    [](const ::testing::TestParamInfo<Case>& info) {
        const Case& c = info.param;
        std::string drift = c.driftPpm > 0 ? "Fast" : c.driftPpm < 0 ? "Slow" : "Exact";
        return std::to_string(c.rate) + "Hz_Level" + std::to_string(c.level) + "_" + drift;
    });

}  // namespace
}  // namespace streamtest
