// Object manager: objects with reference counts, the kernel handle table, ZwClose.
#include <memory>
#include <unordered_map>

#include "ob_internal.h"

namespace sim::detail {

namespace {

// Keeps reference-counted headers for object bodies and maps handles to them. ObCreate registers a
// header under its body's address, a handle holds one reference, and the last ObDereference runs
// the header's callback after dropping the header, except that thread headers stay registered. The
// exported routines take the machine lock and then use the functions with a Lock parameter, which
// expect it held. HandleTable and ObResolveHandle turn a handle into a header without touching its
// reference count, so a caller that keeps the object must add a reference while still locked.
struct ObjectManager : Extension {
    explicit ObjectManager(Machine&) {}
    // The map owns the headers and is keyed by body address, so a plain object pointer from a
    // driver finds its header, and erasing an entry destroys the header.
    std::unordered_map<const void*, std::unique_ptr<ObjectHeader>> objects;
    HandleTable kernelHandles{true};
    void CheckLeaks() override {
        // Thread objects live as long as the machine; other objects must be gone.
        for (auto& [body, h] : objects) {
            if (h->type == ObType::Thread) continue;
            K().Fail("object", std::string(ObTypeName(h->type)) + " object " +
                                   Hex(reinterpret_cast<uint64_t>(body)) +
                                   (h->name.empty() ? "" : " '" + h->name + "'") + " still has " +
                                   std::to_string(h->refs) + " reference(s) at shutdown");
        }
    }
};

ObjectManager& Om() {
    return K().machine.Ext<ObjectManager>();
}

}  // namespace

const char* ObTypeName(ObType type) {
    switch (type) {
        case ObType::Thread:
            return "thread";
        case ObType::Event:
            return "event";
        case ObType::Mutant:
            return "mutant";
        case ObType::Semaphore:
            return "semaphore";
        case ObType::Device:
            return "device";
        case ObType::Driver:
            return "driver";
        case ObType::File:
            return "file";
        case ObType::SymbolicLink:
            return "symbolic link";
        case ObType::Key:
            return "key";
        case ObType::Process:
            return "process";
        default:
            return "other";
    }
}

// The body must not be registered yet: assigning over an existing entry would destroy the old
// header while handles may still point at it.
ObjectHeader* ObCreate(Lock& l, ObType type, void* body, std::function<void(ObjectHeader*)> onLastReference) {
    (void)l;
    auto h = std::make_unique<ObjectHeader>();
    h->type = type;
    h->body = body;
    h->onLastReference = std::move(onLastReference);
    ObjectHeader* raw = h.get();
    Om().objects[body] = std::move(h);
    return raw;
}

ObjectHeader* ObFind(const void* body) {
    auto& objects = Om().objects;
    auto it = objects.find(body);
    return it == objects.end() ? nullptr : it->second.get();
}

void ObReference(Lock& l, ObjectHeader* h) {
    (void)l;
    ++h->refs;
}

// The final dereference of a non-thread object frees h, so callers must read what they need from
// it beforehand.
void ObDereference(Lock& l, ObjectHeader* h) {
    if (h->refs <= 0) {
        K().Fail("object", std::string("unbalanced dereference of a ") + ObTypeName(h->type) + " object");
        return;
    }
    if (--h->refs > 0) return;
    // Callback, body and type are taken out first because the erase below destroys h with its
    // fields.
    auto cb = std::move(h->onLastReference);
    void* body = h->body;
    ObType type = h->type;
    // A thread header stays in the map with refs 0, so ObFind still finds it and ObInsertThread
    // can raise it from 0 to 1 again.
    if (type != ObType::Thread) Om().objects.erase(body);  // h is gone from here on
    if (cb) {
        // The callback sees a temporary header with just type and body filled in; it must not keep
        // the pointer, which dies when the callback returns.
        ObjectHeader copy;
        copy.type = type;
        copy.body = body;
        cb(&copy);
    }
    (void)l;
}

// Values grow by 4 and are not reused after Remove. The first key is 4: a process table returns it
// as it is, the kernel table returns 0xFFFFFFFF80000004.
HANDLE HandleTable::Insert(ObjectHeader* object, ACCESS_MASK access) {
    uint64_t v = next_;
    next_ += 4;
    entries_[v] = HandleEntry{object, access};
    ++object->handleCount;
    uint64_t h = kernel_ ? (v | 0xFFFFFFFF80000000ULL) : v;
    return reinterpret_cast<HANDLE>(h);
}

// Undoes the encoding of Insert: 0xFFFFFFFF80000004 & 0x7FFFFFFF gives key 4 again.
static uint64_t HandleKey(HANDLE h, bool kernel) {
    uint64_t v = reinterpret_cast<uint64_t>(h);
    return kernel ? (v & 0x7FFFFFFFULL) : v;
}

// The kind is checked before the lookup, since masking would otherwise let process handle 4 match
// key 4 of the kernel table. The result points into the map and is good until that entry is
// removed.
const HandleEntry* HandleTable::Find(HANDLE h) const {
    if (IsKernelHandle(h) != kernel_) return nullptr;
    auto it = entries_.find(HandleKey(h, kernel_));
    return it == entries_.end() ? nullptr : &it->second;
}

// Lowers handleCount but not refs: the handle's reference passes to the caller, who must drop it,
// as ZwClose does.
ObjectHeader* HandleTable::Remove(HANDLE h) {
    if (IsKernelHandle(h) != kernel_) return nullptr;
    auto it = entries_.find(HandleKey(h, kernel_));
    if (it == entries_.end()) return nullptr;
    ObjectHeader* o = it->second.object;
    entries_.erase(it);
    --o->handleCount;
    return o;
}

// The map is ordered by key and keys only grow, so the handles come out in the order they were
// inserted.
std::vector<HANDLE> HandleTable::Handles() const {
    std::vector<HANDLE> out;
    for (auto& [v, e] : entries_)
        out.push_back(reinterpret_cast<HANDLE>(kernel_ ? (v | 0xFFFFFFFF80000000ULL) : v));
    return out;
}

HandleTable& KernelHandles() {
    return Om().kernelHandles;
}

bool IsKernelHandle(HANDLE h) {
    return (reinterpret_cast<uint64_t>(h) >> 63) != 0;
}

HANDLE ObInsertThread(Lock& l, ThreadRec* t) {
    return ObInsertThread(l, KernelHandles(), t, THREAD_ALL_ACCESS);
}

// The handle needs a reference of its own. A header created here brings one with it; a header
// already registered gets one more.
HANDLE ObInsertThread(Lock& l, HandleTable& table, ThreadRec* t, ACCESS_MASK access) {
    ObjectHeader* h = ObFind(&t->kthread);
    if (!h)
        h = ObCreate(l, ObType::Thread, &t->kthread);
    else
        ObReference(l, h);
    return table.Insert(h, access);
}

ProcessRec* CurrentProcess() {
    return static_cast<ProcessRec*>(Self()->process);
}

NTSTATUS ObResolveHandle(Lock& l, HANDLE handle, KPROCESSOR_MODE mode, std::optional<ObType> type,
                         ACCESS_MASK desired, ObjectHeader** object, ACCESS_MASK* granted) {
    *object = nullptr;
    ObjectHeader* h = nullptr;
    ACCESS_MASK access = 0;
    // The pseudo-handles are -1 and -2 and so have the top bit set; they must be tested before
    // IsKernelHandle, which would take them for kernel handles.
    if (handle == CurrentThreadHandle()) {
        ThreadRec* self = Self();
        h = ObFind(&self->kthread);
        if (!h) h = ObCreate(l, ObType::Thread, &self->kthread);
        access = THREAD_ALL_ACCESS;
    } else if (handle == CurrentProcessHandle() || handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    } else if (IsKernelHandle(handle)) {
        if (mode != KernelMode) return STATUS_INVALID_HANDLE;
        const HandleEntry* e = KernelHandles().Find(handle);
        if (!e) return STATUS_INVALID_HANDLE;
        h = e->object;
        access = e->access;
    } else {
        ProcessRec* p = CurrentProcess();
        const HandleEntry* e = p ? p->handles.Find(handle) : nullptr;
        if (!e) return STATUS_INVALID_HANDLE;
        h = e->object;
        access = e->access;
    }
    // The type is checked before the access, so a handle that fails both reports the mismatch. For
    // access, a grant of 0x1 against a desired 0x3 leaves 0x1 after masking, which is not 0x3, and
    // is denied.
    if (type && h->type != *type) return STATUS_OBJECT_TYPE_MISMATCH;
    // Kernel-mode callers are trusted with every access, as on Windows.
    if (mode != KernelMode && (access & desired) != desired) return STATUS_ACCESS_DENIED;
    *object = h;
    if (granted) *granted = access;
    return STATUS_SUCCESS;
}

}  // namespace sim::detail

