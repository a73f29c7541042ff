// Memory manager: user regions of simulated processes, MDLs, locked pages, system views and probes.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "io_internal.h"
#include "mm_internal.h"
#include "pool.h"
#include "seh_internal.h"

extern "C" {
// One past the last address that counts as user memory: every user check compares against it as an
// exclusive bound, so the highest user address is one less. It also ends the user reservation, and
// the gap up to 0x80000000 belongs to neither side.
ULONG_PTR MmUserProbeAddress = 0x7FFF0000ULL;
PVOID MmHighestUserAddress = reinterpret_cast<PVOID>(0x7FFEFFFFULL);
PVOID MmSystemRangeStart = reinterpret_cast<PVOID>(0x80000000ULL);
}

namespace sim::detail {

namespace {

constexpr uint64_t kPage = PAGE_SIZE;
constexpr uint64_t kUserBase = 0x10000000ULL;
constexpr uint64_t kSystemViewBytes = 64ULL << 30;
constexpr ULONG kMdlTag = ' ldM';

// Rounds up to whole pages and returns bytes, not a page count. With 4096-byte pages, 1 gives
// 4096, 4096 stays 4096, 4097 gives 8192 and 0 stays 0, which is why MmAllocateUser passes at
// least 1.
uint64_t PagesOf(uint64_t bytes) {
    return (bytes + kPage - 1) / kPage * kPage;
}

// An address range of the host that hands out page runs. Runs given back become inaccessible and are reused
// only once the never-used part is exhausted, so stale addresses keep faulting for as long as possible. The
// reservations outlive machines: one host process may run many machines one after another.
class Arena {
  public:
    Arena(uint64_t base, uint64_t size) : base_(base), size_(size), next_(base) {}
    // Takes from the untouched tail first, then the first freed run that is large enough, and
    // returns 0 when neither fits. The pages are still inaccessible; the caller maps memory over
    // them. Callers pass whole pages, which keeps every result page aligned.
    uint64_t Take(uint64_t bytes) {
        if (next_ + bytes <= base_ + size_) {
            uint64_t a = next_;
            next_ += bytes;
            return a;
        }
        for (auto it = freed_.begin(); it != freed_.end(); ++it) {
            if (it->second < bytes) continue;
            uint64_t a = it->first;
            // An exact fit removes the entry, otherwise the run is cut from its front: taking
            // 0x1000 from {0x5000, 0x3000} returns 0x5000 and leaves {0x6000, 0x2000}. The loop
            // ends here, so the erased iterator is not used again.
            if (it->second == bytes)
                freed_.erase(it);
            else
                *it = {a + bytes, it->second - bytes};
            return a;
        }
        return 0;
    }
    // Maps inaccessible pages over the run in one step instead of unmapping it. A hole in the
    // reservation could be filled by an unrelated host mapping, which a later fixed mapping here
    // would then overwrite.
    void Give(uint64_t address, uint64_t bytes) {
        void* r = mmap(reinterpret_cast<void*>(address), bytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) {
            std::fprintf(stderr, "simulated memory: cannot release %#llx: %s\n",
                         static_cast<unsigned long long>(address), std::strerror(errno));
            // Going on would leave the old contents reachable through stale addresses.
            std::abort();
        }
        freed_.emplace_back(address, bytes);
    }
    bool Contains(uint64_t a) const { return a >= base_ && a < base_ + size_; }

