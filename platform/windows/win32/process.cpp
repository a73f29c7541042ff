// Win32 processes and threads: programs, process start and exit, CreateThread, priorities, WinExec, and the
// simulation's user-mode API.
#include <algorithm>
#include <cstring>

#include "kernel/io_state.h"
#include "win32_internal.h"

namespace sim::detail::w32 {

State::State(Machine& m) : machine(m) {
    // Components shut down in the reverse order of their creation. The memory manager must outlive the
    // processes whose memory it holds, and processes end before the I/O manager removes devices and unloads
    // drivers, as user mode ends first at a system shutdown.
    MmEnsureStarted();
    Io();
}

State::~State() {
    // Objects a leaked reference kept alive (reported at shutdown) go with the machine.
    for (KEVENT* e : events) delete e;
    for (KMUTANT* m : mutexes) delete m;
}

State& S() {
    return K().machine.Ext<State>();
}

// Subscripting inserts a default record for a thread that has none, so code that only wants to
// know whether a thread has one, such as CheckTerminated and Wait, uses find instead. Wait keeps a
// pointer to the record while it blocks, so a record must not move or go away under a waiting
// thread.
ThreadInfo& InfoOf(ThreadRec* t) {
    return S().threads[t];
}

// Creates the record only: no thread, and no automatic exit, which StartProcess switches on
// itself. The state's list owns the record, so the raw pointer stays good when the list grows. The
// kernel lock must be held; ids go up in steps of 4.
Process* NewProcess(Lock& l, std::string name, sim::ProcessOptions options) {
    (void)l;
    State& s = S();
    auto p = std::make_unique<Process>();
    p->id = s.nextProcessId;
    s.nextProcessId += 4;
    p->name = std::move(name);
    p->wow64 = options.is32Bit;
    Process* raw = p.get();
    s.processes.push_back(std::move(p));
    return raw;
}

// Finds the process a call is made for. A thread that has none yet is bound to the shared test
// process, which is created on first need, and stays bound to it afterwards. Some callers drop the
// result and want only this binding.
Process* ProcessOf(Lock& l, ThreadRec* self) {
    // The field is written as a ProcessRec pointer throughout, so it has to be read back through
    // that type before the downcast.
    if (self->process) return static_cast<Process*>(static_cast<ProcessRec*>(self->process));
    State& s = S();
    if (self->kind == ThreadKind::System || self->kind == ThreadKind::Dpc)
        K().Fail("win32", "Win32 call from kernel thread '" + self->name + "'");
    if (!s.testProcess) s.testProcess = NewProcess(l, "test", {});
    self->process = static_cast<ProcessRec*>(s.testProcess);
    return s.testProcess;
}

void SetError(DWORD error) {
    Self()->lastError = error;
}

// Ends the calling thread if its process is being torn down. The exception unwinds to RunThread,
// which takes the process exit code as the thread's own. Threads without a record pass through.
void CheckTerminated(ThreadRec* self) {
    auto& threads = S().threads;
    auto it = threads.find(self);
    if (it != threads.end() && it->second.terminating)
        throw ThreadExit{static_cast<NTSTATUS>(it->second.process->exitCode)};
}

// Turns a relative timeout into an absolute deadline on the simulated clock, adjusted to a tick.
// INFINITE gives no deadline at all, while 0 still gives one, based on the current time.
std::optional<Time> DueIn(DWORD ms) {
    if (ms == INFINITE) return std::nullopt;
    Kernel& k = K();
    return k.RoundToTick(k.now + static_cast<Time>(ms) * kMillisecond);
}

// Blocks until ready holds, the deadline passes or the thread's process ends. True means that
// ready held; a timeout gives false, and termination leaves by exception. With an empty ready
// function only the deadline or termination ends the wait. The caller holds the kernel lock.
bool Wait(Lock& l, ThreadRec* self, const std::function<bool()>& ready, std::string what,
          std::optional<Time> deadline) {
    Kernel& k = K();
    CheckTerminated(self);
    ThreadInfo* info = nullptr;
    auto it = S().threads.find(self);
    if (it != S().threads.end()) info = &it->second;
    bool satisfied = false;
    bool ok = k.BlockUntil(
        l, self,
        [&] {
            // Termination is looked at first, so ready is not called on behalf of a thread that is
            // about to unwind. It ends the wait without setting satisfied, which keeps it apart
            // from success.
            if (info && info->terminating) return true;
            if (ready && ready()) {
                satisfied = true;
                return true;
            }
            return false;
        },
        std::move(what), deadline);
    // A thread whose process began to end during the wait must unwind here and not return to its
    // caller.
    CheckTerminated(self);
    return ok && satisfied;
}

namespace {

// The body of every Win32 thread: the routine, then the end of the thread (its requests cancelled and
// completed, its mutexes abandoned), and the end of the process with its main thread or its last thread.
void RunThread(ThreadRec* self, Process* p, const std::function<uint32_t()>& routine, bool isMain) {
    uint32_t code = 0;
    bool returned = false;
    try {
        code = routine();
        returned = true;
    } catch (const ThreadExit& e) {
        // ExitThread, ExitProcess and CheckTerminated all arrive here, with returned still false.
        code = static_cast<uint32_t>(e.status);
    }
    Kernel& k = K();
    Lock l(k.mu);
    // Only a main routine that returns ends the process at this point. A main thread that leaves
    // through ExitThread lets the other threads run on, and the process then ends with the last of
    // them.
    if (isMain && returned) {
        try {
            ExitProcessLocked(l, p, code, self);
        } catch (const ThreadExit&) {
            // Another thread ended the process meanwhile.
        }
    }
    ThreadInfo& info = InfoOf(self);
    info.exitCode = code;
    CancelRequests(
        l, self, [self](const Request& r) { return r.thread == self; }, true);
    for (KMUTANT* m : S().mutexes) {
        if (m->OwnerThread == &self->kthread) {
            m->OwnerThread = nullptr;
            // 1 is the free state of a mutex. It is set directly, however many times the thread
            // had acquired it, so one step releases it to the next waiter.
            m->Header.SignalState = 1;
            m->Abandoned = TRUE;
        }
    }
    info.finished = true;
    auto& threads = p->threads;
    // ExitProcessLocked waits for this list to empty, so the thread must be off it before the
    // sweep below has waits looked at again.
    threads.erase(std::remove(threads.begin(), threads.end(), self), threads.end());
    k.SignalSweep(l);
    // Without autoExit, as in the test process, a process outlives its last thread. This thread is
    // already off the list, so the exit has no thread left to wait for.
    if (threads.empty() && p->autoExit && !p->exiting) ExitProcessLocked(l, p, code, self);
}

// Prepares a thread but does not let it run: the caller must still call StartHost, after any
// handle or name is in place. The kernel lock must be held.
ThreadRec* CreateUserThread(Lock& l, Process* p, std::string name, std::function<uint32_t()> routine,
                            bool isMain) {
    Kernel& k = K();
    ThreadRec* t = nullptr;
    t = k.CreateThread(std::move(name), ThreadKind::User, [p, routine = std::move(routine), isMain] {
        ThreadRec* self = Self();
        self->process = static_cast<ProcessRec*>(p);
        RunThread(self, p, routine, isMain);
    });
    t->process = static_cast<ProcessRec*>(p);
    ThreadInfo& info = InfoOf(t);
    // CheckTerminated reads the exit code through this pointer, so it must be set before the
    // thread can be marked as terminating.
    info.process = p;
    // Listed before it runs, so that a process exit starting now marks this thread and waits for
    // it too.
    p->threads.push_back(t);
    (void)l;
    return t;
}

// The exception is the thread that performs the exit: it may be on the list itself, and waiting
// for its own end would never finish.
bool AllGone(const Process* p, const ThreadRec* except) {
    for (ThreadRec* t : p->threads)
        if (t != except) return false;
    return true;
}

}  // namespace

// The entry's return value becomes the exit code of the process, since the thread is created as
// the main one. The command line is both kept in the record and passed to the entry.
Process* StartProcess(Lock& l, std::string name, sim::ProgramEntry entry, std::string commandLine,
                      sim::ProcessOptions options) {
    Process* p = NewProcess(l, name, options);
    p->commandLine = commandLine;
    p->autoExit = true;
    ThreadRec* t = CreateUserThread(
        l, p, name + " main", [entry = std::move(entry), commandLine] { return entry(commandLine); }, true);
    K().StartHost(t);
    K().calls.Record("StartProcess", name + ", \"" + commandLine + "\"");
    return p;
}

// Tears a process down in a fixed order: stop its threads, cancel its requests, close its handles,
// then drop its timer periods and memory. The caller holds the kernel lock and may belong to the
// process or not. The call can block, and on a normal return the process has ended.
void ExitProcessLocked(Lock& l, Process* p, uint32_t code, ThreadRec* caller) {
    Kernel& k = K();
    if (p->exiting) {
        // Someone else ends it; a thread of the process ends with it.
        if (InfoOf(caller).process == p) throw ThreadExit{static_cast<NTSTATUS>(p->exitCode)};
        // A caller from outside waits for the exit already under way; its own exit code is
        // dropped, as the first one stands.
        k.BlockUntil(
            l, caller, [p] { return p->exited; }, "process '" + p->name + "' to end");
        return;
    }
    p->exiting = true;
    // Set before any thread is marked, because a marked thread takes its own exit code from here.
    p->exitCode = code;
    // The caller is left unmarked: it has to carry out the rest of the teardown, and a mark would
    // make its next wait throw.
    for (ThreadRec* t : p->threads)
        if (t != caller) InfoOf(t).terminating = true;
    // Has blocked threads test their conditions again, so that those in Wait see the mark and
    // unwind.
    k.SignalSweep(l);
    k.BlockUntil(
        l, caller, [p, caller] { return AllGone(p, caller); },
        "the threads of process '" + p->name + "' to end");
    // Requests of threads that act as the process (and the caller's) are cancelled with it.
    CancelRequests(
        l, caller, [p](const Request& r) { return r.process == p; }, true);
    for (;;) {
        // The table is read afresh before each close, so the loop copes with a table that changes
        // during a close and stops only when it is empty.
        std::vector<HANDLE> handles = p->handles.Handles();
        if (handles.empty()) break;
        CloseHandleIn(l, p, handles.front());
    }
    ReleaseTimePeriods(l, p);
    // This drops only the bookkeeping. The blocks themselves are user regions of the process and
    // go with its address space on the next line.
    p->globals.clear();
    MmDestroyAddressSpace(l, p);
    // Set after the whole teardown, so whoever waits for exited finds handles and memory already
    // gone. The sweep that follows lets those waiters notice.
    p->exited = true;
    k.calls.Record("ExitProcess", p->name + ", " + std::to_string(code));
    k.SignalSweep(l);
}

void State::OnShutdown() {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    // Processes end as at a system shutdown: their handles close before the drivers go.
    for (size_t i = 0; i < processes.size(); ++i) {
        // Ending a process can block, and the list may grow meanwhile, so each element is fetched
        // by index and no iterator is kept.
        Process* p = processes[i].get();
        if (!p->exited && !k.deadlocked) {
            ProcessRec* saved = static_cast<ProcessRec*>(self->process);
            ExitProcessLocked(l, p, 0, self);
            self->process = saved;
        }
    }
}

void State::CheckLeaks() {
    if (!requests.empty())
        K().Fail("win32",
                 std::to_string(requests.size()) + " user-mode request(s) still in flight at shutdown");
}

}  // namespace sim::detail::w32

