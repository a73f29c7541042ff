// Simulated user mode for tests and the lab: programs, processes, their threads, handles and memory.
//
// A process has its own handle table, user address space and threads. A test body can act as a thread of a
// process (ActAs, Process::Run); Win32 calls from a test thread that acts as no process use the machine's
// test process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

// A program's entry point: it runs as the main thread of a new process, and its return ends the process
// (as WinMain's return does) with the value as exit code.
using ProgramEntry = std::function<uint32_t(const std::string& commandLine)>;

struct ProcessOptions {
    // A 32-bit process: user addresses below 2^31 and small handle values, so that values sign-extended into
    // 64-bit request fields are unchanged (every simulated process keeps both properties).
    bool is32Bit = false;
};

enum class MemoryAccess { None, ReadOnly, ReadWrite };

struct HandleInfo {
    uint64_t value;
    std::string type;  // "event", "mutant", "thread", "file", "key", ...
    std::string name;  // the object's name, where it has one
    uint32_t access;
};

struct LockedMdl {
    const void* mdl;
    const void* address;
    uint64_t length;
    int processId;           // 0 for kernel memory
    const void* systemView;  // null when not mapped to system space
};

struct SystemView {
    const void* address;
    uint64_t bytes;
};

class Process {
  public:
    Process() = default;
    explicit operator bool() const { return rec_ != nullptr; }
    bool operator==(const Process& o) const { return rec_ == o.rec_; }

    int Id() const;
    std::string Name() const;
    bool Is32Bit() const;
    bool Exited() const;
    uint32_t ExitCode() const;  // STILL_ACTIVE (259) while it runs
    int ThreadCount() const;

    // Runs fn on the calling thread acting as a thread of this process.
    void Run(const std::function<void()>& fn) const;
    // Starts a Win32 thread of the process running fn.
    void StartThread(std::string name, std::function<void()> fn) const;
    // Ends the process from outside it (TerminateProcess): its threads end at their next Win32 call, their
    // requests are cancelled, its handles close (cleanup and close reach the drivers), its memory goes.
    void Terminate(uint32_t exitCode) const;
    // Lets the machine run until the process has ended; false when it has not within the limit.
    bool WaitForExit(Time limit) const;

    std::vector<HandleInfo> Handles() const;
    size_t HandleCount() const;

    // User memory: a zero-filled region of whole pages between guard pages, registered to this process
    // (drivers can probe and lock it). Null when the user address space is exhausted.
    void* Allocate(uint64_t bytes) const;
    void Free(void* base) const;
    // Makes a region inaccessible or read-only (to invalidate memory between a probe and a read).
    void Protect(void* base, MemoryAccess access) const;

    void* rec() const { return rec_; }
    explicit Process(void* rec) : rec_(rec) {}

  private:
    void* rec_ = nullptr;
};

// The calling thread acts as a thread of the process until the scope ends.
class ActAs {
  public:
    explicit ActAs(const Process& p);
    ~ActAs();
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

  private:
    void* saved_;
};

// The user-mode side of a machine.
class Win32 {
  public:
    explicit Win32(Machine& m) : m_(m) {}

    // Registers a program under its file name ("Qzdp3517.exe"); WinExec finds it by the first word of its
    // command line (the name without directory, compared without case).
    void RegisterProgram(std::string fileName, ProgramEntry entry, ProcessOptions options = {});
    // A process without threads: a test acts as its thread (ActAs, Process::Run).
    Process NewProcess(std::string name, ProcessOptions options = {});
    // Starts a process whose main thread runs entry with the command line.
    Process Start(std::string name, ProgramEntry entry, std::string commandLine = "",
                  ProcessOptions options = {});
    // Starts a registered program as WinExec does; an empty Process when none has the name.
    Process StartProgram(const std::string& commandLine);
    // The process of test threads that act as no other.
    Process TestProcess();
    std::vector<Process> Processes();

    // --- settings ---
    // timeGetTime = interrupt time / 10000 + offset (mod 2^32).
    void SetTimeOffset(uint32_t ms);
    // GetSystemDirectory's answer (a trailing backslash is kept if given).
    void SetSystemDirectory(std::string directory);
    // GlobalSize is the request rounded up to this many bytes (default: a page).
    void SetGlobalGranularity(uint64_t bytes);
    // WinExec answers this value when set (starting the program only when it is above 31).
    void SetWinExecResult(std::optional<uint32_t> value);

    // --- inspection ---
    // Synchronous DeviceIoControl calls whose driver left the request pending.
    uint64_t SynchronousRequestsPended();
    // DeviceIoControl requests issued from user mode that have not completed.
    size_t RequestsInFlight();
    std::vector<LockedMdl> LockedMdls();
    std::vector<SystemView> SystemViews();
    bool SystemViewLive(const void* address);
    // SetThreadPriority's last value for the thread (THREAD_PRIORITY_NORMAL when never set).
    int ThreadPriority(uint32_t threadId);
    // Named events and mutexes that exist, by name.
    std::vector<std::string> NamedObjects();

  private:
    Machine& m_;
};

}  // namespace sim
