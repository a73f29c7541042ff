// The stream engine's thread and command channels, with a host that has no streaming directions, so that
// Start and Stop touch only the unit sync table: its state tells which of them ran last.
#include <wdm.h>

#include <memory>

#include "core/device_host.h"
#include "core/settings_store.h"
#include "engine/stream_engine.h"
#include "support/sim_test.h"

namespace {

class EngineCommands : public simtest::MachineTest {
  protected:
    void SetUp() override {
        store.Init();
        host.settingsCallback = store.Callback();
        host.settingsStore = &store;
        host.sampleRate = 48000;
        host.highSpeed = 1;
        host.streamSummary = StreamInterfaceSummary{};  // neither direction
        engine = std::make_unique<CStreamEngine>();
        engine->InitObjects();
        engine->Init(nullptr, nullptr, &host, &resolution, 0);
    }
    void TearDown() override {
        engine->Terminate();
        engine.reset();
        MachineTest::TearDown();
    }
    int32_t Stream(int32_t code) {
        EventMutexHolder h(&engine->engineMutex);
        h.Acquire();
        int32_t r = engine->PostStreamCommand(code);
        h.Release();
        return r;
    }
    int32_t Lifecycle(int32_t code) {
        EventMutexHolder h(&engine->engineMutex);
        h.Acquire();
        int32_t r = engine->PostLifecycleCommand(code);
        h.Release();
        return r;
    }
    // 0 after a Start, -1 after a Stop (or before any start).
    int32_t SyncState() { return store.UnitSync.GetSyncState(0); }

    CSettingsStore store;
    CDeviceHost host;
    TimerResolutionRef resolution;
    std::unique_ptr<CStreamEngine> engine;
};

TEST_F(EngineCommands, PostedCommandsFollowModeAndSuspendState) {
    EXPECT_EQ(Stream(STREAM_COMMAND_START), 0) << "no thread yet: nothing happens";
    ASSERT_EQ(engine->StartThread(), 1);
    struct Step {
        bool lifecycle;
        int32_t code;
        int32_t result, mode, suspend, syncState;
    };
    const Step steps[] = {
        {false, STREAM_COMMAND_START, 1, 1, 0, 0},   // idle -> started
        {false, STREAM_COMMAND_SYNC, 1, 1, 0, 0},    // synchronise: nothing
        {false, STREAM_COMMAND_STOP, 1, 0, 0, -1},   // started -> stopped
        {true, LIFECYCLE_SUSPEND, 1, 0, 1, -1},      // suspend while idle
        {false, STREAM_COMMAND_START, 1, 1, 1, -1},  // start while suspended: recorded, not started
        {true, LIFECYCLE_RESUME, 1, 1, 0, 0},        // resume starts what was recorded
        {true, LIFECYCLE_SUSPEND, 1, 1, 1, -1},      // suspend stops, mode survives
        {false, STREAM_COMMAND_STOP, 1, 0, 1, -1},   // stop while suspended: no second stop
        {true, LIFECYCLE_RESUME, 1, 0, 0, -1},       // nothing to resume
        {false, STREAM_COMMAND_START, 1, 1, 0, 0},
        {true, LIFECYCLE_STOP_AND_HOLD, 1, 1, 2, -1},
        {false, STREAM_COMMAND_START, 0, 1, 2, -1},  // refused while held, mode unchanged
        {false, 3, 0, 1, 2, -1},                     // unknown stream command
        {true, LIFECYCLE_RESUME, 1, 1, 0, 0},        // held resumes like suspended
    };
    int i = 0;
    for (const Step& s : steps) {
        int32_t r = s.lifecycle ? Lifecycle(s.code) : Stream(s.code);
        EXPECT_EQ(r, s.result) << "step " << i;
        EXPECT_EQ(engine->mode, s.mode) << "step " << i;
        EXPECT_EQ(engine->suspendState, s.suspend) << "step " << i;
        EXPECT_EQ(SyncState(), s.syncState) << "step " << i;
        ++i;
    }
    // A lifecycle code outside 0..3 ends the thread; later posts do nothing and the end is safe twice.
    EXPECT_EQ(Lifecycle(9), 0);
    EXPECT_EQ(engine->thread.Join(), 1);
    EXPECT_EQ(Stream(STREAM_COMMAND_SYNC), 0);
    engine->Terminate();
    engine->Terminate();
}

// Lifecycle before stream before restart when all three wait at once: a hold taken first refuses the start.
TEST_F(EngineCommands, WakeOrderIsLifecycleStreamRestart) {
    // As if streaming had started; the three requests wait before the thread first looks.
    engine->mode = 1;
    store.UnitSync.SetSyncState(0, 6);
    engine->lifecycleCommand = LIFECYCLE_STOP_AND_HOLD;
    engine->streamCommand = STREAM_COMMAND_START;
    engine->streamResult = -7;
    engine->RequestRestart();
    engine->thread.Request(1);
    engine->thread.Request(0);
    ASSERT_EQ(engine->StartThread(), 1);
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(engine->suspendState, 2);
    EXPECT_EQ(engine->streamResult, 0) << "the start ran after the hold and was refused";
    EXPECT_EQ(SyncState(), -1) << "the hold stopped the unit; the restart ran last and did nothing";
}

// An error while streaming with clients asks for exactly one restart, 100 device-timer ticks later.
TEST_F(EngineCommands, StallWatchdogRestartsOnceAfterHundredTicks) {
    ASSERT_EQ(engine->StartThread(), 1);
    ASSERT_EQ(Stream(STREAM_COMMAND_START), 1);
    engine->router.clientCount = 1;  // a client is attached
    store.UnitSync.SetSyncState(0, 6);
    InterlockedExchange(&engine->errorFlag, 1);
    for (int tick = 1; tick <= 99; ++tick) engine->OnTimerTick();
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(engine->errorFlag, 1) << "no restart before the 100th tick";
    engine->OnTimerTick();
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(engine->errorFlag, 0) << "the restart's stop clears the error";
    EXPECT_EQ(SyncState(), 0) << "and its start resets the unit";
    // Ticks past the limit while the error stands ask nothing more.
    InterlockedExchange(&engine->errorFlag, 1);
    store.UnitSync.SetSyncState(0, 6);
    for (int tick = 0; tick < 150; ++tick) engine->OnTimerTick();
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(engine->errorFlag, 0);
    EXPECT_EQ(engine->stallCounter.count, 0);
    // Without clients, or stopped, the counter stays at 0.
    engine->router.clientCount = 0;
    InterlockedExchange(&engine->errorFlag, 1);
    for (int tick = 0; tick < 150; ++tick) engine->OnTimerTick();
    EXPECT_EQ(engine->stallCounter.count, 0);
    engine->router.clientCount = 0;
}

}  // namespace