using namespace sim::detail;
using namespace sim::detail::w32;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId) {
    (void)lpThreadAttributes;
    (void)dwStackSize;
    ThreadRec* self = Self();
    Kernel& k = K();
    // Called before the kernel lock is taken, as in the other functions here that start threads.
    k.ReapFinished();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    CheckTerminated(self);
    if (dwCreationFlags & CREATE_SUSPENDED) {
        k.Fail("win32", "CreateThread with CREATE_SUSPENDED is not supported");
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!lpStartAddress) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A thread that merely acts as the process is not marked as terminating, so it can get this
    // far during an exit. It sees the same error as an injected failure.
    if (p->exiting || k.faults.ShouldFail(sim::FaultCall{"CreateThread"})) {
        k.calls.Record("CreateThread", "failed");
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ThreadRec* t = CreateUserThread(
        l, p, p->name + " thread", [lpStartAddress, lpParameter] { return lpStartAddress(lpParameter); },
        false);
    // The id is known only once the thread exists, so the final name replaces the provisional one
    // here.
    t->name = p->name + " thread " + std::to_string(t->id);
    HANDLE h = ObInsertThread(l, p->handles, t, THREAD_ALL_ACCESS);
    // Thread ids are shown to user mode as four times the internal id, so internal id 3 reads as
    // 12. GetCurrentThreadId and Win32::ThreadPriority use the same scale.
    if (lpThreadId) *lpThreadId = static_cast<DWORD>(t->id) * 4;
    k.StartHost(t);
    k.calls.Record("CreateThread", t->name);
    SetError(ERROR_SUCCESS);
    k.SwitchPoint(l, self);
    return h;
}

// Leaves by exception, so destructors on the thread's stack run on the way to RunThread. Only user
// threads have that handler beneath them, hence the check on the kind.
void ExitThread(DWORD dwExitCode) {
    ThreadRec* self = Self();
    if (self->kind != ThreadKind::User) {
        K().Fail("win32", "ExitThread outside a Win32 thread");
        std::abort();
    }
    throw ThreadExit{static_cast<NTSTATUS>(dwExitCode)};
}

// Runs the teardown on the calling thread and then unwinds it. If another thread already began the
// exit, ExitProcessLocked throws first and the earlier exit code counts. RunThread does not end
// the process a second time, because exiting is set by then.
void ExitProcess(UINT uExitCode) {
    ThreadRec* self = Self();
    Kernel& k = K();
    {
        Lock l(k.mu);
        Process* p = ProcessOf(l, self);
        if (self->kind != ThreadKind::User) {
            k.Fail("win32", "ExitProcess outside a Win32 thread");
            std::abort();
        }
        ExitProcessLocked(l, p, uExitCode, self);
    }
    throw ThreadExit{static_cast<NTSTATUS>(uExitCode)};
}

HANDLE GetCurrentThread(void) {
    return CurrentThreadHandle();
}
HANDLE GetCurrentProcess(void) {
    return CurrentProcessHandle();
}
DWORD GetCurrentThreadId(void) {
    return static_cast<DWORD>(Self()->id) * 4;
}

DWORD GetCurrentProcessId(void) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    return static_cast<DWORD>(ProcessOf(l, self)->id);
}

