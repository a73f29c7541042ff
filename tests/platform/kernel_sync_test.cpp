// The simulated kernel's dispatcher objects, waits, spin locks, IRQL and interlocked operations.
#include <wdm.h>

#include <string>
#include <vector>

#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

class KernelSync : public MachineTest {};

// The kernel tells the two time-out kinds apart by sign: negative is an interval from now,
// positive an absolute system time. With 10000 units of 100 ns to a millisecond, 20 ms becomes
// -200000.
LARGE_INTEGER Relative(sim::Time t) {
    LARGE_INTEGER li;
    li.QuadPart = -t;
    return li;
}

// Each row builds a fresh event, applies its sets, then polls it several times in a row. In the
// last row two sets leave the state at 1, not 2, so the first of three waits consumes the signal,
// the other two time out, and the final state is 0. A notification event keeps its signal, so all
// three waits succeed.
TEST_F(KernelSync, EventSemantics) {
    struct Case {
        EVENT_TYPE type;
        bool initial;
        int sets;        // KeSetEvent calls before the waits
        int waits;       // zero-timeout waits in a row
        int satisfied;   // how many of them succeed
        LONG stateAfter; // KeReadStateEvent at the end
    };
    const Case cases[] = {
        {NotificationEvent, false, 0, 1, 0, 0}, {NotificationEvent, true, 0, 3, 3, 1},
        {NotificationEvent, false, 1, 3, 3, 1}, {SynchronizationEvent, false, 0, 1, 0, 0},
        {SynchronizationEvent, true, 0, 3, 1, 0}, {SynchronizationEvent, false, 2, 3, 1, 0},
    };
    for (const Case& c : cases) {
        KEVENT ev;
        KeInitializeEvent(&ev, c.type, c.initial);
        for (int i = 0; i < c.sets; ++i) KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
        int ok = 0;
        for (int i = 0; i < c.waits; ++i) {
            // A time-out of zero tests the event without blocking. A null pointer would instead
            // wait without limit, and a row with an unsignalled event would never finish normally.
            LARGE_INTEGER zero{};
            if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS) ++ok;
        }
        EXPECT_EQ(ok, c.satisfied) << "type " << c.type << " initial " << c.initial << " sets " << c.sets;
        EXPECT_EQ(KeReadStateEvent(&ev), c.stateAfter);
    }
}

TEST_F(KernelSync, SetEventReturnsPreviousStateAndResetClears) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    // Set and reset both return the state from before the call, so the two sets give 0 then 1 and
    // the two resets 1 then 0.
    EXPECT_EQ(KeSetEvent(&ev, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&ev, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&ev), 1);
    EXPECT_EQ(KeResetEvent(&ev), 0);
    KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&ev);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

// A synchronization event set once releases exactly one of two waiters; a notification event releases all.
TEST_F(KernelSync, SignalReleasesOneOrAllWaiters) {
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        KEVENT ev;
        KeInitializeEvent(&ev, type, FALSE);
        int released = 0;
        for (int i = 0; i < 2; ++i) {
            // The threads use ev and released by reference, and both live for one pass of the loop
            // only. Each wait therefore has a time-out, so that no thread still needs them when
            // the pass ends.
            m().StartThread("waiter", [&] {
                LARGE_INTEGER timeout = Relative(100 * sim::kMillisecond);
                if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) ++released;
            });
        }
        // Lets both threads reach their waits first, so that the set finds two waiters and has to
        // choose between one and both.
        m().Settle();
        KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
        // Running for 200 ms outlasts the 100 ms time-out. A waiter that the synchronization event
        // passes over gets STATUS_TIMEOUT and is not counted.
        m().RunFor(200 * sim::kMillisecond);
        EXPECT_EQ(released, type == SynchronizationEvent ? 1 : 2);
    }
}

TEST_F(KernelSync, WaitAnyGivesLowestSignalledIndexAndConsumesOnlyIt) {
    KEVENT ev[3];
    for (auto& e : ev) KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    PVOID objs[3] = {&ev[0], &ev[1], &ev[2]};
    // The higher index is signalled first, so the result below shows that the choice goes by
    // position in the array and not by the order of the sets.
    KeSetEvent(&ev[2], 0, FALSE);
    KeSetEvent(&ev[1], 0, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&ev[2]), 1) << "only the satisfying object's signal is consumed";
    // The first wait cleared ev[1] and ev[0] was never set, so index 2 is now the lowest
    // signalled. This wait consumes it too, which leaves nothing for the third.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_2);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
}

