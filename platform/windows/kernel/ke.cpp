// IRQL, spin locks, events, waits, timers, DPCs, time, timer resolution, threads and interlocked operations.
#include <algorithm>
#include <cstring>

#include "ob_internal.h"
#include "sched.h"

using sim::detail::Hex;
using sim::detail::K;
using sim::detail::Kernel;
using sim::detail::Lock;
using sim::detail::Self;
using sim::detail::ThreadRec;
using sim::detail::ThreadState;
using sim::detail::WaitKind;

namespace {

// Text for failure messages. The names are string literals, so the caller frees nothing. Levels
// above DISPATCH_LEVEL share the default text.
const char* IrqlName(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL:
            return "PASSIVE_LEVEL";
        case APC_LEVEL:
            return "APC_LEVEL";
        case DISPATCH_LEVEL:
            return "DISPATCH_LEVEL";
        default:
            return "a raised IRQL";
    }
}

// Reports the breach and then returns, with no result to test, so a caller goes on with its work
// if Fail returns.
void RequirePassive(Kernel& k, ThreadRec* self, const char* what) {
    if (self->irql > PASSIVE_LEVEL)
        k.Fail("irql", std::string(what) + " called at " + IrqlName(self->irql) + " (PASSIVE_LEVEL only)");
}

// Tells a lock word written by an owner from garbage. A thread's tag has its low bit set, so an
// even value such as 0x1000 is rejected without a search; an odd one must still equal the tag of a
// thread in k.threads.
bool IsThreadTag(Kernel& k, ULONG_PTR v) {
    if ((v & 1) == 0) return false;
    for (auto& t : k.threads)
        if (sim::detail::LockTag(t.get()) == v) return true;
    return false;
}

// For messages only. A tag that matches no thread in k.threads gives "?" instead of failing.
std::string ThreadNameOfTag(Kernel& k, ULONG_PTR v) {
    for (auto& t : k.threads)
        if (sim::detail::LockTag(t.get()) == v) return "'" + t->name + "'";
    return "?";
}

// Lowering to PASSIVE_LEVEL with a spin lock held is a fault of its own.
void CheckLowered(Kernel& k, ThreadRec* self) {
    // Callers store the new IRQL first, since the test reads self->irql. The message names the
    // most recently taken lock that is still held.
    if (self->irql == PASSIVE_LEVEL && !self->heldLocks.empty())
        k.Fail("spinlock", "thread '" + self->name + "' returned to PASSIVE_LEVEL holding spin lock " +
                               Hex(reinterpret_cast<uint64_t>(self->heldLocks.back())));
}

// Shared by the acquire routines; the caller holds k.mu through l and has already dealt with the
// IRQL. The lock word is 0 when free and the owner's LockTag when held, which is how a second
// acquire and an uninitialised lock are told apart from plain contention.
void AcquireLockAsOwner(Kernel& k, Lock& l, ThreadRec* self, PKSPIN_LOCK lock) {
    // Other threads may run here and take or release the lock, so the word is read only
    // afterwards.
    k.SwitchPoint(l, self);
    ULONG_PTR v = *lock;
    ULONG_PTR me = sim::detail::LockTag(self);
    if (v == me) {
        k.Fail("spinlock", "spin lock " + Hex(reinterpret_cast<uint64_t>(lock)) + " acquired twice by thread '" +
                               self->name + "'");
        return;  // never hang: the thread already owns it
    }
    // A non-zero word that is no thread's tag has no owner who could release it. Resetting it to 0
    // keeps the loop below from blocking for good.
    if (v != 0 && !IsThreadTag(k, v)) {
        k.Fail("spinlock", "spin lock " + Hex(reinterpret_cast<uint64_t>(lock)) +
                               " acquired before it was initialised (holds " + Hex(v) + ")");
        *lock = 0;
    }
    // Checked before the wait, so a bad acquisition order is examined even when this thread then
    // has to block for the lock.
    k.CheckLockOrder(self, lock);
    // ReleaseLockAsOwner writes the spinner's own tag into the word before waking it, so the usual
    // way out after a wait is *lock == me. If the thread wakes and finds another owner, it
    // registers its wait afresh and blocks again.
    while (*lock != 0 && *lock != me) {
        self->waitKind = WaitKind::SpinLock;
        self->waitLock = lock;
        self->waitWhat = "spin lock";
        k.Block(l, self);
    }
    *lock = me;
    // Reached both by a direct acquire and by a hand-over, so each successful acquire adds exactly
    // one entry for ReleaseLockAsOwner to remove.
    self->heldLocks.push_back(lock);
}

