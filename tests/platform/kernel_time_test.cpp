// Virtual time, timers, DPCs, timer resolution, system threads, pool and the scheduler's determinism.
#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

class KernelTime : public MachineTest {};

// Negative due times count from the moment of the call, in units of 100 ns: 8000 becomes -8000,
// which is 0.8 ms.
LARGE_INTEGER Relative(sim::Time t) {
    LARGE_INTEGER li;
    li.QuadPart = -t;
    return li;
}

// A timer and its DPC together with a record of each expiry. Init hands the probe's own address to
// the DPC, and a queued timer refers to its members, so a probe must stay in place and outlive its
// timer.
struct TimerProbe {
    KTIMER timer;
    KDPC dpc;
    std::vector<sim::Time> fired;
    int rearms = 0;  // how many times the DPC sets its own timer again
    sim::Machine* m = nullptr;
    // The starting value differs from DISPATCH_LEVEL, so a DPC that never ran cannot pass the
    // level check.
    KIRQL irql = 0xFF;

    static void Routine(PKDPC, PVOID ctx, PVOID, PVOID) {
        auto* p = static_cast<TimerProbe*>(ctx);
        p->irql = KeGetCurrentIrql();
        p->fired.push_back(static_cast<sim::Time>(KeQueryInterruptTime()));
        // The count is tested before it drops. With rearms at 1 the first expiry sets the timer
        // again and the second does not, giving two entries in fired; with 0 there is one.
        if (p->rearms-- > 0) {
            LARGE_INTEGER due = Relative(8000);  // 0.8 ms
            KeSetTimer(&p->timer, due, &p->dpc);
        }
    }
    // Has to run before the first KeSetTimer. It leaves fired and rearms as they are.
    void Init() {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Routine, this);
    }
};

// Rows come in groups of three for each tick length: well below one tick, exactly one tick, and
// one unit over. At 156250 units per tick, a due time of 156250 expires on that tick, but 156251
// has to wait for 312500.
TEST(KernelTimer, DueTimesRoundUpToTheClockTick) {
    struct Case {
        bool highResolution;
        sim::Time due;       // relative
        sim::Time expected;  // expiry, from boot
    };
    const Case cases[] = {
        {false, 8000, 156250}, {false, 156250, 156250}, {false, 156251, 312500},
        {true, 8000, 10000},   {true, 10000, 10000},    {true, 10001, 20000},
    };
    for (const Case& c : cases) {
        // Expected times count from boot, so every row needs a clock that starts at 0.
        sim::Machine m;  // a fresh clock for each row
        if (c.highResolution) ExSetTimerResolution(10000, TRUE);
        TimerProbe p;
        p.Init();
        KeSetTimer(&p.timer, Relative(c.due), &p.dpc);
        // A full second is far longer than any due time here, so a single entry also shows that
        // the timer fires once and does not repeat.
        m.RunFor(sim::kSecond);
        ASSERT_EQ(p.fired.size(), 1u);
        EXPECT_EQ(p.fired[0], c.expected) << "due " << c.due << " high " << c.highResolution;
        EXPECT_EQ(p.irql, DISPATCH_LEVEL);
        if (c.highResolution) ExSetTimerResolution(0, FALSE);
        EXPECT_TRUE(m.TakeViolations().empty());
    }
}

TEST_F(KernelTime, DpcThatRearmsItsTimerTicksOncePerClockTick) {
    TimerProbe p;
    p.Init();
    // Far more than the 64 + 1000 + 64 expiries below, so the tick length is the only limit on the
    // count.
    p.rearms = 1000000;
    KeSetTimer(&p.timer, Relative(8000), &p.dpc);
    m().RunFor(sim::kSecond);
    // The 0.8 ms due time is shorter than either tick, so each expiry re-arms for the very next
    // tick: 64 * 15.625 ms is exactly one second.
    EXPECT_EQ(p.fired.size(), 64u) << "15.625 ms ticks in one second";
    ExSetTimerResolution(10000, TRUE);
    size_t before = p.fired.size();
    m().RunFor(sim::kSecond);
    EXPECT_EQ(p.fired.size() - before, 1000u) << "1 ms ticks while the resolution is raised";
    ExSetTimerResolution(0, FALSE);
    before = p.fired.size();
    m().RunFor(sim::kSecond);
    EXPECT_EQ(p.fired.size() - before, 64u);
    // The order matters: cancelling stops new expiries, then the flush waits for a DPC that is
    // already queued. Both must be done before p, which the DPC writes to, goes out of scope.
    KeCancelTimer(&p.timer);
    KeFlushQueuedDpcs();
    auto calls = m().TimerResolutionCalls();
    ASSERT_EQ(calls.size(), 2u);
    // Each logged result is the tick length in force after the call: 10000 units once raised,
    // 156250 again after the request is withdrawn.
    EXPECT_EQ(calls[0].result, 10000u);
    EXPECT_EQ(calls[1].result, 156250u);
}

