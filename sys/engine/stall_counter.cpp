#include "engine/stall_counter.h"

#include "core/kernel_utils.h"

void StallCounter::Init() {
    KeInitializeSpinLock(&lock);
    count = 0;
}

void StallCounter::Reset() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    count = 0;
    holder.Release();
}

void StallCounter::Increment() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    // Saturates instead of wrapping: a refused restart lets the count run on for as long as the error stays.
    if (count < 0x7FFFFFFF) count += 1;
    holder.Release();
}

int StallCounter::ReachedLimit() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    int reached = count == kStallLimit;
    holder.Release();
    return reached;
}