// Gives up the lock and, if a thread spins on it, passes ownership straight to that thread. The
// word then goes from one tag to the next while k.mu is held, so a third thread cannot slip in
// between.
void ReleaseLockAsOwner(Kernel& k, ThreadRec* self, PKSPIN_LOCK lock) {
    ULONG_PTR me = sim::detail::LockTag(self);
    if (*lock != me) {
        std::string holder = *lock == 0 ? "nobody" : "thread " + ThreadNameOfTag(k, *lock);
        k.Fail("spinlock", "spin lock " + Hex(reinterpret_cast<uint64_t>(lock)) + " released by thread '" +
                               self->name + "', held by " + holder);
        // The word and heldLocks stay as they are, so the real holder keeps the lock.
        return;
    }
    // Searched for rather than popped, because locks need not be released in reverse order: with A
    // and B held, releasing A leaves just B in the list.
    auto it = std::find(self->heldLocks.begin(), self->heldLocks.end(), lock);
    if (it != self->heldLocks.end()) self->heldLocks.erase(it);
    *lock = 0;
    // The first spinner gets the lock.
    for (ThreadRec* t : k.blocked) {
        if (t->waitKind == WaitKind::SpinLock && t->waitLock == lock) {
            *lock = sim::detail::LockTag(t);  // the spinner records it as held when it runs
            // With waitLock cleared, this thread no longer matches the search, so a later release
            // cannot pick it a second time for the same wait.
            t->waitLock = nullptr;
            k.Wake(t, STATUS_SUCCESS);
            // One release serves one spinner. The others stay blocked until the new owner
            // releases, and the list is not walked any further after Wake.
            break;
        }
    }
}

// Passes the pointer through unchanged; null keeps its meaning of a wait without a time limit.
LARGE_INTEGER* OptionalTimeout(PLARGE_INTEGER t) { return t; }

}  // namespace

extern "C" {

// ---- IRQL ----

KIRQL KeGetCurrentIrql(void) { return Self()->irql; }

// Changes only the calling thread's level and, unlike KeLowerIrql, has no switch point. Raising to
// the current level is allowed: at DISPATCH_LEVEL, KeRaiseIrqlToDpcLevel stores and returns
// DISPATCH_LEVEL.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    ThreadRec* self = Self();
    if (NewIrql < self->irql)
        K().Fail("irql", "KeRaiseIrql to " + std::to_string(NewIrql) + " below the current " +
                             std::to_string(self->irql));
    *OldIrql = self->irql;
    self->irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL NewIrql) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (NewIrql > self->irql)
        k.Fail("irql", "KeLowerIrql to " + std::to_string(NewIrql) + " above the current " +
                           std::to_string(self->irql));
    // Stored before CheckLowered, which judges the new level, and before the switch point, so
    // other threads run with this one already lowered.
    self->irql = NewIrql;
    CheckLowered(k, self);
    k.SwitchPoint(l, self);
}

// ---- spin locks ----

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// Returns the previous level, which the caller hands to KeReleaseSpinLock later.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    KIRQL old = self->irql;
    if (old > DISPATCH_LEVEL) k.Fail("irql", "spin lock acquired above DISPATCH_LEVEL");
    // Raised before the acquire, which may switch threads or block, so the thread spins at
    // DISPATCH_LEVEL and not at its old level.
    self->irql = DISPATCH_LEVEL;
    AcquireLockAsOwner(k, l, self, SpinLock);
    return old;
}