  private:
    uint64_t base_, size_, next_;
    std::vector<std::pair<uint64_t, uint64_t>> freed_;
};

// Reserves address space without usable memory behind it and wraps it in an Arena that is not
// deleted, so it lasts as long as the host process. A fixed request must land exactly at `wanted`;
// otherwise the host chooses the place and `wanted` only shows up in the error text.
Arena* ReserveArena(uint64_t wanted, uint64_t size, bool fixed) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (fixed ? MAP_FIXED_NOREPLACE : 0);
    void* r = mmap(fixed ? reinterpret_cast<void*>(wanted) : nullptr, size, PROT_NONE, flags, -1, 0);
    // A host kernel that does not know MAP_FIXED_NOREPLACE treats the address as a mere hint and
    // may succeed elsewhere, so the result is compared as well.
    if (r == MAP_FAILED || (fixed && reinterpret_cast<uint64_t>(r) != wanted)) {
        std::fprintf(stderr, "simulated memory: cannot reserve %llu bytes at %#llx: %s\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(wanted),
                     std::strerror(errno));
        std::abort();
    }
    uint64_t base = reinterpret_cast<uint64_t>(r);
    // Registered before the first address is handed out, so no fault in the arena can come ahead
    // of the registration.
    SehRegisterFaultRange(base, base + size);
    return new Arena(base, size);
}

// The first call makes the reservation, from 0x10000000 up to MmUserProbeAddress, and later calls
// return the same arena. MmUserProbeAddress is read only that once, so changing it afterwards does
// not move the arena.
Arena& UserArena() {
    static Arena* a = ReserveArena(kUserBase, MmUserProbeAddress - kUserBase, true);
    return *a;
}

Arena& SystemArena() {
    static Arena* a = [] {
        Arena* s = ReserveArena(0, kSystemViewBytes, false);
        return s;
    }();
    return *a;
}

// One user allocation, backed by its own memory file. References are shared between the region
// map, locked MDL records and system views. The file is closed when the last of them goes, so a
// region freed while locked or mapped keeps its contents for those holders.
struct Region {
    uint64_t base = 0;  // first byte of the user view (page aligned)
    uint64_t size = 0;  // bytes asked for
    uint64_t span = 0;  // bytes mapped (whole pages)
    int fd = -1;
    ProcessRec* owner = nullptr;
    // The bookkeeping side of the protection: probes and locks consult this value, while mprotect
    // enforces the same thing on real accesses. MmProtectUser changes both together.
    MemAccess access = MemAccess::ReadWrite;
    // Number of MDLs that hold pages of this region locked. LockPages raises it; MmUnlockPages and
    // IoFreeMdl lower it.
    int locks = 0;
    bool freed = false;
    std::string what;
    ~Region() {
        if (fd >= 0) close(fd);
    }
};
using RegionRef = std::shared_ptr<Region>;

struct View {
    uint64_t span;
    uint64_t fileOffset;  // of its first page in the region's memory file
    RegionRef region;
    PMDL mdl;
};

// What the manager knows about one MDL from IoAllocateMdl until IoFreeMdl. A default record means
// neither locked nor mapped. When locked, either `region` is set or `hostMemory` is true, and that
// choice decides how the MDL is mapped later.
struct MdlRec {
    bool locked = false;
    RegionRef region;         // locked pages of a user region (or of a system view of one)
    bool hostMemory = false;  // locked kernel memory that has no region: its system address is itself
    uint64_t fileOffset = 0;  // of the first locked page in the region's memory file
    uint64_t view = 0;        // base of the system view, 0 when none
    uint64_t viewSpan = 0;
    ProcessRec* process = nullptr;
};

int ProtOf(MemAccess a) {
    switch (a) {
        case MemAccess::None:
            return PROT_NONE;
        case MemAccess::ReadOnly:
            return PROT_READ;
        default:
            return PROT_READ | PROT_WRITE;
    }
}

// Memory state of one machine, reached through Mm(). Regions own user addresses, MDL records refer
// to regions, and views map a region's file a second time. The functions that use these maps run
// under the machine lock, which many of them show by taking a Lock they do not otherwise use.
struct MemoryManager : Extension {
    explicit MemoryManager(Machine&) {
        UserArena();
        SystemArena();
    }
    // The arenas outlive the machine, so everything still mapped has to go back here. It calls
    // Give directly because RemoveView and Release erase from the very maps being walked. A region
    // is returned together with its two guard pages.
    ~MemoryManager() override {
        for (auto& [a, v] : views) SystemArena().Give(a, v.span);
        for (auto& [b, r] : regions) UserArena().Give(r->base - kPage, r->span + 2 * kPage);
    }
    void CheckLeaks() override {
        for (auto& [mdl, rec] : mdls) {
            if (rec.locked)
                K().Fail("mdl", "MDL " + Hex(reinterpret_cast<uint64_t>(mdl)) + " (" +
                                    std::to_string(mdl->ByteCount) + " bytes at " +
                                    Hex(reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(mdl))) +
                                    ") still locked at shutdown");
        }
    }

    std::map<uint64_t, RegionRef> regions;  // by base
    std::map<PMDL, MdlRec> mdls;
    std::map<uint64_t, View> views;  // by base