TEST_F(KernelSync, WaitAllNeedsEveryObject) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objs[2] = {&a, &b};
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
    // The signal of a must survive the time-out: had the failed wait taken it, setting b alone
    // could not satisfy the next wait.
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a failed wait-all consumes nothing";
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_0);
    // An event's state is 0 or 1 here, so a sum of 0 proves that the successful wait consumed both
    // signals.
    EXPECT_EQ(KeReadStateEvent(&a) + KeReadStateEvent(&b), 0);
}

TEST_F(KernelSync, TimeoutsRelativeAndAbsoluteRoundToTheClockTick) {
    // Nothing sets this event, so both waits can end by time-out only and the clock shows when
    // they expired.
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    // 20 ms relative at the default 15.625 ms tick ends at the second tick: 31.25 ms.
    LARGE_INTEGER rel = Relative(20 * sim::kMillisecond);
    sim::Time start = m().Now();
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &rel), STATUS_TIMEOUT);
    // Two ticks of 156250 units. The first tick falls at 15.625 ms, before the 20 ms are over, so
    // the wait lasts until the second.
    EXPECT_EQ(m().Now() - start, 312500);
    // Absolute: system time now + 1 ms ends at the next tick.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER abs;
    // A positive value makes the time-out absolute. The wait starts at 312500 and is due at
    // 322500, so it ends on the third tick, 3 * 156250 = 468750.
    abs.QuadPart = now.QuadPart + sim::kMillisecond;
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &abs), STATUS_TIMEOUT);
    // This compares with the clock itself, not with a difference, so it relies on the test having
    // started at time 0.
    EXPECT_EQ(m().Now(), 468750);
}