using namespace sim::detail;

// Object types as drivers name them in ObReferenceObjectByHandle.
struct _OBJECT_TYPE {
    ObType type;
};

namespace {
_OBJECT_TYPE g_eventType{ObType::Event};
_OBJECT_TYPE g_semaphoreType{ObType::Semaphore};
_OBJECT_TYPE g_threadType{ObType::Thread};
_OBJECT_TYPE g_processType{ObType::Process};
_OBJECT_TYPE g_fileType{ObType::File};
_OBJECT_TYPE g_keyType{ObType::Key};
// The exported symbols point at these pointers, so a driver's *ExEventObjectType yields the
// POBJECT_TYPE whose type field ObReferenceObjectByHandle compares.
POBJECT_TYPE g_eventTypeRef = &g_eventType;
POBJECT_TYPE g_semaphoreTypeRef = &g_semaphoreType;
POBJECT_TYPE g_threadTypeRef = &g_threadType;
POBJECT_TYPE g_processTypeRef = &g_processType;
POBJECT_TYPE g_fileTypeRef = &g_fileType;
POBJECT_TYPE g_keyTypeRef = &g_keyType;
}  // namespace

extern "C" {

POBJECT_TYPE* ExEventObjectType = &g_eventTypeRef;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypeRef;
POBJECT_TYPE* PsThreadType = &g_threadTypeRef;
POBJECT_TYPE* PsProcessType = &g_processTypeRef;
POBJECT_TYPE* IoFileObjectType = &g_fileTypeRef;
POBJECT_TYPE* CmKeyObjectType = &g_keyTypeRef;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    *Object = nullptr;
    if (self->irql > APC_LEVEL)
        k.Fail("irql", "ObReferenceObjectByHandle at IRQL " + std::to_string(self->irql) +
                           " (PASSIVE_LEVEL or APC_LEVEL)");
    NTSTATUS status;
    ObjectHeader* h = nullptr;
    ACCESS_MASK granted = 0;
    // An injected fault takes the place of the lookup and looks to the driver like a bad handle.
    if (k.faults.ShouldFail(sim::FaultCall{"ObReferenceObjectByHandle", 0, 0, Handle})) {
        status = STATUS_INVALID_HANDLE;
    } else {
        std::optional<ObType> type;
        if (ObjectType) type = ObjectType->type;
        status = ObResolveHandle(l, Handle, AccessMode, type, DesiredAccess, &h, &granted);
    }
    // The reference is taken under the same lock as the lookup, so the object cannot lose its last
    // reference in between. The caller owns it and gives it back through ObfDereferenceObject.
    if (NT_SUCCESS(status)) {
        ObReference(l, h);
        *Object = h->body;
        if (HandleInformation) {
            HandleInformation->HandleAttributes = 0;
            HandleInformation->GrantedAccess = granted;
        }
    }
    k.calls.Record("ObReferenceObjectByHandle", Hex(reinterpret_cast<uint64_t>(Handle)) + ", " +
                                                    (AccessMode == KernelMode ? "KernelMode" : "UserMode") +
                                                    " -> " + Hex(static_cast<ULONG>(status)));
    k.SwitchPoint(l, self);
    return status;
}

// Looks in the kernel table alone. A process handle is refused by its clear top bit, and -2 masks
// to 0x7FFFFFFE, which is no multiple of 4 and so no key.
NTSTATUS ZwClose(HANDLE Handle) {
    Kernel& k = K();
    Lock l(k.mu);
    ObjectHeader* o = KernelHandles().Remove(Handle);
    if (!o) return STATUS_INVALID_HANDLE;
    ObDereference(l, o);
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    Kernel& k = K();
    Lock l(k.mu);
    ObjectHeader* h = ObFind(Object);
    if (!h) {
        k.Fail("object",
               "ObReferenceObject on " + Hex(reinterpret_cast<uint64_t>(Object)) + ", which is no object");
        return 0;
    }
    ObReference(l, h);
    return h->refs;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    Kernel& k = K();
    Lock l(k.mu);
    ObjectHeader* h = ObFind(Object);
    if (!h) {
        k.Fail("object",
               "ObDereferenceObject on " + Hex(reinterpret_cast<uint64_t>(Object)) + ", which is no object");
        return 0;
    }
    // The count is worked out before the call because h may be freed by it.
    LONG left = h->refs - 1;
    ObDereference(l, h);
    return left;
}

}  // extern "C"
