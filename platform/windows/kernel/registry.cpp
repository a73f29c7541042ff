// The registry: one store of keys and values for the whole machine, the kernel's Zw calls on it, the device
// driver keys of IoOpenDeviceRegistryKey, the key-handle leak report, and the store's file form.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../sim/registry.h"
#include "registry_internal.h"

namespace sim::detail::reg {

namespace {

constexpr char16_t kSeparator = u'\\';
// Rights a Write denial takes away.
constexpr ACCESS_MASK kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                     0x00040000 | 0x00080000;  // WRITE_DAC, WRITE_OWNER
// Grant tests against this mask to see whether a MAXIMUM_ALLOWED request is left with any usable
// right.
constexpr ACCESS_MASK kValidKeyRights = STANDARD_RIGHTS_ALL | 0x3F;

// Only ASCII letters fold, so names that differ in the case of an accented letter are different
// keys. Lookup, sibling order and denial matching all rest on this function and must keep
// agreeing.
char16_t FoldChar(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// The path is stored as text when the key is opened, because a deleted key loses its parent links
// and could no longer give its full path in a leak report.
struct LiveKey {
    std::string path;
    std::string openedBy;
};

// Refers to a path and not to a node, so it also covers keys that are created later. DenyAccess
// keeps at most one entry per path.
struct Denial {
    Name folded;  // folded absolute path
    ACCESS_MASK denied;
};

// Ownership runs downward: a parent holds references to its subkeys, while the link back up is a
// plain pointer. The caller must put the node into the parent's list, or nothing but the returned
// reference keeps it alive.
KeyRef NewNode(NameView name, KeyNode* parent, bool isVolatile) {
    auto n = std::make_shared<KeyNode>();
    n->name = Name(name);
    n->parent = parent;
    n->isVolatile = isVolatile;
    return n;
}

KeyRef FindChildRef(const KeyNode& parent, NameView name) {
    for (auto& c : parent.subkeys)
        if (NamesEqual(c->name, name)) return c;
    return nullptr;
}

// Goes in before the first sibling whose folded name is greater, so subkeys stay sorted without
// regard to case: "beta" lands between "Alpha" and "Gamma". The caller must have checked that no
// sibling has the same name.
KeyRef AddChild(KeyNode& parent, NameView name, bool isVolatile) {
    KeyRef child = NewNode(name, &parent, isVolatile);
    Name folded = Fold(name);
    auto at = std::find_if(parent.subkeys.begin(), parent.subkeys.end(),
                           [&](const KeyRef& c) { return Fold(c->name) > folded; });
    parent.subkeys.insert(at, child);
    return child;
}

// An open handle can keep a node alive after its parent is gone, so the parent pointer is cleared
// throughout the subtree to leave none dangling. The flag is what makes later calls through such a
// handle answer STATUS_KEY_DELETED.
void MarkDeleted(KeyNode& node) {
    node.deleted = true;
    node.parent = nullptr;
    for (auto& c : node.subkeys) MarkDeleted(*c);
}

// A key made here is not volatile, and neither denials nor the parent's volatility are looked at;
// those rules belong to CreateKey.
KeyRef EnsureChild(KeyNode& parent, NameView name) {
    KeyRef c = FindChildRef(parent, name);
    return c ? c : AddChild(parent, name, false);
}

// \Registry with the keys every Windows machine has.
KeyRef MakeSkeleton() {
    // The root is the one attached node without a parent, which IsFixedRoot and Path both count
    // on.
    KeyRef root = NewNode(u"Registry", nullptr, false);
    KeyRef machine = EnsureChild(*root, u"Machine");
    KeyRef software = EnsureChild(*machine, u"SOFTWARE");
    EnsureChild(*EnsureChild(*software, u"Classes"), u"CLSID");
    KeyRef ccs = EnsureChild(*EnsureChild(*machine, u"SYSTEM"), u"CurrentControlSet");
    EnsureChild(*ccs, u"Services");
    EnsureChild(*EnsureChild(*ccs, u"Control"), u"Class");
    return root;
}

// Splits a path into components; an empty component (a doubled or trailing separator) is invalid.
NTSTATUS Split(NameView path, std::vector<NameView>* out) {
    out->clear();
    // An empty path is valid and has no components; Walk uses this to return the base key itself.
    if (path.empty()) return STATUS_SUCCESS;
    size_t start = 0;
    for (;;) {
        // The parts are views into path, so its storage must outlive them. For "A\B" the loop
        // yields A and B; for "A\" the second round finds an empty part and fails.
        size_t end = path.find(kSeparator, start);
        NameView part = path.substr(start, end == NameView::npos ? NameView::npos : end - start);
        if (part.empty()) return STATUS_OBJECT_NAME_INVALID;
        out->push_back(part);
        if (end == NameView::npos) return STATUS_SUCCESS;
        start = end + 1;
    }
}

bool IsFixedRoot(const KeyNode& node) {
    // \Registry, \Registry\Machine, ...\SOFTWARE and ...\SOFTWARE\Classes: the roots the APIs are based on.
    if (!node.parent) return true;
    // Depth one: any direct child of \Registry is fixed, whatever its name.
    if (!node.parent->parent) return true;
    // Depth two: SOFTWARE is fixed, but SYSTEM is not.
    if (!node.parent->parent->parent) return NamesEqual(node.name, u"SOFTWARE");
    // The fourth parent link must be null, which pins Classes to depth three. A key named Classes
    // deeper in the tree can be deleted.
    return NamesEqual(node.name, u"Classes") && !node.parent->parent->parent->parent &&
           NamesEqual(node.parent->name, u"SOFTWARE");
}

}  // namespace

// The store, one per machine.
struct RegistryStore : Extension {
    explicit RegistryStore(Machine&) {
        // The object manager must exist before the store, so that the store's leak report (extensions report
        // in reverse order of creation) runs first and closes what it reports.
        (void)KernelHandles();
        root = MakeSkeleton();
    }

    // LoadFromFile swaps the whole tree, so a node reference kept across calls may belong to a
    // tree that is marked deleted.
    KeyRef root;  // \Registry
    // Maps a device object to the absolute path of its driver key. Storing the path and not the
    // node lets the mapping outlive a reload; the path is resolved again at each open.
    std::map<const void*, Name> driverKeys;
    std::vector<Denial> denials;
    // Open key objects by the address of their body. CreateKeyObject adds the entry and the
    // object's delete callback removes it.
    std::map<const OpenedKey*, LiveKey> live;