void KeAcquireSpinLockSim(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    // The lock leaves heldLocks before the IRQL drops; the other way round, CheckLowered would
    // report the very lock being released. With A and B held, releasing B to PASSIVE_LEVEL is
    // still reported, because A remains.
    ReleaseLockAsOwner(k, self, SpinLock);
    if (NewIrql > self->irql)
        k.Fail("irql", "KeReleaseSpinLock restores IRQL " + std::to_string(NewIrql) + " above the current one");
    self->irql = NewIrql;
    CheckLowered(k, self);
    k.SwitchPoint(l, self);
}

// For callers already at DISPATCH_LEVEL: the IRQL is neither saved nor changed, so the matching
// release is KeReleaseSpinLockFromDpcLevel.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql != DISPATCH_LEVEL) k.Fail("irql", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    AcquireLockAsOwner(k, l, self, SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    // The IRQL stays as it is, so there is no CheckLowered here, unlike in KeReleaseSpinLock.
    ReleaseLockAsOwner(k, self, SpinLock);
    k.SwitchPoint(l, self);
}

// ---- events ----

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Kernel& k = K();
    Lock l(k.mu);
    // Initialising rewrites the header that waiting threads depend on, so this is reported before
    // a field changes.
    if (k.HasWaiters(Event))
        k.Fail("event", "event " + Hex(reinterpret_cast<uint64_t>(Event)) + " re-initialised while threads wait");
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Signalling = 0;
    // The header gives its size in 4-byte units, not in bytes.
    Event->Header.Size = sizeof(KEVENT) / 4;
    Event->Header.Reserved1 = 0;
    Event->Header.SignalState = State ? 1 : 0;
    // A circular list is empty when both links point back at its own head; null links would not
    // mean empty.
    Event->Header.WaitListHead.Flink = &Event->Header.WaitListHead;
    Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "KeSetEvent above DISPATCH_LEVEL");
    // Read before the store: a non-zero result tells the caller that the event was already
    // signalled.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    // The sweep lets waits that the new state satisfies complete; the switch point after it then
    // gives a woken thread the chance to run before the setter returns.
    k.SignalSweep(l);
    k.SwitchPoint(l, self);
    return previous;
}

// Needs no SignalSweep, since clearing a signal cannot satisfy a wait. KeClearEvent does the same
// without returning the old state.
LONG KeResetEvent(PRKEVENT Event) {
    Kernel& k = K();
    Lock l(k.mu);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT Event) {
    Kernel& k = K();
    Lock l(k.mu);
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    Kernel& k = K();
    Lock l(k.mu);
    return Event->Header.SignalState;
}

// ---- mutexes and semaphores ----

void KeInitializeMutex(PKMUTEX Mutex, ULONG Level) {
    (void)Level;
    Kernel& k = K();
    Lock l(k.mu);
    std::memset(Mutex, 0, sizeof *Mutex);
    Mutex->Header.Type = MutantObject;
    // 1 means free. The memset above has already cleared OwnerThread, so a release before the
    // first acquire fails the owner test.
    Mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    LONG previous = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != &self->kthread) {
        k.Fail("mutex", "mutex " + Hex(reinterpret_cast<uint64_t>(Mutex)) + " released by a thread that does not own it");
        return previous;
    }
    // A thread may own the mutex several times over, and the state falls below 0 as it does. From
    // -1 a release gives 0 and the owner stays; from 0 it gives 1 and the mutex becomes free. A
    // returned value of 0 therefore marks the final release.
    if (++Mutex->Header.SignalState > 0) Mutex->OwnerThread = nullptr;
    k.SignalSweep(l);
    k.SwitchPoint(l, self);
    return previous;
}

