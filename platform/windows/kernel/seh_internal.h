// Platform side of structured exceptions: the ranges whose faults become STATUS_ACCESS_VIOLATION.
#pragma once

#include <cstdint>

namespace sim::detail {

// Faults on addresses in [low, high) raise STATUS_ACCESS_VIOLATION into the faulting thread's innermost
// guarded block (or stop the machine when there is none). Other faults go to the handler that was installed
// before. The first call installs the fault handler for the host process.
void SehRegisterFaultRange(uintptr_t low, uintptr_t high);

// Whether the calling thread is inside a guarded block.
bool SehGuarded();

}  // namespace sim::detail
