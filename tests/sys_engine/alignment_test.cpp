// The start-up alignment and pacing of a unit's input and output completions, against a fake unit sync
// table and fake units that log what the completion work does.
#include "engine/alignment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/settings_store.h"
#include "support/sim_test.h"

namespace {

// The unit sync table's behaviour (reset entries {0, -1, 0, 0}; the reference is a partner in state 6,
// else the partner with the highest state, the lowest index on a tie). Every write checks that the writing
// unit holds its router lock.
struct FakeTable {
    struct Entry {
        int32_t flag = 0, state = -1, b = 0, a = 0;
    };
    Entry in[8], out[8];
    const bool* writerLocked = nullptr;

    void Write() const {
        if (writerLocked && !*writerLocked) ADD_FAILURE() << "a sync table write without the router lock";
    }
    void ResetUnit(int32_t i) { in[i] = out[i] = Entry{}; }
    int32_t GetReferenceUnit(int32_t self) {
        int32_t best = -1;
        for (int32_t i = 0; i < 8; ++i) {
            if (!in[i].flag || i == self) continue;
            if (in[i].state == 6) return i;
            if (best < 0 || in[i].state > in[best].state) best = i;
        }
        return best;
    }
    void SetUnitActive(int32_t i) { Write(), in[i].flag = 1; }
    void SetSyncState(int32_t i, int32_t s) { Write(), in[i].state = s > 6 ? 6 : s; }
    int32_t GetSyncState(int32_t i) { return in[i].state; }
    void SetUnitValueA(int32_t i, int32_t v) { Write(), in[i].a = v; }
    int32_t GetUnitValueA(int32_t i) { return in[i].a; }
    void SetUnitValueB(int32_t i, int32_t v) { Write(), in[i].b = v; }
    int32_t GetUnitValueB(int32_t i) { return in[i].b; }
    int32_t IsOutputStarted(int32_t i) { return out[i].flag; }
    void SetOutputStarted(int32_t i) { Write(), out[i].flag = 1; }
    void SetOutputValueA(int32_t i, int32_t v) { Write(), out[i].a = v; }
    void SetOutputValueB(int32_t i, int32_t v) { Write(), out[i].b = v; }
    int32_t GetOutputValueB(int32_t i) { return out[i].b; }
};

// One unit's engine as the completion work sees it; every action is logged.
template <class Table>
struct FakeUnitOf {
    FakeUnitOf(Table* t, int32_t i) : table(t), index(i) {}

    Table& Sync() {
        if constexpr (std::is_same_v<Table, FakeTable>) table->writerLocked = &locked;
        return *table;
    }
    int32_t UnitIndex() { return index; }
    ULONG PeriodMs() { return period; }
    ULONG PacketsPerMs() { return packetsPerMs; }
    int ErrorRaised() { return error; }
    void RaiseError() {
        error = 1;
        Log("error+sync");
    }
    void ResetStall() { stallResets += 1; }
    void LockRouter() {
        EXPECT_FALSE(locked) << "the router lock taken twice";
        locked = true;
    }
    void UnlockRouter() {
        EXPECT_TRUE(locked);
        locked = false;
    }
    int Rearm() {
        Log("rearm");
        return rearmResult;
    }
    int RearmWithLength(ULONG packets) {
        Log("rearm" + std::to_string(packets));
        return rearmResult;
    }
    void SignalInputSync() { Log("sync"); }
    ULONG AlignmentPacketCount() { return alignmentPackets; }
    void SetAlignmentPacketCount(ULONG n) { alignmentPackets = n; }
    ULONG CountInputFrames() { return inputFrames; }
    int SubmitSilenceTransfer(ULONG frames) {
        Log("silence" + std::to_string(frames));
        return silenceResult;
    }
    int SubmitShortenedSilence(ULONG frames, ULONG packets) {
        Log("short" + std::to_string(frames) + "/" + std::to_string(packets));
        return 1;
    }
    void Tick(ULONG frame) { Log("tick" + std::to_string(frame)); }
    ULONG DeliverInputTransfer() {
        Log("deliver");
        if (errorWhileDelivering) error = 1;
        return inputFrames;
    }
    int SubmitOutputTransfer(ULONG frames) {
        Log("output" + std::to_string(frames));
        return outputResult;
    }
    void Advance(ULONG frames) { Log("advance" + std::to_string(frames)); }