void KeInitializeSemaphore(PKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Kernel& k = K();
    Lock l(k.mu);
    std::memset(Semaphore, 0, sizeof *Semaphore);
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.SignalState = Count;
    // KeReleaseSemaphore compares against this limit, so it is set after the memset that clears
    // the whole object.
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    LONG previous = Semaphore->Header.SignalState;
    // Refused as a whole, not clipped: with a limit of 5 and a count of 4, releasing 2 would give
    // 6, so the count stays 4 and no waiter is woken.
    if (previous + Adjustment > Semaphore->Limit) {
        k.Fail("semaphore", "semaphore released above its limit");
        return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
    k.SignalSweep(l);
    k.SwitchPoint(l, self);
    return previous;
}

// ---- waits ----

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    // A null Timeout means waiting without limit, so it counts as non-zero here. Only an explicit
    // time-out of 0, which polls, is accepted at DISPATCH_LEVEL.
    if (self->irql >= DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0))
        k.Fail("wait", std::string("a wait with a non-zero time-out at ") + IrqlName(self->irql));
    // The upper bound also protects objs below, which has room for MAXIMUM_WAIT_OBJECTS pointers.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        k.Fail("wait", "KeWaitForMultipleObjects with " + std::to_string(Count) + " objects");
        return STATUS_INVALID_PARAMETER;
    }
    // The array is tested only for presence; its blocks are not used for the wait.
    if (!WaitBlockArray && Count > THREAD_WAIT_OBJECTS) {
        k.Fail("wait", "KeWaitForMultipleObjects on " + std::to_string(Count) +
                           " objects without a wait-block array (at most 3)");
        return STATUS_INVALID_PARAMETER;
    }
    DISPATCHER_HEADER* objs[MAXIMUM_WAIT_OBJECTS];
    // Works because events, mutexes, semaphores and timers each begin with a DISPATCHER_HEADER, so
    // the object's address is also its header's address.
    for (ULONG i = 0; i < Count; ++i) objs[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
    return k.WaitObjects(l, self, Count, objs, WaitType, OptionalTimeout(Timeout), "KeWaitForMultipleObjects");
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql >= DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0))
        k.Fail("wait", std::string("a wait with a non-zero time-out at ") + IrqlName(self->irql));
    DISPATCHER_HEADER* obj = static_cast<DISPATCHER_HEADER*>(Object);
    // A wait on one object goes through the same WaitObjects as the multiple form, with a count of
    // 1, where WaitAny and WaitAll would mean the same.
    return k.WaitObjects(l, self, 1, &obj, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    RequirePassive(k, self, "KeDelayExecutionThread");
    // A negative interval is relative, and subtracting it adds its size: at now = 1000000, an
    // interval of -50000 (5 ms in 100 ns units) is due at 1050000. Otherwise it is an absolute
    // system time, and taking off systemTimeOffset brings it to the scale of k.now.
    sim::Time due = Interval->QuadPart < 0 ? k.now - Interval->QuadPart : Interval->QuadPart - k.systemTimeOffset;
    // A delay ends at a clock tick, like a timer.
    sim::Time at = k.RoundToTick(due);
    // There is no predicate, so the wait ends by time alone.
    k.BlockUntil(l, self, nullptr, "KeDelayExecutionThread", at);
    return STATUS_SUCCESS;
}

// ---- timers and DPCs ----

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Kernel& k = K();
    Lock l(k.mu);
    // queuedTimers is keyed by the timer's address and holds those with a pending expiry.
    if (k.queuedTimers.count(Timer))
        k.Fail("timer", "timer " + Hex(reinterpret_cast<uint64_t>(Timer)) + " re-initialised while queued");
    std::memset(Timer, 0, sizeof *Timer);
    // Set after the memset. KeSetTimerEx accepts only these two types, which is how it recognises
    // a timer that was not initialised.
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.SignalState = 0;
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Kernel& k = K();
    Lock l(k.mu);
    for (auto& item : k.dpcQueue)
        if (item.dpc == Dpc) k.Fail("dpc", "DPC " + Hex(reinterpret_cast<uint64_t>(Dpc)) + " re-initialised while queued");
    // A DPC may also be tied up without being in dpcQueue: a pending timer will queue it on
    // expiry, so those timers are searched as well.
    for (auto& [timer, id] : k.queuedTimers)
        if (timer->Dpc == Dpc)
            k.Fail("dpc", "DPC " + Hex(reinterpret_cast<uint64_t>(Dpc)) + " re-initialised while its timer is queued");
    // This also clears DpcData, the mark that the DPC is queued; without that, leftover memory
    // could make QueueDpcLocked refuse it.
    std::memset(Dpc, 0, sizeof *Dpc);
    Dpc->Type = 0x13;  // DpcObject
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

