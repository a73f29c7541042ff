/*
 * Serves the driver-facing pool calls from host malloc and checks each block for misuse when it
 * comes back. The exported functions take the kernel lock, let Pool do the bookkeeping and then
 * pass a switch point, so another thread may run right after a block is handed out or returned.
 * Pool keeps live blocks in a map and freed addresses in a set, which is how it tells a double
 * free from a pointer it never gave out. Misuse is reported through Kernel::Fail, not through a
 * result the driver sees.
 */
#include "pool.h"

#include <cstdlib>
#include <cstring>

namespace sim::detail {

namespace {
// Header before the user block; the front guard follows it, the back guard follows the user bytes.
struct alignas(16) Header {
    // The header takes 16 bytes and the front guard another 16, so the user pointer lies 32 bytes
    // past the malloc result and keeps its 16-byte alignment.
    uint64_t size;
    uint64_t magic;
};
constexpr uint64_t kMagic = 0x51504F4F4C424C4BULL;
}  // namespace

void* Pool::Allocate(Kernel& k, int poolType, uint64_t size, uint32_t tag, bool zero) {
    (void)k;
    // The limit also keeps the sum below from wrapping; a request of exactly 4 GiB still passes.
    if (size > (1ULL << 32)) return nullptr;
    // A request of 100 bytes takes 16 + 16 + 100 + 16 = 148: user bytes start at offset 32, the
    // back guard at 132.
    size_t total = sizeof(Header) + kGuardBytes + size + kGuardBytes;
    auto* raw = static_cast<unsigned char*>(std::malloc(total));
    if (!raw) return nullptr;
    auto* h = reinterpret_cast<Header*>(raw);
    h->size = size;
    h->magic = kMagic;
    unsigned char* user = raw + sizeof(Header) + kGuardBytes;
    std::memset(raw + sizeof(Header), kGuard, kGuardBytes);
    std::memset(user + size, kGuard, kGuardBytes);
    if (zero) std::memset(user, 0, size);
    else std::memset(user, poison ? kPoisonFresh : 0, size);
    blocks_[user] = Block{size, tag, poolType, ++serial_};
    // malloc may hand out an address that was freed earlier; once it is live again it must not
    // count as freed.
    freed_.erase(user);
    return user;
}

void Pool::Free(Kernel& k, void* p, uint32_t tag, bool checkTag) {
    if (!p) {
        k.Fail("pool", "free of a null pointer");
        return;
    }
    auto it = blocks_.find(p);
    if (it == blocks_.end()) {
        // An address stays in freed_ until Allocate hands it out again.
        if (freed_.count(p))
            k.Fail("pool", "pool block " + Hex(reinterpret_cast<uint64_t>(p)) + " freed twice");
        else
            k.Fail("pool", "free of " + Hex(reinterpret_cast<uint64_t>(p)) + ", which is not a pool block");
        return;
    }
    Block b = it->second;
    // Tag 0 matches any block. A mismatch is reported, and the code then goes on to release the
    // block.
    if (checkTag && tag != 0 && tag != b.tag)
        k.Fail("pool", "pool block " + Hex(reinterpret_cast<uint64_t>(p)) + " freed with tag " + TagText(tag) +
                           " but allocated with " + TagText(b.tag));
    auto* user = static_cast<unsigned char*>(p);
    unsigned char* raw = user - kGuardBytes - sizeof(Header);
    // Front and back guards are compared in step, and the first damaged byte ends the loop, so one
    // block gives one report.
    for (size_t i = 0; i < kGuardBytes; ++i) {
        if (raw[sizeof(Header) + i] != kGuard || user[b.size + i] != kGuard) {
            k.Fail("pool", "pool block " + Hex(reinterpret_cast<uint64_t>(p)) + " (" + TagText(b.tag) + ", " +
                               std::to_string(b.size) + " bytes) was overrun");
            break;
        }
    }
    std::memset(user, kPoisonFreed, b.size);
    blocks_.erase(it);
    freed_.insert(p);
    // The host allocation starts at the header, so raw is what goes back, not p.
    std::free(raw);
}

Pool::~Pool() {
    // Blocks still allocated were reported as leaks; give their memory back to the host.
    for (auto& [p, b] : blocks_)
        std::free(static_cast<unsigned char*>(const_cast<void*>(p)) - kGuardBytes - sizeof(Header));
}

// The order is by address, since the map is keyed by it; the serial gives the order of allocation.
std::vector<PoolBlock> Pool::InUse() const {
    std::vector<PoolBlock> out;
    for (auto& [p, b] : blocks_) out.push_back(PoolBlock{p, b.size, b.tag, b.poolType, b.serial});
    return out;
}

void Pool::ReportLeaks(Kernel& k, const std::string& when) {
    for (auto& [p, b] : blocks_)
        k.Fail("pool", "leak at " + when + ": " + TagText(b.tag) + " block of " + std::to_string(b.size) +
                           " bytes at " + Hex(reinterpret_cast<uint64_t>(p)));
}

}  // namespace sim::detail

using namespace sim::detail;

namespace {

void* AllocateChecked(int poolType, SIZE_T bytes, ULONG tag, bool zero, const char* fn) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    bool paged = poolType == PagedPool || poolType == PagedPoolCacheAligned;
    if (paged && self->irql > APC_LEVEL) k.Fail("irql", std::string(fn) + ": paged pool at DISPATCH_LEVEL");
    // The fault rule is asked under this one name whichever entry point was called. An injected
    // failure returns before any block exists and without a switch point.
    if (k.faults.ShouldFail(sim::FaultCall{"ExAllocatePoolWithTag", tag, bytes})) return nullptr;
    void* p = ThePool().Allocate(k, poolType, bytes, tag, zero);
    k.SwitchPoint(l, self);
    return p;
}

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return AllocateChecked(PoolType, NumberOfBytes, Tag, false, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return AllocateChecked(PoolType, NumberOfBytes, 0, false, "ExAllocatePool");
}

// Memory is zeroed unless the caller opts out, the reverse of the older calls, and a request
// without the paged flag is nonpaged.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    int type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPool;
    return AllocateChecked(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0, "ExAllocatePool2");
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ThePool().Free(k, P, Tag, true);
    k.SwitchPoint(l, self);
}

void ExFreePool(PVOID P) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ThePool().Free(k, P, 0, false);
    k.SwitchPoint(l, self);
}

}  // extern "C"
