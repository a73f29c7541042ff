// The machine, its scheduler and its virtual clock.
#include "sched.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pool.h"

namespace sim {

// Members are destroyed in reverse order, so the kernel outlives the extensions and the pool that
// work with it.
struct Machine::Impl {
    explicit Impl(Machine& m, MachineOptions o) : kernel(m, o) {}
    detail::Kernel kernel;
    std::vector<std::pair<const void*, std::unique_ptr<Extension>>> extensions;
    detail::Pool pool;
};

namespace {
// Set by the Machine constructor and cleared by its destructor; a second machine is refused while
// this is non-null.
Machine* g_machine = nullptr;
// The record of the simulated thread that this host thread plays. StartHost sets it for hosts it
// starts, the Machine constructor for the thread that builds the machine. Elsewhere it stays null
// and Self() aborts.
thread_local detail::ThreadRec* t_self = nullptr;
}  // namespace

namespace detail {

Kernel& K() {
    if (!g_machine) {
        std::fprintf(stderr, "simulated kernel call without a machine\n");
        std::abort();
    }
    return g_machine->impl().kernel;
}

ThreadRec* Self() {
    if (!t_self) {
        std::fprintf(stderr, "simulated kernel call from a host thread the machine does not know\n");
        std::abort();
    }
    return t_self;
}

// Precondition: a machine exists. The null test is in K(), not here.
Pool& ThePool() {
    return g_machine->impl().pool;
}

std::string Hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Reads the tag from its low byte up, the order in which its characters lie in memory: 0x64636261
// gives 'abcd'. Bytes outside printable ASCII show as '?'.
std::string TagText(uint32_t tag) {
    if (tag == 0) return "untagged";
    std::string s = "'";
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s + "'";
}

Kernel::Kernel(Machine& m, MachineOptions o) : machine(m), options(o), rng(o.seed) {
    // Windows' system time is a FILETIME; pick a fixed boot date so that results never depend on the host.
    systemTimeOffset = 134000000000000000LL;
}

Kernel::~Kernel() = default;

// Makes the record but no host thread; that is StartHost's job. Called with mu held. The thread is
// Runnable at once, and in parallel mode it already counts as active, so time cannot advance
// between creation and its first step.
ThreadRec* Kernel::CreateThread(std::string name, ThreadKind kind, std::function<void()> body) {
    auto t = std::make_unique<ThreadRec>();
    t->id = nextThreadId++;
    t->name = std::move(name);
    t->kind = kind;
    t->body = std::move(body);
    t->kthread.Header.Type = ThreadObject;
    // Unsignalled until Finish sets it to 1, which is what lets waits on the thread object
    // complete.
    t->kthread.Header.SignalState = 0;
    t->kthread.PlatformThread = t.get();
    t->state = ThreadState::Runnable;
    ThreadRec* raw = t.get();
    // The vector owns the record through a pointer, so the raw pointer stays valid when the vector
    // grows.
    threads.push_back(std::move(t));
    if (options.mode == SchedulerMode::Parallel) ++active;
    return raw;
}

// Starts the host thread for a record. Callers hold mu, so the new host stops at its first Lock
// until they let go; in deterministic mode it then sleeps until it is given the turn. The body
// itself runs without mu.
void Kernel::StartHost(ThreadRec* t) {
    t->started = true;
    t->host = std::thread([this, t] {
        t_self = t;
        {
            Lock l(mu);
            if (options.mode == SchedulerMode::Deterministic)
                t->cv.wait(l, [&] { return running == t || killing; });
            // Shutdown came before the first turn: the body is never entered.
            if (killing) {
                t->state = ThreadState::Finished;
                return;
            }
        }
        // ThreadKilled comes from CheckKilled at shutdown and skips Finish, since no successor has
        // to be chosen any more. ThreadExit comes from ExitThread and is an ordinary end, so it
        // falls through to Finish just as a returning body does.
        try {
            t->body();
        } catch (const ThreadKilled&) {
            Lock l(mu);
            t->state = ThreadState::Finished;
            return;
        } catch (const ThreadExit&) {
        }
        Lock l(mu);
        if (killing) {
            t->state = ThreadState::Finished;
            return;
        }
        Finish(l, t);
    });
}

// Ends a thread with mu held: checks what it leaves behind, signals its thread object, then sees
// to it that something else can go on. It does not wait for another turn, as the host thread is
// about to leave.
void Kernel::Finish(Lock& l, ThreadRec* self) {
    // The DPC thread is exempt because its resting level is DISPATCH_LEVEL, not PASSIVE_LEVEL.
    if (self->kind != ThreadKind::Dpc) {
        if (self->irql != PASSIVE_LEVEL)
            Fail("irql", "thread '" + self->name + "' ended at IRQL " + std::to_string(self->irql));
        if (!self->heldLocks.empty())
            Fail("spinlock", "thread '" + self->name + "' ended holding spin lock " +
                                 Hex(reinterpret_cast<uint64_t>(self->heldLocks.back())));
    }
    self->state = ThreadState::Finished;
    self->kthread.Header.SignalState = 1;
    if (options.mode == SchedulerMode::Parallel) --active;
    // Threads that wait for this one must become runnable before a successor is picked or time
    // moves.
    SignalSweep(l);
    if (options.mode == SchedulerMode::Parallel) {
        // The last thread to stop advances time for the others.
        while (active == 0 && !killing) {
            // Events fired here may wake threads, which raises active and ends the loop.
            if (!AdvanceTime(l)) {
                OnDeadlock(l);
                break;
            }
        }
        return;
    }
    // This thread is Finished by now, so PickNext cannot return it. When nobody is runnable, time
    // advances until an event wakes someone; OnDeadlock either wakes the main thread, which the
    // next round then finds, or aborts.
    for (;;) {
        ThreadRec* next = PickNext(self);
        if (next) {
            SetRunning(next);
            return;
        }
        if (!AdvanceTime(l)) OnDeadlock(l);
    }
}

// Leaves by exception so that destructors on the thread's stack run; StartHost catches it.
void Kernel::ExitThread(NTSTATUS status) {
    throw ThreadExit{status};
}

// Collects the host handles under mu but joins after releasing it, so other threads are not held
// up by the joins. The records stay in the list; moving the handle out makes it non-joinable, so a
// later reap or the destructor skips it.
void Kernel::ReapFinished() {
    std::vector<std::thread> done;
    {
        Lock l(mu);
        for (auto& t : threads)
            if (t->state == ThreadState::Finished && t->host.joinable()) done.push_back(std::move(t->host));
    }
    for (auto& h : done) h.join();
}

// Chooses who runs next, or null if no thread is runnable. The caller itself is a candidate while
// it is Runnable. The random generator is drawn from only when there is a real choice, so a change
// in when it is called changes the schedule that a seed produces.
ThreadRec* Kernel::PickNext(ThreadRec* self) {
    (void)self;
    // A DPC starts ahead of ordinary threads; once it runs, it shares the machine with them at switch points,
    // as a DPC on another processor would.
    if (dpcThread && dpcThread->state == ThreadState::Runnable && !dpcRunning) return dpcThread;
    // The array spares a heap allocation on this frequent path; further threads spill into the
    // vector.
    ThreadRec* candidates[64];
    std::vector<ThreadRec*> many;
    size_t n = 0;
    for (auto& t : threads) {
        if (t->state != ThreadState::Runnable) continue;
        if (n < 64)
            candidates[n++] = t.get();
        else
            many.push_back(t.get());
    }
    // With 70 runnable threads, 64 sit in the array and 6 in the vector. Putting the array in
    // front restores list order, and the draw is over all 70.
    if (!many.empty()) {
        many.insert(many.begin(), candidates, candidates + n);
        return many[rng() % many.size()];
    }
    if (n == 0) return nullptr;
    if (n == 1) return candidates[0];
    return candidates[rng() % n];
}

// Unwinds a thread at shutdown. Code that sleeps on a condition variable calls this after waking,
// because killing also ends those sleeps.
void Kernel::CheckKilled(ThreadRec* self) const {
    (void)self;
    if (killing) throw ThreadKilled{};
}

// Returns with the lock held again, either because it is this thread's turn or because the machine
// is shutting down; callers must tell the two apart with CheckKilled.
void Kernel::WaitTurn(Lock& l, ThreadRec* self) {
    if (running == self || killing) return;
    // A hand-over usually comes back within microseconds: spin a little on the published baton before
    // sleeping on the condition variable, which costs two context switches of the host.
    l.unlock();
    for (int i = 0; i < 2000; ++i) {
        // This is only a hint read without mu; the wait below decides again under the lock. The
        // acquire pairs with the release in SetRunning.
        if (runningPublished.load(std::memory_order_acquire) == self) break;
        __builtin_ia32_pause();
    }
    l.lock();
    self->cv.wait(l, [&] { return running == self || killing; });
}

// Passes the turn, with mu held. The plain field is the one that counts; the atomic copy serves
// the spinning in WaitTurn. A trace entry has the form "1500 dpc": virtual time, then thread name.
void Kernel::SetRunning(ThreadRec* next) {
    running = next;
    runningPublished.store(next, std::memory_order_release);
    if (options.traceScheduling) trace.push_back(std::to_string(now) + " " + next->name);
    next->cv.notify_one();
}

// The caller stays Runnable, so a later PickNext can give it the turn back.
void Kernel::HandOff(Lock& l, ThreadRec* self, ThreadRec* next) {
    SetRunning(next);
    WaitTurn(l, self);
    CheckKilled(self);
}

// A place where another thread may get the turn. In parallel mode the host interleaves the
// threads, so nothing is to be done. In deterministic mode the draw may also fall on the caller,
// which then simply goes on.
void Kernel::SwitchPoint(Lock& l, ThreadRec* self) {
    CheckKilled(self);
    if (options.mode == SchedulerMode::Parallel) return;
    ThreadRec* next = PickNext(self);
    if (next && next != self) HandOff(l, self, next);
}

void Kernel::SwitchPoint() {
    ThreadRec* self = Self();
    Lock l(mu);
    SwitchPoint(l, self);
}

// Suspends the caller until Wake makes it Runnable and, in deterministic mode, it has the turn.
// The wait fields must be filled in before; the outcome is in waitStatus afterwards.
void Kernel::Block(Lock& l, ThreadRec* self) {
    CheckKilled(self);
    self->state = ThreadState::Blocked;
    // Numbers this particular wait, so a time-out callback can tell it from a later wait of the
    // same thread.
    self->blockSeq = ++blockCounter;
    blocked.push_back(self);
    if (options.mode == SchedulerMode::Parallel) {
        // Balanced by the increment in Wake.
        --active;
        while (self->state == ThreadState::Blocked) {
            CheckKilled(self);
            if (active == 0) {
                // Nothing runs: waits on conditions may hold now; only then does time move on.
                SignalSweep(l);
                if (active == 0 && !AdvanceTime(l)) OnDeadlock(l);
                continue;
            }
            self->cv.wait(l);
        }
        CheckKilled(self);
        return;
    }
    // The caller still holds the turn although it is Blocked, and uses it to find a successor or
    // to move time on.
    for (;;) {
        CheckKilled(self);
        if (self->state != ThreadState::Blocked) {
            // Wake makes the thread runnable but does not pass the turn. If this thread's own
            // sweep or time step woke it, it still has the turn and returns at once.
            if (running != self) WaitTurn(l, self);
            CheckKilled(self);
            return;
        }
        ThreadRec* next = PickNext(self);
        if (!next) {
            // Before time moves, conditions are polled once more: what a predicate wait looks at
            // may have changed without any sweep since.
            SignalSweep(l);
            // The sweep may have satisfied this very wait; the top of the loop handles that.
            if (self->state != ThreadState::Blocked) continue;
            next = PickNext(self);
        }
        if (next) {
            SetRunning(next);
            WaitTurn(l, self);
            continue;
        }
        if (!AdvanceTime(l)) OnDeadlock(l);
    }
}

// Ends a wait with the given status. A thread that is not Blocked is left alone, so the first
// wake-up decides the status and a second one cannot overwrite it.
void Kernel::Wake(ThreadRec* t, NTSTATUS status) {
    if (t->state != ThreadState::Blocked) return;
    t->waitStatus = status;
    t->state = ThreadState::Runnable;
    t->waitKind = WaitKind::None;
    t->waitObjects.clear();
    t->waitReady = nullptr;
    // An early wake-up must take its time-out with it. The time-out callback sets this field to 0
    // before it calls Wake, as its event has already been removed.
    if (t->timeoutEvent) {
        CancelEvent(t->timeoutEvent);
        t->timeoutEvent = 0;
    }
    // Erasing in place keeps the others in the order in which they began to wait, which
    // SignalSweep relies on.
    blocked.erase(std::find(blocked.begin(), blocked.end(), t));
    if (options.mode == SchedulerMode::Parallel) {
        ++active;
        t->cv.notify_one();
    }
}

// Tests without changing anything; Consume takes the signal. Types not listed here never satisfy a
// wait.
bool Kernel::Satisfiable(DISPATCHER_HEADER* h, ThreadRec* t) {
    switch (h->Type) {
        case EventNotificationObject:
        case EventSynchronizationObject:
        case TimerNotificationObject:
        case TimerSynchronizationObject:
        case SemaphoreObject:
        case ThreadObject:
        case ProcessObject:
            return h->SignalState > 0;
        // The owner may take a mutant again even though it is not signalled.
        case MutantObject:
            return h->SignalState > 0 || reinterpret_cast<KMUTANT*>(h)->OwnerThread == &t->kthread;
        default:
            return false;
    }
}

// Applies the side effect of a satisfied wait. Notification events and timers, threads and
// processes stay signalled, so they release any number of waiters.
void Kernel::Consume(DISPATCHER_HEADER* h, ThreadRec* t) {
    switch (h->Type) {
        case EventSynchronizationObject:
        case TimerSynchronizationObject:
            h->SignalState = 0;
            break;
        case SemaphoreObject:
            h->SignalState--;
            break;
        // A free mutant at 1 goes to 0 when taken and to -1 when its owner takes it again, so the
        // count also holds the depth of recursion.
        case MutantObject:
            h->SignalState--;
            reinterpret_cast<KMUTANT*>(h)->OwnerThread = &t->kthread;
            break;
        default:
            break;
    }
}

// Tests a wait and, if it holds, consumes the signals and sets the status. On false, neither the
// objects nor the status have been touched.
bool Kernel::Poll(ThreadRec* t, NTSTATUS* status) {
    switch (t->waitKind) {
        case WaitKind::Objects: {
            auto& objs = t->waitObjects;
            if (t->waitType == WaitAny) {
                // The lowest index wins, and just that object is consumed: if the third is the
                // first one signalled, the status is STATUS_WAIT_0 + 2.
                for (size_t i = 0; i < objs.size(); ++i) {
                    if (Satisfiable(objs[i], t)) {
                        Consume(objs[i], t);
                        *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                        return true;
                    }
                }
                return false;
            }
            // Two passes, so that nothing is consumed until every object is satisfied; a wait for
            // all never holds a part of them.
            for (auto* o : objs)
                if (!Satisfiable(o, t)) return false;
            for (auto* o : objs) Consume(o, t);
            *status = STATUS_WAIT_0;
            return true;
        }
        // An empty predicate never holds; such a wait ends by time-out or an explicit Wake.
        case WaitKind::Predicate:
            if (t->waitReady && t->waitReady()) {
                *status = STATUS_SUCCESS;
                return true;
            }
            return false;
        default:
            return false;
    }
}

bool Kernel::TrySatisfy(ThreadRec* t) {
    NTSTATUS st;
    if (!Poll(t, &st)) return false;
    Wake(t, st);
    return true;
}

void Kernel::SignalSweep(Lock& l) {
    (void)l;
    // Waiters are checked in the order they began to wait, so the first waiter of a synchronization
    // event gets its one signal. Waking changes the list, so walk a copy.
    if (blocked.empty()) return;
    std::vector<ThreadRec*> order = blocked;
    for (ThreadRec* t : order)
        if (t->state == ThreadState::Blocked) TrySatisfy(t);
}

// True when no other thread is runnable, no event is due by now and no DPC is queued. Blocked
// threads and events in the future count as idle. Settle and the shutdown use this as their wait
// condition.
bool Kernel::OthersIdle(const ThreadRec* self) const {
    for (auto& t : threads)
        if (t->state == ThreadState::Runnable && t.get() != self) return false;
    // Work due at the current time (a timer or a component's event at "now") is not idle either.
    if (!events.empty() && events.begin()->first.at <= now) return false;
    return dpcQueue.empty();
}

// Looks at object waits alone; what a predicate depends on cannot be seen from here.
bool Kernel::HasWaiters(const void* object) const {
    for (ThreadRec* t : blocked) {
        if (t->waitKind != WaitKind::Objects) continue;
        for (auto* o : t->waitObjects)
            if (o == object) return true;
    }
    return false;
}

// Waits for one or all of the objects, with mu held. A null timeout has no limit, zero just tests,
// a negative value is relative and a positive one is an absolute system time.
NTSTATUS Kernel::WaitObjects(Lock& l, ThreadRec* self, ULONG count, DISPATCHER_HEADER* const* objects,
                             WAIT_TYPE type, const LARGE_INTEGER* timeout, const char* what) {
    // The whole list is checked before any wait state is set, so a bad entry leaves nothing
    // consumed and nothing to undo.
    for (ULONG i = 0; i < count; ++i) {
        UCHAR ty = objects[i]->Type;
        if (ty > TimerSynchronizationObject || ty == QueueObject || ty == 7) {
            Fail("wait", std::string(what) + ": object " + Hex(reinterpret_cast<uint64_t>(objects[i])) +
                             " is not an initialised dispatcher object");
            return STATUS_INVALID_PARAMETER;
        }
    }
    self->waitKind = WaitKind::Objects;
    self->waitObjects.assign(objects, objects + count);
    self->waitType = type;
    self->waitWhat = what;
    // Poll first: a satisfied wait consumes its signal and does not block (but is still a switch point).
    NTSTATUS st;
    if (Poll(self, &st)) {
        self->waitKind = WaitKind::None;
        self->waitObjects.clear();
        SwitchPoint(l, self);
        return st;
    }
    if (timeout && timeout->QuadPart == 0) {
        self->waitKind = WaitKind::None;
        self->waitObjects.clear();
        SwitchPoint(l, self);
        return STATUS_TIMEOUT;
    }
    if (timeout) {
        // With now at 1000000, a timeout of -50000 is due at 1050000. An absolute time of
        // systemTimeOffset + 300 is due at 300 on the virtual clock. A time already past becomes
        // now.
        Time due = timeout->QuadPart < 0 ? now - timeout->QuadPart : timeout->QuadPart - systemTimeOffset;
        if (due < now) due = now;
        // mu stays held from here until Block takes the number, so no other wait can claim it: if
        // the counter is 41, this wait is 42.
        uint64_t seqAtBlock = blockCounter + 1;  // Block() assigns this
        self->timeoutEvent = ScheduleAt(
            due,
            [this, self, seqAtBlock] {
                // The event acts only on the wait it was made for, not on a later one of the same
                // thread.
                if (self->state == ThreadState::Blocked && self->blockSeq == seqAtBlock) {
                    self->timeoutEvent = 0;
                    Wake(self, STATUS_TIMEOUT);
                }
            },
            true);
    }
    // Whoever wakes the thread sets waitStatus: Poll's result, STATUS_TIMEOUT, or the deadlock
    // status for the main thread.
    Block(l, self);
    return self->waitStatus;
}

// Waits until ready holds or the deadline passes; false means time-out. ready runs with mu held,
// on whichever thread performs the sweep. It must be quick to repeat, since a sweep may poll it
// many times.
bool Kernel::BlockUntil(Lock& l, ThreadRec* self, std::function<bool()> ready, std::string what,
                        std::optional<Time> deadline) {
    if (ready && ready()) {
        SwitchPoint(l, self);
        return true;
    }
    self->waitKind = WaitKind::Predicate;
    self->waitReady = std::move(ready);
    self->waitWhat = std::move(what);
    if (deadline) {
        uint64_t seqAtBlock = blockCounter + 1;
        // Unlike the time-outs of WaitObjects, this deadline is not rounded to a clock tick.
        self->timeoutEvent = ScheduleAt(*deadline < now ? now : *deadline, [this, self, seqAtBlock] {
            if (self->state == ThreadState::Blocked && self->blockSeq == seqAtBlock) {
                self->timeoutEvent = 0;
                Wake(self, STATUS_TIMEOUT);
            }
        });
    }
    Block(l, self);
    return self->waitStatus != STATUS_TIMEOUT;
}

// Queues fn for a virtual time and returns an id for CancelEvent. The id is part of the key, so
// events due at the same time do not collide. The unrounded time is kept for SetIncrement. A time
// in the past is moved up to now, and fn runs in the next time step.
uint64_t Kernel::ScheduleAt(Time at, std::function<void()> fn, bool tickAligned) {
    uint64_t id = ++eventSeq;
    Time eff = tickAligned ? RoundToTick(at) : at;
    if (eff < now) eff = now;
    EventKey key{eff, id};
    events.emplace(key, TimedEvent{std::move(fn), tickAligned, at});
    eventIndex.emplace(id, key);
    return id;
}

// An id that has fired or is unknown does nothing, so callers need not track whether the event is
// still pending.
void Kernel::CancelEvent(uint64_t id) {
    auto it = eventIndex.find(id);
    if (it == eventIndex.end()) return;
    events.erase(it->second);
    eventIndex.erase(it);
}

// Rounds up to a multiple of the increment. With 156250, a due time of 200000 gives 312500, while
// 156250 is on a tick already and stays.
Time Kernel::RoundToTick(Time due) const {
    Time inc = increment;
    Time r = ((due + inc - 1) / inc) * inc;
    return r;
}

// Moves the tick-aligned events to the new tick grid. A raw due time of 200000 fires at 312500
// with an increment of 156250, but at 200000 with 10000.
void Kernel::SetIncrement(Lock& l, uint32_t inc) {
    (void)l;
    if (inc == increment) return;
    increment = inc;
    // Events that follow the clock tick are due at the first tick at or after their raw due time.
    std::vector<std::pair<uint64_t, TimedEvent>> moved;
    // Keys of a map cannot be changed in place, so the events are taken out first. Reinserting
    // them after the loop keeps it from meeting them again.
    for (auto it = events.begin(); it != events.end();) {
        if (it->second.tickAligned) {
            moved.emplace_back(it->first.seq, std::move(it->second));
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [id, ev] : moved) {
        // Starts from the raw time; the old rounded one would carry the former tick over. The id
        // is kept, so CancelEvent still finds the event.
        Time eff = RoundToTick(ev.rawDue);
        if (eff < now) eff = now;
        EventKey key{eff, id};
        eventIndex[id] = key;
        events.emplace(key, std::move(ev));
    }
}

// Jumps the clock to the earliest event and runs what is due; false means that nothing is
// scheduled. Callbacks run with mu held. Time is not moved by anything else here, so it stands
// still while threads can run.
bool Kernel::AdvanceTime(Lock& l) {
    if (events.empty()) return false;
    Time t = events.begin()->first.at;
    if (t > now) now = t;
    ++timeSteps;
    // A callback may schedule more work for the current time, and that still runs in this step.
    while (!events.empty() && events.begin()->first.at <= now) {
        auto it = events.begin();
        uint64_t id = it->first.seq;
        auto fn = std::move(it->second.fn);
        // Removed before the call, so the callback may schedule or cancel freely, and cancelling
        // its own id finds nothing.
        events.erase(it);
        eventIndex.erase(id);
        fn();
    }
    SignalSweep(l);
    return true;
}

void Kernel::OnDeadlock(Lock& l) {
    (void)l;
    std::string report =
        "no thread can run and nothing is due at " + std::to_string(now) + ":\n" + DescribeAll();
    Fail("deadlock", report);
    deadlocked = true;
    // Let the test's thread go on so that it can report; the others stay where they are.
    if (main && main->state == ThreadState::Blocked) {
        // The main thread's wait returns this status instead of hanging; RunUntil sees the
        // deadlocked flag.
        Wake(main, STATUS_POSSIBLE_DEADLOCK);
        return;
    }
    std::fprintf(stderr, "%s\n", report.c_str());
    std::abort();
}

// Gives one line for reports, such as "thread 3 'test' waits for Settle, IRQL 0". Waits for
// several objects join the addresses with "or" or "and", depending on the wait type.
std::string Kernel::Describe(const ThreadRec* t) const {
    std::string s = "thread " + std::to_string(t->id) + " '" + t->name + "' ";
    switch (t->state) {
        case ThreadState::Runnable:
            s += "runnable";
            break;
        case ThreadState::Finished:
            s += "finished";
            break;
        case ThreadState::Blocked:
            s += "waits for ";
            switch (t->waitKind) {
                case WaitKind::Objects: {
                    s += t->waitWhat + " (";
                    for (size_t i = 0; i < t->waitObjects.size(); ++i) {
                        if (i) s += t->waitType == WaitAny ? " or " : " and ";
                        s += Hex(reinterpret_cast<uint64_t>(t->waitObjects[i]));
                    }
                    s += ")";
                    break;
                }
                case WaitKind::SpinLock:
                    s += "spin lock " + Hex(reinterpret_cast<uint64_t>(t->waitLock));
                    break;
                case WaitKind::Predicate:
                    s += t->waitWhat;
                    break;
                default:
                    s += "?";
            }
            if (t->timeoutEvent) s += " with a time-out";
            break;
    }
    s += ", IRQL " + std::to_string(t->irql);
    return s;
}

std::string Kernel::DescribeAll() const {
    std::string s;
    for (auto& t : threads)
        if (t->state != ThreadState::Finished) s += "  " + Describe(t.get()) + "\n";
    return s;
}

// With a handler set, the violation goes there alone: it is neither printed nor stored for
// TakeViolations. Takes no lock, since kernel methods call it with mu held.
void Kernel::Fail(std::string check, std::string message) {
    Violation v{std::move(check), std::move(message)};
    if (violationHandler) {
        violationHandler(v);
        return;
    }
    std::fprintf(stderr, "verifier: %s: %s\n", v.check.c_str(), v.message.c_str());
    violations.push_back(std::move(v));
}

// Checks the taking of a lock against each named lock the thread holds: the declared order, the
// exclusive pairs, and the orders seen so far. It works on names, so locks that share a name count
// as one, and unnamed locks are passed over.
void Kernel::CheckLockOrder(ThreadRec* self, const void* lock) {
    auto taken = lockNames.find(lock);
    if (taken == lockNames.end()) return;
    const std::string& inner = taken->second;
    for (KSPIN_LOCK* heldLock : self->heldLocks) {
        auto held = lockNames.find(heldLock);
        if (held == lockNames.end() || heldLock == lock) continue;
        const std::string& outer = held->second;
        // If A was declared before B, the set holds {A, B}. Taking A while holding B looks up just
        // that pair and reports it.
        if (lockBefore.count({inner, outer}))
            Fail("lockorder", "thread '" + self->name + "' takes " + inner + " while holding " + outer +
                                  " (" + inner + " comes first)");
        if (lockExclusive.count({outer, inner}))
            Fail("lockorder", "thread '" + self->name + "' holds " + outer + " and " + inner + " together");
        if (outer == inner || lockObserved.count({outer, inner})) continue;
        // A new observed edge outer -> inner closes a cycle when inner already reaches outer.
        std::vector<std::string> stack{inner};
        std::set<std::string> seen;
        bool cycle = false;
        while (!stack.empty() && !cycle) {
            std::string n = stack.back();
            stack.pop_back();
            if (!seen.insert(n).second) continue;
            for (auto& [a, b] : lockObserved) {
                if (a != n) continue;
                if (b == outer) cycle = true;
                stack.push_back(b);
            }
        }
        if (cycle)
            Fail("lockorder", "thread '" + self->name + "' takes " + inner + " while holding " + outer +
                                  ", the reverse of an order seen before");
        // Stored even after a report, so the same pair does not repeat this cycle report.
        lockObserved.insert({outer, inner});
    }
}

// The sweep makes the waiting DPC thread runnable; the caller keeps its turn, and the DPC starts
// at a later switch point. dpc is null for work that no KDPC stands behind.
void Kernel::QueueDpcWork(Lock& l, std::function<void()> fn, KDPC* dpc) {
    dpcQueue.push_back(DpcItem{std::move(fn), dpc});
    SignalSweep(l);
}

// False when the object is not queued, which includes a DPC that DpcLoop has already taken out to
// run.
bool Kernel::RemoveQueuedDpc(Lock& l, KDPC* dpc) {
    (void)l;
    for (auto it = dpcQueue.begin(); it != dpcQueue.end(); ++it) {
        if (it->dpc == dpc) {
            dpcQueue.erase(it);
            return true;
        }
    }
    return false;
}

// Runs queued items one at a time, oldest first. The loop has no exit of its own: at shutdown
// ThreadKilled unwinds it.
void Kernel::DpcLoop() {
    ThreadRec* self = Self();
    for (;;) {
        DpcItem item;
        {
            Lock l(mu);
            BlockUntil(
                l, self, [this] { return !dpcQueue.empty(); }, "the DPC queue");
            item = std::move(dpcQueue.front());
            dpcQueue.erase(dpcQueue.begin());
            // Done under the same lock as the removal, so the object and the queue change
            // together.
            if (item.dpc) item.dpc->DpcData = nullptr;
            // From here on PickNext treats this thread like any other, so ordinary threads can
            // interleave with the DPC.
            dpcRunning = true;
        }
        self->irql = DISPATCH_LEVEL;
        // Called without mu, so the work may enter the kernel and reach switch points.
        item.fn();
        Lock l(mu);
        dpcRunning = false;
        if (self->irql != DISPATCH_LEVEL)
            Fail("irql",
                 "a DPC returned at IRQL " + std::to_string(self->irql) + " instead of DISPATCH_LEVEL");
        if (!self->heldLocks.empty())
            Fail("spinlock", "a DPC returned holding spin lock " +
                                 Hex(reinterpret_cast<uint64_t>(self->heldLocks.back())));
        // Resets what the item left behind, so that the next one is not blamed for it.
        self->heldLocks.clear();
        self->irql = DISPATCH_LEVEL;
        // Waits that depend on the DPC having ended can be satisfied now.
        SignalSweep(l);
    }
}

}  // namespace detail

using detail::Kernel;
using detail::Lock;

// Builds the machine on the calling host thread, which becomes its main thread. The value
// "parallel" in QM_SCHEDULER overrides the option; other values change nothing.
Machine::Machine(MachineOptions options) {
    if (g_machine) {
        std::fprintf(stderr, "only one simulated machine may exist at a time\n");
        std::abort();
    }
    if (const char* env = std::getenv("QM_SCHEDULER")) {
        if (std::string(env) == "parallel") options.mode = SchedulerMode::Parallel;
    }
    // A seed of 0 means none was given: QM_SEED is used then, and 1 if that is missing, zero or
    // not a number.
    if (options.seed == 0) {
        const char* env = std::getenv("QM_SEED");
        options.seed = env ? std::strtoull(env, nullptr, 10) : 1;
        if (options.seed == 0) options.seed = 1;
    }
    impl_ = std::make_unique<Impl>(*this, options);
    g_machine = this;
    Kernel& k = impl_->kernel;
    // Held to the end, so the DPC thread cannot look at the kernel before the set-up is complete.
    Lock l(k.mu);
    // Has no body and no StartHost, because the current host thread plays this part. It therefore
    // gets the turn and t_self by hand.
    k.main = k.CreateThread("test", detail::ThreadKind::Main, nullptr);
    k.running = k.main;
    k.runningPublished = k.main;
    t_self = k.main;
    k.dpcThread = k.CreateThread("dpc", detail::ThreadKind::Dpc, [&k] { k.DpcLoop(); });
    k.dpcThread->irql = DISPATCH_LEVEL;
    k.StartHost(k.dpcThread);
}

// Shuts down in a fixed order: components stop, runnable threads settle, survivors are reported,
// hosts are killed and joined, and then leaks are checked. Must run on the main thread, since it
// blocks as k.main.
Machine::~Machine() {
    Kernel& k = impl_->kernel;
    // Components first stop what they run (devices, processes), while threads still run.
    for (auto it = impl_->extensions.rbegin(); it != impl_->extensions.rend(); ++it) it->second->OnShutdown();
    {
        Lock l(k.mu);
        // Let runnable threads finish what they are doing before judging who is still alive.
        k.BlockUntil(
            l, k.main, [&k] { return k.OthersIdle(k.main); }, "runnable threads to settle");
        // A system thread has to end before shutdown; workers that are still blocked are killed
        // without a report.
        for (auto& t : k.threads) {
            if (t->kind == detail::ThreadKind::System && t->state != detail::ThreadState::Finished)
                k.Fail("thread", "system thread still running at shutdown: " + k.Describe(t.get()));
        }
        // Set under mu and followed by a wake-up of the sleeping hosts, which then unwind through
        // CheckKilled or leave before their body starts.
        k.killing = true;
        for (auto& t : k.threads) t->cv.notify_all();
    }
    // Must come after mu is released, because a dying thread takes it to record its end.
    for (auto& t : k.threads)
        if (t->host.joinable()) t->host.join();
    // No simulated thread runs any more, so what is still allocated now will not be freed by one.
    for (auto it = impl_->extensions.rbegin(); it != impl_->extensions.rend(); ++it) it->second->CheckLeaks();
    impl_->pool.ReportLeaks(k, "machine shutdown");
    if (!k.queuedTimers.empty())
        k.Fail("timer", std::to_string(k.queuedTimers.size()) + " timer(s) still queued at shutdown");
    while (!impl_->extensions.empty()) impl_->extensions.pop_back();
    t_self = nullptr;
    auto violations = std::move(k.violations);
    // Extensions are already gone at this point. What impl_ still destroys must not call K(),
    // which would abort.
    g_machine = nullptr;
    impl_.reset();
    (void)violations;
}

Machine* Machine::Current() {
    return g_machine;
}

Time Machine::Now() const {
    return impl_->kernel.now;
}

// Other threads run meanwhile. The deadline puts an event at the target, so time gets there even
// if nothing else is scheduled: from 500, a d of 1000 ends at 1500.
void Machine::RunFor(Time d) {
    Kernel& k = impl_->kernel;
    detail::ThreadRec* self = detail::Self();
    Lock l(k.mu);
    Time until = k.now + d;
    k.BlockUntil(
        l, self, [&k, until] { return k.now >= until; }, "RunFor", until);
}

// Tests done after each step of virtual time until it holds or limit has passed; limit is relative
// to now. done is called without mu, so it may use Machine methods that lock, and it is tried at
// least once even with a limit of 0.
bool Machine::RunUntil(const std::function<bool()>& done, Time limit) {
    Kernel& k = impl_->kernel;
    detail::ThreadRec* self = detail::Self();
    Time until = k.now + limit;
    for (;;) {
        if (done()) return true;
        Lock l(k.mu);
        // A deadlock wakes the main thread without time having moved, so without this test the
        // loop would wait again.
        if (k.now >= until || k.deadlocked) return false;
        uint64_t steps = k.timeSteps;
        // Wait for the next step of virtual time, or the limit.
        k.BlockUntil(
            l, self, [&k, steps] { return k.timeSteps != steps; }, "RunUntil", until);
    }
}

// Lets the others run until they are finished or blocked and nothing is due now. Events in the
// future do not fire, because the condition is polled before time advances.
void Machine::Settle() {
    Kernel& k = impl_->kernel;
    detail::ThreadRec* self = detail::Self();
    Lock l(k.mu);
    k.BlockUntil(
        l, self, [&k, self] { return k.OthersIdle(self); }, "Settle");
}

// Reaps before locking, as ReapFinished takes mu itself. In deterministic mode the new thread
// first runs when a switch point picks it.
void Machine::StartThread(std::string name, std::function<void()> body) {
    Kernel& k = impl_->kernel;
    k.ReapFinished();
    Lock l(k.mu);
    detail::ThreadRec* t = k.CreateThread(std::move(name), detail::ThreadKind::Worker, std::move(body));
    k.StartHost(t);
}

std::string Machine::DescribeThreads() const {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    return k.DescribeAll();
}

// Naming a lock makes CheckLockOrder watch it; a second name replaces the first.
void Machine::NameLock(const void* lock, std::string name) {
    Lock l(impl_->kernel.mu);
    impl_->kernel.lockNames[lock] = std::move(name);
}

// Names run from the outermost lock to the innermost. A, B, C stores the pairs A-B, A-C and B-C,
// not just the neighbours.
void Machine::DeclareLockOrder(std::initializer_list<std::string_view> outerToInner) {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    std::vector<std::string> names(outerToInner.begin(), outerToInner.end());
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j) k.lockBefore.insert({names[i], names[j]});
    // Keep the relation transitive across declarations.
    for (bool grew = true; grew;) {
        grew = false;
        // If A-B was declared earlier and B-C now, this adds A-C, and repeats until a pass adds
        // nothing. Both loops walk copies, since the body inserts into the set.
        for (auto& [a, b] :
             std::vector<std::pair<std::string, std::string>>(k.lockBefore.begin(), k.lockBefore.end()))
            for (auto& [c, d] :
                 std::vector<std::pair<std::string, std::string>>(k.lockBefore.begin(), k.lockBefore.end()))
                if (b == c && !k.lockBefore.count({a, d})) {
                    k.lockBefore.insert({a, d});
                    grew = true;
                }
    }
}

// Stored both ways round, so CheckLockOrder needs a single lookup whichever lock is taken first.
void Machine::DeclareExclusiveLocks(std::string_view a, std::string_view b) {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    k.lockExclusive.insert({std::string(a), std::string(b)});
    k.lockExclusive.insert({std::string(b), std::string(a)});
}

void Machine::Fail(std::string check, std::string message) {
    impl_->kernel.Fail(std::move(check), std::move(message));
}

// Moving the list out leaves it empty, so a violation is returned once. PeekViolations copies
// instead.
std::vector<Violation> Machine::TakeViolations() {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    return std::move(k.violations);
}

std::vector<Violation> Machine::PeekViolations() const {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    return k.violations;
}

// Fail calls the handler directly on the failing thread, often with mu held. An empty function
// brings back printing and storing.
void Machine::SetViolationHandler(std::function<void(const Violation&)> handler) {
    impl_->kernel.violationHandler = std::move(handler);
}

Faults& Machine::faults() {
    return impl_->kernel.faults;
}
CallLog& Machine::calls() {
    return impl_->kernel.calls;
}

std::vector<TimerResolutionCall> Machine::TimerResolutionCalls() const {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    return k.resolutionCalls;
}

uint32_t Machine::ClockIncrement() const {
    return impl_->kernel.increment;
}
uint64_t Machine::TimerExpirations() const {
    return impl_->kernel.timerExpirations;
}
std::vector<std::string> Machine::ScheduleTrace() const {
    return impl_->kernel.trace;
}
uint64_t Machine::Seed() const {
    return impl_->kernel.options.seed;
}
SchedulerMode Machine::Mode() const {
    return impl_->kernel.options.mode;
}

// fn runs inside AdvanceTime with mu held, on whichever thread moves time on.
uint64_t Machine::ScheduleAt(Time at, std::function<void()> fn) {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    return k.ScheduleAt(at, std::move(fn));
}

void Machine::CancelScheduled(uint64_t id) {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    k.CancelEvent(id);
}

void Machine::QueueDpcWork(std::function<void()> fn) {
    Kernel& k = impl_->kernel;
    Lock l(k.mu);
    k.QueueDpcWork(l, std::move(fn), nullptr);
}

// Keys are compared by address, not content. Null means that none was adopted under this key.
Extension* Machine::FindExtension(const void* key) {
    for (auto& [k, e] : impl_->extensions)
        if (k == key) return e.get();
    return nullptr;
}

// The machine takes ownership; the returned pointer is valid until shutdown, which goes through
// the extensions in reverse order of adoption.
Extension* Machine::AdoptExtension(const void* key, std::unique_ptr<Extension> ext) {
    Extension* raw = ext.get();
    impl_->extensions.emplace_back(key, std::move(ext));
    return raw;
}

// ---- Faults ----

void Faults::FailNth(std::string point, int nth, Match match) {
    // nth counts from 1: a 3 is stored as 2, so two matching calls pass and the third fails. A 0
    // would become -1, the mark of FailAll.
    rules_.push_back(Rule{std::move(point), nth - 1, std::move(match)});
}

void Faults::FailAll(std::string point, Match match) {
    rules_.push_back(Rule{std::move(point), -1, std::move(match)});
}

// Drops the rules but keeps the call counts.
void Faults::Clear() {
    rules_.clear();
}

// Counts the call, then shows it to all rules without stopping at the first hit, so that the
// countdowns of the others go on. A spent rule never fires again.
bool Faults::ShouldFail(const FaultCall& call) {
    bool counted = false;
    for (auto& [name, n] : counts_) {
        if (name == call.point) {
            ++n;
            counted = true;
            break;
        }
    }
    if (!counted) counts_.emplace_back(std::string(call.point), 1);
    bool fail = false;
    for (auto& r : rules_) {
        if (r.spent || r.point != call.point) continue;
        if (r.match && !r.match(call)) continue;
        if (r.remaining < 0) {
            fail = true;
        } else if (r.remaining == 0) {
            r.spent = true;
            fail = true;
        } else {
            --r.remaining;
        }
    }
    return fail;
}

// Counts calls whether or not they were made to fail; a point never reached gives 0.
uint64_t Faults::Calls(std::string_view point) const {
    for (auto& [name, n] : counts_)
        if (name == point) return n;
    return 0;
}

// ---- CallLog ----

void CallLog::Select(std::initializer_list<std::string_view> names) {
    for (auto n : names) selected_.emplace_back(n);
}
void CallLog::SelectAll() {
    all_ = true;
}
// The selection stays in force; just the recorded entries go.
void CallLog::Clear() {
    entries_.clear();
}
bool CallLog::Selected(std::string_view name) const {
    if (all_) return true;
    for (auto& s : selected_)
        if (s == name) return true;
    return false;
}
// Filtered when recorded, so selecting a name later does not bring back earlier calls.
void CallLog::Record(std::string_view name, std::string text) {
    if (Selected(name)) entries_.emplace_back(std::string(name), std::move(text));
}
std::vector<std::string> CallLog::Entries() const {
    std::vector<std::string> out;
    for (auto& [n, t] : entries_) out.push_back(t.empty() ? n : n + "(" + t + ")");
    return out;
}
// Keeps the order of recording, not that of names. A name listed twice yields its entries twice.
std::vector<std::string> CallLog::Entries(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> out;
    for (auto& [n, t] : entries_)
        for (auto want : names)
            if (n == want) out.push_back(t.empty() ? n : n + "(" + t + ")");
    return out;
}

// ---- Pool inspection ----

std::vector<PoolBlock> Machine::PoolInUse() const {
    Lock l(impl_->kernel.mu);
    return impl_->pool.InUse();
}
// Takes no lock itself, because PoolInUse does. The sum is made over the copy it returns.
uint64_t Machine::PoolBytesInUse(uint32_t tag) const {
    uint64_t n = 0;
    for (auto& b : PoolInUse())
        if (b.tag == tag) n += b.size;
    return n;
}
void Machine::CheckPoolLeaks(std::string_view when) {
    Lock l(impl_->kernel.mu);
    impl_->pool.ReportLeaks(impl_->kernel, std::string(when));
}
void Machine::SetPoison(bool on) {
    impl_->pool.poison = on;
}

}  // namespace sim
