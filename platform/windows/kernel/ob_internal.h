// Object manager internals: object headers, references and handle tables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "sched.h"

namespace sim::detail {

enum class ObType {
    Thread,
    Event,
    Mutant,
    Semaphore,
    Device,
    Driver,
    File,
    SymbolicLink,
    Key,
    Process,
    Other
};
const char* ObTypeName(ObType type);

struct ObjectHeader {
    ObType type = ObType::Other;
    LONG refs = 1;
    void* body = nullptr;
    std::string name;
    // Handles open on the object, in every table (a file object's cleanup follows its last handle).
    LONG handleCount = 0;
    // Runs (with the machine lock held) when the last reference goes.
    std::function<void(ObjectHeader*)> onLastReference;
};

// Creates an object for body with one reference, owned by the caller.
ObjectHeader* ObCreate(Lock& l, ObType type, void* body,
                       std::function<void(ObjectHeader*)> onLastReference = {});
ObjectHeader* ObFind(const void* body);
void ObReference(Lock& l, ObjectHeader* h);
void ObDereference(Lock& l, ObjectHeader* h);

struct HandleEntry {
    ObjectHeader* object;
    ACCESS_MASK access;
};

// A handle table: the kernel's (handles with the top bit set) or a process's (small multiples of 4).
class HandleTable {
  public:
    explicit HandleTable(bool kernel) : kernel_(kernel) {}
    // Takes over one reference of the object.
    HANDLE Insert(ObjectHeader* object, ACCESS_MASK access);
    const HandleEntry* Find(HANDLE h) const;
    // Removes the entry and returns its object (still referenced by the caller now), or null.
    ObjectHeader* Remove(HANDLE h);
    size_t Count() const { return entries_.size(); }
    std::vector<HANDLE> Handles() const;
    bool IsKernel() const { return kernel_; }

  private:
    bool kernel_;
    uint64_t next_ = 4;
    std::map<uint64_t, HandleEntry> entries_;
};

HandleTable& KernelHandles();
bool IsKernelHandle(HANDLE h);

// A system thread's handle in the kernel table.
HANDLE ObInsertThread(Lock& l, ThreadRec* t);
// A handle to t's thread object in any table, with the access given.
HANDLE ObInsertThread(Lock& l, HandleTable& table, ThreadRec* t, ACCESS_MASK access);

// The pseudo-handles of the current process and thread (NtCurrentProcess, NtCurrentThread, and Win32's
// GetCurrentProcess, GetCurrentThread).
inline HANDLE CurrentProcessHandle() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
inline HANDLE CurrentThreadHandle() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

// A simulated process as the kernel sees it: its handle table, and the owner of user regions (mm). The
// Win32 layer derives its process record from it.
struct ProcessRec {
    virtual ~ProcessRec() = default;
    int id = 0;
    std::string name;
    bool wow64 = false;  // a 32-bit process
    HandleTable handles{false};
};

// The calling thread's process, or null for system threads, the DPC context and test threads outside any
// process.
ProcessRec* CurrentProcess();

// Resolves a handle as ObReferenceObjectByHandle does, without taking a reference: a kernel handle (top bit
// set) from UserMode is invalid; other handles are looked up in the current process's table, kernel handles
// in the kernel table; NtCurrentThread names the calling thread. With a type, another type gives
// STATUS_OBJECT_TYPE_MISMATCH; from UserMode, access not granted gives STATUS_ACCESS_DENIED.
NTSTATUS ObResolveHandle(Lock& l, HANDLE handle, KPROCESSOR_MODE mode, std::optional<ObType> type,
                         ACCESS_MASK desired, ObjectHeader** object, ACCESS_MASK* granted = nullptr);

}  // namespace sim::detail
