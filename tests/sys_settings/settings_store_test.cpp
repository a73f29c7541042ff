// The settings store: defaults, the change mask, staging and commit around active streams, the waiter of
// code 7, and the record copies against streams that start on other devices.
#include <wdm.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/settings_store.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

int32_t Code(CSettingsStore& store, uint32_t code, ULONG_PTR a = 0, ULONG_PTR b = 0) {
    return CSettingsStore::Dispatch(&store, code, a, b, nullptr, nullptr);
}

SettingsRecord Defaults() {
    SettingsRecord r;
    std::memset(&r, 0, sizeof r);
    r.SetLatencyDefaults();
    r.SetDefaults();
    return r;
}

class SettingsStore : public MachineTest {
  protected:
    SettingsStore() { store.Init(); }
    CSettingsStore store;
};

TEST_F(SettingsStore, DefaultsAndInit) {
    for (const SettingsRecord* r : {&store.Current, &store.Pending}) {
        EXPECT_EQ(r->Reserved280, 0u);
        EXPECT_EQ(r->AsioSmaller, 0u);
        EXPECT_EQ(r->BufSize2, 5u);
        EXPECT_EQ(r->Use32BitSamples, 1u);
        EXPECT_EQ(r->LatencyAdjustA.Set, 1u);
        EXPECT_EQ(r->LatencyAdjustA.Value, 0);
        EXPECT_EQ(r->LatencyAdjustB.Set, 1u);
        EXPECT_EQ(r->MidiInLite, 0u);
        EXPECT_EQ(r->Use2ch, 1u);
        EXPECT_EQ(r->Reserved320, 0u);
        EXPECT_EQ(r->MidiInLiteOverride, 0u);
        for (auto& row : r->RateRows) EXPECT_EQ(row.Rate, 0);
    }
    store.ActiveStreams = 3;
    store.LinkedExtraLatency = 9;
    store.Current.BufSize2 = 2;
    store.UnitSync.Input[2].State = 4;
    store.Init();
    EXPECT_EQ(store.ActiveStreams, 0);
    EXPECT_EQ(store.Waiter, nullptr);
    EXPECT_EQ(store.LinkedExtraLatency, 0);
    EXPECT_EQ(store.Current.BufSize2, 5u);
    EXPECT_EQ(Code(store, SS_GET_SYNC_STATE, 2), -1);
    EXPECT_EQ(store.GetChangeMask(), 0u);
}

