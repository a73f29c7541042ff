// Executive pool with poison, guard bytes, leak tracking and fault injection.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sched.h"

namespace sim::detail {

// Blocks are keyed by the user pointer, not by the host allocation that starts before it. Nothing
// here locks; the exported pool calls hold the kernel lock around it.
class Pool {
public:
    ~Pool();
    struct Block {
        uint64_t size;
        uint32_t tag;
        int poolType;
        uint64_t serial;
    };
    void* Allocate(Kernel& k, int poolType, uint64_t size, uint32_t tag, bool zero);
    void Free(Kernel& k, void* p, uint32_t tag, bool checkTag);
    std::vector<PoolBlock> InUse() const;
    void ReportLeaks(Kernel& k, const std::string& when);
    bool IsPool(const void* p) const { return blocks_.count(p) != 0; }
    // When off, fresh blocks are zeroed even if the caller did not ask for it.
    bool poison = true;

private:
    std::map<const void*, Block> blocks_;
    std::set<const void*> freed_;
    // Incremented before use, so the first block gets 1.
    uint64_t serial_ = 0;
};

Pool& ThePool();

inline constexpr unsigned char kPoisonFresh = 0xCD;
inline constexpr unsigned char kPoisonFreed = 0xDD;
inline constexpr unsigned char kGuard = 0xFD;
inline constexpr size_t kGuardBytes = 16;

}  // namespace sim::detail