    // The only candidate is the last region that starts at or below the address. With a region at
    // 0x10001000 spanning 0x2000, 0x10002FFF is found, while 0x10003000 is its guard page and
    // gives null. The test uses the mapped span, so the slack after the requested size counts as
    // inside.
    RegionRef RegionAt(uint64_t a) {
        auto it = regions.upper_bound(a);
        if (it == regions.begin()) return nullptr;
        --it;
        const RegionRef& r = it->second;
        return a < r->base + r->span ? r : nullptr;
    }
    // Same search as RegionAt, over system views. `viewBase` is written only on a hit, and the
    // returned pointer refers into the map, so it is good only until that view is removed.
    View* ViewAt(uint64_t a, uint64_t* viewBase) {
        auto it = views.upper_bound(a);
        if (it == views.begin()) return nullptr;
        --it;
        if (a >= it->first + it->second.span) return nullptr;
        *viewBase = it->first;
        return &it->second;
    }
    // Does nothing for an MDL without a view. It updates the record only; the caller must clear
    // the MDL's own mapping flag and address.
    void RemoveView(MdlRec& rec) {
        if (!rec.view) return;
        views.erase(rec.view);
        SystemArena().Give(rec.view, rec.viewSpan);
        rec.view = 0;
        rec.viewSpan = 0;
    }
    // Takes its reference by value, so the region outlives the erase of its map entry. The user
    // addresses stop working at once, while MDL records and views that still refer to the region
    // keep its memory file open.
    void Release(RegionRef r) {
        regions.erase(r->base);
        r->freed = true;
        UserArena().Give(r->base - kPage, r->span + 2 * kPage);
    }
};

MemoryManager& Mm() {
    return K().machine.Ext<MemoryManager>();
}

// Compares offsets rather than computing `a + len`, which could wrap. For base 0x10001000 and span
// 0x2000, address 0x10002F00 with length 0x100 fits exactly (0x1F00 <= 0x1F00) and length 0x101
// does not. The length test must come before the last subtraction, or that would wrap.
bool RangeIn(const Region& r, uint64_t a, uint64_t len) {
    return a >= r.base && len <= r.span && a - r.base <= r.span - len;
}

bool Allows(const Region& r, bool write) {
    return write ? r.access == MemAccess::ReadWrite : r.access != MemAccess::None;
}

std::string Where(const void* a, uint64_t len) {
    return std::to_string(len) + " bytes at " + Hex(reinterpret_cast<uint64_t>(a));
}

}  // namespace

void MmEnsureStarted() {
    Mm();
}

// Lays out guard page, data, guard page and maps a new memory file into the middle. For 5000 bytes
// the span is 8192 and the arena run 16384, with the base 4096 into it. Null means only that
// addresses ran out; a failing host call aborts.
void* MmAllocateUser(Lock& l, ProcessRec* owner, uint64_t bytes, std::string what) {
    (void)l;
    MemoryManager& mm = Mm();
    uint64_t span = PagesOf(bytes ? bytes : 1);
    uint64_t start = UserArena().Take(span + 2 * kPage);
    if (!start) return nullptr;
    auto r = std::make_shared<Region>();
    r->base = start + kPage;
    // Keeps the exact request for reports and MmFindUserRegion; access checks go by the whole-page
    // span instead.
    r->size = bytes;
    r->span = span;
    r->owner = owner;
    r->what = std::move(what);
    // A file is used rather than anonymous memory so that a system view can map the same pages a
    // second time. Newly extended files read as zeros, which gives the zero-filled region.
    r->fd = memfd_create("simulated user memory", MFD_CLOEXEC);
    if (r->fd < 0 || ftruncate(r->fd, static_cast<off_t>(span)) != 0) {
        std::fprintf(stderr, "simulated memory: no memory file: %s\n", std::strerror(errno));
        std::abort();
    }
    // The fixed mapping replaces only reserved pages that Take just handed out. The page on either
    // side stays inaccessible, so running off an end faults.
    void* v = mmap(reinterpret_cast<void*>(r->base), span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                   r->fd, 0);
    if (v == MAP_FAILED) {
        std::fprintf(stderr, "simulated memory: cannot map a region: %s\n", std::strerror(errno));
        std::abort();
    }
    mm.regions[r->base] = r;
    return v;
}

