// Memory manager internals: user regions of simulated processes, locked MDLs and system views.
//
// User regions come from one reservation below MmUserProbeAddress (and below 2^31, so 32-bit processes fit
// too); each region is a memory file mapped there between two guard pages. A system view maps the same file
// again into a second reservation above MmUserProbeAddress, so writes through either address are seen through
// the other at once. Freed regions and removed views become inaccessible pages that are not handed out again
// while unused address space is left, so a stale address faults instead of reaching other memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ob_internal.h"

namespace sim::detail {

enum class MemAccess { None, ReadOnly, ReadWrite };

// Creates the memory manager of the machine (components that hold user memory create it before themselves, so
// that it goes after them).
void MmEnsureStarted();

// Allocates a zero-filled region of at least `bytes` (whole pages) owned by the process; null when the
// address space is exhausted. `what` names it in reports ("global memory", "test buffer").
void* MmAllocateUser(Lock& l, ProcessRec* owner, uint64_t bytes, std::string what);
// Frees a region by its base address; false when no region of the process starts there. Freeing pages that a
// driver has locked is a verifier failure (the region goes all the same).
bool MmFreeUser(Lock& l, ProcessRec* owner, void* base);
// Changes what the process may do with a region (tests invalidate memory between a probe and a read).
bool MmProtectUser(Lock& l, void* base, MemAccess access);
// Whether [address, address + length) lies in one region of the process that allows the access.
bool MmUserAccessible(Lock& l, const ProcessRec* process, const void* address, uint64_t length, bool write);
// Whether the address lies in the simulated user range (below MmUserProbeAddress).
bool MmInUserRange(const void* address);
// Whether the address lies in the reservation of system views.
bool MmInSystemViewRange(const void* address);
// The process's address space goes: locked pages and live system views of its regions are reported, then
// every region is freed.
void MmDestroyAddressSpace(Lock& l, ProcessRec* process);
// The region of the process that contains the address: its base and size; false when there is none.
bool MmFindUserRegion(Lock& l, const ProcessRec* process, const void* address, void** base, uint64_t* size);

struct LockedMdlInfo {
    const void* mdl;
    const void* address;
    uint64_t length;
    const ProcessRec* process;
    const void* systemView;  // null when not mapped
};
std::vector<LockedMdlInfo> MmLockedMdls(Lock& l);
// Live system views: {address, bytes}.
std::vector<std::pair<const void*, uint64_t>> MmSystemViews(Lock& l);
bool MmSystemViewLive(Lock& l, const void* address);

}  // namespace sim::detail
