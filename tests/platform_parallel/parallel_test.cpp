// The parallel scheduler mode: every runnable simulated thread runs at once, so that ThreadSanitizer can
// judge the platform's own locking (`make tsan`).
#include <wdm.h>

#include "support/sim_test.h"

namespace {

LARGE_INTEGER Relative(sim::Time t) {
    LARGE_INTEGER li;
    li.QuadPart = -t;
    return li;
}

// The parallel mode runs the same primitives with real concurrency.
TEST(KernelScheduler, ParallelModeKeepsSemantics) {
    sim::MachineOptions o;
    o.mode = sim::SchedulerMode::Parallel;
    sim::Machine m(o);
    KSPIN_LOCK lock = 0;
    LONG counter = 0;
    int plain = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    for (int t = 0; t < 4; ++t) {
        m.StartThread("adder", [&] {
            for (int i = 0; i < 200; ++i) {
                KIRQL x = KeAcquireSpinLockRaiseToDpc(&lock);
                ++plain;
                KeReleaseSpinLock(&lock, x);
                if (InterlockedIncrement(&counter) == 800) KeSetEvent(&done, 0, FALSE);
            }
        });
    }
    LARGE_INTEGER timeout = Relative(sim::kSecond);
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(plain, 800);
    m.RunFor(sim::kMillisecond);
    EXPECT_TRUE(m.TakeViolations().empty());
}

}  // namespace