namespace {

ThreadRec* ThreadOfHandle(Lock& l, ThreadRec* self, HANDLE h, ACCESS_MASK access) {
    // Called for its side effect: the lookup below is given no process, so the thread has to be
    // bound to one first.
    ProcessOf(l, self);
    ObjectHeader* o = nullptr;
    if (!NT_SUCCESS(ObResolveHandle(l, h, UserMode, ObType::Thread, access, &o))) return nullptr;
    return static_cast<ThreadRec*>(static_cast<KTHREAD*>(o->body)->PlatformThread);
}

}  // namespace

// Reports STILL_ACTIVE until the thread is in the Finished state, even if RunThread has already
// stored the code. A thread that exits with 259, the value of STILL_ACTIVE, looks as if it were
// still running.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    ThreadRec* t = ThreadOfHandle(l, self, hThread, 0);
    if (!t) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = t->state == ThreadState::Finished ? InfoOf(t).exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ThreadRec* t = ThreadOfHandle(l, self, hThread, 0);
    if (!t) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Accepts -2 to 2 and the two extremes, -15 and 15; a value such as 3 is refused and leaves
    // the priority as it was.
    bool valid = nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL ||
                 (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST);
    k.calls.Record("SetThreadPriority", t->name + ", " + std::to_string(nPriority));
    if (!valid) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The relative value is kept for GetThreadPriority, while the thread itself gets the absolute
    // one: 2 becomes 10 and -2 becomes 6.
    InfoOf(t).priority = nPriority;
    // In the normal priority class the base is 8; the two saturating values pin 1 and 15.
    t->priority = nPriority == THREAD_PRIORITY_IDLE            ? 1
                  : nPriority == THREAD_PRIORITY_TIME_CRITICAL ? 15
                                                               : 8 + nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    ThreadRec* t = ThreadOfHandle(l, self, hThread, 0);
    if (!t) {
        SetError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return InfoOf(t).priority;
}