TEST_F(KernelSync, ThreadWaitsAreDescribedInTheDeadlockReport) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    m().StartThread("stuck-worker", [&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
    // The test's own wait can never end: the machine reports a deadlock and lets the test go on.
    NTSTATUS st = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(st, STATUS_POSSIBLE_DEADLOCK);
    auto v = TakeViolations();
    // One report covers the whole deadlock and names both blocked threads, the worker and the test
    // itself.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].check, "deadlock");
    EXPECT_NE(v[0].message.find("'stuck-worker' waits for KeWaitForSingleObject"), std::string::npos) << v[0].message;
    EXPECT_NE(v[0].message.find("'test' waits for KeWaitForSingleObject"), std::string::npos) << v[0].message;
    // The worker still waits on never, a local of this test, so the machine has to end before the
    // function returns.
    ShutDown();  // the stuck worker is ended with the machine
}

// Four threads take the lock 20 times each. The counter inside changes only under the lock, so if
// two threads ever overlapped it would reach 2 and maxInside would keep that peak.
TEST_F(KernelSync, SpinLockExcludesAndRaisesIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    int inside = 0, maxInside = 0, done = 0;
    for (int i = 0; i < 4; ++i) {
        m().StartThread("locker", [&] {
            for (int j = 0; j < 20; ++j) {
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                ++inside;
                maxInside = std::max(maxInside, inside);
                KEVENT e;  // a switch point inside the lock
                KeInitializeEvent(&e, NotificationEvent, FALSE);
                KeSetEvent(&e, 0, FALSE);
                --inside;
                KeReleaseSpinLock(&lock, old);
                // Each round starts at PASSIVE_LEVEL, so old holds that level and the release must
                // bring the thread back to it.
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
            ++done;
        });
    }
    m().RunUntil([&] { return done == 4; }, sim::kSecond);
    // RunUntil also stops after one virtual second, so the count is checked separately to show
    // that all four threads finished.
    EXPECT_EQ(done, 4);
    EXPECT_EQ(maxInside, 1);
}

// Increment and decrement return the new value, exchange and compare-exchange the old one.
// Compare-exchange takes the new value before the comparand: with v at 9, comparand 8 leaves it
// alone and comparand 9 stores 1, yet both calls return 9.
TEST_F(KernelSync, InterlockedOperations) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    // Going from -1 to 0 flips all 64 bits, so an increment that worked on the low half only would
    // give a wrong result.
    LONG64 w = -1;
    EXPECT_EQ(InterlockedIncrement64(&w), 0);
}

// Each check of the verifier fires on a small faulty fragment.
TEST_F(KernelSync, VerifierChecksFire) {
    // A row passes when its fragment produces a report of category check whose message contains
    // text; name only labels a failure.
    struct Case {
        const char* name;
        std::function<void()> fragment;
        const char* check;
        const char* text;
    };
    // The fragments share these two objects by reference. Each one that uses them initialises them
    // first, so no state carries over from the row before.
    KSPIN_LOCK lock;
    KEVENT ev;
    const std::vector<Case> cases = {
        {"acquire twice",
         [&] {
             KeInitializeSpinLock(&lock);
             KIRQL a = KeAcquireSpinLockRaiseToDpc(&lock);
             KeAcquireSpinLockRaiseToDpc(&lock);
             // One release suffices, and it must use the level saved by the first acquire. The
             // second acquire ran at DISPATCH_LEVEL already, so its saved level would leave the
             // thread raised.
             KeReleaseSpinLock(&lock, a);
         },
         "spinlock", "acquired twice"},
        {"release by another thread",
         [&] {
             KeInitializeSpinLock(&lock);
             KIRQL a = KeAcquireSpinLockRaiseToDpc(&lock);
             bool done = false;
             m().StartThread("other", [&] {
                 KIRQL x;
                 // The FromDpcLevel release leaves the IRQL alone, so the thread raises and lowers
                 // it itself.
                 KeRaiseIrql(DISPATCH_LEVEL, &x);
                 KeReleaseSpinLockFromDpcLevel(&lock);
                 KeLowerIrql(x);
                 done = true;
             });
             KeReleaseSpinLock(&lock, a);
             // The other thread writes to done, a local, so the fragment may not return before
             // that has happened.
             m().RunUntil([&] { return done; }, sim::kSecond);
         },
         "spinlock", "released by thread 'other'"},
        {"lock held at PASSIVE_LEVEL",
         [&] {
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLockRaiseToDpc(&lock);
             KeLowerIrql(PASSIVE_LEVEL);
             KIRQL x;
             // Back to DISPATCH_LEVEL, so that the release runs at the level it requires and then
             // ends at PASSIVE_LEVEL with the lock free.
             KeRaiseIrql(DISPATCH_LEVEL, &x);
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         },
         "spinlock", "returned to PASSIVE_LEVEL holding"},
        {"thread ends holding a lock",
         [&] {
             KeInitializeSpinLock(&lock);
             bool done = false;
             m().StartThread("leaver", [&] {
                 KeAcquireSpinLockRaiseToDpc(&lock);
                 done = true;
             });
             m().RunUntil([&] { return done; }, sim::kSecond);
             // The flag is set before the thread function returns. Settling lets the thread really
             // end, which is the moment the check looks at.
             m().Settle();
         },
         "irql", "ended at IRQL 2"},
        {"wait at DISPATCH_LEVEL",
         [&] {
             // The event is already signalled, so the wait has no need to block. The report is
             // about the null time-out, which at this level is not allowed whatever the event's
             // state.
             KeInitializeEvent(&ev, NotificationEvent, TRUE);
             KIRQL x;
             KeRaiseIrql(DISPATCH_LEVEL, &x);
             KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
             KeLowerIrql(x);
         },
         "wait", "non-zero time-out at DISPATCH_LEVEL"},
        {"four objects without a wait-block array",
         [&] {
             KEVENT e[4];
             PVOID o[4];
             for (int i = 0; i < 4; ++i) {
                 KeInitializeEvent(&e[i], NotificationEvent, TRUE);
                 o[i] = &e[i];
             }
             // A thread has built-in wait blocks for three objects, which is why the three-object
             // waits above may pass null as the last argument and this one may not.
             KeWaitForMultipleObjects(4, o, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
         },
         "wait", "without a wait-block array"},
        {"uninitialised spin lock",
         [&] {
             // An initialised spin lock that is free holds zero. This one starts with another
             // value and never goes through KeInitializeSpinLock.
             KSPIN_LOCK junk = 0xCDCDCDCDCDCDCDCDULL;
             KIRQL a = KeAcquireSpinLockRaiseToDpc(&junk);
             KeReleaseSpinLock(&junk, a);
         },
         "spinlock", "before it was initialised"},
        {"event re-initialised with a waiter",
         [&] {
             KeInitializeEvent(&ev, NotificationEvent, FALSE);
             m().StartThread("waiter", [&] { KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr); });
             // The waiter must already be blocked when the event is initialised again, or there
             // would be no waiting thread to report.
             m().Settle();
             KeInitializeEvent(&ev, NotificationEvent, FALSE);
             KeSetEvent(&ev, 0, FALSE);
             m().Settle();
         },
         "event", "re-initialised while threads wait"},
        {"paged pool at DISPATCH_LEVEL",
         [&] {
             KIRQL x;
             KeRaiseIrql(DISPATCH_LEVEL, &x);
             void* p = ExAllocatePoolWithTag(PagedPool, 8, 'tseT');
             // The level is lowered before the free because paged pool may not be freed at
             // DISPATCH_LEVEL either.
             KeLowerIrql(x);
             ExFreePoolWithTag(p, 'tseT');
         },
         "irql", "paged pool at DISPATCH_LEVEL"},
    };
    for (const Case& c : cases) {
        c.fragment();
        // Checked straight after each fragment, so that a report is matched to the row that caused
        // it.
        EXPECT_TRUE(Reported(c.check, c.text)) << c.name;
    }
}

}  // namespace

