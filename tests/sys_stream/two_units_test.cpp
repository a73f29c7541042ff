// Two devices on one host controller: the second to start brings its input transfers onto the first one's
// frame phase modulo the period, and each brings its output start onto its input start, also while the
// controller's 32-bit frame counter wraps, and also when both start at the same moment.
#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "engine/alignment.h"
#include "sys_stream/stream_fixture.h"

namespace streamtest {
namespace {

struct Case {
    const char* name;
    uint32_t frameBase;     // the controller's frame number at virtual time 0
    sim::Time secondAfter;  // the second device starts this long after the first (negative: together)
    bool together;
    int32_t shortenedPackets;  // the one shortened input transfer of the second device (-1: not checked)
};

class TwoUnits : public StreamTest, public ::testing::WithParamInterface<Case> {
  protected:
    UnitSyncTable& Table() { return g_settingsStore->UnitSync; }
    // Frame a's phase against frame b modulo the period: their distance is taken on the 32-bit counter
    // (a may lie before b, and either may lie beyond a wrap).
    static int32_t Phase(int32_t a, int32_t b, uint32_t period) {
        int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
        int32_t p = static_cast<int32_t>(period);
        return ((d % p) + p) % p;
    }
    void StartBoth(const Plugged& a, ChannelSet* sa, const Plugged& b, ChannelSet* sb) {
        int ra = -1, rb = -1;
        CRouter* routerA = &Engine(a).router;
        CRouter* routerB = &Engine(b).router;
        m().StartThread("attach a", [&ra, routerA, sa] { ra = routerA->Attach(sa); });
        m().StartThread("attach b", [&rb, routerB, sb] { rb = routerB->Attach(sb); });
        ASSERT_TRUE(m().RunUntil([&] { return ra != -1 && rb != -1; }, 2 * sim::kSecond))
            << "the two starts wait for each other";
        EXPECT_EQ(ra, 1);
        EXPECT_EQ(rb, 1);
    }
};

TEST_P(TwoUnits, InputPhaseAndOutputStartAlignModuloThePeriod) {
    const Case c = GetParam();
    SetLevel(5);  // 3 ms periods: a phase of 0, 1 or 2 frames
    sim::usb::ControllerOptions co;
    co.frameBase = c.frameBase;
    sim::usb::Controller& controller = bus().AddController(co);
    Plugged a = PlugStarted(Device(48000), &controller);
    Plugged b = PlugStarted(Device(48000), &controller);
    a.device->SetLoopback(0);
    b.device->SetLoopback(0);
    CStreamEngine& ea = Engine(a);
    CStreamEngine& eb = Engine(b);
    ASSERT_NE(ea.GetUnitIndex(), eb.GetUnitIndex());
    TestClients ca, cb;
    if (c.together) {
        StartBoth(a, &ca.set, b, &cb.set);
    } else {
        ASSERT_EQ(Attach(a, &ca.set), 1);
        m().RunFor(c.secondAfter);
        ASSERT_EQ(Attach(b, &cb.set), 1);
    }
    m().RunFor(200 * sim::kMillisecond);

    const uint32_t period = static_cast<uint32_t>(ea.periodMs);
    ASSERT_EQ(period, 3u);
    const int32_t ua = ea.GetUnitIndex(), ub = eb.GetUnitIndex();
    if (c.shortenedPackets >= 0) {
        EXPECT_EQ(ea.alignmentPacketCount, 0) << "the first device has nothing to align to";
        EXPECT_EQ(eb.alignmentPacketCount, c.shortenedPackets);
    }
    for (int32_t u : {ua, ub}) {
        SCOPED_TRACE(testing::Message() << "unit " << u);
        EXPECT_EQ(Table().GetSyncState(u), SYNC_STATE_RUNNING);
        // The output start was brought within one period after the input start (one silent transfer of the
        // remaining milliseconds closed the rest), and from then on the transfers of both directions start
        // on the same phase.
        uint32_t startDistance = static_cast<uint32_t>(Table().GetOutputValueB(u)) -
                                 static_cast<uint32_t>(Table().GetUnitValueB(u));
        EXPECT_LE(startDistance, period);
        EXPECT_EQ(Phase(Table().GetOutputValueA(u), Table().GetUnitValueA(u), period), 0);
    }
    // The two units' inputs, and so their outputs, share one phase.
    EXPECT_EQ(Phase(Table().GetUnitValueA(ua), Table().GetUnitValueA(ub), period), 0);
    EXPECT_EQ(Phase(Table().GetOutputValueA(ua), Table().GetOutputValueA(ub), period), 0);
    if (c.frameBase > 0xF0000000u) {
        EXPECT_LT(controller.FrameNumber(), 0x1000u) << "the counter wrapped during the run";
    }

    // Both stream: the audio of each comes back whole.
    for (TestClients* t : {&ca, &cb}) {
        const CaptureClient& cap = *t->capture[0];
        EXPECT_NE(cap.firstArrival, ~0ull);
        EXPECT_EQ(cap.mismatches, 0u) << cap.firstMismatch;
        EXPECT_EQ(t->capture[6]->patternBreaks, 0u);
    }
    Detach(a, &ca.set);
    Detach(b, &cb.set);
    ExpectNothingLeft(a, "first device");
    ExpectNothingLeft(b, "second device");
}

// A reference unit that never gets past the input alignment (an expansion unit of the same group that
// stalled, here a table entry of unit 0 left in state 1) holds the other units in state 0: their start
// gives up when its input never synchronises, and undoes everything, rather than hold the engine thread.
TEST_F(TwoUnits, StartGivesUpOnAReferenceThatNeverAligns) {
    SetLevel(5);
    Plugged a = PlugStarted(Device(48000));
    Plugged b = PlugStarted(Device(48000));
    ASSERT_EQ(Engine(a).GetUnitIndex(), 0);
    Table().SetUnitActive(0);
    Table().SetSyncState(0, SYNC_STATE_INPUT_SHORTENED);
    TestClients t;
    const sim::Time before = m().Now();
    EXPECT_EQ(Attach(b, &t.set), 0);
    const sim::Time waited = m().Now() - before;
    EXPECT_GE(waited, 2 * sim::kSecond);
    EXPECT_LT(waited, 2 * sim::kSecond + 100 * sim::kMillisecond);
    EXPECT_EQ(Table().GetSyncState(Engine(b).GetUnitIndex()), -1);
    EXPECT_EQ(Engine(b).mode, 0);
    ExpectNothingLeft(b, "after the start gave up");
    // Once the reference is gone the unit starts.
    Table().ResetUnit(0);
    ASSERT_EQ(Attach(b, &t.set), 1);
    m().RunFor(30 * sim::kMillisecond);
    EXPECT_EQ(Table().GetSyncState(Engine(b).GetUnitIndex()), SYNC_STATE_RUNNING);
    Detach(b, &t.set);
}

// The second device's start lands on each of the three phases of the first one's period, so that it starts
// in phase once and shortens one input transfer by 1 or 2 ms otherwise. Across the wrap, the frame base puts
// the second device's first input completion, which finds its phase against the first device's latest input
// frame, on frame 0, just after the counter wrapped (the plug-in of both devices takes some 160 ms of virtual
// time, so that completion comes 47, 51 or 52 ms after it).
const Case kCases[] = {
    {"OneAfterTheOther_Phase0", 0, 40 * sim::kMillisecond, false, 0},
    {"OneAfterTheOther_Phase1", 0, 41 * sim::kMillisecond, false, 16},
    {"OneAfterTheOther_Phase2", 0, 42 * sim::kMillisecond, false, 8},
    {"AcrossTheWrap_Phase0", 0u - 47u, 40 * sim::kMillisecond, false, 0},
    {"AcrossTheWrap_Phase1", 0u - 51u, 41 * sim::kMillisecond, false, 16},
    {"AcrossTheWrap_Phase2", 0u - 52u, 42 * sim::kMillisecond, false, 8},
    {"Together", 0, 0, true, -1},
    {"TogetherAcrossTheWrap", 0u - 165u, 0, true, -1},
};

INSTANTIATE_TEST_SUITE_P(Starts, TwoUnits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace streamtest