// The caller holds k.mu. DpcData serves as the queued mark: while it is set, another request
// returns false and leaves the arguments of the first in place.
static bool QueueDpcLocked(Kernel& k, Lock& l, PRKDPC Dpc, PVOID a1, PVOID a2) {
    if (Dpc->DpcData) return false;
    Dpc->SystemArgument1 = a1;
    Dpc->SystemArgument2 = a2;
    Dpc->DpcData = Dpc;
    // Only the pointer is captured, and the routine and arguments are read when the DPC runs, so
    // the KDPC must stay valid until it has run or been removed.
    k.QueueDpcWork(l, [Dpc] { Dpc->DeferredRoutine(Dpc, Dpc->DeferredContext, Dpc->SystemArgument1, Dpc->SystemArgument2); },
                   Dpc);
    return true;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    bool queued = QueueDpcLocked(k, l, Dpc, SystemArgument1, SystemArgument2);
    k.SwitchPoint(l, self);
    return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Kernel& k = K();
    Lock l(k.mu);
    if (!k.RemoveQueuedDpc(l, Dpc)) return FALSE;
    // Clearing the mark lets the DPC be queued again. If it was not in the queue, the mark is left
    // untouched.
    Dpc->DpcData = nullptr;
    return TRUE;
}

void KeFlushQueuedDpcs(void) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    RequirePassive(k, self, "KeFlushQueuedDpcs");
    // Waits for the kernel's DPC work as a whole to go idle, not for one DPC, and without a time
    // limit.
    k.BlockUntil(l, self, [&k] { return k.DpcIdle(); }, "KeFlushQueuedDpcs");
}

// Arms or re-arms a timer and returns TRUE if it was already pending. Expiry runs as a scheduled
// event whose id is kept in queuedTimers; that entry is both the proof that the timer is queued
// and the handle for cancelling it.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (Timer->Header.Type != TimerNotificationObject && Timer->Header.Type != TimerSynchronizationObject) {
        k.Fail("timer", "KeSetTimer on an uninitialised timer " + Hex(reinterpret_cast<uint64_t>(Timer)));
        return FALSE;
    }
    BOOLEAN wasQueued = FALSE;
    auto it = k.queuedTimers.find(Timer);
    if (it != k.queuedTimers.end()) {
        // The old expiry must go first. Otherwise it would still fire, and its id would be lost
        // once Arm stores the new one.
        k.CancelEvent(it->second);
        k.queuedTimers.erase(it);
        wasQueued = TRUE;
    }
    sim::Time due = DueTime.QuadPart < 0 ? k.now - DueTime.QuadPart : DueTime.QuadPart - k.systemTimeOffset;
    // An absolute time already past expires at the current time instead of being scheduled
    // backwards.
    if (due < k.now) due = k.now;
    // Setting a timer takes away an earlier signal, so waits started from now on last until the
    // new expiry.
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = static_cast<ULONG>(Period);
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    // The expiry re-arms itself for periodic timers.
    struct Expire {
        // A named static function, so that the expiry callback can call it again for the next
        // period. The callback holds the timer's address, so the timer must stay valid until it
        // expires or is cancelled.
        static void Arm(Kernel& k, PKTIMER timer, sim::Time due) {
            uint64_t id = k.ScheduleAt(
                due,
                [&k, timer] {
                    // The entry goes first because this expiry is spent; for a periodic timer, Arm
                    // below puts in a new one.
                    k.queuedTimers.erase(timer);
                    ++k.timerExpirations;
                    timer->Header.SignalState = 1;
                    if (timer->Dpc) {
                        PKDPC dpc = timer->Dpc;
                        // If the DPC is still queued from an earlier expiry, this one adds
                        // nothing, so a slow DPC does not pile up. The same DpcData mark is used
                        // as in QueueDpcLocked, which is not called here because the callback has
                        // no Lock to pass.
                        if (!dpc->DpcData) {
                            dpc->DpcData = dpc;
                            k.dpcQueue.push_back(sim::detail::Kernel::DpcItem{
                                [dpc] { dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2); },
                                dpc});
                        }
                    }
                    // Period is in milliseconds and k.now in 100 ns units, hence the factor 10000:
                    // a period of 10 gives the next expiry 100000 units after this one. A period
                    // of 0 ends the chain.
                    if (timer->Period) Arm(k, timer, k.now + static_cast<sim::Time>(timer->Period) * 10000);
                },
                true);
            k.queuedTimers[timer] = id;
        }
    };
    Expire::Arm(k, Timer, due);
    k.SwitchPoint(l, self);
    return wasQueued;
}