namespace {

// The declared lock order: right nesting passes; the reverse, two exclusive locks together and an undeclared
// cycle are reported.
TEST_F(KernelSync, DeclaredLockOrderIsChecked) {
    // Zero is the initialised state of a spin lock, so these need no call to KeInitializeSpinLock.
    KSPIN_LOCK ring = 0, router = 0, pool = 0, fifo = 0, position = 0, a = 0, b = 0;
    m().NameLock(&ring, "ring");
    m().NameLock(&router, "router");
    m().NameLock(&pool, "pool");
    m().NameLock(&fifo, "fifo");
    m().NameLock(&position, "position");
    m().NameLock(&a, "a");
    m().NameLock(&b, "b");
    m().DeclareLockOrder({"ring", "router"});
    m().DeclareLockOrder({"router", "pool"});  // ring before pool follows
    m().DeclareExclusiveLocks("fifo", "position");
    // Takes the locks from left to right and releases them in reverse. Only the first acquire sees
    // the caller's IRQL, so only the last release restores it. The others stay at DISPATCH_LEVEL,
    // since dropping earlier would leave the outer locks held at PASSIVE_LEVEL.
    auto nest = [](std::initializer_list<KSPIN_LOCK*> locks) {
        KIRQL first = PASSIVE_LEVEL;
        bool isFirst = true;
        for (KSPIN_LOCK* l : locks) {
            KIRQL old = KeAcquireSpinLockRaiseToDpc(l);
            if (isFirst) first = old;
            isFirst = false;
        }
        std::vector<KSPIN_LOCK*> order(locks);
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            KeReleaseSpinLock(*it, it + 1 == order.rend() ? first : DISPATCH_LEVEL);
    };
    nest({&ring, &router, &pool});
    nest({&ring, &pool});
    // No order was declared between these two, so taking them together is accepted.
    nest({&router, &fifo});
    EXPECT_TRUE(TakeViolations().empty());
    // Breaks an order that was never declared directly: it follows from ring before router and
    // router before pool.
    nest({&pool, &ring});
    EXPECT_TRUE(Reported("lockorder", "takes ring while holding pool"));
    nest({&fifo, &position});
    EXPECT_TRUE(Reported("lockorder", "holds fifo and position together"));
    nest({&a, &b});
    EXPECT_TRUE(TakeViolations().empty()) << "an undeclared order is learnt";
    // The previous call taught the checker a before b, so this nesting closes a cycle although
    // neither lock appears in a declaration.
    nest({&b, &a});
    EXPECT_TRUE(Reported("lockorder", "the reverse of an order seen before"));
}

}  // namespace
