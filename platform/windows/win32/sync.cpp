// Win32 events, mutexes, waits, Sleep and critical sections. A Win32 event is a kernel event object: the
// KEVENT a driver gets from ObReferenceObjectByHandle on its handle is the very object these calls signal and
// wait on.
#include <algorithm>

#include "win32_internal.h"

namespace sim::detail::w32 {

// Folds ASCII letters only: "MyEvent" and "MYEVENT" meet at the key "myevent", while accented
// letters keep their case. Creating, opening and erasing a name must all use this folding, or an
// entry would be missed.
std::u16string FoldName(const std::u16string& name) {
    std::u16string f = name;
    for (auto& c : f)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return f;
}

// Null gives an empty string, so a caller that must tell the two apart has to test the pointer
// itself. Bytes from 0x80 up map to the code unit of the same value.
std::u16string Wide(LPCSTR s) {
    std::u16string out;
    if (s)
        for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

std::u16string Wide(LPCWSTR s) {
    std::u16string out;
    if (s)
        for (; *s; ++s) out += static_cast<char16_t>(*s);
    return out;
}

namespace {

// The result is for display and records only. Lookups use the folded UTF-16 name, so two names
// that both narrow to "?" still stay apart.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Creates (or, for a name in use by an object of the same type, opens) a named or unnamed object. `make`
// builds the body and its header.
HANDLE CreateObject(Lock& l, ThreadRec* self, const std::u16string* name, ObType type, ACCESS_MASK access,
                    const std::function<ObjectHeader*(Lock&)>& make) {
    Process* p = ProcessOf(l, self);
    State& s = S();
    // A null and an empty name both mean unnamed: the object is always new and gets no entry in
    // names.
    if (name && !name->empty()) {
        auto it = s.names.find(FoldName(*name));
        if (it != s.names.end()) {
            // All object types share one name map, so a mutex cannot take a name that an event is
            // using.
            if (it->second->type != type) {
                SetError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // The map takes no reference of its own, so an entry does not keep its object alive.
            // The reference taken here belongs to the new handle.
            ObReference(l, it->second);
            HANDLE h = p->handles.Insert(it->second, access);
            // The call succeeds, and the last error is the only sign that the object was already
            // there. Since make is not run, the caller's initial state or ownership request has no
            // effect on it.
            SetError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    ObjectHeader* h = make(l);
    if (name && !name->empty()) {
        std::u16string folded = FoldName(*name);
        h->name = Narrow(*name);
        s.names[folded] = h;
        // The name is removed before the body's own cleanup runs, so names cannot lead to a freed
        // object. The folded name is captured by value because the callback outlives this call.
        auto previous = std::move(h->onLastReference);
        h->onLastReference = [folded, previous](ObjectHeader* o) {
            S().names.erase(folded);
            if (previous) previous(o);
        };
    }
    // Success is written explicitly; otherwise an ERROR_ALREADY_EXISTS left by an earlier call
    // could make a new object look like an old one.
    SetError(ERROR_SUCCESS);
    return p->handles.Insert(h, access);
}

HANDLE OpenObject(Lock& l, ThreadRec* self, const std::u16string& name, ObType type, ACCESS_MASK access) {
    Process* p = ProcessOf(l, self);
    auto& names = S().names;
    auto it = names.find(FoldName(name));
    if (it == names.end()) {
        SetError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // A name held by another type is reported differently from a missing one, matching
    // CreateObject.
    if (it->second->type != type) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ObReference(l, it->second);
    SetError(ERROR_SUCCESS);
    return p->handles.Insert(it->second, access);
}

HANDLE NewEvent(const std::u16string* name, BOOL manual, BOOL initial) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    CheckTerminated(self);
    std::string text = name ? Narrow(*name) : std::string();
    // An injected failure is decided before anything is built, so it leaves no object, name or
    // handle behind.
    if (k.faults.ShouldFail(sim::FaultCall{"CreateEvent", 0, 0, nullptr, text})) {
        k.calls.Record("CreateEvent", "failed");
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The builder runs only when CreateObject finds no object under the name.
    HANDLE h = CreateObject(l, self, name, ObType::Event, EVENT_ALL_ACCESS, [manual, initial](Lock& lk) {
        auto* ev = new KEVENT{};
        // The type decides what a satisfied wait does: a notification event stays signalled until
        // it is reset, while a synchronization event is cleared by the wait it releases.
        ev->Header.Type = manual ? EventNotificationObject : EventSynchronizationObject;
        // Header.Size counts 32-bit units, hence the division by 4.
        ev->Header.Size = sizeof(KEVENT) / 4;
        ev->Header.SignalState = initial ? 1 : 0;
        // An empty list head points to itself in both directions; zeroed links would not form a
        // valid empty list.
        ev->Header.WaitListHead.Flink = ev->Header.WaitListHead.Blink = &ev->Header.WaitListHead;
        // The set lists the live event bodies. The cleanup below erases the pointer before
        // deleting the body, so the set does not keep a dangling entry.
        S().events.insert(ev);
        return ObCreate(lk, ObType::Event, ev, [](ObjectHeader* o) {
            auto* e = static_cast<KEVENT*>(o->body);
            S().events.erase(e);
            delete e;
        });
    });
    k.calls.Record("CreateEvent",
                   std::string(manual ? "manual" : "auto") + ", " + (initial ? "set" : "clear"));
    k.SwitchPoint(l, self);
    return h;
}

HANDLE NewMutex(const std::u16string* name, BOOL initialOwner) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    CheckTerminated(self);
    HANDLE h = CreateObject(l, self, name, ObType::Mutant, MUTEX_ALL_ACCESS, [self, initialOwner](Lock& lk) {
        auto* m = new KMUTANT{};
        m->Header.Type = MutantObject;
        m->Header.Size = sizeof(KMUTANT) / 4;
        // A mutant is free at 1 and owned at 0 or below, one lower for each nested acquisition. An
        // initial owner therefore starts at 0, and OwnerThread must be set with it or ReleaseMutex
        // would refuse that thread.
        m->Header.SignalState = initialOwner ? 0 : 1;
        m->Header.WaitListHead.Flink = m->Header.WaitListHead.Blink = &m->Header.WaitListHead;
        if (initialOwner) m->OwnerThread = &self->kthread;
        S().mutexes.insert(m);
        return ObCreate(lk, ObType::Mutant, m, [](ObjectHeader* o) {
            auto* mm = static_cast<KMUTANT*>(o->body);
            S().mutexes.erase(mm);
            delete mm;
        });
    });
    k.calls.Record("CreateMutex", name ? Narrow(*name) : "");
    k.SwitchPoint(l, self);
    return h;
}

HANDLE OpenNamed(const std::u16string& name, ObType type, ACCESS_MASK access) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    HANDLE h = OpenObject(l, self, name, type, access);
    k.SwitchPoint(l, self);
    return h;
}

// The dispatcher header a Win32 wait uses for a handle, or null (with the error set).
DISPATCHER_HEADER* Waitable(Lock& l, HANDLE h) {
    ObjectHeader* o = nullptr;
    // The type is left open because several kinds of object can be waited on; the switch below
    // sorts them out. The handle must carry SYNCHRONIZE.
    NTSTATUS st = ObResolveHandle(l, h, UserMode, std::nullopt, SYNCHRONIZE, &o);
    if (!NT_SUCCESS(st)) {
        SetError(ErrorOf(st));
        return nullptr;
    }
    switch (o->type) {
        case ObType::Event:
        case ObType::Mutant:
        case ObType::Semaphore:
        case ObType::Thread:
            // The cast holds because the kernel structures for these four types begin with a
            // DISPATCHER_HEADER.
            return static_cast<DISPATCHER_HEADER*>(o->body);
        default:
            SetError(ERROR_INVALID_HANDLE);
            return nullptr;
    }
}

DWORD WaitFor(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, const char* what) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    CheckTerminated(self);
    // Checked before the array is read, so a null pointer or an excessive count never reaches the
    // loop.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<DISPATCHER_HEADER*> objs;
    for (DWORD i = 0; i < count; ++i) {
        DISPATCHER_HEADER* h = Waitable(l, handles[i]);
        if (!h) return WAIT_FAILED;
        // Duplicates are found by object, so two different handles to one event also count.
        // Wait-all refuses them because one signal cannot be consumed twice; wait-any accepts
        // them.
        if (all && std::find(objs.begin(), objs.end(), h) != objs.end()) {
            SetError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objs.push_back(h);
    }
    DWORD result = WAIT_TIMEOUT;
    // Wait-any takes the lowest signalled index and consumes only that object's signal.
    auto poll = [&]() -> bool {
        auto take = [&](DISPATCHER_HEADER* h) -> bool {
            // The flag is read before the mutex is taken and cleared afterwards, so one
            // abandonment is reported to one waiter and not again to later ones.
            bool abandoned = h->Type == MutantObject && reinterpret_cast<KMUTANT*>(h)->Abandoned;
            k.Consume(h, self);
            if (abandoned) reinterpret_cast<KMUTANT*>(h)->Abandoned = FALSE;
            return abandoned;
        };
        if (!all) {
            for (DWORD i = 0; i < count; ++i) {
                if (!k.Satisfiable(objs[i], self)) continue;
                // With index 2, an ordinary object gives 0 + 2 = 2 and an abandoned mutex gives
                // 0x80 + 2 = 0x82.
                result = (take(objs[i]) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                return true;
            }
            return false;
        }
        // Everything is tested before anything is consumed, so an unsuccessful wait-all takes no
        // signal from the objects that were ready.
        for (auto* h : objs)
            if (!k.Satisfiable(h, self)) return false;
        bool abandoned = false;
        // take(h) stands on the left of the || so that it runs for every object; the other way
        // round, the first abandoned mutex would leave the rest unconsumed.
        for (auto* h : objs) abandoned = take(h) || abandoned;
        result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        return true;
    };
    // A zero timeout polls once and never enters Wait, so it cannot block.
    if (ms == 0) {
        bool ok = poll();
        k.SwitchPoint(l, self);
        return ok ? result : WAIT_TIMEOUT;
    }
    std::string text = std::string(what) + " (";
    for (DWORD i = 0; i < count; ++i) text += (i ? ", " : "") + Hex(reinterpret_cast<uint64_t>(handles[i]));
    text += ")";
    // poll captures by reference and leaves the satisfied index in result, so result has a meaning
    // only when Wait returns true.
    if (Wait(l, self, poll, text, DueIn(ms))) return result;
    // An unsuccessful Wait can also mean a deadlock. That is reported as a failure, so a caller
    // with an infinite timeout is not told that its time ran out.
    if (k.deadlocked) {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WAIT_TIMEOUT;
}

}  // namespace

}  // namespace sim::detail::w32

using namespace sim::detail;
using namespace sim::detail::w32;

extern "C" {

DWORD GetLastError(void) {
    // The error belongs to the calling thread's own record, so k.mu is not needed.
    return Self()->lastError;
}
void SetLastError(DWORD dwErrCode) {
    Self()->lastError = dwErrCode;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    (void)lpEventAttributes;
    std::u16string name = Wide(lpName);
    return NewEvent(lpName ? &name : nullptr, bManualReset, bInitialState);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
    (void)lpEventAttributes;
    std::u16string name = Wide(lpName);
    return NewEvent(lpName ? &name : nullptr, bManualReset, bInitialState);
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)bInheritHandle;
    // OpenNamed takes a string and not a pointer, so a null name arrives as an empty one.
    return OpenNamed(Wide(lpName), ObType::Event, dwDesiredAccess);
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    (void)bInheritHandle;
    return OpenNamed(Wide(lpName), ObType::Event, dwDesiredAccess);
}

static BOOL SetEventState(HANDLE hEvent, LONG state, const char* what) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    ObjectHeader* o = nullptr;
    NTSTATUS st = ObResolveHandle(l, hEvent, UserMode, ObType::Event, EVENT_MODIFY_STATE, &o);
    if (!NT_SUCCESS(st)) {
        // A handle to another kind of object gets the Win32 invalid-handle error instead of the
        // translation of the type mismatch.
        SetError(st == STATUS_OBJECT_TYPE_MISMATCH ? ERROR_INVALID_HANDLE : ErrorOf(st));
        return FALSE;
    }
    // The state is assigned, not counted: two SetEvent calls before any wait leave it at 1, and an
    // auto-reset event then releases one wait, not two.
    static_cast<KEVENT*>(o->body)->Header.SignalState = state;
    k.calls.Record(what, Hex(reinterpret_cast<uint64_t>(hEvent)));
    // Only a signal can satisfy a waiter, so a reset needs no sweep. The state must be stored
    // first, because the sweep works from it.
    if (state) k.SignalSweep(l);
    k.SwitchPoint(l, self);
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent) {
    return SetEventState(hEvent, 1, "SetEvent");
}
BOOL ResetEvent(HANDLE hEvent) {
    return SetEventState(hEvent, 0, "ResetEvent");
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    (void)lpMutexAttributes;
    std::u16string name = Wide(lpName);
    return NewMutex(lpName ? &name : nullptr, bInitialOwner);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    (void)lpMutexAttributes;
    std::u16string name = Wide(lpName);
    return NewMutex(lpName ? &name : nullptr, bInitialOwner);
}

HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)bInheritHandle;
    return OpenNamed(Wide(lpName), ObType::Mutant, dwDesiredAccess);
}

HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    (void)bInheritHandle;
    return OpenNamed(Wide(lpName), ObType::Mutant, dwDesiredAccess);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    ObjectHeader* o = nullptr;
    if (!NT_SUCCESS(ObResolveHandle(l, hMutex, UserMode, ObType::Mutant, 0, &o))) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* m = static_cast<KMUTANT*>(o->body);
    // Ownership goes by thread, not by handle: the owner may release through any handle to the
    // mutex, and another thread is refused even with a valid one.
    if (m->OwnerThread != &self->kthread) {
        SetError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Three nested acquisitions take the state from 1 to -2. The releases bring it to -1, 0 and 1,
    // and only the third gives up ownership.
    if (++m->Header.SignalState > 0) m->OwnerThread = nullptr;
    k.SignalSweep(l);
    k.SwitchPoint(l, self);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // The address of the parameter serves as an array of one handle, valid for the whole call.
    return WaitFor(1, &hHandle, FALSE, dwMilliseconds, "WaitForSingleObject");
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitFor(nCount, lpHandles, bWaitAll, dwMilliseconds, "WaitForMultipleObjects");
}

void Sleep(DWORD dwMilliseconds) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    k.calls.Record("Sleep", std::to_string(dwMilliseconds));
    // Zero gives other threads a turn without starting a timed wait.
    if (dwMilliseconds == 0) {
        CheckTerminated(self);
        k.SwitchPoint(l, self);
        return;
    }
    // There is no condition to satisfy, so the due time is what ends the wait.
    Wait(l, self, nullptr, "Sleep(" + std::to_string(dwMilliseconds) + ")", DueIn(dwMilliseconds));
}

// ---- critical sections ----
// The owner is the owning thread's id and the recursion count counts its entries, as on Windows; the platform
// keeps the set of initialised sections to catch use before initialisation and after deletion.

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Lock l(K().mu);
    lpCriticalSection->DebugInfo = nullptr;
    // LockCount is -1 when free and rises by one for the owner and for each waiter, so a held
    // section with two waiters shows 2. Nested entries change only RecursionCount.
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->LockSemaphore = nullptr;
    lpCriticalSection->SpinCount = 0;
    // A section is known by its address, so a copy of the structure elsewhere does not count as
    // initialised.
    S().sections.insert(lpCriticalSection);
}

