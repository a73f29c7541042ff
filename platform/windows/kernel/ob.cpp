// Object manager: objects with reference counts, the kernel handle table, ZwClose.
#include <memory>
#include <unordered_map>

#include "ob_internal.h"

namespace sim::detail {

namespace {

struct ObjectManager : Extension {
    explicit ObjectManager(Machine&) {}
    std::unordered_map<const void*, std::unique_ptr<ObjectHeader>> objects;
    HandleTable kernelHandles{true};
    void CheckLeaks() override {
        // Thread objects live as long as the machine; other objects must be gone.
        for (auto& [body, h] : objects) {
            if (h->type == ObType::Thread) continue;
            K().Fail("object", std::string(ObTypeName(h->type)) + " object " + Hex(reinterpret_cast<uint64_t>(body)) +
                                   (h->name.empty() ? "" : " '" + h->name + "'") + " still has " +
                                   std::to_string(h->refs) + " reference(s) at shutdown");
        }
    }
};

ObjectManager& Om() { return K().machine.Ext<ObjectManager>(); }

}  // namespace

const char* ObTypeName(ObType type) {
    switch (type) {
        case ObType::Thread: return "thread";
        case ObType::Event: return "event";
        case ObType::Mutant: return "mutant";
        case ObType::Semaphore: return "semaphore";
        case ObType::Device: return "device";
        case ObType::Driver: return "driver";
        case ObType::File: return "file";
        case ObType::SymbolicLink: return "symbolic link";
        case ObType::Key: return "key";
        case ObType::Process: return "process";
        default: return "other";
    }
}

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

void ObDereference(Lock& l, ObjectHeader* h) {
    if (h->refs <= 0) {
        K().Fail("object", std::string("unbalanced dereference of a ") + ObTypeName(h->type) + " object");
        return;
    }
    if (--h->refs > 0) return;
    auto cb = std::move(h->onLastReference);
    void* body = h->body;
    ObType type = h->type;
    if (type != ObType::Thread) Om().objects.erase(body);  // h is gone from here on
    if (cb) {
        ObjectHeader copy;
        copy.type = type;
        copy.body = body;
        cb(&copy);
    }
    (void)l;
}

HANDLE HandleTable::Insert(ObjectHeader* object, ACCESS_MASK access) {
    uint64_t v = next_;
    next_ += 4;
    entries_[v] = HandleEntry{object, access};
    uint64_t h = kernel_ ? (v | 0xFFFFFFFF80000000ULL) : v;
    return reinterpret_cast<HANDLE>(h);
}

static uint64_t HandleKey(HANDLE h, bool kernel) {
    uint64_t v = reinterpret_cast<uint64_t>(h);
    return kernel ? (v & 0x7FFFFFFFULL) : v;
}

const HandleEntry* HandleTable::Find(HANDLE h) const {
    if (IsKernelHandle(h) != kernel_) return nullptr;
    auto it = entries_.find(HandleKey(h, kernel_));
    return it == entries_.end() ? nullptr : &it->second;
}

ObjectHeader* HandleTable::Remove(HANDLE h) {
    if (IsKernelHandle(h) != kernel_) return nullptr;
    auto it = entries_.find(HandleKey(h, kernel_));
    if (it == entries_.end()) return nullptr;
    ObjectHeader* o = it->second.object;
    entries_.erase(it);
    return o;
}

std::vector<HANDLE> HandleTable::Handles() const {
    std::vector<HANDLE> out;
    for (auto& [v, e] : entries_) out.push_back(reinterpret_cast<HANDLE>(kernel_ ? (v | 0xFFFFFFFF80000000ULL) : v));
    return out;
}

HandleTable& KernelHandles() { return Om().kernelHandles; }

bool IsKernelHandle(HANDLE h) { return (reinterpret_cast<uint64_t>(h) >> 63) != 0; }

HANDLE ObInsertThread(Lock& l, ThreadRec* t) {
    ObjectHeader* h = ObFind(&t->kthread);
    if (!h) h = ObCreate(l, ObType::Thread, &t->kthread);
    else ObReference(l, h);
    return KernelHandles().Insert(h, THREAD_ALL_ACCESS);
}

}  // namespace sim::detail

using namespace sim::detail;

extern "C" {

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
        k.Fail("object", "ObReferenceObject on " + Hex(reinterpret_cast<uint64_t>(Object)) + ", which is no object");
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
        k.Fail("object", "ObDereferenceObject on " + Hex(reinterpret_cast<uint64_t>(Object)) + ", which is no object");
        return 0;
    }
    LONG left = h->refs - 1;
    ObDereference(l, h);
    return left;
}

}  // extern "C"