// Needs the exact base address and the owner that allocated it; an address inside the region is
// not accepted.
bool MmFreeUser(Lock& l, ProcessRec* owner, void* base) {
    (void)l;
    MemoryManager& mm = Mm();
    auto it = mm.regions.find(reinterpret_cast<uint64_t>(base));
    if (it == mm.regions.end() || it->second->owner != owner) return false;
    // A counted reference, not a reference into the map, because `r` is still needed while its
    // entry is erased.
    RegionRef r = it->second;
    if (r->locks > 0)
        K().Fail("mdl", r->what + " " + Where(base, r->size) + " freed while " + std::to_string(r->locks) +
                            " MDL(s) keep its pages locked");
    mm.Release(r);
    return true;
}

// Applies to the whole region, found by its exact base and without an owner check. System views
// are separate mappings and keep their own protection, and existing locks stay, but later probes
// and locks see the new access.
bool MmProtectUser(Lock& l, void* base, MemAccess access) {
    (void)l;
    MemoryManager& mm = Mm();
    auto it = mm.regions.find(reinterpret_cast<uint64_t>(base));
    if (it == mm.regions.end()) return false;
    it->second->access = access;
    mprotect(base, it->second->span, ProtOf(access));
    return true;
}

bool MmUserAccessible(Lock& l, const ProcessRec* process, const void* address, uint64_t length, bool write) {
    (void)l;
    uint64_t a = reinterpret_cast<uint64_t>(address);
    RegionRef r = Mm().RegionAt(a);
    // A zero length is checked as one byte, so the address itself must still be valid. A null
    // process is always refused, even for a region whose owner is null.
    return r && r->owner == process && process && RangeIn(*r, a, length ? length : 1) && Allows(*r, write);
}

bool MmInUserRange(const void* address) {
    return reinterpret_cast<uint64_t>(address) < MmUserProbeAddress;
}

bool MmInSystemViewRange(const void* address) {
    return SystemArena().Contains(reinterpret_cast<uint64_t>(address));
}

// The size returned is the one asked for, while the lookup covers whole pages. An address in the
// slack of the last page is therefore found although it lies beyond base plus size.
bool MmFindUserRegion(Lock& l, const ProcessRec* process, const void* address, void** base, uint64_t* size) {
    (void)l;
    RegionRef r = Mm().RegionAt(reinterpret_cast<uint64_t>(address));
    if (!r || r->owner != process) return false;
    *base = reinterpret_cast<void*>(r->base);
    *size = r->size;
    return true;
}

void MmDestroyAddressSpace(Lock& l, ProcessRec* process) {
    (void)l;
    MemoryManager& mm = Mm();
    // Collected first because Release erases from the map, which would break a loop walking it.
    std::vector<RegionRef> owned;
    for (auto& [b, r] : mm.regions)
        if (r->owner == process) owned.push_back(r);
    for (auto& r : owned) {
        if (r->locks > 0)
            K().Fail("mdl", "process '" + process->name + "' ended while " + std::to_string(r->locks) +
                                " MDL(s) keep pages of its " + r->what + " (" +
                                Where(reinterpret_cast<void*>(r->base), r->size) + ") locked");
        // A region with a mapped MDL can be reported twice, once for the lock and once for the
        // view. The view itself is left in place, and its reference keeps the memory file alive
        // until the MDL is unmapped, unlocked or freed.
        for (auto& [a, v] : mm.views)
            if (v.region == r)
                K().Fail("mdl", "process '" + process->name + "' ended while a system view at " + Hex(a) +
                                    " maps its " + r->what);
        mm.Release(r);
    }
}

std::vector<LockedMdlInfo> MmLockedMdls(Lock& l) {
    (void)l;
    std::vector<LockedMdlInfo> out;
    for (auto& [mdl, rec] : Mm().mdls)
        if (rec.locked)
            out.push_back(LockedMdlInfo{mdl, MmGetMdlVirtualAddress(mdl), mdl->ByteCount, rec.process,
                                        rec.view ? mdl->MappedSystemVa : nullptr});
    // Locked kernel memory has no view of its own, so its `systemView` is null even after it was
    // mapped.
    return out;
}

std::vector<std::pair<const void*, uint64_t>> MmSystemViews(Lock& l) {
    (void)l;
    std::vector<std::pair<const void*, uint64_t>> out;
    for (auto& [a, v] : Mm().views) out.emplace_back(reinterpret_cast<const void*>(a), v.span);
    return out;
}

