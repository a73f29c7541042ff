// The convention by which one driver object drives another: a function with an integer code table and the
// context it acts on. Every shared dispatcher of the driver (settings store, position pair, sync hub, device
// status records) follows it; an unknown code returns -1.
#pragma once

#include <wdm.h>

// (context, code, a, b, p, q): a and b are integers or, for some codes, addresses; p and q receive results.
// Arguments a code does not use are passed as 0.
typedef int32_t (*CommandFunction)(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p,
                                   int32_t* q);

struct CommandCallback {
    CommandFunction Function;
    void* Context;

    int32_t Call(uint32_t code, ULONG_PTR a = 0, ULONG_PTR b = 0, uint32_t* p = nullptr,
                 int32_t* q = nullptr) const {
        return Function(Context, code, a, b, p, q);
    }
};