TEST_F(SettingsStore, ComparisonRules) {
    struct Case {
        OptionalInt x, y;
        bool equal;
    };
    const Case cases[] = {
        {{0, 5}, {0, 9}, true},   // unset values are not compared
        {{0, 5}, {1, 5}, false},  // set against unset
        {{1, 5}, {1, 5}, true},  {{1, 5}, {1, 6}, false}, {{7, 5}, {1, 5}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(CSettingsStore::CompareOptionalInt(c.x, c.y), c.equal);

    SettingsRecord a = Defaults(), b = Defaults();
    a.AsioSmaller = 1;
    b.AsioSmaller = 7;  // as booleans
    EXPECT_TRUE(CSettingsStore::LatencyFieldsEqual(a, b));
    a.BufSize2 = 1;
    b.BufSize2 = 7;  // by value
    EXPECT_FALSE(CSettingsStore::LatencyFieldsEqual(a, b));
    b = a;
    b.Reserved280 = 3;
    EXPECT_FALSE(CSettingsStore::LatencyFieldsEqual(a, b));
    a.Reserved280 = 9;
    EXPECT_TRUE(CSettingsStore::LatencyFieldsEqual(a, b));
}

// Which field changes give which status, and what reaches Current at once, with and without a stream.
TEST_F(SettingsStore, StagingTable) {
    struct Case {
        const char* what;
        std::function<void(SettingsRecord&)> change;
        bool streaming;
        uint32_t status;
    };
    const Case cases[] = {
        {"BufSize2", [](SettingsRecord& r) { r.BufSize2 = 3; }, true, SETTINGS_CHANGE_PENDING},
        {"BufSize2", [](SettingsRecord& r) { r.BufSize2 = 3; }, false, 0},
        {"AsioSmaller", [](SettingsRecord& r) { r.AsioSmaller = 7; }, true, SETTINGS_CHANGE_PENDING},
        {"Reserved280", [](SettingsRecord& r) { r.Reserved280 = 1; }, true, SETTINGS_CHANGE_PENDING},
        {"LatencyAdjustA unset",
         [](SettingsRecord& r) {
             r.LatencyAdjustA = {0, 0};
         },
         true, SETTINGS_CHANGE_PENDING},
        {"LatencyAdjustB value",
         [](SettingsRecord& r) {
             r.LatencyAdjustB = {1, 12};
         },
         true, SETTINGS_CHANGE_PENDING},
        {"MidiInLite", [](SettingsRecord& r) { r.MidiInLite = 1; }, true, 0},
        {"MidiInLite", [](SettingsRecord& r) { r.MidiInLite = 1; }, false, 0},
        {"Use32BitSamples", [](SettingsRecord& r) { r.Use32BitSamples = 0; }, true, 0},
        {"rate rows", [](SettingsRecord& r) { r.RateRows[0].Rate = 32000; }, false, 0},
        // Use2ch and Reserved320 reach Current only at the next device start.
        {"Use2ch", [](SettingsRecord& r) { r.Use2ch = 0; }, false, SETTINGS_CHANGE_RESTART},
        {"Use2ch", [](SettingsRecord& r) { r.Use2ch = 0; }, true, SETTINGS_CHANGE_RESTART},
        {"Reserved320", [](SettingsRecord& r) { r.Reserved320 = 4; }, false, SETTINGS_CHANGE_RESTART},
        {"Use2ch and BufSize2",
         [](SettingsRecord& r) {
             r.Use2ch = 0;
             r.BufSize2 = 0;
         },
         true, SETTINGS_CHANGE_PENDING | SETTINGS_CHANGE_RESTART},
        {"the override fields", [](SettingsRecord& r) { r.MidiInLiteOverride = 1; }, false, 0},
        {"nothing", [](SettingsRecord&) {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.streaming ? ", streaming" : ", idle"));
        store.Init();
        if (c.streaming) Code(store, SS_ADD_STREAM);
        SettingsRecord before = store.Current;
        SettingsRecord changed = Defaults();
        c.change(changed);
        EXPECT_EQ(store.StagePending(changed), c.status);
        EXPECT_EQ(std::memcmp(&store.Pending, &changed, sizeof changed), 0)
            << "Pending holds the record as written";
        // Idle, RateRows through MidiInLite become current at once; with a stream, nothing does.
        const SettingsRecord& expected = c.streaming ? before : changed;
        EXPECT_EQ(std::memcmp(&store.Current, &expected, kSettingsCommitBytes), 0);
        // Beyond the committed part, Current never changes by a SET.
        EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(&store.Current) + kSettingsCommitBytes,
                              reinterpret_cast<char*>(&before) + kSettingsCommitBytes,
                              sizeof before - kSettingsCommitBytes),
                  0);
        if (c.streaming) {
            // The last stream goes: what waited is committed, and only a restart difference remains.
            Code(store, SS_REMOVE_STREAM);
            EXPECT_EQ(std::memcmp(&store.Current, &changed, kSettingsCommitBytes), 0);
            EXPECT_EQ(store.GetChangeMask(), c.status & SETTINGS_CHANGE_RESTART);
        }
    }
}

TEST_F(SettingsStore, ALevelChangeWaitsForTheLastStream) {
    Code(store, SS_ADD_STREAM);
    Code(store, SS_ADD_STREAM);
    SettingsRecord r = Defaults();
    r.BufSize2 = 3;
    EXPECT_EQ(store.StagePending(r), static_cast<uint32_t>(SETTINGS_CHANGE_PENDING));
    EXPECT_EQ(store.Pending.BufSize2, 3u);
    EXPECT_EQ(Code(store, SS_GET_PERIOD_MS), 3);  // still level 5
    Code(store, SS_REMOVE_STREAM);
    EXPECT_TRUE(store.IsStreamActive());
    EXPECT_EQ(Code(store, SS_GET_PERIOD_MS), 3);
    EXPECT_EQ(Code(store, SS_REMOVE_STREAM), 0);  // the commit's mask is not returned
    EXPECT_FALSE(store.IsStreamActive());
    EXPECT_EQ(store.Current.BufSize2, 3u);
    EXPECT_EQ(Code(store, SS_GET_PERIOD_COUNT), 4);
    EXPECT_EQ(Code(store, SS_GET_PERIOD_MS), 1);
    // A count driven below zero counts as no stream: the next SET commits at once.
    Code(store, SS_REMOVE_STREAM);
    EXPECT_EQ(store.ActiveStreams, -1);
    r.BufSize2 = 6;
    EXPECT_EQ(store.StagePending(r), 0u);
    EXPECT_EQ(store.Current.BufSize2, 6u);
}

