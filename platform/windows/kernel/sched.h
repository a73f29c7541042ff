// The machine's scheduler, clock and dispatcher-object waits, for the platform's own components.
//
// One lock (the machine lock) guards all simulated kernel state. Components take it with Lock(), change
// state, call SignalSweep() after signalling objects, and reach a switch point with SwitchPoint(). Blocking
// happens only through WaitObjects() and BlockUntil(), which let other threads run and advance virtual time
// when none can.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../include/wdm.h"
#include "../sim/machine.h"

namespace sim::detail {

using Lock = std::unique_lock<std::mutex>;

// Thrown into a simulated thread to end it (machine shutdown, PsTerminateSystemThread). Never caught by
// product code, which builds without exceptions; unwinding passes through its frames.
struct ThreadKilled {};
struct ThreadExit {
    NTSTATUS status;
};

enum class ThreadKind { Main, System, Dpc, Worker, User };
enum class ThreadState { Runnable, Blocked, Finished };
enum class WaitKind { None, Objects, SpinLock, Predicate };

struct ThreadRec {
    int id = 0;
    std::string name;
    ThreadKind kind = ThreadKind::Worker;
    ThreadState state = ThreadState::Runnable;
    KIRQL irql = PASSIVE_LEVEL;
    KPRIORITY priority = 8;
    std::condition_variable cv;

    // What the thread waits for while Blocked.
    WaitKind waitKind = WaitKind::None;
    std::vector<DISPATCHER_HEADER*> waitObjects;
    WAIT_TYPE waitType = WaitAny;
    KSPIN_LOCK* waitLock = nullptr;
    std::function<bool()> waitReady;
    std::string waitWhat;
    uint64_t blockSeq = 0;
    uint64_t timeoutEvent = 0;
    NTSTATUS waitStatus = STATUS_SUCCESS;

    std::vector<KSPIN_LOCK*> heldLocks;
    KTHREAD kthread{};   // its header is signalled when the thread ends
    std::thread host;
    std::function<void()> body;
    bool started = false;
    // The process a user thread belongs to (set by the Win32 layer), and the driver whose code it runs.
    void* process = nullptr;
    const void* driver = nullptr;
    // Per-thread slot for the Win32 layer's last error and similar.
    uint32_t lastError = 0;
};

class Kernel;
Kernel& K();
ThreadRec* Self();  // the calling simulated thread; a host thread the machine does not know is fatal

class Kernel {
public:
    Kernel(Machine& machine, MachineOptions options);
    ~Kernel();

    Machine& machine;
    MachineOptions options;
    std::mutex mu;

    Lock Acquire() { return Lock(mu); }

    // --- threads ---
    ThreadRec* CreateThread(std::string name, ThreadKind kind, std::function<void()> body);
    void StartHost(ThreadRec* t);
    void Finish(Lock& l, ThreadRec* self);
    // Raises the current thread's end (PsTerminateSystemThread).
    [[noreturn]] void ExitThread(NTSTATUS status);
    std::string Describe(const ThreadRec* t) const;
    std::string DescribeAll() const;

    // --- scheduling ---
    void SwitchPoint(Lock& l, ThreadRec* self);
    void SwitchPoint();
    // Blocks self (whose wait fields are set) until woken; advances time when nothing can run.
    void Block(Lock& l, ThreadRec* self);
    void Wake(ThreadRec* t, NTSTATUS status);
    // Re-checks every blocked thread after a state change, waking those whose wait is satisfied.
    void SignalSweep(Lock& l);
    void CheckKilled(ThreadRec* self) const;

    // --- dispatcher objects ---
    bool Satisfiable(DISPATCHER_HEADER* h, ThreadRec* t);
    void Consume(DISPATCHER_HEADER* h, ThreadRec* t);
    // Checks t's wait and consumes what satisfies it; does not wake.
    bool Poll(ThreadRec* t, NTSTATUS* status);
    bool TrySatisfy(ThreadRec* t);
    bool OthersIdle(const ThreadRec* self) const;
    // Full wait semantics; timeout in 100 ns (negative relative, positive absolute system time), null = none.
    NTSTATUS WaitObjects(Lock& l, ThreadRec* self, ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
                         const LARGE_INTEGER* timeout, const char* what);
    // Waits until ready() holds (evaluated with the machine lock held) or the deadline passes.
    // Returns false on time-out. The deadline is exact virtual time (not rounded to the clock tick).
    bool BlockUntil(Lock& l, ThreadRec* self, std::function<bool()> ready, std::string what,
                    std::optional<Time> deadline = std::nullopt);
    bool HasWaiters(const void* object) const;