bool MmSystemViewLive(Lock& l, const void* address) {
    (void)l;
    uint64_t base;
    return Mm().ViewAt(reinterpret_cast<uint64_t>(address), &base) != nullptr;
}

}  // namespace sim::detail

using namespace sim::detail;

namespace {

// What a lock or probe decides; raising happens after the machine lock is released, since the raise jumps
// over every frame up to the caller's guarded block.
NTSTATUS LockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    MemoryManager& mm = Mm();
    auto it = mm.mdls.find(mdl);
    if (it == mm.mdls.end()) {
        k.Fail("mdl", "MmProbeAndLockPages on " + Hex(reinterpret_cast<uint64_t>(mdl)) +
                          ", which is no MDL from IoAllocateMdl");
        return STATUS_ACCESS_VIOLATION;
    }
    MdlRec& rec = it->second;
    // Checks both the manager's record and the flag inside the MDL, so either one is enough to
    // refuse a second lock. A second lock would overwrite the record and lose track of the first
    // region's count.
    if (rec.locked || (mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        k.Fail("mdl", "MDL " + Hex(reinterpret_cast<uint64_t>(mdl)) + " locked twice");
        return STATUS_ACCESS_VIOLATION;
    }
    if (self->irql > (mode == UserMode ? APC_LEVEL : DISPATCH_LEVEL))
        k.Fail("irql", "MmProbeAndLockPages at IRQL " + std::to_string(self->irql));
    void* va = MmGetMdlVirtualAddress(mdl);
    uint64_t a = reinterpret_cast<uint64_t>(va);
    uint64_t len = mdl->ByteCount;
    // Anything but IoReadAccess needs a writable region, IoModifyAccess included.
    bool write = op != IoReadAccess;
    ProcessRec* process = CurrentProcess();
    NTSTATUS status = STATUS_SUCCESS;
    RegionRef region;
    uint64_t fileOffset = 0;
    // Locks cover whole pages, and mmap needs a page-aligned file offset. For address 0x10002345
    // in a region at 0x10001000, the page is 0x10002000 and the file offset 0x1000.
    uint64_t page = a & ~(kPage - 1);
    bool host = false;
    if (len == 0) {
        // An empty buffer locks successfully at any address and touches no region; mapping it
        // later just returns its own address.
        host = true;
    } else if (a + len < a) {
        status = STATUS_ACCESS_VIOLATION;
    } else if (a < MmUserProbeAddress) {
        // User pages, in either mode, must be accessible memory of the current process.
        region = mm.RegionAt(a);
        if (a + len > MmUserProbeAddress || !region || region->owner != process || !process ||
            !RangeIn(*region, a, len) || !Allows(*region, write))
            status = STATUS_ACCESS_VIOLATION;
        else
            fileOffset = page - region->base;
    } else if (mode == UserMode) {
        // A UserMode request may not name addresses at or above the probe limit, not even a live
        // system view.
        status = STATUS_ACCESS_VIOLATION;
    } else if (SystemArena().Contains(a)) {
        // Locking through a system view is traced back to the region behind it, so the new MDL
        // holds that region itself and does not depend on the first view staying mapped. For a
        // view with file offset 0x1000, an address 0x1234 into it gives file offset 0x2000.
        uint64_t base;
        View* v = mm.ViewAt(a, &base);
        if (!v || len > v->span || a - base > v->span - len) {
            status = STATUS_ACCESS_VIOLATION;
        } else {
            region = v->region;
            fileOffset = v->fileOffset + (page - base);
        }
    } else {
        host = true;  // kernel memory (pool)
    }
    k.calls.Record("MmProbeAndLockPages", Where(va, len) +
                                              (mode == UserMode ? ", UserMode" : ", KernelMode") + " -> " +
                                              Hex(static_cast<ULONG>(status)));
    // Nothing in the record or the MDL has changed yet, so after a refused lock the MDL can go
    // straight to IoFreeMdl.
    if (!NT_SUCCESS(status)) return status;
    rec.locked = true;
    rec.region = region;
    rec.fileOffset = fileOffset;
    rec.hostMemory = host;
    rec.process = process;
    if (region) ++region->locks;
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    mdl->Process = reinterpret_cast<PEPROCESS>(process);
    return STATUS_SUCCESS;
}

// Decides from the region records without touching the memory. The order fixes which status wins:
// an empty range succeeds whatever the address or alignment, and misalignment is reported ahead of
// a bad address.
NTSTATUS Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
    if (length == 0) return STATUS_SUCCESS;
    uint64_t a = reinterpret_cast<uint64_t>(address);
    // A power of two shares no bit with its predecessor: 4 & 3 is 0, while 6 & 5 is 4 and is
    // rejected. The mask test below relies on this.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        K().Fail("probe", "probe with alignment " + std::to_string(alignment));
        return STATUS_DATATYPE_MISALIGNMENT;
    }
    if (a & (alignment - 1)) return STATUS_DATATYPE_MISALIGNMENT;
    Kernel& k = K();
    Lock l(k.mu);
    // The first comparison catches wrap-around. A range ending exactly at MmUserProbeAddress
    // passes, since the end is exclusive.
    if (a + length < a || a + length > MmUserProbeAddress) return STATUS_ACCESS_VIOLATION;
    if (!MmUserAccessible(l, CurrentProcess(), const_cast<const void*>(address), length, write))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