TEST_F(SettingsStore, ALevelAbove8IsStoredAs8) {
    SettingsRecord r = Defaults();
    r.BufSize2 = 12;
    EXPECT_EQ(store.StagePending(r), 0u);
    EXPECT_EQ(store.Pending.BufSize2, 8u);
    EXPECT_EQ(store.Current.BufSize2, 8u);
    SettingsRecord read;
    store.ReadPending(&read);
    EXPECT_EQ(read.BufSize2, 8u);
    r.BufSize2 = 0xFFFFFFFF;
    EXPECT_EQ(store.ApplyLoaded(r), true);
    EXPECT_EQ(store.Current.BufSize2, 8u);
}

TEST_F(SettingsStore, WaiterOfCode7) {
    KEVENT waiter;
    KeInitializeEvent(&waiter, NotificationEvent, FALSE);
    SettingsRecord r = Defaults();
    r.BufSize2 = 2;

    // Three streams, one with a waiter; the change waits. 3 -> 2 signals nothing; 2 -> 1 signals and clears.
    Code(store, SS_ADD_STREAM);
    Code(store, SS_ADD_STREAM);
    CSettingsStore::Dispatch(&store, SS_ADD_STREAM_WAITER, reinterpret_cast<ULONG_PTR>(&waiter), 0, nullptr,
                             nullptr);
    EXPECT_EQ(store.ActiveStreams, 3);
    EXPECT_EQ(store.Waiter, &waiter);
    EXPECT_EQ(store.StagePending(r), static_cast<uint32_t>(SETTINGS_CHANGE_PENDING));
    Code(store, SS_REMOVE_STREAM);
    EXPECT_EQ(KeReadStateEvent(&waiter), 0);
    EXPECT_EQ(store.Waiter, &waiter);
    Code(store, SS_REMOVE_STREAM);
    EXPECT_EQ(KeReadStateEvent(&waiter), 1);
    EXPECT_EQ(store.Waiter, nullptr);
    // A second removal to 1 signals nothing: the waiter is gone.
    KeClearEvent(&waiter);
    Code(store, SS_ADD_STREAM);
    Code(store, SS_REMOVE_STREAM);
    EXPECT_EQ(KeReadStateEvent(&waiter), 0);

    // With nothing pending the waiter is not told and stays.
    store.Init();
    CSettingsStore::Dispatch(&store, SS_ADD_STREAM_WAITER, reinterpret_cast<ULONG_PTR>(&waiter), 0, nullptr,
                             nullptr);
    Code(store, SS_ADD_STREAM);
    Code(store, SS_REMOVE_STREAM);
    EXPECT_EQ(KeReadStateEvent(&waiter), 0);
    EXPECT_EQ(store.Waiter, &waiter);

    // Code 9 drops the waiter and commits when the count reaches 0.
    EXPECT_EQ(store.StagePending(r), static_cast<uint32_t>(SETTINGS_CHANGE_PENDING));
    EXPECT_EQ(Code(store, SS_REMOVE_STREAM_COMMIT), 0);
    EXPECT_EQ(store.Waiter, nullptr);
    EXPECT_EQ(store.Current.BufSize2, 2u);
    EXPECT_EQ(KeReadStateEvent(&waiter), 0);
}

TEST_F(SettingsStore, UnknownCodes) {
    for (uint32_t code : {28u, 100u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(Code(store, code), -1) << code;
    EXPECT_EQ(CSettingsStore::Dispatch(nullptr, SS_GET_PERIOD_MS, 0, 0, nullptr, nullptr), -1);
    CommandCallback cb = store.Callback();
    EXPECT_EQ(cb.Call(SS_GET_TOTAL_PERIOD_MS), 12);
}

// A SET on one device while a stream starts on another: whatever the interleaving, a stream that has been
// counted never sees the level change under it. The stream's thread reads the level right after it is
// counted and again once the SET is done; both readings must agree.
TEST(SettingsStoreRace, AStreamCountedBeforeTheCommitKeepsItsLevel) {
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        sim::MachineOptions o;
        o.seed = seed;
        sim::Machine m(o);
        {
            CSettingsStore store;
            store.Init();
            bool staged = false, counted = false;
            int32_t seen = 0;
            m.StartThread("SET", [&] {
                SettingsRecord r = store.Pending;
                r.BufSize2 = 0;
                store.StagePending(r);
                staged = true;
            });
            m.StartThread("stream", [&] {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);  // the router calls code 6 under its spin lock
                Code(store, SS_ADD_STREAM);
                seen = Code(store, SS_GET_PERIOD_MS);
                KeLowerIrql(old);
                counted = true;
            });
            ASSERT_TRUE(m.RunUntil([&] { return staged && counted; }, sim::kSecond)) << "seed " << seed;
            EXPECT_EQ(Code(store, SS_GET_PERIOD_MS), seen) << "seed " << seed;
        }
        EXPECT_TRUE(m.TakeViolations().empty()) << "seed " << seed;
    }
}

}  // namespace
