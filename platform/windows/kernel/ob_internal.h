// Object manager internals: object headers, references and handle tables.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "sched.h"

namespace sim::detail {

enum class ObType { Thread, Event, Mutant, Semaphore, Device, Driver, File, SymbolicLink, Key, Process, Other };
const char* ObTypeName(ObType type);

struct ObjectHeader {
    ObType type = ObType::Other;
    LONG refs = 1;
    void* body = nullptr;
    std::string name;
    // Runs (with the machine lock held) when the last reference goes.
    std::function<void(ObjectHeader*)> onLastReference;
};

// Creates an object for body with one reference, owned by the caller.
ObjectHeader* ObCreate(Lock& l, ObType type, void* body, std::function<void(ObjectHeader*)> onLastReference = {});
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

}  // namespace sim::detail