// A period of 0 makes the timer fire once.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// Drops the pending expiry and with it further periods. A DPC that an earlier expiry already
// queued stays queued, and the signal state is unchanged. A periodic timer counts as pending
// between expiries, because each one re-arms it.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    auto it = k.queuedTimers.find(Timer);
    BOOLEAN was = FALSE;
    if (it != k.queuedTimers.end()) {
        k.CancelEvent(it->second);
        k.queuedTimers.erase(it);
        was = TRUE;
    }
    k.SwitchPoint(l, self);
    return was;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    Kernel& k = K();
    Lock l(k.mu);
    return Timer->Header.SignalState ? TRUE : FALSE;
}

// ---- time ----

ULONGLONG KeQueryInterruptTime(void) {
    Kernel& k = K();
    Lock l(k.mu);
    return static_cast<ULONGLONG>(k.now);
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Kernel& k = K();
    Lock l(k.mu);
    // The reverse of the conversion that KeSetTimerEx and KeDelayExecutionThread apply to absolute
    // times, so a time read here plus an interval can be passed to them.
    CurrentTime->QuadPart = k.now + k.systemTimeOffset;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    Kernel& k = K();
    Lock l(k.mu);
    // 10000000 counts a second matches the 100 ns unit of k.now, so the counter is k.now itself
    // without scaling. The frequency pointer may be null.
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER v;
    v.QuadPart = k.now;
    return v;
}

ULONG KeQueryTimeIncrement(void) {
    Kernel& k = K();
    Lock l(k.mu);
    return k.increment;
}

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
    Kernel& k = K();
    Lock l(k.mu);
    // Divides by a fixed 156250 and not by k.increment, so the count does not jump when
    // ExSetTimerResolution changes the increment. At now = 1562500 it is 10; dividing by 10000
    // would give 156.
    TickCount->QuadPart = k.now / 156250;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    RequirePassive(k, self, "ExSetTimerResolution");
    // The system counts requests: each TRUE adds one, each FALSE withdraws one; the resolution is raised
    // while any request is held. The net count is kept per driver for tests.
    const void* driver = self->driver;
    if (SetResolution) {
        k.resolutionRequests[driver] += 1;
    } else {
        auto it = k.resolutionRequests.find(driver);
        // A FALSE without a request of the same driver changes nothing: the count stops at 0, so
        // it cannot cancel another driver's request.
        if (it != k.resolutionRequests.end() && it->second > 0) it->second -= 1;
    }
    bool any = false;
    for (auto& [d, n] : k.resolutionRequests) any = any || n > 0;
    // DesiredTime does not pick the value; it is only recorded. The increment is 10000 (1 ms)
    // while a request is held, otherwise 156250 (15.625 ms). With one request each from two
    // drivers, a FALSE from one leaves it at 10000.
    k.SetIncrement(l, any ? 10000 : 156250);
    // Kept before the switch point, where another thread could change the increment again.
    ULONG result = k.increment;
    k.resolutionCalls.push_back(sim::TimerResolutionCall{DesiredTime, SetResolution != 0, result, self->irql, k.now});
    k.calls.Record("ExSetTimerResolution", std::to_string(DesiredTime) + ", " + (SetResolution ? "TRUE" : "FALSE"));
    k.SwitchPoint(l, self);
    return result;
}