// On false the callers return without touching the structure, whose contents mean nothing in that
// case.
static bool CheckSection(Kernel& k, LPCRITICAL_SECTION cs, const char* what) {
    if (S().sections.count(cs)) return true;
    k.Fail("critical section", std::string(what) + " on " + Hex(reinterpret_cast<uint64_t>(cs)) +
                                   ", which is not an initialised critical section");
    return false;
}

static HANDLE OwnerTag(ThreadRec* t) {
    // The tag is only compared, never used as a handle to an object. It must differ between
    // threads and must not be null, since null marks a free section; id 3 gives 12.
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t->id) * 4);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    // Other threads get their chance before the section is examined, so the ownership test below
    // sees the state after the switch.
    k.SwitchPoint(l, self);
    CheckTerminated(self);
    if (!CheckSection(k, lpCriticalSection, "EnterCriticalSection")) return;
    LPCRITICAL_SECTION cs = lpCriticalSection;
    HANDLE me = OwnerTag(self);
    if (cs->OwningThread == me) {
        ++cs->RecursionCount;
        return;
    }
    // Counted before the wait, so LockCount includes threads that are still waiting.
    ++cs->LockCount;
    try {
        // The condition both tests and claims the section while k.mu is held, so no second thread
        // can take it between the two. On return this thread already owns it.
        Wait(
            l, self,
            [cs, me] {
                if (cs->OwningThread) return false;
                cs->OwningThread = me;
                cs->RecursionCount = 1;
                return true;
            },
            "critical section " + Hex(reinterpret_cast<uint64_t>(cs)));
    } catch (...) {
        // The thread ends while it waits: it no longer counts as a waiter.
        --cs->LockCount;
        // The exception must travel on, because it is what ends the thread.
        throw;
    }
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    if (!CheckSection(k, lpCriticalSection, "TryEnterCriticalSection")) return FALSE;
    LPCRITICAL_SECTION cs = lpCriticalSection;
    HANDLE me = OwnerTag(self);
    BOOL taken = FALSE;
    if (cs->OwningThread == me) {
        ++cs->RecursionCount;
        taken = TRUE;
    } else if (!cs->OwningThread) {
        // LockCount rises only when the section is taken, since a failed try does not wait and
        // must leave the structure unchanged.
        ++cs->LockCount;
        cs->OwningThread = me;
        cs->RecursionCount = 1;
        taken = TRUE;
    }
    k.SwitchPoint(l, self);
    return taken;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (!CheckSection(k, lpCriticalSection, "LeaveCriticalSection")) return;
    LPCRITICAL_SECTION cs = lpCriticalSection;
    if (cs->OwningThread != OwnerTag(self) || cs->RecursionCount <= 0) {
        k.Fail("critical section", "LeaveCriticalSection of " + Hex(reinterpret_cast<uint64_t>(cs)) +
                                       " by thread '" + self->name + "', which does not own it");
        return;
    }
    // After two entries the first leave only lowers the count to 1, and the section stays owned.
    if (--cs->RecursionCount == 0) {
        cs->OwningThread = nullptr;
        --cs->LockCount;
        // The owner is cleared before the sweep because waiting threads' conditions test
        // OwningThread.
        k.SignalSweep(l);
    }
    k.SwitchPoint(l, self);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Kernel& k = K();
    Lock l(k.mu);
    if (!CheckSection(k, lpCriticalSection, "DeleteCriticalSection")) return;
    // A held section is reported, yet the deletion still goes on.
    if (lpCriticalSection->OwningThread)
        k.Fail("critical section", "DeleteCriticalSection of " +
                                       Hex(reinterpret_cast<uint64_t>(lpCriticalSection)) +
                                       ", which is held");
    // From here on, using this address fails CheckSection until InitializeCriticalSection
    // registers it again.
    S().sections.erase(lpCriticalSection);
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
}

}  // extern "C"