// Runs a registered program by name. For "C:\Tools\My App.exe" -q, with its quotes, the word is
// first the quoted path and then My App.exe. An unquoted C:\Tools\calc /s gives calc, which
// matches a program registered as calc or calc.exe, in any case.
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow) {
    ThreadRec* self = Self();
    Kernel& k = K();
    k.ReapFinished();
    Lock l(k.mu);
    ProcessOf(l, self);
    State& s = S();
    std::string line = lpCmdLine ? lpCmdLine : "";
    k.calls.Record("WinExec", "\"" + line + "\", " + std::to_string(uCmdShow));
    // The first word names the program: quoted, or up to the first blank; the search ignores directories.
    std::string word;
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '"') {
        // Without a closing quote, the rest of the line is the name.
        size_t end = line.find('"', i + 1);
        word = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    } else {
        size_t end = line.find_first_of(" \t", i);
        word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    size_t slash = word.find_last_of("\\/");
    if (slash != std::string::npos) word = word.substr(slash + 1);
    // The loop does not stop at a match, so of several programs with the same name the one
    // registered last is run.
    const Program* found = nullptr;
    for (const Program& pr : s.programs)
        if (_stricmp(pr.fileName.c_str(), word.c_str()) == 0 ||
            _stricmp((pr.fileName).c_str(), (word + ".exe").c_str()) == 0)
            found = &pr;
    // Callers of WinExec take a result above 31 as success; ERROR_FILE_NOT_FOUND is 2.
    UINT result = found ? 33 : ERROR_FILE_NOT_FOUND;
    // A forced result of 31 or less also keeps a matching program from starting. A forced success
    // without a match is returned, but starts nothing.
    if (s.winExecResult) result = *s.winExecResult;
    if (found && result > 31) {
        Program pr = *found;
        // The program receives the whole line, its own name included, as its command line.
        StartProcess(l, pr.fileName, pr.entry, line, pr.options);
    }
    k.SwitchPoint(l, self);
    return result;
}

}  // extern "C"

