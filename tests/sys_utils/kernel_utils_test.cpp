// The driver's kernel building blocks: holders, pool buffer, timer-resolution reference, system thread,
// device timer.
#include <wdm.h>

#include <string>
#include <vector>

#include "core/kernel_utils.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

class KernelUtils : public MachineTest {};

TEST_F(KernelUtils, SpinLockHolderReleasesOnce) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        SpinLockHolder never(&lock);
        never.Release();  // never acquired: nothing to release
    }
    SpinLockHolder h(&lock);
    h.Acquire();
    h.Acquire();  // already held through this holder: nothing
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    h.Release();
    h.Release();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST_F(KernelUtils, EventMutexHolderReleasesOnce) {
    KEVENT mutex;
    InitializeEventMutex(&mutex);
    EXPECT_EQ(KeReadStateEvent(&mutex), 1) << "an event mutex starts free";
    EventMutexHolder a(&mutex);
    a.Acquire();
    EXPECT_EQ(KeReadStateEvent(&mutex), 0);
    a.Release();
    a.Release();
    EXPECT_EQ(KeReadStateEvent(&mutex), 1);
    // Had the second release set the event again, two owners could enter at once.
    bool otherEntered = false;
    a.Acquire();
    m().StartThread("other", [&] {
        EventMutexHolder b(&mutex);
        b.Acquire();
        otherEntered = true;
        b.Release();
    });
    m().RunFor(sim::kMillisecond);
    EXPECT_FALSE(otherEntered);
    a.Release();
    m().RunFor(sim::kMillisecond);
    EXPECT_TRUE(otherEntered);
}

TEST_F(KernelUtils, PoolBufferZeroFillsAndFreesOnce) {
    PoolBuffer b;
    ASSERT_EQ(b.Allocate(64), 1);
    auto* bytes = static_cast<unsigned char*>(b.buffer);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0) << "pool is poisoned; the holder must clear it";
    b.Free();
    EXPECT_EQ(b.buffer, nullptr);
    b.Free();  // a second free does nothing (a double free would be reported)
    m().faults().FailNth("ExAllocatePoolWithTag", 1);
    EXPECT_EQ(b.Allocate(16), 0);
    EXPECT_EQ(b.buffer, nullptr);
}

TEST_F(KernelUtils, TimerResolutionIsRaisedExactlyWhileThereAreUsers) {
    TimerResolutionRef ref;
    const uint32_t kHigh = 10000, kDefault = 156250;
    ref.Acquire();
    ref.Acquire();
    ref.Release();
    EXPECT_EQ(m().ClockIncrement(), kHigh);
    ref.Release();
    EXPECT_EQ(m().ClockIncrement(), kDefault);
    ref.Acquire();
    EXPECT_EQ(m().ClockIncrement(), kHigh);
    ref.Release();
    auto calls = m().TimerResolutionCalls();
    ASSERT_EQ(calls.size(), 4u) << "only the first user and the last release reach the system";
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].set, i % 2 == 0);
        EXPECT_EQ(calls[i].irql, PASSIVE_LEVEL) << "never made under the spin lock";
    }
}

// Racing users on two devices: whatever the interleaving, the system sees strictly alternating raise and
// withdraw calls, and the resolution ends withdrawn.
TEST(KernelUtilsRace, TimerResolutionCallsFollowTheCountOrder) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        sim::MachineOptions o;
        o.seed = seed;
        sim::Machine m(o);
        TimerResolutionRef refs[2];
        int done = 0;
        for (int t = 0; t < 4; ++t) {
            m.StartThread("user", [&, t] {
                for (int i = 0; i < 3; ++i) {
                    refs[t % 2].Acquire();
                    refs[t % 2].Release();
                }
                ++done;
            });
        }
        m.RunUntil([&] { return done == 4; }, sim::kSecond);
        ASSERT_EQ(done, 4);
        int held = 0;
        for (auto& c : m.TimerResolutionCalls()) {
            held += c.set ? 1 : -1;
            ASSERT_GE(held, 0) << "seed " << seed << ": withdrawn before it was raised";
            ASSERT_LE(held, 2) << "seed " << seed;
        }
        EXPECT_EQ(held, 0) << "seed " << seed;
        EXPECT_EQ(m.ClockIncrement(), 156250u) << "seed " << seed;
        EXPECT_TRUE(m.TakeViolations().empty());
    }
}

class RecordingThread : public CSystemThread {
public:
    std::vector<std::string> log;
    int keepRunningOn0 = 0;  // how many event-0 requests to answer non-zero
    int32_t OnEvent0() override {
        log.push_back("0");
        if (keepRunningOn0 > 0) {
            --keepRunningOn0;
            return 1;
        }
        return 0;
    }
    int32_t OnEvent1() override {
        log.push_back("1");
        return 0;
    }
    int32_t OnEvent2() override {
        log.push_back("2");
        return 0;
    }
};

