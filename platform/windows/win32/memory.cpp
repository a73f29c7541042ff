// Win32 global memory, multimedia time and system information.
//
// Global memory lives in registered user regions of the process, so that drivers can probe and lock what
// GlobalLock returns. GlobalSize reports the request rounded up to a configurable granularity; the whole
// allocation is zero-filled.
#include <cstring>

#include "win32_internal.h"

namespace sim::detail::w32 {

namespace {

GlobalBlock* FindGlobal(Process* p, HGLOBAL h) {
    auto it = p->globals.find(reinterpret_cast<uint64_t>(h));
    return it == p->globals.end() ? nullptr : &it->second;
}

// The kernel clock follows the finest resolution any driver or process asks for.
void UpdateResolution(Lock& l) {
    Kernel& k = K();
    bool any = false;
    for (auto& [owner, n] : k.resolutionRequests) any = any || n > 0;
    k.SetIncrement(l, any ? 10000 : 156250);
}

}  // namespace

void ReleaseTimePeriods(Lock& l, Process* p) {
    Kernel& k = K();
    if (p->timePeriods.empty()) return;
    p->timePeriods.clear();
    k.resolutionRequests.erase(p);
    UpdateResolution(l);
}

}  // namespace sim::detail::w32

using namespace sim::detail;
using namespace sim::detail::w32;

extern "C" {

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    State& s = S();
    uint64_t g = s.globalGranularity;
    uint64_t size = (dwBytes + g - 1) / g * g;
    if (size == 0) size = g;
    void* a = nullptr;
    if (!k.faults.ShouldFail(sim::FaultCall{"GlobalAlloc", 0, dwBytes}))
        a = MmAllocateUser(l, p, size, "global memory");
    k.calls.Record("GlobalAlloc", Hex(uFlags) + ", " + std::to_string(dwBytes) + (a ? "" : " = NULL"));
    if (!a) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bool moveable = (uFlags & GMEM_MOVEABLE) != 0;
    uint64_t handle = reinterpret_cast<uint64_t>(a);
    if (moveable) {
        // A moveable block is named by a handle that is not its address.
        handle = p->nextGlobal;
        p->nextGlobal += 16;
    }
    p->globals[handle] = GlobalBlock{a, size, 0, moveable};
    SetError(ERROR_SUCCESS);
    k.SwitchPoint(l, self);
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL hMem) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    GlobalBlock* b = FindGlobal(ProcessOf(l, self), hMem);
    if (!b) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (b->moveable) ++b->locks;
    return b->address;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    GlobalBlock* b = FindGlobal(ProcessOf(l, self), hMem);
    if (!b) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!b->moveable) {
        SetError(NO_ERROR);  // a fixed block has no lock count
        return FALSE;
    }
    if (b->locks == 0) {
        SetError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (--b->locks > 0) return TRUE;
    SetError(NO_ERROR);
    return FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    GlobalBlock* b = FindGlobal(ProcessOf(l, self), hMem);
    if (!b) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return b->size;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    GlobalBlock* b = FindGlobal(p, hMem);
    if (!b) {
        SetError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    // Pages a driver still has locked make this a verifier failure; the memory goes all the same.
    MmFreeUser(l, p, b->address);
    p->globals.erase(reinterpret_cast<uint64_t>(hMem));
    k.calls.Record("GlobalFree", Hex(reinterpret_cast<uint64_t>(hMem)));
    k.SwitchPoint(l, self);
    return nullptr;
}

DWORD timeGetTime(void) {
    Kernel& k = K();
    Lock l(k.mu);
    return static_cast<DWORD>(static_cast<uint64_t>(k.now) / 10000 + S().timeOffset);
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    k.calls.Record("timeBeginPeriod", std::to_string(uPeriod));
    if (uPeriod == 0) return TIMERR_NOCANDO;
    ++p->timePeriods[uPeriod];
    // The simulated clock has two rates: the default tick and 1 ms, which any request raises it to.
    ++k.resolutionRequests[p];
    UpdateResolution(l);
    k.SwitchPoint(l, self);
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    k.calls.Record("timeEndPeriod", std::to_string(uPeriod));
    auto it = p->timePeriods.find(uPeriod);
    if (it == p->timePeriods.end()) return TIMERR_NOCANDO;
    if (--it->second == 0) p->timePeriods.erase(it);
    if (--k.resolutionRequests[p] <= 0) k.resolutionRequests.erase(p);
    UpdateResolution(l);
    k.SwitchPoint(l, self);
    return TIMERR_NOERROR;
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    Lock l(K().mu);
    const std::string& dir = S().systemDirectory;
    UINT n = static_cast<UINT>(dir.size());
    if (!lpBuffer || uSize <= n) return n + 1;
    std::memcpy(lpBuffer, dir.c_str(), n + 1);
    return n;
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    Lock l(K().mu);
    const std::string& dir = S().systemDirectory;
    UINT n = static_cast<UINT>(dir.size());
    if (!lpBuffer || uSize <= n) return n + 1;
    for (UINT i = 0; i < n; ++i) lpBuffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(dir[i]));
    lpBuffer[n] = 0;
    return n;
}

}  // extern "C"
