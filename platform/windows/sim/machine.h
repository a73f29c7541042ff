// The simulated machine: one computer with a virtual clock, a scheduler, pool, and the platform components
// that plug into it. Tests and the lab use this API; product code never does.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Virtual time in 100 ns units since boot.
using Time = int64_t;
inline constexpr Time kMicrosecond = 10;
inline constexpr Time kMillisecond = 10000;
inline constexpr Time kSecond = 10000000;

enum class SchedulerMode {
    // Exactly one simulated thread runs at a time; a seeded choice picks the next one at every switch point.
    Deterministic,
    // Every runnable thread runs at once on its host thread (for ThreadSanitizer runs).
    Parallel,
};

struct MachineOptions {
    // 0: the default seed, 1, or QM_SEED from the environment; any other value is used as it is.
    uint64_t seed = 0;
    SchedulerMode mode = SchedulerMode::Deterministic;
    // Record every switch between threads (for replay comparisons); off by default because it grows.
    bool traceScheduling = false;
};

// A failed verifier check, a deadlock or a leak.
struct Violation {
    std::string check;  // short name: "spinlock", "irql", "wait", "pool", "deadlock", "thread", "timer", ...
    std::string message;
};

// Fault injection: fail the n-th matching call of a fault point.
struct FaultCall {
    std::string_view point;   // e.g. "ExAllocatePoolWithTag", "PsCreateSystemThread"
    uint32_t tag = 0;         // pool tag where there is one
    uint64_t size = 0;        // byte count where there is one
    const void* object = nullptr;  // device, IRP, ... where there is one
    std::string_view name;    // path or name where there is one
};

class Faults {
public:
    using Match = std::function<bool(const FaultCall&)>;
    // The nth call (1 = the next one) of `point` that `match` accepts fails; later calls succeed.
    void FailNth(std::string point, int nth, Match match = {});
    // Every call of `point` that `match` accepts fails until Clear.
    void FailAll(std::string point, Match match = {});
    void Clear();
    // Platform side: counts the call and says whether it fails.
    bool ShouldFail(const FaultCall& call);
    // How many calls of `point` were seen since the machine started.
    uint64_t Calls(std::string_view point) const;

private:
    struct Rule {
        std::string point;
        int remaining;  // calls to let through before the failing one; -1 = fail all
        Match match;
        bool spent = false;
    };
    std::vector<Rule> rules_;
    std::vector<std::pair<std::string, uint64_t>> counts_;
};

// The call log: platform calls that a test selects, in order, with their arguments and results.
class CallLog {
public:
    void Select(std::initializer_list<std::string_view> names);
    void SelectAll();
    void Clear();
    bool Selected(std::string_view name) const;
    void Record(std::string_view name, std::string text);
    std::vector<std::string> Entries() const;
    // Only the entries whose names are given, in order.
    std::vector<std::string> Entries(std::initializer_list<std::string_view> names) const;

private:
    bool all_ = false;
    std::vector<std::string> selected_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

struct PoolBlock {
    const void* address;
    uint64_t size;
    uint32_t tag;
    int poolType;
    uint64_t serial;
};

struct TimerResolutionCall {
    uint32_t desired;
    bool set;
    uint32_t result;
    int irql;
    Time at;
};

// A component of the machine (I/O manager, USB controller, registry, ...). The machine creates it on first
// use and destroys it, in reverse order of creation, after it has stopped every thread.
class Extension {
public:
    virtual ~Extension() = default;
    // Called at the start of shutdown, on the test's thread, while threads still run.
    virtual void OnShutdown() {}
    // Called after every thread has stopped: report leaks.
    virtual void CheckLeaks() {}
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine of this process, or null.
    static Machine* Current();

    Time Now() const;
    // Lets the machine run for d of virtual time; the calling thread waits while others run.
    void RunFor(Time d);
    // Runs until done() holds (checked after every step of virtual time) or limit has passed; true if done.
    bool RunUntil(const std::function<bool()>& done, Time limit);
    // Lets every runnable thread run until all of them wait, without advancing time.
    void Settle();

    // Starts a simulated thread at PASSIVE_LEVEL (a test's worker, a process's thread).
    void StartThread(std::string name, std::function<void()> body);
    // Every thread and what it waits for.
    std::string DescribeThreads() const;

    // Lock order: a test names spin locks by address and declares orders between names. Taking a lock
    // while holding one that a declared order puts after it, taking two locks declared exclusive together,
    // or closing a cycle among the orders observed between named locks is a violation ("lockorder").
    void NameLock(const void* lock, std::string name);
    // outer ... inner: each name is taken only before the ones after it.
    void DeclareLockOrder(std::initializer_list<std::string_view> outerToInner);
    // Never held together.
    void DeclareExclusiveLocks(std::string_view a, std::string_view b);

    // Verifier: a failed check. By default violations are kept for TakeViolations and printed.
    void Fail(std::string check, std::string message);
    std::vector<Violation> TakeViolations();
    // Violations not yet taken.
    std::vector<Violation> PeekViolations() const;
    void SetViolationHandler(std::function<void(const Violation&)> handler);

    Faults& faults();
    CallLog& calls();

    // Pool inspection.
    std::vector<PoolBlock> PoolInUse() const;
    uint64_t PoolBytesInUse(uint32_t tag) const;
    // Reports every block still allocated as a leak (the driver's unload calls this).
    void CheckPoolLeaks(std::string_view when);
    // Poisons the rest of buffers that are not zero-filled; tests may switch it off.
    void SetPoison(bool on);

    // Timer resolution.
    std::vector<TimerResolutionCall> TimerResolutionCalls() const;
    // The clock tick in force, in 100 ns units (156250 or 10000).
    uint32_t ClockIncrement() const;
    // Number of timer expirations since boot (a device-timer tick counter for the lab).
    uint64_t TimerExpirations() const;

    std::vector<std::string> ScheduleTrace() const;
    uint64_t Seed() const;
    SchedulerMode Mode() const;

    // Platform components: a callback at a virtual time. It runs with the machine's lock held and may only
    // change simulated state (signal objects, queue DPC work); it never calls product code.
    uint64_t ScheduleAt(Time at, std::function<void()> fn);
    void CancelScheduled(uint64_t id);
    // Runs fn on the DPC context at DISPATCH_LEVEL (USB completions, device work).
    void QueueDpcWork(std::function<void()> fn);

    template <class T>
    T& Ext() {
        static char key;
        Extension* e = FindExtension(&key);
        if (!e) e = AdoptExtension(&key, std::make_unique<T>(*this));
        return static_cast<T&>(*e);
    }
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    Extension* FindExtension(const void* key);
    Extension* AdoptExtension(const void* key, std::unique_ptr<Extension> ext);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