TEST_F(KernelTime, SetAndCancelReportWhetherTheTimerWasQueued) {
    TimerProbe p;
    p.Init();
    EXPECT_FALSE(KeSetTimer(&p.timer, Relative(sim::kMillisecond), &p.dpc));
    EXPECT_TRUE(KeSetTimer(&p.timer, Relative(sim::kMillisecond), &p.dpc)) << "setting a queued timer re-queues it";
    // One cancel is enough after two sets, because the second set moved the timer's single queue
    // entry and added no other.
    EXPECT_TRUE(KeCancelTimer(&p.timer));
    EXPECT_FALSE(KeCancelTimer(&p.timer));
    // Runs well past both due times, so an empty record proves that neither setting survived the
    // cancel.
    m().RunFor(sim::kSecond);
    EXPECT_TRUE(p.fired.empty());
}

TEST_F(KernelTime, DpcsRunAheadOfThreadsAndFlushWaitsForThem) {
    std::vector<std::string> order;
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { static_cast<std::vector<std::string>*>(ctx)->push_back("dpc"); },
        &order);
    m().StartThread("worker", [&] { order.push_back("worker"); });
    // TRUE means the DPC was not queued before. It goes in after the worker was started and is
    // still expected to run first.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    order.push_back("after flush");
    // The flush waits for DPCs, not for threads, so the worker may not have run yet. Settling lets
    // it add its entry before the size is checked.
    m().Settle();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "dpc") << "the DPC starts ahead of the worker";
    // The flush returned after the DPC; the worker may run before or after the test goes on.
    EXPECT_NE(order[2], "dpc");
}

TEST_F(KernelTime, SystemThreadRunsAtPassiveAndIsJoinedThroughItsEvent) {
    struct Ctx {
        KEVENT done;
        KIRQL irql = 0xFF;
        KPRIORITY old = 0;
    } ctx;
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &h, 0, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto* c = static_cast<Ctx*>(p);
                      c->irql = KeGetCurrentIrql();
                      // Returns the priority the thread had until now, which the test later
                      // compares with 8.
                      c->old = KeSetPriorityThread(KeGetCurrentThread(), 16);
                      // This must be the thread's last use of the context. Once the event is set,
                      // the test may go on and leave the function whose stack holds ctx.
                      KeSetEvent(&c->done, 0, FALSE);
                  },
                  &ctx),
              STATUS_SUCCESS);
    // Closing the handle neither stops the thread nor waits for it; the wait on ctx.done does the
    // joining. A second close finds the handle gone.
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
    EXPECT_EQ(ctx.old, 8);
}

TEST_F(KernelTime, ThreadCreationFailsWhenInjected) {
    // Calls are counted from 1, so the very next thread creation fails.
    m().faults().FailNth("PsCreateSystemThread", 1);
    HANDLE h = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(KernelTime, ThreadStillRunningAtShutdownIsReported) {
    // The thread routine has to be a lambda without captures, which can name a static object but
    // not a local one. Static storage also keeps the event valid for as long as the thread waits
    // on it.
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE h;
    PsCreateSystemThread(
        &h, 0, nullptr, nullptr, nullptr,
        [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, nullptr);
    ZwClose(h);
    // Gives the thread time to start and block, so that shutdown finds it in its wait.
    m().RunFor(sim::kMillisecond);
    auto v = ShutDown();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].check, "thread");
    EXPECT_NE(v[0].message.find("still running at shutdown"), std::string::npos);
}

