// The machine's registry store: one tree of keys under \Registry, shared by the kernel's Zw calls and the
// Win32 registry API (HKEY_LOCAL_MACHINE is \Registry\Machine, HKEY_CLASSES_ROOT is
// \Registry\Machine\SOFTWARE\Classes).
//
// Every function here expects the machine lock to be held (the Lock& parameter says so) and does no IRQL
// check, call logging or fault injection of its own: those belong to the public entry points (Zw*, Reg*),
// which know which call the caller made.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ob_internal.h"

namespace sim::detail::reg {

using Name = std::u16string;
using NameView = std::u16string_view;

struct Value {
    Name name;  // empty for the key's default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct KeyNode {
    Name name;
    KeyNode* parent = nullptr;  // null for \Registry and for a deleted key
    bool isVolatile = false;
    bool deleted = false;
    // Kept in case-insensitive name order, which is the order subkeys enumerate in.
    std::vector<std::shared_ptr<KeyNode>> subkeys;
    // In the order they were first set.
    std::vector<Value> values;

    // "\Registry\Machine\..." with the names as they were created.
    Name Path() const;
};
using KeyRef = std::shared_ptr<KeyNode>;

// A key as one opener holds it: the body of a key object, and what a Win32 key handle refers to.
struct OpenedKey {
    KeyRef key;
    ACCESS_MASK granted = 0;
};

// Folds a name for comparison (registry names compare case-insensitively).
Name Fold(NameView name);
bool NamesEqual(NameView a, NameView b);
std::string Narrow(NameView text);
Name Widen(std::string_view utf8);

// \Registry\Machine and \Registry\Machine\SOFTWARE\Classes; both always exist.
KeyRef MachineRoot(Lock& l);
KeyRef ClassesRoot(Lock& l);

// Maps generic rights and MAXIMUM_ALLOWED to key rights.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

// Opens a path of one or more components relative to base, or an absolute "\Registry\..." path when base is
// null. STATUS_OBJECT_NAME_NOT_FOUND when a component is missing; STATUS_ACCESS_DENIED when the key denies
// the access asked for.
NTSTATUS OpenKey(Lock& l, const KeyRef& base, NameView path, ACCESS_MASK desired, OpenedKey* out);

// Creates the last component of the path, or opens it when it exists; every other component must exist.
// Creating needs KEY_CREATE_SUB_KEY on the parent. A non-volatile key cannot be created under a volatile one.
NTSTATUS CreateKey(Lock& l, const KeyRef& base, NameView path, ACCESS_MASK desired, ULONG options,
                   OpenedKey* out, ULONG* disposition);

// The value (an empty name is the default value). Needs KEY_QUERY_VALUE.
NTSTATUS QueryValue(Lock& l, const OpenedKey& key, NameView name, Value* out);
// Stores the data raw, replacing a value of the same name. Needs KEY_SET_VALUE.
NTSTATUS SetValue(Lock& l, const OpenedKey& key, NameView name, ULONG type, const void* data, ULONG size);
// The name of the index-th subkey in enumeration order; STATUS_NO_MORE_ENTRIES past the last.
// Needs KEY_ENUMERATE_SUB_KEYS.
NTSTATUS EnumerateSubkey(Lock& l, const OpenedKey& key, ULONG index, Name* out);
// Deletes the key at path (relative to base or absolute); STATUS_CANNOT_DELETE while it has subkeys or when
// it is one of the fixed roots. Needs DELETE on the key.
NTSTATUS DeleteKey(Lock& l, const KeyRef& base, NameView path);

// Key objects of the object manager. The object's body is an OpenedKey; the store tracks every live one so
// that a handle never closed is reported at shutdown with the path it opened.
ObjectHeader* CreateKeyObject(Lock& l, OpenedKey key, std::string openedBy);
// The opened key of a key object, or null when the object is of another type.
const OpenedKey* KeyOfObject(const ObjectHeader* object);
// Looks up a kernel key handle: STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, STATUS_KEY_DELETED.
NTSTATUS KeyOfKernelHandle(Lock& l, HANDLE handle, OpenedKey* out);

}  // namespace sim::detail::reg