// ---- the simulation's user-mode API ----

namespace sim {

namespace {
// The public object only carries a pointer to the record, which the state's list owns. The record
// stays there after the process has ended, so exit state can still be read.
w32::Process* Rec(const Process& p) {
    return static_cast<w32::Process*>(static_cast<ProcessRec*>(p.rec()));
}
Process Wrap(w32::Process* p) {
    return Process(static_cast<ProcessRec*>(p));
}
}  // namespace

int Process::Id() const {
    return Rec(*this)->id;
}
std::string Process::Name() const {
    return Rec(*this)->name;
}
bool Process::Is32Bit() const {
    return Rec(*this)->wow64;
}

bool Process::Exited() const {
    Lock l(K().mu);
    return Rec(*this)->exited;
}

// The code is stored when the exit begins but is reported only when the teardown is complete;
// until then the answer is STILL_ACTIVE.
uint32_t Process::ExitCode() const {
    Lock l(K().mu);
    return Rec(*this)->exited ? Rec(*this)->exitCode : STILL_ACTIVE;
}

int Process::ThreadCount() const {
    Lock l(K().mu);
    return static_cast<int>(Rec(*this)->threads.size());
}

// Runs fn on the calling thread, with no new thread: for its duration, calls count as made by this
// process. The binding is undone even if fn throws.
void Process::Run(const std::function<void()>& fn) const {
    ActAs as(*this);
    fn();
}

// The thread is not a main thread, so its return does not by itself end the process, though as the
// last thread of a started program it does. Its exit code is 0 if fn returns.
void Process::StartThread(std::string name, std::function<void()> fn) const {
    Kernel& k = K();
    k.ReapFinished();
    Lock l(k.mu);
    w32::Process* p = Rec(*this);
    if (p->exiting) {
        k.Fail("win32", "thread started in process '" + p->name + "', which has ended");
        return;
    }
    ThreadRec* t = w32::CreateUserThread(
        l, p, p->name + " " + name,
        [fn = std::move(fn)] {
            fn();
            return 0u;
        },
        false);
    k.StartHost(t);
}

// Blocks until the process is gone. The caller must not be acting as that process at the time,
// which is reported as a failure.
void Process::Terminate(uint32_t exitCode) const {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    w32::Process* p = Rec(*this);
    if (self->process == static_cast<ProcessRec*>(p)) {
        k.Fail("win32", "Process::Terminate from a thread that acts as the process");
        return;
    }
    w32::ExitProcessLocked(l, p, exitCode, self);
}

bool Process::WaitForExit(Time limit) const {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    w32::Process* p = Rec(*this);
    // The limit counts from the current simulated time. The flag is read again after the wait to
    // tell an exit from a timeout.
    k.BlockUntil(
        l, self, [p] { return p->exited; }, "process '" + p->name + "' to end", k.now + limit);
    return p->exited;
}

std::vector<HandleInfo> Process::Handles() const {
    Lock l(K().mu);
    std::vector<HandleInfo> out;
    w32::Process* p = Rec(*this);
    // The lock is held across the listing and the lookups, so each listed handle still has its
    // entry.
    for (HANDLE h : p->handles.Handles()) {
        const HandleEntry* e = p->handles.Find(h);
        out.push_back(HandleInfo{reinterpret_cast<uint64_t>(h), ObTypeName(e->object->type), e->object->name,
                                 e->access});
    }
    return out;
}

size_t Process::HandleCount() const {
    Lock l(K().mu);
    return Rec(*this)->handles.Count();
}

void* Process::Allocate(uint64_t bytes) const {
    Lock l(K().mu);
    return MmAllocateUser(l, Rec(*this), bytes, "test buffer");
}

void Process::Free(void* base) const {
    Lock l(K().mu);
    if (!MmFreeUser(l, Rec(*this), base))
        K().Fail("win32", "Process::Free of " + Hex(reinterpret_cast<uint64_t>(base)) +
                              ", which is no region of '" + Rec(*this)->name + "'");
}

void Process::Protect(void* base, MemoryAccess access) const {
    Lock l(K().mu);
    MemAccess a = access == MemoryAccess::None       ? MemAccess::None
                  : access == MemoryAccess::ReadOnly ? MemAccess::ReadOnly
                                                     : MemAccess::ReadWrite;
    if (!MmProtectUser(l, base, a))
        K().Fail("win32",
                 "Process::Protect of " + Hex(reinterpret_cast<uint64_t>(base)) + ", which is no region");
}

// Keeps the previous binding, so scopes can nest. They must end in reverse order and on the thread
// that opened them, because the destructor writes to whichever thread runs it.
ActAs::ActAs(const Process& p) {
    ThreadRec* self = Self();
    Lock l(K().mu);
    saved_ = self->process;
    self->process = static_cast<ProcessRec*>(Rec(p));
}

ActAs::~ActAs() {
    if (!Machine::Current()) return;  // the machine went first
    ThreadRec* self = Self();
    Lock l(K().mu);
    self->process = saved_;
}

// WinExec compares names without their directory, so a program must be registered under its bare
// file name to be found.
void Win32::RegisterProgram(std::string fileName, ProgramEntry entry, ProcessOptions options) {
    Lock l(K().mu);
    w32::S().programs.push_back(w32::Program{std::move(fileName), std::move(entry), options});
}

// The process has no thread and does not end by itself: it lasts until Terminate, an ExitProcess
// made in it, or shutdown.
Process Win32::NewProcess(std::string name, ProcessOptions options) {
    Lock l(K().mu);
    return Wrap(w32::NewProcess(l, std::move(name), options));
}

Process Win32::Start(std::string name, ProgramEntry entry, std::string commandLine, ProcessOptions options) {
    Kernel& k = K();
    k.ReapFinished();
    Lock l(k.mu);
    return Wrap(w32::StartProcess(l, std::move(name), std::move(entry), std::move(commandLine), options));
}

Process Win32::StartProgram(const std::string& commandLine) {
    Kernel& k = K();
    size_t before;
    {
        Lock l(k.mu);
        before = w32::S().processes.size();
    }
    std::optional<uint32_t> saved;
    {
        Lock l(k.mu);
        saved = w32::S().winExecResult;
        // A result forced with SetWinExecResult could keep the program from starting, so it is
        // lifted for this call and put back afterwards.
        w32::S().winExecResult.reset();
    }
    // WinExec takes the kernel lock itself, so the scopes above have to be closed by now.
    WinExec(commandLine.c_str(), SW_SHOW);
    Lock l(k.mu);
    w32::S().winExecResult = saved;
    auto& ps = w32::S().processes;
    return ps.size() > before ? Wrap(ps.back().get()) : Process();
}

// The same process that ProcessOf gives to unbound threads; whichever of the two is called first
// creates it.
Process Win32::TestProcess() {
    Lock l(K().mu);
    w32::State& s = w32::S();
    if (!s.testProcess) s.testProcess = w32::NewProcess(l, "test", {});
    return Wrap(s.testProcess);
}

std::vector<Process> Win32::Processes() {
    Lock l(K().mu);
    std::vector<Process> out;
    for (auto& p : w32::S().processes) out.push_back(Wrap(p.get()));
    return out;
}

// Added to the milliseconds that timeGetTime returns, modulo 2^32, so the wraparound can be
// reached early: at 512 ms, an offset of 4294967040 reads as 256.
void Win32::SetTimeOffset(uint32_t ms) {
    Lock l(K().mu);
    w32::S().timeOffset = ms;
}

void Win32::SetSystemDirectory(std::string directory) {
    Lock l(K().mu);
    w32::S().systemDirectory = std::move(directory);
}

void Win32::SetGlobalGranularity(uint64_t bytes) {
    Lock l(K().mu);
    // GlobalAlloc divides by this value, so 0 is stored as 1, which means no rounding. With 16, a
    // request for 20 bytes becomes 32. Blocks already allocated keep their size.
    w32::S().globalGranularity = bytes ? bytes : 1;
}

void Win32::SetWinExecResult(std::optional<uint32_t> value) {
    Lock l(K().mu);
    w32::S().winExecResult = value;
}

uint64_t Win32::SynchronousRequestsPended() {
    Lock l(K().mu);
    return w32::S().synchronousPended;
}

size_t Win32::RequestsInFlight() {
    Lock l(K().mu);
    return w32::S().requests.size();
}

std::vector<LockedMdl> Win32::LockedMdls() {
    Lock l(K().mu);
    std::vector<LockedMdl> out;
    for (auto& m : MmLockedMdls(l))
        out.push_back(LockedMdl{m.mdl, m.address, m.length, m.process ? m.process->id : 0, m.systemView});
    return out;
}

std::vector<SystemView> Win32::SystemViews() {
    Lock l(K().mu);
    std::vector<SystemView> out;
    for (auto& [a, n] : MmSystemViews(l)) out.push_back(SystemView{a, n});
    return out;
}

bool Win32::SystemViewLive(const void* address) {
    Lock l(K().mu);
    return MmSystemViewLive(l, address);
}

// Takes the id as user mode sees it, four times the internal one. An unknown id gives the normal
// priority, which cannot be told from a real one.
int Win32::ThreadPriority(uint32_t threadId) {
    Lock l(K().mu);
    for (auto& [t, info] : w32::S().threads)
        if (static_cast<uint32_t>(t->id) * 4 == threadId) return info.priority;
    return THREAD_PRIORITY_NORMAL;
}

std::vector<std::string> Win32::NamedObjects() {
    Lock l(K().mu);
    std::vector<std::string> out;
    for (auto& [n, h] : w32::S().names) out.push_back(h->name);
    return out;
}

}  // namespace sim
