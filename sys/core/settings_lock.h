// Runs a short body under a spin lock, for the settings store and the unit sync table, whose every
// operation is one such body.
#pragma once

#include "core/kernel_utils.h"

template <class Body>
auto UnderSpinLock(PKSPIN_LOCK lock, Body body) -> decltype(body()) {
    SpinLockHolder hold(lock);
    hold.Acquire();
    if constexpr (__is_same(decltype(body()), void)) {
        body();
        hold.Release();
    } else {
        auto result = body();
        hold.Release();
        return result;
    }
}