    // All leaks are reported before the first handle is closed, because closing can run the delete
    // callback, which erases from the map the report loop walks.
    void CheckLeaks() override {
        Kernel& k = K();
        Lock l(k.mu);
        for (auto& [body, info] : live)
            k.Fail("registry", "key handle to " + info.path + " (" + info.openedBy + ") never closed");
        // Close the leaked kernel handles so that the object manager does not report the same keys again.
        HandleTable& table = KernelHandles();
        for (HANDLE h : table.Handles()) {
            const HandleEntry* e = table.Find(h);
            // The table holds other kinds of objects too; those are left for the object manager to
            // report.
            if (!e || e->object->type != ObType::Key) continue;
            ObDereference(l, table.Remove(h));
        }
    }

    // Collects the rights denied at the node or at any key above it. Several entries can match one
    // path, and their masks add up, so a milder denial further down does not soften a stricter one
    // above.
    ACCESS_MASK DeniedFor(const KeyNode& node) const {
        if (denials.empty()) return 0;
        Name path = Fold(node.Path());
        ACCESS_MASK denied = 0;
        for (auto& d : denials) {
            if (path.size() < d.folded.size() || path.compare(0, d.folded.size(), d.folded) != 0) continue;
            // The match must end at a component boundary: a denial on \Registry\Machine\SOFT does
            // not touch \Registry\Machine\SOFTWARE, because the next character there is a letter
            // and not a separator.
            if (path.size() == d.folded.size() || path[d.folded.size()] == kSeparator) denied |= d.denied;
        }
        return denied;
    }

    // Follows path from base (or from \Registry for an absolute path) without access checks.
    NTSTATUS Walk(const KeyRef& base, NameView path, KeyRef* out) const {
        std::vector<NameView> parts;
        KeyRef node;
        if (base) {
            // With a base key the path must be relative; a leading separator is a syntax error,
            // not a restart from the root.
            if (!path.empty() && path[0] == kSeparator) return STATUS_OBJECT_PATH_SYNTAX_BAD;
            // Deletion leaves a node's subkey list in place, so without this test a walk could
            // still step into a deleted tree.
            if (base->deleted) return STATUS_KEY_DELETED;
            NTSTATUS st = Split(path, &parts);
            if (!NT_SUCCESS(st)) return st;
            node = base;
        } else {
            // Without a base key the leading separator is required, and it is cut off before
            // splitting so that it does not yield an empty first part.
            if (path.empty() || path[0] != kSeparator) return STATUS_OBJECT_PATH_SYNTAX_BAD;
            NTSTATUS st = Split(path.substr(1), &parts);
            if (!NT_SUCCESS(st)) return st;
            if (parts.empty()) return STATUS_OBJECT_TYPE_MISMATCH;  // the namespace root is no key
            if (!NamesEqual(parts[0], root->name)) return STATUS_OBJECT_NAME_NOT_FOUND;
            // The first part named the root itself, so the walk starts there with the rest.
            parts.erase(parts.begin());
            node = root;
        }
        for (NameView part : parts) {
            KeyRef next = FindChildRef(*node, part);
            // A missing middle component gives the same status as a missing last one. CreateKey
            // tells them apart by walking to the parent. The output is left alone on failure.
            if (!next) return STATUS_OBJECT_NAME_NOT_FOUND;
            node = std::move(next);
        }
        *out = std::move(node);
        return STATUS_SUCCESS;
    }

    // Turns the requested rights into those the handle will carry. Generic rights are mapped
    // first, because denials are expressed in specific rights and would not match generic bits.
    NTSTATUS Grant(const KeyNode& node, ACCESS_MASK desired, ACCESS_MASK* granted) const {
        ACCESS_MASK denied = DeniedFor(node);
        ACCESS_MASK want = MapKeyAccess(desired);
        if (want & MAXIMUM_ALLOWED) {
            // The flag is replaced by whatever is not denied. Under a Write denial KEY_ALL_ACCESS,
            // 0xF003F, shrinks to 0x20019, which is KEY_READ. Rights named next to the flag stay
            // in the request and must still pass the check below.
            want = (want & ~MAXIMUM_ALLOWED) | (KEY_ALL_ACCESS & ~denied);
            // If the denials leave nothing, the open fails; it does not produce a handle without
            // rights.
            if ((want & kValidKeyRights) == 0) return STATUS_ACCESS_DENIED;
        }
        // One denied right refuses the whole request; rights are not silently dropped.
        if (want & denied) return STATUS_ACCESS_DENIED;
        *granted = want;
        return STATUS_SUCCESS;
    }
};

namespace {

RegistryStore& S() {
    return K().machine.Ext<RegistryStore>();
}

}  // namespace

// Collects the nodes from this one up to the root, then writes them in reverse with a separator
// before each. A deleted key has lost its parent, so it yields just a separator and its own name.
Name KeyNode::Path() const {
    std::vector<const KeyNode*> chain;
    for (const KeyNode* n = this; n; n = n->parent) chain.push_back(n);
    Name out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += kSeparator;
        out += (*it)->name;
    }
    return out;
}

// Used for comparing and ordering only; nodes keep the spelling they were created with.
Name Fold(NameView name) {
    Name out(name);
    for (auto& c : out) c = FoldChar(c);
    return out;
}

// Gives the same answer as comparing two folded copies, without building them.
bool NamesEqual(NameView a, NameView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

// Encodes each UTF-16 unit on its own, so 0xE9 becomes the bytes C3 A9. The halves of a surrogate
// pair come out as two three-byte sequences, not as one four-byte character; Widen turns them back
// into the same pair.
std::string Narrow(NameView text) {
    std::string out;
    for (char16_t ch : text) {
        unsigned c = ch;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reverses Narrow, so it handles sequences of one to three bytes. A byte that starts none of
// these, or whose sequence runs past the end, becomes '?' and the scan moves on by one byte; a
// four-byte character therefore turns into four '?'.
Name Widen(std::string_view utf8) {
    Name out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            out += static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            out += static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                         (utf8[i + 2] & 0x3F));
            i += 3;
        } else {
            out += u'?';
            i += 1;
        }
    }
    return out;
}

// The Lock parameter is there to show that the caller holds the kernel lock. The result is not
// null: every tree starts from the skeleton, and IsFixedRoot keeps this key from being deleted.
KeyRef MachineRoot(Lock& l) {
    (void)l;
    return FindChildRef(*S().root, u"Machine");
}

// Follows two lookups without null tests, which holds only while the skeleton creates SOFTWARE and
// Classes and IsFixedRoot protects both.
KeyRef ClassesRoot(Lock& l) {
    return FindChildRef(*FindChildRef(*MachineRoot(l), u"SOFTWARE"), u"Classes");
}

// Removes the four generic bits and adds the key rights each stands for. Other bits pass through,
// among them MAXIMUM_ALLOWED, which Grant resolves.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
    ACCESS_MASK out = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) out |= KEY_READ;
    if (desired & GENERIC_WRITE) out |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (desired & GENERIC_ALL) out |= KEY_ALL_ACCESS;
    return out;
}