// ---- threads ----

PKTHREAD KeGetCurrentThread(void) { return &Self()->kthread; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    Kernel& k = K();
    Lock l(k.mu);
    // PlatformThread leads from the KTHREAD that drivers see back to the ThreadRec that holds the
    // priority.
    ThreadRec* t = static_cast<ThreadRec*>(Thread->PlatformThread);
    KPRIORITY old = t->priority;
    t->priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    Kernel& k = K();
    Lock l(k.mu);
    return static_cast<ThreadRec*>(Thread->PlatformThread)->priority;
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    (void)DesiredAccess;
    (void)ObjectAttributes;
    (void)ProcessHandle;
    (void)ClientId;
    ThreadRec* self = Self();
    Kernel& k = K();
    k.ReapFinished();
    Lock l(k.mu);
    RequirePassive(k, self, "PsCreateSystemThread");
    // Comes before the thread is made, so an injected failure leaves nothing to undo and
    // *ThreadHandle unwritten.
    if (k.faults.ShouldFail(sim::FaultCall{"PsCreateSystemThread"})) return STATUS_INSUFFICIENT_RESOURCES;
    ThreadRec* t = k.CreateThread("system thread", sim::detail::ThreadKind::System,
                                  [StartRoutine, StartContext] { StartRoutine(StartContext); });
    // The new thread counts as belonging to its creator's driver. Driver, name and handle are set
    // before StartHost, so they are in place when the start routine runs.
    t->driver = self->driver;
    t->name = "system thread " + std::to_string(t->id);
    *ThreadHandle = sim::detail::ObInsertThread(l, t);
    k.StartHost(t);
    k.calls.Record("PsCreateSystemThread", "");
    k.SwitchPoint(l, self);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    ThreadRec* self = Self();
    // Refuses other kinds of thread, such as the workers that run work items: ending one here
    // would take away a thread that the driver did not create.
    if (self->kind != sim::detail::ThreadKind::System) {
        K().Fail("thread", "PsTerminateSystemThread outside a system thread");
        return STATUS_INVALID_PARAMETER;
    }
    // Does not return, so no return statement follows.
    K().ExitThread(ExitStatus);
}

// ---- interlocked operations ----
// Each is a switch point, so that a test's seed decides how reference counts race.

#define QZ_INTERLOCKED_SWITCH() K().SwitchPoint()

// The switch comes before the atomic step, so another thread may change the value first, but the
// step itself is indivisible. Returns the new value, as the decrement does.
LONG InterlockedIncrement(LONG volatile* Addend) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* Addend) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value from before the addition, unlike InterlockedIncrement: adding 1 to 5 returns 5
// here and 6 there.
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    QZ_INTERLOCKED_SWITCH();
    // On a mismatch the builtin writes the value it found into Comparand; on a match Comparand
    // already equals it. So returning Comparand gives the old value either way: with 5 stored and
    // a comparand of 3, nothing is stored and 5 comes back. The false asks for the strong form,
    // which does not fail on equal values.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand) {
    QZ_INTERLOCKED_SWITCH();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Callers detect success by comparing the result with the comparand they passed; the local copy is
// overwritten on a mismatch, as in InterlockedCompareExchange.
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    QZ_INTERLOCKED_SWITCH();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the bits from before the change, so a caller can tell whether it was the one to set a
// flag: 4 or 1 stores 5 and returns 4.
LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
// Also returns the old bits: 5 and 4 stores 4 and returns 5, which shows that the low bit was set
// until now.
LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    QZ_INTERLOCKED_SWITCH();
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}

}  // extern "C"