// Locks a buffer for a request the I/O manager builds (direct I/O): an MDL probed and locked in the
// requestor's mode, or null with the status of the failed allocation or probe.
NTSTATUS LockGuarded(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
    // Volatile because the raise returns here by a jump, across which an ordinary local kept in a
    // register may lose its value.
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        MmProbeAndLockPages(mdl, mode, op);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END
    return status;
}

// The MDL is not attached to any request, since no IRP is passed. `status` is set on every path.
// On success the caller owns a locked MDL and must hand it to UnlockRequestBuffer.
PMDL LockRequestBuffer(PVOID va, ULONG length, bool write, KPROCESSOR_MODE mode, NTSTATUS* status) {
    PMDL mdl = IoAllocateMdl(va, length, FALSE, FALSE, nullptr);
    if (!mdl) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    *status = LockGuarded(mdl, mode, write ? IoWriteAccess : IoReadAccess);
    if (!NT_SUCCESS(*status)) {
        IoFreeMdl(mdl);
        return nullptr;
    }
    return mdl;
}

void UnlockRequestBuffer(PMDL mdl) {
    // Must come before IoFreeMdl, which reports an MDL that is still locked.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// Exists for its initializer, which registers the two functions with the I/O manager during static
// initialization.
const bool g_hooksInstalled = [] {
    IoMemory().lockBuffer = LockRequestBuffer;
    IoMemory().unlockBuffer = UnlockRequestBuffer;
    return true;
}();

}  // namespace