// The walk comes before the access check, so a missing key under a denied path reports that it is
// not found, not that access is denied. The output is written only on success.
NTSTATUS OpenKey(Lock& l, const KeyRef& base, NameView path, ACCESS_MASK desired, OpenedKey* out) {
    (void)l;
    RegistryStore& s = S();
    KeyRef node;
    NTSTATUS st = s.Walk(base, path, &node);
    if (!NT_SUCCESS(st)) return st;
    ACCESS_MASK granted = 0;
    st = s.Grant(*node, desired, &granted);
    if (!NT_SUCCESS(st)) return st;
    *out = OpenedKey{std::move(node), granted};
    return STATUS_SUCCESS;
}

NTSTATUS CreateKey(Lock& l, const KeyRef& base, NameView path, ACCESS_MASK desired, ULONG options,
                   OpenedKey* out, ULONG* disposition) {
    (void)l;
    RegistryStore& s = S();
    KeyRef node;
    ULONG disp = REG_OPENED_EXISTING_KEY;
    // The full path is tried first. Any failure other than a missing name, such as a malformed
    // path or a deleted base, is returned as it is and never leads to a creation.
    NTSTATUS st = s.Walk(base, path, &node);
    if (st == STATUS_OBJECT_NAME_NOT_FOUND) {
        // Only the last component is created: its parent must exist.
        size_t cut = path.rfind(kSeparator);
        // For the relative path "A\B" the parent is "A" and the new name "B". Without a separator
        // the parent path is empty, which Walk resolves to the base key.
        NameView parentPath = cut == NameView::npos ? NameView() : path.substr(0, cut);
        NameView last = cut == NameView::npos ? path : path.substr(cut + 1);
        KeyRef parent;
        // An absolute path with its only separator in front, such as "\Foo", would have the
        // namespace root as parent. It answers not found, where Walk would call the empty parent
        // path a syntax error.
        st = (!base && cut == 0) ? STATUS_OBJECT_NAME_NOT_FOUND : s.Walk(base, parentPath, &parent);
        if (!NT_SUCCESS(st)) return st;
        ACCESS_MASK parentDenied = s.DeniedFor(*parent);
        // What counts is the denial list for the parent's path; the rights held by the handle
        // behind base are not known here.
        if (parentDenied & KEY_CREATE_SUB_KEY) return STATUS_ACCESS_DENIED;
        bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
        // WriteKey skips a volatile key with everything below it, so a lasting key under a
        // volatile one could not be saved.
        if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
        // The new key inherits its parent's protection: refuse what it would deny before creating anything.
        if (MapKeyAccess(desired) & ~MAXIMUM_ALLOWED & parentDenied) return STATUS_ACCESS_DENIED;
        // The last component cannot be empty here, since the first walk has already rejected a
        // trailing separator.
        node = AddChild(*parent, last, isVolatile);
        disp = REG_CREATED_NEW_KEY;
    } else if (!NT_SUCCESS(st)) {
        return st;
    }
    ACCESS_MASK granted = 0;
    // Existing and new keys both pass through here, which also resolves generic rights and
    // MAXIMUM_ALLOWED for the handle.
    st = s.Grant(*node, desired, &granted);
    if (!NT_SUCCESS(st)) return st;
    // Stored only once the call is sure to succeed, and the pointer may be null.
    if (disposition) *disposition = disp;
    *out = OpenedKey{std::move(node), granted};
    return STATUS_SUCCESS;
}