TEST_F(KernelTime, PoolPoisonsGuardsAndReportsLeaks) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT'));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0xCD) << "fresh pool is poisoned, not zeroed";
    auto* z = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'tseT'));
    EXPECT_EQ(z[15], 0);
    // Two blocks of 16 bytes carry this tag, and only the requested sizes count.
    EXPECT_EQ(m().PoolBytesInUse('tseT'), 32u);
    ExFreePoolWithTag(z, 'tseT');
    ExFreePoolWithTag(z, 'tseT');
    EXPECT_TRUE(Reported("pool", "freed twice"));
    // Valid indexes are 0 to 15. The stray write goes unnoticed until the block is freed, when its
    // guard is checked.
    p[16] = 0;  // one past the end
    ExFreePoolWithTag(p, 'tseT');
    EXPECT_TRUE(Reported("pool", "overrun"));
    void* leak = ExAllocatePoolWithTag(NonPagedPool, 24, 'kaeL');
    (void)leak;
    auto v = ShutDown();
    // The double free and the overrun were already taken by the Reported calls, so only the leak
    // is left. The tag literal is written backwards because its low byte comes first in memory,
    // hence 'Leak' in the message.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].message.find("'Leak' block of 24 bytes"), std::string::npos) << v[0].message;
}

TEST_F(KernelTime, PoolFaultsByCountAndByTag) {
    // Only the second call fails: a succeeds, b is null, and c succeeds again.
    m().faults().FailNth("ExAllocatePoolWithTag", 2);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    // This rule looks at each call's tag instead of a count, so an allocation with another tag
    // still goes through.
    m().faults().FailAll("ExAllocatePoolWithTag", [](const sim::FaultCall& f) { return f.tag == 'rCcP'; });
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'rCcP'), nullptr);
    void* d = ExAllocatePoolWithTag(NonPagedPool, 8, 'wNcP');
    EXPECT_NE(d, nullptr);
    // b is left out because its allocation failed.
    for (void* p : {a, c, d}) ExFreePool(p);
}

// Two machines with the same seed interleave the same racing threads identically; another seed differs.
TEST(KernelScheduler, SameSeedGivesTheSameTrace) {
    auto run = [](uint64_t seed) {
        sim::MachineOptions o;
        o.seed = seed;
        o.traceScheduling = true;
        sim::Machine m(o);
        std::string order;
        KSPIN_LOCK lock = 0;
        for (char name : {'a', 'b', 'c'}) {
            // The name is captured by value, since the loop variable has moved on by the time the
            // thread runs. The lock and the string are shared by reference.
            m.StartThread(std::string(1, name), [&, name] {
                for (int i = 0; i < 5; ++i) {
                    KIRQL x = KeAcquireSpinLockRaiseToDpc(&lock);
                    // Appending under the lock makes the string a record of the order in which the
                    // threads got it.
                    order += name;
                    KeReleaseSpinLock(&lock, x);
                }
            });
        }
        m.RunFor(sim::kMillisecond);
        return std::make_pair(order, m.ScheduleTrace());
    };
    auto first = run(7), again = run(7);
    EXPECT_EQ(first.first, again.first);
    EXPECT_EQ(first.second, again.second);
    // Three threads with five letters each: the full length shows that all of them finished within
    // the virtual millisecond.
    EXPECT_EQ(first.first.size(), 15u);
    bool differs = false;
    // One other seed could give the same order by chance, so up to eight are tried, 8 to 15,
    // stopping at the first that differs.
    for (uint64_t seed = 8; seed < 16 && !differs; ++seed) differs = run(seed).first != first.first;
    EXPECT_TRUE(differs) << "other seeds explore other interleavings";
}

TEST(KernelClock, QueriesShareOneClock) {
    sim::Machine m;
    m.RunFor(5 * sim::kMillisecond);
    EXPECT_EQ(KeQueryInterruptTime(), 50000u);
    LARGE_INTEGER freq;
    // The counter runs at 10 MHz, so one count is 100 ns and 5 ms gives the same 50000 as the
    // interrupt time.
    EXPECT_EQ(KeQueryPerformanceCounter(&freq).QuadPart, 50000);
    EXPECT_EQ(freq.QuadPart, 10000000);
    LARGE_INTEGER a, b;
    KeQuerySystemTime(&a);
    m.RunFor(sim::kMillisecond);
    KeQuerySystemTime(&b);
    // Only the difference is checked, so the test does not depend on the date at which the system
    // time starts.
    EXPECT_EQ(b.QuadPart - a.QuadPart, sim::kMillisecond);
}

}  // namespace