TEST_F(KernelUtils, SystemThreadLifecycle) {
    RecordingThread t;
    t.InitEvents();
    m().faults().FailNth("PsCreateSystemThread", 1);
    EXPECT_EQ(t.Start(), 0);
    EXPECT_EQ(t.running, 0) << "a failed start leaves it startable";
    EXPECT_EQ(t.Join(), 0) << "joining a thread that does not run returns at once";
    ASSERT_EQ(t.Start(), 1);
    EXPECT_EQ(t.Start(), 0) << "a second start without join creates no thread";
    EXPECT_EQ(m().faults().Calls("PsCreateSystemThread"), 2u);
    t.keepRunningOn0 = 1;
    t.Request(0);
    m().RunFor(sim::kMillisecond);
    t.Request(1);
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(t.running, 1);
    t.Request(0);
    EXPECT_EQ(t.Join(), 1);
    EXPECT_EQ(t.running, 0);
    EXPECT_EQ(t.log, (std::vector<std::string>{"0", "1", "0"})) << "a non-zero answer to event 0 keeps it running";
    // Startable again, and requests made before it waits are served lowest-numbered first, once each.
    t.log.clear();
    t.keepRunningOn0 = 1;
    t.Request(2);
    t.Request(1);
    t.Request(1);
    t.Request(0);
    ASSERT_EQ(t.Start(), 1);
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(t.log, (std::vector<std::string>{"0", "1", "2"}));
    t.Request(0);
    EXPECT_EQ(t.Join(), 1);
}

// A system thread that is never asked to end is reported at shutdown, and ending it unwinds through the
// driver's frames (built without exceptions) without harm.
TEST_F(KernelUtils, SystemThreadLeftRunningIsReportedAtShutdown) {
    RecordingThread t;
    t.InitEvents();
    ASSERT_EQ(t.Start(), 1);
    m().RunFor(sim::kMillisecond);
    auto v = ShutDown();
    ASSERT_EQ(v.size(), 1u) << simtest::Describe(v);
    EXPECT_EQ(v[0].check, "thread");
    EXPECT_NE(v[0].message.find("KeWaitForMultipleObjects"), std::string::npos) << v[0].message;
}

TEST_F(KernelUtils, SignalEventCompletionKeepsTheIrp) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    EXPECT_EQ(SignalEventCompletion(nullptr, nullptr, &ev), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(KeReadStateEvent(&ev), 1);
}

// A device context of the test's own: the tick takes a spin lock and signals, so that other threads can run
// in the middle of a tick, as on another processor.
struct TickContext {
    CDeviceTimer<TickContext> timer;
    KSPIN_LOCK lock = 0;
    KEVENT poke;
    int ticks = 0;
    bool inTick = false;
    TimerResolutionRef* resolution = nullptr;
    void OnDeviceTimerTick() {
        inTick = true;
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        KeSetEvent(&poke, 0, FALSE);
        ++ticks;
        KeReleaseSpinLock(&lock, old);
        inTick = false;
    }
    void Init() {
        KeInitializeEvent(&poke, NotificationEvent, FALSE);
        timer.InitMembers(this);
    }
};

TEST_F(KernelUtils, DeviceTimerFollowsTheClockTick) {
    TickContext c;
    c.Init();
    c.timer.Start();
    c.timer.Start();  // already active: nothing
    // Read the counts half a millisecond away from the ticks, so that no tick is under way at the reading.
    m().RunFor(sim::kSecond + 5000);
    EXPECT_EQ(c.ticks, 64);
    TimerResolutionRef ref;
    ref.Acquire();
    int before = c.ticks;
    m().RunFor(sim::kSecond);
    EXPECT_EQ(c.ticks - before, 1000);
    ref.Release();
    c.timer.Stop();
    c.timer.Stop();  // inactive: nothing
    before = c.ticks;
    m().RunFor(sim::kSecond);
    EXPECT_EQ(c.ticks, before);
}

// Stop called while a tick is under way on the DPC context returns only after that tick, and no tick follows.
TEST(KernelUtilsRace, DeviceTimerStopRacingATick) {
    int racedInTick = 0;
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        sim::MachineOptions o;
        o.seed = seed;
        sim::Machine m(o);
        ExSetTimerResolution(10000, TRUE);
        TickContext c;
        c.Init();
        c.timer.Start();
        bool stopped = false, tickWhenStopReturned = true;
        int ticksAtStop = 0;
        m.StartThread("stopper", [&] {
            // Land on a tick: wait for its signal, then stop while it may still run.
            KeWaitForSingleObject(&c.poke, Executive, KernelMode, FALSE, nullptr);
            bool wasInTick = c.inTick;
            c.timer.Stop();
            tickWhenStopReturned = c.inTick;
            ticksAtStop = c.ticks;
            stopped = true;
            if (wasInTick) ++racedInTick;
        });
        m.RunUntil([&] { return stopped; }, sim::kSecond);
        ASSERT_TRUE(stopped);
        m.RunFor(100 * sim::kMillisecond);
        EXPECT_FALSE(tickWhenStopReturned) << "seed " << seed;
        EXPECT_EQ(c.ticks, ticksAtStop) << "seed " << seed << ": a tick ran after Stop";
        ExSetTimerResolution(0, FALSE);
        EXPECT_TRUE(m.TakeViolations().empty()) << "seed " << seed;
    }
    EXPECT_GT(racedInTick, 0) << "the sweep must reach a Stop in the middle of a tick";
}

}  // namespace