extern "C" {

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   struct _IRP* Irp) {
    (void)ChargeQuota;
    ThreadRec* self = Self();
    Kernel& k = K();
    PMDL mdl = nullptr;
    {
        // The lock covers only this inner block; the request's MDL chain and the plain SwitchPoint
        // call below are handled without it.
        Lock l(k.mu);
        if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "IoAllocateMdl above DISPATCH_LEVEL");
        bool fail = k.faults.ShouldFail(sim::FaultCall{"IoAllocateMdl", 0, Length, VirtualAddress});
        // One MDL describes at most 4 GB less a page.
        if (!fail && Length <= 0xFFFFFFFFULL - PAGE_SIZE) {
            // Counts pages touched, not bytes divided by page size: 0x20 bytes starting at page
            // offset 0xFF0 span two pages and need two entries.
            ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
            uint64_t size = sizeof(MDL) + uint64_t(pages) * sizeof(PFN_NUMBER);
            mdl = static_cast<PMDL>(ThePool().Allocate(k, NonPagedPool, size, kMdlTag, true));
            if (mdl) {
                // The field is a signed 16-bit number, so it stops at 0x7FFF and does not give the
                // true size of a large MDL.
                mdl->Size = static_cast<CSHORT>(size > 0x7FFF ? 0x7FFF : size);
                mdl->StartVa = PAGE_ALIGN(VirtualAddress);
                mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
                mdl->ByteCount = Length;
                PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
                // The entries are virtual page numbers standing in for physical ones, filled at
                // allocation rather than at locking. A buffer at 0x10002345 starts with 0x10002,
                // followed by 0x10003.
                for (ULONG i = 0; i < pages; ++i)
                    pfn[i] = (reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT) + i;
                // This entry is what makes the pointer a known MDL; the other MDL routines look it
                // up before using it.
                Mm().mdls[mdl] = MdlRec{};
            }
        }
        k.calls.Record("IoAllocateMdl",
                       Where(VirtualAddress, Length) + " -> " + Hex(reinterpret_cast<uint64_t>(mdl)));
    }
    if (mdl && Irp) {
        // The first buffer of a request becomes its MdlAddress; secondary ones are chained behind it.
        if (!SecondaryBuffer || !Irp->MdlAddress) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = mdl;
        }
    }
    K().SwitchPoint();
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    MemoryManager& mm = Mm();
    auto it = mm.mdls.find(Mdl);
    if (it == mm.mdls.end()) {
        k.Fail("mdl", "IoFreeMdl on " + Hex(reinterpret_cast<uint64_t>(Mdl)) +
                          ", which is no MDL from IoAllocateMdl");
        return;
    }
    MdlRec& rec = it->second;
    // After the report the view and the lock are still undone, so the region's count stays right.
    // `region` is null for locked kernel memory, hence the separate test.
    if (rec.locked || rec.view) {
        k.Fail("mdl", "IoFreeMdl of MDL " + Hex(reinterpret_cast<uint64_t>(Mdl)) + " that is still " +
                          (rec.view ? "mapped" : "locked"));
        mm.RemoveView(rec);
        if (rec.region) --rec.region->locks;
    }
    // `rec` refers into this entry and is dead from here on. Only this MDL is freed; those chained
    // through Next need their own calls.
    mm.mdls.erase(it);
    ThePool().Free(k, Mdl, kMdlTag, true);
    k.SwitchPoint(l, self);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    NTSTATUS status = LockPages(MemoryDescriptorList, AccessMode, Operation);
    // By now LockPages has returned and dropped the machine lock, which the raise would otherwise
    // jump past.
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    K().SwitchPoint();
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "MmUnlockPages above DISPATCH_LEVEL");
    MemoryManager& mm = Mm();
    auto it = mm.mdls.find(MemoryDescriptorList);
    if (it == mm.mdls.end() || !it->second.locked) {
        k.Fail("mdl", "MmUnlockPages of MDL " + Hex(reinterpret_cast<uint64_t>(MemoryDescriptorList)) +
                          ", which is not locked");
        return;
    }
    MdlRec& rec = it->second;
    // Unlocking also removes a live system mapping, so a separate unmap is not required first. It
    // has to precede the reset below, which would forget the view's address.
    mm.RemoveView(rec);
    if (rec.region) --rec.region->locks;
    // Drops the region reference, possibly the last one if the process has freed the region
    // meanwhile. The record itself stays, so the same MDL can be locked again.
    rec = MdlRec{};
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    MemoryDescriptorList->MappedSystemVa = nullptr;
    k.calls.Record("MmUnlockPages", Hex(reinterpret_cast<uint64_t>(MemoryDescriptorList)));
    k.SwitchPoint(l, self);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    Kernel& k = K();
    Lock l(k.mu);
    if (Mm().mdls.find(MemoryDescriptorList) == Mm().mdls.end()) {
        k.Fail("mdl", "MmBuildMdlForNonPagedPool on " +
                          Hex(reinterpret_cast<uint64_t>(MemoryDescriptorList)) +
                          ", which is no MDL from IoAllocateMdl");
        return;
    }
    if (MmInUserRange(MmGetMdlVirtualAddress(MemoryDescriptorList)))
        k.Fail("mdl", "MmBuildMdlForNonPagedPool on user address " +
                          Hex(reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(MemoryDescriptorList))));
    // Makes the buffer its own system mapping. No lock is recorded; MmMapLockedPagesSpecifyCache
    // sees this flag and returns the stored address before it asks for locked pages.
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)BugCheckOnFailure;
    (void)Priority;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    PMDL mdl = MemoryDescriptorList;
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "MmMapLockedPagesSpecifyCache above DISPATCH_LEVEL");
    MemoryManager& mm = Mm();
    auto it = mm.mdls.find(mdl);
    if (it == mm.mdls.end()) {
        k.Fail("mdl", "MmMapLockedPagesSpecifyCache on " + Hex(reinterpret_cast<uint64_t>(mdl)) +
                          ", which is no MDL");
        return nullptr;
    }
    MdlRec& rec = it->second;
    if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) return mdl->MappedSystemVa;
    if (AccessMode != KernelMode || RequestedAddress) {
        k.Fail("mdl", "MmMapLockedPagesSpecifyCache into user space is not supported");
        return nullptr;
    }
    if (!rec.locked) {
        k.Fail("mdl", "MmMapLockedPagesSpecifyCache of MDL " + Hex(reinterpret_cast<uint64_t>(mdl)) +
                          " whose pages are not locked");
        return nullptr;
    }
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        k.Fail("mdl", "MDL " + Hex(reinterpret_cast<uint64_t>(mdl)) + " mapped to system space twice");
        return mdl->MappedSystemVa;
    }
    void* result = nullptr;
    // An injected failure takes the same path as exhausted view space: the result is null and the
    // MDL stays unmapped, so the caller can try again.
    if (!k.faults.ShouldFail(sim::FaultCall{"MmMapLockedPagesSpecifyCache", 0, mdl->ByteCount, mdl})) {
        if (rec.hostMemory) {
            result = MmGetMdlVirtualAddress(mdl);
        } else {
            // For a buffer at 0x10002345 of 0x1000 bytes two pages are mapped, and the result is
            // the view base plus 0x345, keeping the offset within the page.
            uint64_t span =
                uint64_t(ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount)) * kPage;
            uint64_t view = SystemArena().Take(span ? span : kPage);
            if (view) {
                if (span) {
                    // Shares the region's file, so both addresses show the same bytes. The
                    // descriptor is still open even if the process has freed the region, because
                    // the record holds a reference.
                    void* m =
                        mmap(reinterpret_cast<void*>(view), span, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_FIXED, rec.region->fd, static_cast<off_t>(rec.fileOffset));
                    if (m == MAP_FAILED) {
                        std::fprintf(stderr, "simulated memory: cannot map a system view: %s\n",
                                     std::strerror(errno));
                        std::abort();
                    }
                }
                rec.view = view;
                rec.viewSpan = span ? span : kPage;
                mm.views[view] = View{rec.viewSpan, rec.fileOffset, rec.region, mdl};
                result = reinterpret_cast<void*>(view + mdl->ByteOffset);
            }
        }
    }
    if (result) {
        mdl->MappedSystemVa = result;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    k.calls.Record("MmMapLockedPagesSpecifyCache",
                   Hex(reinterpret_cast<uint64_t>(mdl)) + " -> " + Hex(reinterpret_cast<uint64_t>(result)));
    k.SwitchPoint(l, self);
    return result;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    PMDL mdl = MemoryDescriptorList;
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "MmUnmapLockedPages above DISPATCH_LEVEL");
    MemoryManager& mm = Mm();
    auto it = mm.mdls.find(mdl);
    // The address must be exactly the one the mapping returned, byte offset included. An MDL set
    // up by MmBuildMdlForNonPagedPool does not get this flag from it, so unmapping one is
    // reported.
    if (it == mm.mdls.end() || !(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) ||
        mdl->MappedSystemVa != BaseAddress) {
        k.Fail("mdl", "MmUnmapLockedPages of " + Hex(reinterpret_cast<uint64_t>(BaseAddress)) +
                          ", which is not the system mapping of MDL " + Hex(reinterpret_cast<uint64_t>(mdl)));
        return;
    }
    // Only the mapping goes; the pages stay locked and can be mapped again until MmUnlockPages.
    mm.RemoveView(it->second);
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
    k.calls.Record("MmUnmapLockedPages", Hex(reinterpret_cast<uint64_t>(BaseAddress)));
    k.SwitchPoint(l, self);
}

// Uses the same formula as IoAllocateMdl, so the start offset matters: 0x20 bytes at page offset
// 0xFF0 need two page entries, at offset 0 only one.
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    return sizeof(MDL) + SIZE_T(ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length)) * sizeof(PFN_NUMBER);
}

// Raises instead of returning a status. The result holds only for the moment of the check: once
// the lock is dropped, the region can be freed or protected, so later accesses still need a
// guarded block.
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    NTSTATUS status = Probe(Address, Length, Alignment, false);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

// Needs a ReadWrite region, but writes nothing to it.
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    NTSTATUS status = Probe(Address, Length, Alignment, true);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

}  // extern "C"