    // Actions taken with the router lock held are marked with a star.
    void Log(const std::string& what) { log.push_back(locked ? what + "*" : what); }

    // One input completion; returns its log.
    std::vector<std::string> Input(ULONG startFrame, ULONG packets = 32, int failed = 0) {
        log.clear();
        RunInputCompletion(*this, TransferCompletion{failed, startFrame, packets});
        EXPECT_FALSE(locked) << "the router lock is released at the end";
        return log;
    }
    std::vector<std::string> Output(ULONG startFrame, int failed = 0) {
        log.clear();
        RunOutputCompletion(*this, TransferCompletion{failed, startFrame, 32});
        EXPECT_FALSE(locked);
        return log;
    }
    int32_t State() { return table->GetSyncState(index); }
    // Test set-up, outside any completion.
    void Enter(int32_t state) {
        if constexpr (std::is_same_v<Table, FakeTable>) {
            table->in[index].flag = 1;
            table->in[index].state = state;
        } else {
            table->SetUnitActive(index);
            table->SetSyncState(index, state);
        }
    }

    Table* table;
    int32_t index;
    ULONG period = 4;
    ULONG packetsPerMs = 8;
    int error = 0;
    int errorWhileDelivering = 0;
    int stallResets = 0;
    bool locked = false;
    ULONG alignmentPackets = 0;
    int rearmResult = 1;
    int silenceResult = 1;
    int outputResult = 1;
    ULONG inputFrames = 48;
    std::vector<std::string> log;
};

using FakeUnit = FakeUnitOf<FakeTable>;
using Log = std::vector<std::string>;

TEST(AlignmentTest, AUnitWithoutPartnerReleasesItsOutputAtTheFirstCompletion) {
    FakeTable table;
    FakeUnit u(&table, 0);
    table.in[0].state = 0;
    EXPECT_EQ(u.Input(1000), (Log{"rearm", "sync"}));
    EXPECT_EQ(u.State(), 3);
    EXPECT_EQ(table.in[0].flag, 1);
    EXPECT_EQ(table.in[0].a, 1000);
    EXPECT_EQ(u.stallResets, 1);

    // State 3 records the input start frame and goes straight on to output alignment: silence while the
    // output has not started.
    EXPECT_EQ(u.Input(1004), (Log{"silence48*", "rearm*"}));
    EXPECT_EQ(table.in[0].b, 1004);
    EXPECT_EQ(u.State(), 4);
}

TEST(AlignmentTest, SearchingShortensOneTransferOntoTheReferencePhase) {
    struct Case {
        ULONG period, packetsPerMs, referenceA, frame;
        ULONG packets;  // of the shortened transfer; 0: already on phase
    };
    const Case cases[] = {
        {4, 8, 1000, 1006, 16},         // d 6, m 2
        {4, 8, 0xFFFFFFFE, 2, 0},       // d 4 across the wrap of the frame counter
        {3, 8, 0xFFFFFFFE, 2, 16},      // d 4, m 1
        {4, 1, 1000, 1007, 1},          // full speed: one packet per millisecond
        {10, 8, 0xFFFFFFF0, 0x10, 64},  // d 32, m 2
        {1, 8, 12345, 999, 0},          // a 1 ms period is always on phase
    };
    for (const Case& c : cases) {
        FakeTable table;
        FakeUnit ref(&table, 1);
        ref.Enter(6);
        table.in[1].a = static_cast<int32_t>(c.referenceA);
        FakeUnit u(&table, 0);
        u.period = c.period;
        u.packetsPerMs = c.packetsPerMs;
        table.in[0].state = 0;
        if (c.packets == 0) {
            EXPECT_EQ(u.Input(c.frame), (Log{"rearm", "sync"})) << c.frame;
            EXPECT_EQ(u.State(), 3);
            continue;
        }
        EXPECT_EQ(u.Input(c.frame), (Log{"rearm" + std::to_string(c.packets) + "*"})) << c.frame;
        EXPECT_EQ(u.State(), 1);
        EXPECT_EQ(u.alignmentPackets, c.packets);
        // Transfers of the full length primed before it complete first; the shortened one moves to state 2.
        EXPECT_EQ(u.Input(c.frame + 1, c.period * c.packetsPerMs), (Log{"rearm"}));
        EXPECT_EQ(u.State(), 1);
        EXPECT_EQ(u.Input(c.frame + 2, c.packets), (Log{"rearm"}));
        EXPECT_EQ(u.State(), 2);
        EXPECT_EQ(u.Input(c.frame + 3), (Log{"rearm", "sync"}));
        EXPECT_EQ(u.State(), 3);
    }
}

TEST(AlignmentTest, AFailedShortenedRearmKeepsSearching) {
    FakeTable table;
    FakeUnit ref(&table, 1);
    ref.Enter(4);
    table.in[1].a = 1000;
    FakeUnit u(&table, 0);
    table.in[0].state = 0;
    u.rearmResult = 0;
    EXPECT_EQ(u.Input(1006), (Log{"rearm16*"}));
    EXPECT_EQ(u.State(), 0);
    EXPECT_EQ(u.alignmentPackets, 0u);
    // And a failed re-arm in states 1 and 2 ends the completion's work there.
    u.Enter(1);
    u.alignmentPackets = 32;
    EXPECT_EQ(u.Input(1010), (Log{"rearm"}));
    EXPECT_EQ(u.State(), 1);
    u.Enter(2);
    EXPECT_EQ(u.Input(1014), (Log{"rearm"}));
    EXPECT_EQ(u.State(), 2);
}

TEST(AlignmentTest, UnitsThatStartTogetherLetTheLowerIndexGoFirst) {
    // Both units marked themselves active before either found a reference: each sees the other searching.
    FakeTable table;
    FakeUnit u0(&table, 0), u1(&table, 1);
    u0.Enter(0);
    u1.Enter(0);
    EXPECT_EQ(u1.Input(2000), (Log{"rearm*"})) << "unit 1 waits for unit 0";
    EXPECT_EQ(u1.State(), 0);
    EXPECT_EQ(u0.Input(2001), (Log{"rearm", "sync"})) << "unit 0 ignores unit 1, which has the higher index";
    EXPECT_EQ(u0.State(), 3);
    // Unit 1 now aligns to unit 0's phase: its latest input started at 2001, ours at 2002, P = 4.
    EXPECT_EQ(u1.Input(2002), (Log{"rearm24*"}));
    EXPECT_EQ(u1.State(), 1);

    // With a third unit also searching, everyone but the lowest index waits.
    FakeTable three;
    FakeUnit a(&three, 0), b(&three, 2), c(&three, 5);
    a.Enter(0);
    b.Enter(0);
    c.Enter(0);
    EXPECT_EQ(c.Input(10), (Log{"rearm*"}));
    EXPECT_EQ(b.Input(10), (Log{"rearm*"}));
    EXPECT_EQ(a.Input(10), (Log{"rearm", "sync"}));
}

TEST(AlignmentTest, AHigherIndexThatReleasedItsOutputIsAReference) {
    FakeTable table;
    FakeUnit low(&table, 0), high(&table, 3);
    high.Enter(3);
    table.in[3].a = 500;
    low.Enter(0);
    EXPECT_EQ(low.Input(503), (Log{"rearm8*"}));
    EXPECT_EQ(low.State(), 1);
    // A lower index that is still searching makes a higher one wait.
    FakeTable other;
    FakeUnit first(&other, 1), second(&other, 2);
    first.Enter(2);
    second.Enter(0);
    EXPECT_EQ(second.Input(77), (Log{"rearm*"}));
    EXPECT_EQ(second.State(), 0);
}

TEST(AlignmentTest, OutputStartIsBroughtOntoTheInputStart) {
    struct Case {
        const char* what;
        ULONG outputStart, inputStart;
        std::vector<Log> completions;  // the logs of successive completions in state 4
        std::vector<ULONG> outputStartAfter;
        int32_t finalState;
    };
    const Case cases[] = {
        {"three frames apart", 1010, 1007, {{"rearm*", "short48/8*"}}, {1010}, 5},
        {"one period apart",
         1011,
         1007,
         {{"rearm*"}, {"tick1005*", "deliver*", "output48*", "advance48*", "rearm"}},
         {1011, 1011},
         6},
        {"nine apart: two periods back, then a shortened transfer",
         1016,
         1007,
         {{"rearm*"}, {"rearm*"}, {"rearm*", "short48/24*"}},
         {1012, 1008, 1008},
         5},
        {"on phase: running in the same call",
         1007,
         1007,
         {{"tick1001*", "deliver*", "output48*", "advance48*", "rearm"}},
         {1007},
         6},
        {"across the wrap", 2, 0xFFFFFFFF, {{"rearm*", "short48/8*"}}, {2}, 5},
        {"output started before the input start", 1005, 1007, {{"rearm*", "short48/16*"}}, {1005}, 5},
        {"a whole number of periods before",
         999,
         1007,
         {{"tick1001*", "deliver*", "output48*", "advance48*", "rearm"}},
         {999},
         6},
    };
    for (const Case& c : cases) {
        FakeTable table;
        FakeUnit u(&table, 0);
        u.Enter(4);
        table.in[0].b = static_cast<int32_t>(c.inputStart);
        table.out[0].flag = 1;
        table.out[0].b = static_cast<int32_t>(c.outputStart);
        ULONG frame = 1001;
        for (size_t i = 0; i < c.completions.size(); ++i, frame += 4) {
            EXPECT_EQ(u.Input(frame), c.completions[i]) << c.what << ", completion " << i;
            EXPECT_EQ(static_cast<ULONG>(table.out[0].b), c.outputStartAfter[i])
                << c.what << ", completion " << i;
        }
        EXPECT_EQ(u.State(), c.finalState) << c.what;
    }
}

TEST(AlignmentTest, SilenceThatCannotBeQueuedStillRearmsTheInput) {
    FakeTable table;
    FakeUnit u(&table, 0);
    u.Enter(4);
    u.silenceResult = 0;
    EXPECT_EQ(u.Input(100), (Log{"silence48*", "rearm*"}));
    EXPECT_EQ(u.State(), 4);
    // A failed re-arm once the output has started ends the work without a state change.
    table.out[0].flag = 1;
    table.out[0].b = 103;
    table.in[0].b = 100;
    u.rearmResult = 0;
    EXPECT_EQ(u.Input(104), (Log{"rearm*"}));
    EXPECT_EQ(u.State(), 4);
}

TEST(AlignmentTest, RunningPeriodsPaceTheOutputByTheInput) {
    FakeTable table;
    FakeUnit u(&table, 0);
    u.Enter(6);
    u.inputFrames = 47;
    EXPECT_EQ(u.Input(0xFFFFFFFC), (Log{"tick4294967292*", "deliver*", "output47*", "advance47*", "rearm"}));
    EXPECT_EQ(table.in[0].a, -4);
    u.outputResult = 0;
    EXPECT_EQ(u.Input(0), (Log{"tick0*", "deliver*", "output47*", "rearm"}))
        << "a dropped output skips the advance";
    // A reset by another party takes the running row.
    u.Enter(-1);
    u.outputResult = 1;
    EXPECT_EQ(u.Input(4).front(), "tick4*");
    EXPECT_EQ(u.State(), -1);
    // An error raised during the period leaves the input without a re-arm.
    u.Enter(6);
    u.errorWhileDelivering = 1;
    EXPECT_EQ(u.Input(8), (Log{"tick8*", "deliver*", "output47*", "advance47*"}));
}

TEST(AlignmentTest, ErrorsStopAllCompletionWork) {
    FakeTable table;
    FakeUnit u(&table, 0);
    u.Enter(6);
    EXPECT_EQ(u.Input(100, 32, 1), (Log{"error+sync"}));
    EXPECT_EQ(u.stallResets, 0);
    EXPECT_EQ(table.in[0].a, 0) << "nothing is published after a failure";
    EXPECT_EQ(u.Input(104), Log{}) << "with the error raised, a good completion does nothing either";
    EXPECT_EQ(u.Output(104), Log{});
    EXPECT_EQ(table.out[0].flag, 0);

    FakeUnit v(&table, 1);
    EXPECT_EQ(v.Output(200, 1), (Log{"error+sync"}));
    EXPECT_EQ(table.out[1].flag, 0);
}

TEST(AlignmentTest, OutputCompletionsPublishTheOutputStart) {
    FakeTable table;
    FakeUnit u(&table, 2);
    EXPECT_EQ(u.Output(0xFFFFFFFF), Log{});
    EXPECT_EQ(table.out[2].flag, 1);
    EXPECT_EQ(table.out[2].b, -1);
    EXPECT_EQ(table.out[2].a, -1);
    u.Output(3);
    EXPECT_EQ(table.out[2].b, -1) << "the output start frame is the first one's";
    EXPECT_EQ(table.out[2].a, 3);
}

class AlignmentThroughTheStore : public simtest::MachineTest {};

TEST_F(AlignmentThroughTheStore, UnitsStartingTogetherAlignThroughTheSettingsCallback) {
    // The table of the driver-wide settings store, reached with its codes through the settings callback as
    // the stream engine reaches it.
    auto store = std::make_unique<CSettingsStore>();
    store->Init();
    CommandCallback callback = store->Callback();
    CUnitSyncCodes codes(&callback);
    FakeUnitOf<CUnitSyncCodes> u0(&codes, 0), u1(&codes, 1);
    for (auto* u : {&u0, &u1}) {
        codes.ResetUnit(u->index);  // what each start does
        codes.SetSyncState(u->index, 0);
    }
    EXPECT_EQ(codes.GetReferenceUnit(0), -1);
    // Unit 0's first completion has marked it active on another processor when unit 1's arrives.
    codes.SetUnitActive(0);
    EXPECT_EQ(u1.Input(0xFFFFFFFE), (Log{"rearm*"}));
    EXPECT_EQ(u0.Input(0xFFFFFFFF), (Log{"rearm", "sync"}));
    EXPECT_EQ(u0.State(), 3);
    EXPECT_EQ(codes.GetUnitValueA(0), -1);
    // Unit 1 started one frame later, across the wrap of the frame counter: (P - 1) ms of packets.
    EXPECT_EQ(u1.Input(0), (Log{"rearm24*"}));
    EXPECT_EQ(u1.State(), 1);
    EXPECT_EQ(u0.Input(3), (Log{"silence48*", "rearm*"}));
    EXPECT_EQ(codes.GetUnitValueB(0), 3);

    // Unit 0's output starts two frames after its input start; the first output completion publishes it.
    EXPECT_EQ(u0.Output(5), Log{});
    EXPECT_EQ(codes.IsOutputStarted(0), 1);
    EXPECT_EQ(codes.GetOutputValueB(0), 5);
    EXPECT_EQ(u0.Input(7), (Log{"rearm*", "short48/16*"}));
    EXPECT_EQ(u0.State(), 5);
    EXPECT_EQ(u0.Input(11), (Log{"tick11*", "deliver*", "output48*", "advance48*", "rearm"}));
    EXPECT_EQ(u0.State(), 6);
    EXPECT_EQ(codes.GetReferenceUnit(1), 0) << "the running unit is the reference";

    // Out-of-range units are refused by the table: nothing to align to, nothing stored.
    EXPECT_EQ(codes.GetSyncState(8), -1);
    codes.SetSyncState(-1, 4);
    EXPECT_EQ(codes.GetSyncState(-1), -1);
}

}  // namespace