    // --- time ---
    Time now = 0;
    uint64_t timeSteps = 0;  // how many times time advanced
    uint64_t ScheduleAt(Time at, std::function<void()> fn, bool tickAligned = false);
    void CancelEvent(uint64_t id);
    bool AdvanceTime(Lock& l);
    // Rounds a due time up to the clock tick in force.
    Time RoundToTick(Time due) const;
    uint32_t increment = 156250;
    void SetIncrement(Lock& l, uint32_t inc);
    Time systemTimeOffset = 0;

    // --- DPCs ---
    void QueueDpcWork(Lock& l, std::function<void()> fn, KDPC* dpc);
    bool RemoveQueuedDpc(Lock& l, KDPC* dpc);
    bool DpcIdle() const { return dpcQueue.empty() && !dpcRunning; }

    // --- verifier ---
    void Fail(std::string check, std::string message);

    // state
    std::vector<std::unique_ptr<ThreadRec>> threads;
    std::vector<ThreadRec*> blocked;  // in the order they blocked
    ThreadRec* running = nullptr;     // deterministic mode: the one thread that may run
    std::atomic<ThreadRec*> runningPublished{nullptr};  // the same, readable without the lock
    int active = 0;                   // parallel mode: threads not blocked
    ThreadRec* main = nullptr;
    ThreadRec* dpcThread = nullptr;
    bool killing = false;
    bool deadlocked = false;
    std::mt19937_64 rng;
    uint64_t blockCounter = 0;
    int nextThreadId = 1;
    std::vector<std::string> trace;

    struct EventKey {
        Time at;
        uint64_t seq;
        bool operator<(const EventKey& o) const { return at != o.at ? at < o.at : seq < o.seq; }
    };
    struct TimedEvent {
        std::function<void()> fn;
        bool tickAligned;
        Time rawDue;
    };
    std::map<EventKey, TimedEvent> events;
    std::unordered_map<uint64_t, EventKey> eventIndex;
    uint64_t eventSeq = 0;

    struct DpcItem {
        std::function<void()> fn;
        KDPC* dpc;
    };
    std::vector<DpcItem> dpcQueue;
    bool dpcRunning = false;

    // timers
    std::unordered_map<KTIMER*, uint64_t> queuedTimers;
    uint64_t timerExpirations = 0;
    std::map<const void*, int> resolutionRequests;  // net requests per driver
    std::vector<TimerResolutionCall> resolutionCalls;

    // Lock order (named locks only).
    std::unordered_map<const void*, std::string> lockNames;
    std::set<std::pair<std::string, std::string>> lockBefore;     // (outer, inner), transitively closed
    std::set<std::pair<std::string, std::string>> lockExclusive;  // unordered pairs, both orders stored
    std::set<std::pair<std::string, std::string>> lockObserved;   // (held, taken) seen at run time
    void CheckLockOrder(ThreadRec* self, const void* lock);

    std::vector<Violation> violations;
    std::function<void(const Violation&)> violationHandler;
    Faults faults;
    CallLog calls;

    // Threads whose host thread has ended and can be joined.
    void ReapFinished();

private:
    ThreadRec* PickNext(ThreadRec* self);
    void HandOff(Lock& l, ThreadRec* self, ThreadRec* next);
    void SetRunning(ThreadRec* next);
    void WaitTurn(Lock& l, ThreadRec* self);
    void OnDeadlock(Lock& l);

public:
    void DpcLoop();
};

// Spin-lock ownership tag of a thread (stored in the KSPIN_LOCK while held).
inline ULONG_PTR LockTag(const ThreadRec* t) { return reinterpret_cast<ULONG_PTR>(t) | 1; }

std::string Hex(uint64_t v);
std::string TagText(uint32_t tag);

}  // namespace sim::detail