// Checks deletion, then the handle's rights, then the name. The rights were fixed at opening, so a
// denial added later does not affect this handle. An empty name is an ordinary name here and finds
// the key's default value.
NTSTATUS QueryValue(Lock& l, const OpenedKey& key, NameView name, Value* out) {
    (void)l;
    if (key.key->deleted) return STATUS_KEY_DELETED;
    if (!(key.granted & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
    for (auto& v : key.key->values) {
        if (NamesEqual(v.name, name)) {
            *out = v;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS SetValue(Lock& l, const OpenedKey& key, NameView name, ULONG type, const void* data, ULONG size) {
    (void)l;
    if (key.key->deleted) return STATUS_KEY_DELETED;
    if (!(key.granted & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The caller's bytes are copied into the store, which keeps no pointer to the buffer. A size
    // of zero gives an empty value.
    std::vector<uint8_t> copy(bytes, bytes + size);
    for (auto& v : key.key->values) {
        if (NamesEqual(v.name, name)) {
            v.type = type;
            v.data = std::move(copy);
            return STATUS_SUCCESS;
        }
    }
    // New values go to the end and replaced ones keep their place, so values stay in the order
    // they were first set, unlike the sorted subkeys.
    key.key->values.push_back(Value{Name(name), type, std::move(copy)});
    return STATUS_SUCCESS;
}

// The index is a position in the sorted subkey list at this moment. Adding or deleting a key
// between calls shifts the rest: after subkey 0 is deleted, the former subkey 1 answers to index
// 0.
NTSTATUS EnumerateSubkey(Lock& l, const OpenedKey& key, ULONG index, Name* out) {
    (void)l;
    if (key.key->deleted) return STATUS_KEY_DELETED;
    if (!(key.granted & KEY_ENUMERATE_SUB_KEYS)) return STATUS_ACCESS_DENIED;
    if (index >= key.key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    *out = key.key->subkeys[index]->name;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKey(Lock& l, const KeyRef& base, NameView path) {
    (void)l;
    RegistryStore& s = S();
    KeyRef node;
    NTSTATUS st = s.Walk(base, path, &node);
    if (!NT_SUCCESS(st)) return st;
    // Must come before the parent is used below: the root has no parent, and this test is what
    // stops it.
    if (IsFixedRoot(*node)) return STATUS_CANNOT_DELETE;
    if (s.DeniedFor(*node) & DELETE) return STATUS_ACCESS_DENIED;
    // A key with subkeys is refused; DeleteTree is the call that takes a whole subtree.
    if (!node->subkeys.empty()) return STATUS_CANNOT_DELETE;
    KeyNode* parent = node->parent;
    // Compares references and not names. The node was reached through this parent's list, so the
    // search finds it.
    parent->subkeys.erase(std::find(parent->subkeys.begin(), parent->subkeys.end(), node));
    // Handles still open keep the node alive and see it as deleted from now on. The local
    // reference keeps it alive here after the parent lets go.
    MarkDeleted(*node);
    return STATUS_SUCCESS;
}

// Moves the opened key to the heap and wraps it in an object. The object's delete callback frees
// it, so from here on the key is released by dropping references and not by a direct delete.
ObjectHeader* CreateKeyObject(Lock& l, OpenedKey key, std::string openedBy) {
    auto* body = new OpenedKey(std::move(key));
    // The entry goes in before the object exists, so the callback can count on finding it.
    S().live[body] = LiveKey{Narrow(body->key->Path()), std::move(openedBy)};
    return ObCreate(l, ObType::Key, body, [](ObjectHeader* h) {
        auto* opened = static_cast<OpenedKey*>(h->body);
        Kernel& k = K();
        ThreadRec* self = Self();
        auto& live = S().live;
        auto it = live.find(opened);
        // The report takes its path from the live entry, so it has to come before the entry is
        // erased.
        if (self->irql > PASSIVE_LEVEL)
            k.Fail("irql", "registry key handle to " +
                               (it == live.end() ? std::string("?") : it->second.path) +
                               " closed above PASSIVE_LEVEL");
        if (it != live.end()) live.erase(it);
        delete opened;
    });
}

// Returns null for a missing object and for one of another type, which lets a caller pass in what
// a handle lookup gave it.
const OpenedKey* KeyOfObject(const ObjectHeader* object) {
    if (!object || object->type != ObType::Key) return nullptr;
    return static_cast<const OpenedKey*>(object->body);
}

// Tells a bad handle, a handle to another kind of object and a handle to a deleted key apart by
// status. The result is a copy with its own reference to the node, so the key stays valid for the
// caller even if the handle is closed meanwhile.
NTSTATUS KeyOfKernelHandle(Lock& l, HANDLE handle, OpenedKey* out) {
    (void)l;
    const HandleEntry* e = KernelHandles().Find(handle);
    if (!e) return STATUS_INVALID_HANDLE;
    const OpenedKey* key = KeyOfObject(e->object);
    if (!key) return STATUS_OBJECT_TYPE_MISMATCH;
    if (key->key->deleted) return STATUS_KEY_DELETED;
    *out = *key;
    return STATUS_SUCCESS;
}

}  // namespace sim::detail::reg

// ---- the kernel's calls ----

namespace {

using namespace sim::detail;
using namespace sim::detail::reg;

std::string StatusText(NTSTATUS st) {
    // The cast keeps a negative status from being sign-extended when it is widened for printing.
    return Hex(static_cast<uint32_t>(st));
}

// The common entry of every registry call: PASSIVE_LEVEL only, and a switch point like any system call
// that takes the registry's locks.
ThreadRec* Enter(Kernel& k, Lock& l, const char* fn) {
    ThreadRec* self = Self();
    if (self->irql > PASSIVE_LEVEL)
        k.Fail("irql",
               std::string(fn) + " called at IRQL " + std::to_string(self->irql) + " (PASSIVE_LEVEL only)");
    // Other threads may run here, so the callers resolve handles and names only after this
    // returns. Doing it earlier could leave them with a key that has since been closed or deleted.
    k.SwitchPoint(l, self);
    return self;
}

// Copies the counted string, whose Length is in bytes: 10 means five characters. An odd length or
// one beyond MaximumLength is an invalid name, and a null buffer is accepted only with length
// zero, which gives the empty name.
NTSTATUS NameOf(PUNICODE_STRING s, Name* out) {
    if (!s) return STATUS_ACCESS_VIOLATION;
    if (s->Length % 2 != 0 || s->Length > s->MaximumLength) return STATUS_OBJECT_NAME_INVALID;
    if (s->Length && !s->Buffer) return STATUS_ACCESS_VIOLATION;
    out->assign(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / 2);
    return STATUS_SUCCESS;
}

// Shared body of ZwOpenKey and ZwCreateKey: checks the arguments, resolves the root directory,
// opens or creates the key and puts it into the kernel handle table. Returns taken before finish
// is defined leave no entry in the call record.
NTSTATUS OpenOrCreate(const char* fn, PHANDLE keyHandle, ACCESS_MASK desired, POBJECT_ATTRIBUTES oa,
                      bool create, ULONG options, PULONG disposition) {
    Kernel& k = K();
    Lock l(k.mu);
    ThreadRec* self = Enter(k, l, fn);
    if (!keyHandle || !oa) return STATUS_ACCESS_VIOLATION;
    *keyHandle = nullptr;
    Name path;
    NTSTATUS st = NameOf(oa->ObjectName, &path);
    if (!NT_SUCCESS(st)) return st;
    KeyRef base;
    std::string shown;
    if (oa->RootDirectory) {
        OpenedKey root;
        st = KeyOfKernelHandle(l, oa->RootDirectory, &root);
        if (!NT_SUCCESS(st)) return st;
        base = root.key;
        // An empty relative path means the root directory's own key, so no separator is added to
        // the shown text.
        shown = reg::Narrow(base->Path()) + (path.empty() ? "" : "\\" + reg::Narrow(path));
    } else {
        shown = reg::Narrow(path);
    }
    // This is a report and not a refusal; the code goes on to open the key and still inserts the
    // handle into the kernel table.
    if (!(oa->Attributes & OBJ_KERNEL_HANDLE) && self->process)
        k.Fail("handle",
               std::string(fn) + " of " + shown +
                   " from a process's context without OBJ_KERNEL_HANDLE: the handle would be the process's");
    auto finish = [&](NTSTATUS result) {
        k.calls.Record(fn, shown + " -> " + StatusText(result));
        return result;
    };
    // Asked after the arguments are checked but before the store is touched, so an injected
    // failure creates no key. The shown path is passed along with the call.
    if (k.faults.ShouldFail(sim::FaultCall{fn, 0, 0, nullptr, shown}))
        return finish(STATUS_INSUFFICIENT_RESOURCES);
    OpenedKey opened;
    st = create ? reg::CreateKey(l, base, path, desired, options, &opened, disposition)
                : reg::OpenKey(l, base, path, desired, &opened);
    if (!NT_SUCCESS(st)) return finish(st);
    // Read before the key is moved into the object on the next line.
    ACCESS_MASK granted = opened.granted;
    ObjectHeader* object = CreateKeyObject(l, std::move(opened), fn);
    *keyHandle = KernelHandles().Insert(object, granted);
    return finish(STATUS_SUCCESS);
}

}  // namespace

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenOrCreate("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    (void)TitleIndex;
    (void)Class;  // key classes are not kept
    return OpenOrCreate("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions,
                        Disposition);
}

// Works in the usual two steps for a caller that does not know the size. Once the value is found
// the needed length is reported, whether or not the buffer holds it. A buffer shorter than the
// fixed part gets nothing, one that is only too short for the rest gets the fixed fields and
// STATUS_BUFFER_OVERFLOW, and a large enough one gets everything.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    Kernel& k = K();
    Lock l(k.mu);
    Enter(k, l, "ZwQueryValueKey");
    OpenedKey key;
    NTSTATUS st = KeyOfKernelHandle(l, KeyHandle, &key);
    if (!NT_SUCCESS(st)) return st;
    Name name;
    st = NameOf(ValueName, &name);
    if (!NT_SUCCESS(st)) return st;
    if (!ResultLength) return STATUS_ACCESS_VIOLATION;
    // A null buffer is fine with length zero, the form used to ask for the size.
    if (Length && !KeyValueInformation) return STATUS_ACCESS_VIOLATION;
    auto finish = [&](NTSTATUS result) {
        k.calls.Record("ZwQueryValueKey", reg::Narrow(key.key->Path()) + " \"" + reg::Narrow(name) +
                                              "\" class " + std::to_string(KeyValueInformationClass) +
                                              " length " + std::to_string(Length) + " -> " +
                                              StatusText(result));
        return result;
    };
    // Other classes are refused before the lookup, so the default cases below can only mean
    // partial information.
    if (KeyValueInformationClass != KeyValueBasicInformation &&
        KeyValueInformationClass != KeyValueFullInformation &&
        KeyValueInformationClass != KeyValuePartialInformation)
        return finish(STATUS_INVALID_PARAMETER);
    Value v;
    st = QueryValue(l, key, name, &v);
    if (!NT_SUCCESS(st)) return finish(st);

    const ULONG nameBytes = static_cast<ULONG>(v.name.size() * 2);
    const ULONG dataBytes = static_cast<ULONG>(v.data.size());
    ULONG fixed = 0, total = 0, dataOffset = 0, nameOffset = 0;
    switch (KeyValueInformationClass) {
        case KeyValueBasicInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            nameOffset = fixed;
            total = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            nameOffset = fixed;
            // The data starts at the next multiple of four after the name. With the fixed part at
            // 20 and a three-character name of 6 bytes, 20 + 6 + 3 = 29 rounds down to 28, and
            // four bytes of data make the total 32.
            dataOffset = (fixed + nameBytes + 3) & ~3u;
            total = dataOffset + dataBytes;
            break;
        default:
            fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            dataOffset = fixed;
            total = fixed + dataBytes;
            break;
    }
    *ResultLength = total;
    // Nothing has been written to the buffer yet, and the fields below need all of the fixed part.
    if (Length < fixed) return finish(STATUS_BUFFER_TOO_SMALL);
    auto* out = static_cast<uint8_t*>(KeyValueInformation);
    // memcpy makes no demand on the alignment of the caller's buffer.
    auto put = [out](ULONG offset, ULONG value) { std::memcpy(out + offset, &value, 4); };
    put(0, 0);  // TitleIndex
    put(4, v.type);
    switch (KeyValueInformationClass) {
        case KeyValueBasicInformation:
            put(8, nameBytes);
            break;
        case KeyValueFullInformation:
            put(8, dataOffset);
            put(12, dataBytes);
            put(16, nameBytes);
            break;
        default:
            put(8, dataBytes);
            break;
    }
    // Name and data are both left out when they do not fit together; there is no partial copy.
    if (Length < total) return finish(STATUS_BUFFER_OVERFLOW);
    // An offset of zero marks a part the class does not have: partial information carries no name,
    // basic information no data.
    if (nameOffset && nameBytes) std::memcpy(out + nameOffset, v.name.data(), nameBytes);
    if (dataOffset && dataBytes) std::memcpy(out + dataOffset, v.data.data(), dataBytes);
    return finish(STATUS_SUCCESS);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    (void)TitleIndex;
    Kernel& k = K();
    Lock l(k.mu);
    Enter(k, l, "ZwSetValueKey");
    OpenedKey key;
    NTSTATUS st = KeyOfKernelHandle(l, KeyHandle, &key);
    if (!NT_SUCCESS(st)) return st;
    Name name;
    st = NameOf(ValueName, &name);
    if (!NT_SUCCESS(st)) return st;
    // A null pointer is allowed only for an empty value.
    if (DataSize && !Data) return STATUS_ACCESS_VIOLATION;
    st = SetValue(l, key, name, Type, Data, DataSize);
    // The text is put together only if the call record wants this call, so an unrecorded write
    // does not pay for it.
    if (k.calls.Selected("ZwSetValueKey")) {
        std::string text = reg::Narrow(key.key->Path()) + " \"" + reg::Narrow(name) + "\" type " +
                           std::to_string(Type) + " size " + std::to_string(DataSize);
        // The bytes can be read whatever the status, because a null pointer with a nonzero size
        // was turned away above.
        if (Type == REG_DWORD && DataSize == 4) {
            uint32_t dword;
            std::memcpy(&dword, Data, 4);
            text += " = " + std::to_string(dword);
        }
        k.calls.Record("ZwSetValueKey", text + " -> " + StatusText(st));
    }
    return st;
}

NTSTATUS IoOpenDeviceRegistryKey(struct _DEVICE_OBJECT* DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    Kernel& k = K();
    Lock l(k.mu);
    Enter(k, l, "IoOpenDeviceRegistryKey");
    if (!DevInstRegKey) return STATUS_ACCESS_VIOLATION;
    *DevInstRegKey = nullptr;
    // Only the driver (software) key is kept per device.
    if (DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
    RegistryStore& s = S();
    // Looked up by the address of the device object; MapDriverKey and AssignDriverKey fill the
    // map.
    auto it = s.driverKeys.find(DeviceObject);
    auto finish = [&](NTSTATUS result) {
        k.calls.Record("IoOpenDeviceRegistryKey",
                       Hex(reinterpret_cast<uint64_t>(DeviceObject)) + " -> " + StatusText(result));
        return result;
    };
    // A device object that is not a physical device object has no device keys.
    if (it == s.driverKeys.end()) return finish(STATUS_INVALID_DEVICE_REQUEST);
    std::string shown = reg::Narrow(it->second);
    if (k.faults.ShouldFail(sim::FaultCall{"IoOpenDeviceRegistryKey", 0, 0, DeviceObject, shown}))
        return finish(STATUS_INSUFFICIENT_RESOURCES);
    OpenedKey opened;
    // The stored path is absolute, hence no base key. If the key has been deleted since it was
    // mapped, the open fails with the status of the walk.
    NTSTATUS st = reg::OpenKey(l, nullptr, it->second, DesiredAccess, &opened);
    if (!NT_SUCCESS(st)) return finish(st);
    ACCESS_MASK granted = opened.granted;
    ObjectHeader* object = CreateKeyObject(l, std::move(opened), "IoOpenDeviceRegistryKey");
    *DevInstRegKey = KernelHandles().Insert(object, granted);
    return finish(STATUS_SUCCESS);
}

}  // extern "C"

// ---- the simulation's view ----

namespace sim {

namespace {

using detail::K;
using detail::Kernel;
using detail::Lock;
using detail::reg::KeyNode;
using detail::reg::KeyRef;
using detail::reg::Name;
using detail::reg::NameView;
using detail::reg::RegistryStore;

constexpr std::string_view kMachinePrefix = "\\Registry\\Machine";
constexpr std::string_view kClassesPrefix = "\\Registry\\Machine\\SOFTWARE\\Classes";
constexpr std::string_view kMediaClassKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";

// Matches whole components without regard to ASCII case: "hklm\Software" has the prefix "HKLM",
// while "HKLMX" does not.
bool HasPrefixI(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return s.size() == prefix.size() || s[prefix.size()] == '\\';
}

// The absolute form of a path given with one of the Win32 root names.
Name Absolute(std::string_view path) {
    struct Alias {
        std::string_view name;
        std::string_view target;
    };
    static constexpr Alias kAliases[] = {{"HKEY_LOCAL_MACHINE", kMachinePrefix},
                                         {"HKLM", kMachinePrefix},
                                         {"HKEY_CLASSES_ROOT", kClassesPrefix},
                                         {"HKCR", kClassesPrefix}};
    // "HKLM\SOFTWARE\X" becomes "\Registry\Machine\SOFTWARE\X". Matching by whole components makes
    // the order of the table irrelevant. A path without a known root name is passed on unchanged
    // and is accepted later only if it starts at \Registry.
    for (const Alias& a : kAliases)
        if (HasPrefixI(path, a.name))
            return detail::reg::Widen(std::string(a.target) + std::string(path.substr(a.name.size())));
    return detail::reg::Widen(path);
}

RegistryStore& TheStore(Machine& m) {
    return m.Ext<RegistryStore>();
}

// Folds every failure into null, so a malformed path and a missing key look the same to the
// callers.
KeyRef Find(RegistryStore& s, std::string_view path) {
    KeyRef node;
    return NT_SUCCESS(s.Walk(nullptr, Absolute(path), &node)) ? node : nullptr;
}

// Creates every missing key along the path, where CreateKey creates only the last one, and does
// not look at denials. Returns null if the path is malformed or does not start at \Registry; in
// that case nothing has been created, because the whole path is checked first.
KeyRef Ensure(RegistryStore& s, std::string_view path) {
    Name abs = Absolute(path);
    std::vector<NameView> parts;
    NameView view(abs);
    if (view.empty() || view[0] != u'\\' || !NT_SUCCESS(detail::reg::Split(view.substr(1), &parts)) ||
        parts.empty() || !detail::reg::NamesEqual(parts[0], s.root->name))
        return nullptr;
    KeyRef node = s.root;
    // Starts at 1 because part 0 is the root itself.
    for (size_t i = 1; i < parts.size(); ++i) node = detail::reg::EnsureChild(*node, parts[i]);
    return node;
}

// Points into the key's value list, so the result is good only until a value is added or removed.
detail::reg::Value* FindValue(KeyNode& key, NameView name) {
    for (auto& v : key.values)
        if (detail::reg::NamesEqual(v.name, name)) return &v;
    return nullptr;
}

// ---- the file form ----
//
//   QM530 REGISTRY 1
//   [\Registry\Machine\SYSTEM\CurrentControlSet\Services\Qzwm3517\Parameters\Common]
//   "BufSize2"=dword:00000005
//   "InfPath"=sz:"oem7.inf"
//   @=3:0a0b
//
// Every key is written, values or not, so that empty keys survive. In names, '%' + four hex digits stands
// for a UTF-16 unit that is not printable ASCII or would end the name. "dword:" is a REG_DWORD of 4 bytes,
// "sz:" a REG_SZ of printable ASCII with exactly one terminating NUL, and any other value is "type:hex".

constexpr std::string_view kHeader = "QM530 REGISTRY 1";

// '%' is escaped along with the caller's special characters, so that every '%' in the output
// begins an escape and Unescape can undo it: "a%b" becomes "a%0025b". The caller passes the
// characters that would end its kind of name.
std::string Escape(NameView text, std::string_view special) {
    std::string out;
    for (char16_t c : text) {
        // The range test comes first, so the cast to char for the search cannot lose bits.
        if (c >= 0x20 && c < 0x7F && c != '%' &&
            special.find(static_cast<char>(c)) == std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

// Takes digits of either case and does not limit their number; the callers pass 2, 4 or 8, which
// fit into 32 bits.
bool ParseHexDigits(std::string_view digits, unsigned* value) {
    *value = 0;
    for (char c : digits) {
        *value <<= 4;
        if (c >= '0' && c <= '9')
            *value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            *value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            *value |= static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

bool Unescape(std::string_view text, Name* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // The detour through unsigned char keeps a byte above 0x7F from being sign-extended.
            out->push_back(static_cast<unsigned char>(text[i]));
            continue;
        }
        // Four digits must follow the '%', so the index of the last one, i + 4, has to lie inside
        // the text.
        if (i + 4 >= text.size()) return false;
        unsigned v = 0;
        if (!ParseHexDigits(text.substr(i + 1, 4), &v)) return false;
        out->push_back(static_cast<char16_t>(v));
        // Skips the digits; the loop's own step then passes the '%'.
        i += 4;
    }
    return true;
}

// Decides whether string data can be written as readable text and read back byte for byte. If not,
// WriteKey falls back to hex, which keeps odd lengths, missing terminators and embedded NULs.
bool PlainText(const std::vector<uint8_t>& data, std::string* text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    // The number of characters without the terminator: the bytes 61 00 62 00 00 00 give n = 2 and
    // the text "ab". A lone terminator gives n = 0 and an empty text.
    size_t n = data.size() / 2 - 1;
    if (data[2 * n] != 0 || data[2 * n + 1] != 0) return false;
    text->clear();
    for (size_t i = 0; i < n; ++i) {
        unsigned c = data[2 * i] | (data[2 * i + 1] << 8);
        // An embedded NUL fails the lower bound, and a quote is excluded because it delimits the
        // text.
        if (c < 0x20 || c >= 0x7F || c == '"') return false;
        *text += static_cast<char>(c);
    }
    return true;
}

// Writes a key before its subkeys. A volatile key ends the recursion, so everything below it is
// left out as well.
void WriteKey(std::ostream& out, const KeyNode& key) {
    if (key.isVolatile) return;
    out << '[' << Escape(key.Path(), "[]") << "]\n";
    for (auto& v : key.values) {
        out << (v.name.empty() ? std::string("@") : '"' + Escape(v.name, "\"") + '"') << '=';
        std::string text;
        // A REG_DWORD of another size takes the generic form, since the short form would lose its
        // real length.
        if (v.type == REG_DWORD && v.data.size() == 4) {
            uint32_t d;
            std::memcpy(&d, v.data.data(), 4);
            char buf[16];
            std::snprintf(buf, sizeof buf, "dword:%08x", d);
            out << buf;
        } else if (v.type == REG_SZ && PlainText(v.data, &text)) {
            out << "sz:\"" << text << '"';
        } else {
            out << v.type << ':';
            char buf[4];
            for (uint8_t b : v.data) {
                std::snprintf(buf, sizeof buf, "%02x", b);
                out << buf;
            }
        }
        out << '\n';
    }
    for (auto& c : key.subkeys) WriteKey(out, *c);
}

// An empty text is valid and gives no bytes, which is how a value without data is read back.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (!ParseHexDigits(text.substr(i, 2), &v)) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The caller guarantees a line that starts with a quote or '@', so line[0] exists. On failure the
// output may be partly filled and must be dropped.
bool ParseValue(std::string_view line, detail::reg::Value* v) {
    size_t eq;
    if (line[0] == '@') {
        v->name.clear();
        eq = 1;
    } else {
        // The next quote always ends the name, because Escape writes a quote inside a name as
        // %0022.
        size_t close = line.find('"', 1);
        if (close == std::string_view::npos || !Unescape(line.substr(1, close - 1), &v->name)) return false;
        eq = close + 1;
    }
    if (eq >= line.size() || line[eq] != '=') return false;
    std::string_view rest = line.substr(eq + 1);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    if (rest.rfind("dword:", 0) == 0) {
        std::string_view digits = rest.substr(6);
        unsigned dword = 0;
        if (digits.size() != 8 || !ParseHexDigits(digits, &dword)) return false;
        v->type = REG_DWORD;
        v->data.resize(4);
        std::memcpy(v->data.data(), &dword, 4);
        return true;
    }
    if (rest.rfind("sz:\"", 0) == 0) {
        // The shortest valid form is sz:"" with five characters. The length test keeps a single
        // quote from serving as both the opening and the closing one.
        if (rest.size() < 5 || rest.back() != '"') return false;
        std::string_view text = rest.substr(4, rest.size() - 5);
        v->type = REG_SZ;
        v->data.clear();
        for (char c : text) {
            // Each byte becomes a UTF-16 unit with a zero high byte. The terminator, which the
            // file leaves out, is added after the loop.
            v->data.push_back(static_cast<uint8_t>(c));
            v->data.push_back(0);
        }
        v->data.push_back(0);
        v->data.push_back(0);
        return true;
    }
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    uint64_t type = 0;
    for (char c : rest.substr(0, colon)) {
        if (c < '0' || c > '9') return false;
        type = type * 10 + static_cast<uint64_t>(c - '0');
        // Tested after every digit, so a long run of digits is rejected before the 64-bit sum
        // could wrap.
        if (type > 0xFFFFFFFFull) return false;
    }
    v->type = static_cast<uint32_t>(type);
    return ParseHex(rest.substr(colon + 1), &v->data);
}

}  // namespace

// An existing key is left as it is, and a path outside \Registry creates nothing.
void Registry::CreateKey(std::string_view path) {
    Lock l(K().mu);
    Ensure(TheStore(machine_), path);
}

bool Registry::KeyExists(std::string_view path) const {
    Lock l(K().mu);
    return Find(TheStore(machine_), path) != nullptr;
}

// Removes the key with everything below it and does not look at denials, unlike the kernel-side
// DeleteKey. Returns false for a missing key and for the fixed roots.
bool Registry::DeleteTree(std::string_view path) {
    Lock l(K().mu);
    KeyRef node = Find(TheStore(machine_), path);
    if (!node || detail::reg::IsFixedRoot(*node)) return false;
    KeyNode* parent = node->parent;
    parent->subkeys.erase(std::find(parent->subkeys.begin(), parent->subkeys.end(), node));
    detail::reg::MarkDeleted(*node);
    return true;
}

// A missing key gives an empty list, just like a key without subkeys. The names come in sorted
// order.
std::vector<std::string> Registry::Subkeys(std::string_view path) const {
    Lock l(K().mu);
    std::vector<std::string> out;
    if (KeyRef node = Find(TheStore(machine_), path))
        for (auto& c : node->subkeys) out.push_back(detail::reg::Narrow(c->name));
    return out;
}

// Names come in the order the values were first set, and the default value appears as an empty
// string.
std::vector<std::string> Registry::ValueNames(std::string_view path) const {
    Lock l(K().mu);
    std::vector<std::string> out;
    if (KeyRef node = Find(TheStore(machine_), path))
        for (auto& v : node->values) out.push_back(detail::reg::Narrow(v.name));
    return out;
}

// Creates the key and any missing parents. Denials are not consulted, so a test can prepare values
// under a path that drivers may not write.
void Registry::SetValue(std::string_view path, std::string_view name, uint32_t type,
                        std::vector<uint8_t> data) {
    Lock l(K().mu);
    KeyRef node = Ensure(TheStore(machine_), path);
    if (!node) {
        K().Fail("registry",
                 "sim::Registry::SetValue on " + std::string(path) + ", which is no registry path");
        return;
    }
    Name wide = detail::reg::Widen(name);
    if (auto* v = FindValue(*node, wide)) {
        v->type = type;
        v->data = std::move(data);
    } else {
        node->values.push_back(detail::reg::Value{wide, type, std::move(data)});
    }
}

// Takes no lock itself because SetValue does. The bytes are laid out as the host stores them,
// which is also how GetDword reads them.
void Registry::SetDword(std::string_view path, std::string_view name, uint32_t value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    SetValue(path, name, REG_DWORD, std::move(data));
}

void Registry::SetString(std::string_view path, std::string_view name, std::string_view text) {
    Name wide = detail::reg::Widen(text);
    // One extra unit makes room for the terminator, which the zero fill provides: "ab" takes (2 +
    // 1) * 2 = 6 bytes.
    std::vector<uint8_t> data((wide.size() + 1) * 2, 0);
    std::memcpy(data.data(), wide.data(), wide.size() * 2);
    SetValue(path, name, REG_SZ, std::move(data));
}

// Returns false both when the key is missing and when the value is.
bool Registry::DeleteValue(std::string_view path, std::string_view name) {
    Lock l(K().mu);
    KeyRef node = Find(TheStore(machine_), path);
    if (!node) return false;
    Name wide = detail::reg::Widen(name);
    auto it = std::find_if(node->values.begin(), node->values.end(), [&](const detail::reg::Value& v) {
        return detail::reg::NamesEqual(v.name, wide);
    });
    if (it == node->values.end()) return false;
    node->values.erase(it);
    return true;
}

std::optional<RegistryValue> Registry::GetValue(std::string_view path, std::string_view name) const {
    Lock l(K().mu);
    KeyRef node = Find(TheStore(machine_), path);
    if (!node) return std::nullopt;
    auto* v = FindValue(*node, detail::reg::Widen(name));
    if (!v) return std::nullopt;
    // Returns a copy, so the caller can use it after the lock is released.
    return RegistryValue{v->type, v->data};
}

std::optional<uint32_t> Registry::GetDword(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    // Both type and size must fit; a REG_DWORD stored with another length counts as no value.
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    uint32_t d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

std::optional<std::string> Registry::GetString(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    if (!v || v->type != REG_SZ) return std::nullopt;
    Name text;
    // Stops at the first NUL or at the end of the data, so a string stored without a terminator is
    // still read. A single byte left over at the end is ignored.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
        if (!c) break;
        text += c;
    }
    return detail::reg::Narrow(text);
}

// Records the path only; it does not create the key. A second call for the same device replaces
// the first mapping.
void Registry::MapDriverKey(const void* pdo, std::string_view path) {
    Lock l(K().mu);
    TheStore(machine_).driverKeys[pdo] = Absolute(path);
}

std::string Registry::AssignDriverKey(const void* pdo) {
    Lock l(K().mu);
    RegistryStore& s = TheStore(machine_);
    auto it = s.driverKeys.find(pdo);
    // A device that already has a key keeps it, so calling this again changes nothing.
    if (it != s.driverKeys.end()) return detail::reg::Narrow(it->second);
    // The lowest instance number no other device holds; a key left from an earlier run is taken over, as
    // the same device finds its own key again after a restart.
    for (int n = 0; n < 10000; ++n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04d", n);
        std::string path = std::string(kMediaClassKey) + "\\" + buf;
        Name wide = detail::reg::Widen(path);
        bool taken = false;
        // Only numbers mapped to a device count as taken: with devices on 0000 and 0002 the next
        // one gets 0001, even if a key of that name already exists.
        for (auto& [other, key] : s.driverKeys)
            if (detail::reg::NamesEqual(key, wide)) taken = true;
        if (taken) continue;
        Ensure(s, path);
        s.driverKeys[pdo] = wide;
        return path;
    }
    K().Fail("registry", "no free driver key instance number");
    return {};
}

// Drops the mapping but keeps the key and its values. The instance number becomes available to the
// next device that asks.
void Registry::UnmapDriverKey(const void* pdo) {
    Lock l(K().mu);
    TheStore(machine_).driverKeys.erase(pdo);
}

std::optional<std::string> Registry::DriverKeyOf(const void* pdo) const {
    Lock l(K().mu);
    RegistryStore& s = TheStore(machine_);
    auto it = s.driverKeys.find(pdo);
    if (it == s.driverKeys.end()) return std::nullopt;
    return detail::reg::Narrow(it->second);
}

// Denies rights on a key and on all keys below it, including ones created later. Handles that are
// already open keep the rights they were granted.
void Registry::DenyAccess(std::string_view path, RegistryDenial denial) {
    Lock l(K().mu);
    RegistryStore& s = TheStore(machine_);
    // Stored folded and, after the next step, without trailing separators, because DeniedFor
    // compares it with a folded Path, which never ends in one.
    Name folded = detail::reg::Fold(Absolute(path));
    while (!folded.empty() && folded.back() == u'\\') folded.pop_back();
    ACCESS_MASK denied = denial == RegistryDenial::All ? 0xFFFFFFFFu : detail::reg::kWriteRights;
    for (auto& d : s.denials) {
        if (d.folded == folded) {
            // A new denial for the same path replaces the old one: Write after All leaves only the
            // write rights denied.
            d.denied = denied;
            return;
        }
    }
    s.denials.push_back(detail::reg::Denial{folded, denied});
}

void Registry::AllowAllAccess() {
    Lock l(K().mu);
    TheStore(machine_).denials.clear();
}

// Counts open key objects, which go away when their delete callback runs.
size_t Registry::OpenKeyCount() const {
    Lock l(K().mu);
    return TheStore(machine_).live.size();
}

bool Registry::SaveToFile(const std::string& file, std::string* error) const {
    std::ostringstream text;
    {
        // The text is built under the lock but written to disk after it is released, so no thread
        // waits for the file.
        Lock l(K().mu);
        text << kHeader << '\n';
        WriteKey(text, *TheStore(machine_).root);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out << text.str();
    // Reached with a failed stream both when the file did not open and when writing the text
    // failed.
    if (!out) {
        if (error) *error = "cannot write " + file;
        return false;
    }
    return true;
}

bool Registry::LoadFromFile(const std::string& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + file;
        return false;
    }
    auto fail = [&](int line, const std::string& why) {
        if (error) *error = file + ":" + std::to_string(line) + ": " + why;
        return false;
    };
    // Parsing fills a separate tree without the lock, so a bad file leaves the current registry
    // untouched. Starting from the skeleton means the fixed roots exist even if the file does not
    // list them.
    KeyRef root = detail::reg::MakeSkeleton();
    KeyRef current;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Accepts files whose lines end in CR LF; the stream is binary, so the CR would otherwise
        // stay on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number == 1) {
            if (line != kHeader) return fail(number, "not a registry file");
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            Name path;
            // A line holding only "[" fails the first test, so the length passed to substr cannot
            // go below zero.
            if (line.back() != ']' || !Unescape(std::string_view(line).substr(1, line.size() - 2), &path))
                return fail(number, "bad key line");
            std::vector<NameView> parts;
            NameView view(path);
            if (view.empty() || view[0] != u'\\' || !NT_SUCCESS(detail::reg::Split(view.substr(1), &parts)) ||
                parts.empty() || !detail::reg::NamesEqual(parts[0], root->name))
                return fail(number, "key outside \\Registry");
            current = root;
            // Missing parents are created on the way, so key lines may come in any order, and a
            // key listed twice is merged.
            for (size_t i = 1; i < parts.size(); ++i) current = detail::reg::EnsureChild(*current, parts[i]);
            continue;
        }
        // Values belong to the key line before them; until one has been read there is nowhere to
        // put them.
        if (!current) return fail(number, "value before any key");
        detail::reg::Value v;
        if ((line[0] != '"' && line[0] != '@') || !ParseValue(line, &v))
            return fail(number, "bad value line");
        // If a key has the same value twice, ignoring case, the later line wins.
        if (auto* old = FindValue(*current, v.name))
            *old = std::move(v);
        else
            current->values.push_back(std::move(v));
    }
    // The counter is still zero only if not a single line could be read, in which case the header
    // test never ran.
    if (number == 0) return fail(1, "empty file");
    // Locked only for the swap. Denials and driver-key mappings are held as paths, so they stay in
    // force and apply to the new tree.
    Lock l(K().mu);
    RegistryStore& s = TheStore(machine_);
    detail::reg::MarkDeleted(*s.root);  // handles still open now refer to deleted keys
    s.root = std::move(root);
    return true;
}

}  // namespace sim
