// The stall watch of the streams: device-timer ticks counted while a transfer error stands with clients
// attached; the count reaching the limit asks for one restart.
#pragma once

#include <wdm.h>

inline constexpr int32_t kStallLimit = 100;

struct StallCounter {
    int32_t count;
    KSPIN_LOCK lock;

    void Init();
    void Reset();
    void Increment();
    // 1 exactly when the count is at the limit, so that a count running past it asks no more.
    int ReachedLimit();
};
