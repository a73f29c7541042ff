// Win32 layer internals: processes, their threads, named objects, requests in flight and settings.
//
// Every blocking Win32 call goes through Wait(), which lets the scheduler run others and ends a thread
// whose process is being terminated.
#pragma once

#include <windows.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/mm_internal.h"
#include "kernel/ob_internal.h"
#include "sim/process.h"

namespace sim::detail::w32 {

struct GlobalBlock {
    void* address = nullptr;
    uint64_t size = 0;  // what GlobalSize reports: the request rounded up to the granularity
    int locks = 0;
    bool moveable = false;
};

struct Process : ProcessRec {
    std::string commandLine;
    std::vector<ThreadRec*> threads;  // live threads created by the process (its main thread included)
    bool autoExit = false;  // ends when its last thread ends (started processes; not test processes)
    bool exiting = false;
    bool exited = false;
    uint32_t exitCode = STILL_ACTIVE;
    std::map<uint64_t, GlobalBlock> globals;  // by HGLOBAL value
    uint64_t nextGlobal = 0x10000;
    std::map<UINT, int> timePeriods;  // timeBeginPeriod requests not yet ended
};

struct ThreadInfo {
    Process* process = nullptr;
    bool terminating = false;
    bool finished = false;
    int priority = THREAD_PRIORITY_NORMAL;
    uint32_t exitCode = STILL_ACTIVE;
};

// A DeviceIoControl in flight.
struct Request {
    PIRP irp = nullptr;
    ThreadRec* thread = nullptr;
    Process* process = nullptr;
    PFILE_OBJECT file = nullptr;
    LPOVERLAPPED overlapped = nullptr;
    ObjectHeader* event = nullptr;  // the OVERLAPPED's event, referenced until completion
    PMDL mdl = nullptr;
    ULONG code = 0;
    bool done = false;
    bool completing = false;             // the I/O manager is finishing it: no cancel may start
    std::vector<ThreadRec*> cancellers;  // threads inside IoCancelIrp for it
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

struct Program {
    std::string fileName;
    sim::ProgramEntry entry;
    sim::ProcessOptions options;
};

struct State : Extension {
    explicit State(Machine& m);
    ~State() override;
    void OnShutdown() override;
    void CheckLeaks() override;

    Machine& machine;
    std::vector<std::unique_ptr<Process>> processes;
    Process* testProcess = nullptr;  // the process of test threads that act as no other
    int nextProcessId = 4;
    std::map<const ThreadRec*, ThreadInfo> threads;
    std::map<std::u16string, ObjectHeader*> names;  // folded name -> named event or mutex
    std::set<KMUTANT*> mutexes;                     // Win32 mutexes, for abandonment at thread end
    std::set<KEVENT*> events;                       // Win32 events (a leaked reference keeps one alive)
    std::set<const CRITICAL_SECTION*> sections;     // initialised critical sections
    std::list<std::shared_ptr<Request>> requests;   // in flight
    std::vector<Program> programs;

    // Settings and records
    uint32_t timeOffset = 0;
    std::string systemDirectory = "C:\\Windows\\system32";
    uint64_t globalGranularity = PAGE_SIZE;
    std::optional<uint32_t> winExecResult;
    uint64_t synchronousPended = 0;
};

State& S();

// The calling thread's process: its own, or the test process for test threads; a kernel thread is a
// verifier failure (and gets the test process).
Process* ProcessOf(Lock& l, ThreadRec* self);
ThreadInfo& InfoOf(ThreadRec* t);

void SetError(DWORD error);
DWORD ErrorOf(NTSTATUS status);

// Blocks until ready() holds (under the machine lock), the deadline (absolute, already on the tick) passes,
// or the thread is terminated, which ends it (ThreadExit). Returns false on time-out and on a machine
// deadlock.
bool Wait(Lock& l, ThreadRec* self, const std::function<bool()>& ready, std::string what,
          std::optional<Time> deadline = std::nullopt);
// Ends the calling thread when its process terminates it (at every Win32 call that can block).
void CheckTerminated(ThreadRec* self);
// The due time of a wait of `ms` milliseconds, on the clock tick; none for INFINITE.
std::optional<Time> DueIn(DWORD ms);

// Removes a handle from the process and releases what it holds (file objects get cleanup and close). The lock
// is released while a driver runs.
bool CloseHandleIn(Lock& l, Process* p, HANDLE h);

// Cancels the requests `match` selects and, with wait, waits until all of them have completed.
void CancelRequests(Lock& l, ThreadRec* self, const std::function<bool(const Request&)>& match, bool wait);

// Named objects share one namespace for the whole machine; names compare without case.
std::u16string FoldName(const std::u16string& name);
std::u16string Wide(LPCSTR s);
std::u16string Wide(LPCWSTR s);

// Starts a process whose main thread runs entry; its return ends the process.
Process* StartProcess(Lock& l, std::string name, sim::ProgramEntry entry, std::string commandLine,
                      sim::ProcessOptions options);
Process* NewProcess(Lock& l, std::string name, sim::ProcessOptions options);
// Ends the process: its other threads end, its requests are cancelled, its handles close, its memory goes.
void ExitProcessLocked(Lock& l, Process* p, uint32_t code, ThreadRec* caller);

// Drops the process's timeBeginPeriod requests (at its exit).
void ReleaseTimePeriods(Lock& l, Process* p);

}  // namespace sim::detail::w32
