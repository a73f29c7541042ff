// The Win32 registry API on the machine's one registry store: HKEY_LOCAL_MACHINE is \Registry\Machine and
// HKEY_CLASSES_ROOT is \Registry\Machine\SOFTWARE\Classes, the keys the kernel reads. Key handles live in the
// process's handle table. The store keeps strings as UTF-16; the A functions convert string data from and to
// the single-byte code page.
#include <cstring>

#include "kernel/registry_internal.h"
#include "win32_internal.h"

using namespace sim::detail;
using namespace sim::detail::w32;

namespace {

// Selects the data the A functions convert. Other types, such as REG_BINARY or REG_DWORD, pass
// through SetValueImpl and QueryValueImpl byte for byte.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The key a handle names: a predefined root or a key handle of the process.
LSTATUS BaseOf(Lock& l, Process* p, HKEY h, reg::KeyRef* out, ACCESS_MASK* granted) {
    // The predefined roots are constants with no entry in the handle table, so they must be
    // recognised before any lookup.
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CLASSES_ROOT) {
        *out = h == HKEY_LOCAL_MACHINE ? reg::MachineRoot(l) : reg::ClassesRoot(l);
        // Nothing has been opened for a root yet, so this mask is only nominal: ValueKeyOf sets it
        // aside and has reg::OpenKey decide on the access the call needs.
        if (granted) *granted = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(h);
    // A kernel handle is never looked up in the process's table, so it ends as
    // ERROR_INVALID_HANDLE, just like a handle the table does not hold.
    const HandleEntry* e = IsKernelHandle(handle) ? nullptr : p->handles.Find(handle);
    const reg::OpenedKey* key = e ? reg::KeyOfObject(e->object) : nullptr;
    if (!key) return ERROR_INVALID_HANDLE;
    // A key can be deleted while handles to it are still open. Such a handle still resolves but is
    // refused here; RegCloseKey does not come this way, so it can still be closed.
    if (key->key->deleted) return ERROR_KEY_DELETED;
    *out = key->key;
    if (granted) *granted = key->granted;
    return ERROR_SUCCESS;
}

// The opened key a value call works on: a root is opened with the access the call needs, so a denied root
// refuses the call.
LSTATUS ValueKeyOf(Lock& l, Process* p, HKEY h, ACCESS_MASK need, reg::OpenedKey* out) {
    reg::KeyRef base;
    ACCESS_MASK granted = 0;
    LSTATUS e = BaseOf(l, p, h, &base, &granted);
    if (e != ERROR_SUCCESS) return e;
    // An empty path opens the root itself. The result stays in the caller's local and never enters
    // the handle table, so there is nothing to close afterwards. For an ordinary handle, need is
    // not tested here: the mask granted at opening travels with the key into the reg call.
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CLASSES_ROOT)
        return ErrorOf(reg::OpenKey(l, base, u"", need, out));
    *out = reg::OpenedKey{base, granted};
    return ERROR_SUCCESS;
}

HKEY InsertKey(Lock& l, Process* p, reg::OpenedKey key) {
    // The mask is copied out first because the key is moved into CreateKeyObject, while the handle
    // entry still needs the mask afterwards.
    ACCESS_MASK granted = key.granted;
    ObjectHeader* o = reg::CreateKeyObject(l, std::move(key), "process '" + p->name + "'");
    return reinterpret_cast<HKEY>(p->handles.Insert(o, granted));
}

std::u16string FromAnsi(const char* s, size_t n) {
    std::u16string out;
    // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
    // U+00E9 and not U+FFE9.
    for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
    return out;
}

// Null becomes an empty string, which as a key path stands for the base key itself. The two
// overloads let DeleteKeyImpl convert either character type with the same call.
std::u16string PathOf(LPCSTR s) {
    return s ? FromAnsi(s, std::strlen(s)) : std::u16string();
}
std::u16string PathOf(LPCWSTR s) {
    return Wide(s);
}

// Opens the key at the path, or with create makes every missing key of it, as Windows does (the disposition
// tells about the last one).
LSTATUS OpenKeyImpl(HKEY hKey, const std::u16string& path, REGSAM samDesired, bool create, DWORD dwOptions,
                    PHKEY phkResult, LPDWORD lpdwDisposition) {
    ThreadRec* self = Self();
    Kernel& k = K();
    // The lock is held until return, so resolving the base, walking the path and inserting the
    // handle form one step for other threads that take k.mu.
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    // Recorded before the arguments are checked, so refused calls show up too.
    k.calls.Record(create ? "RegCreateKeyEx" : "RegOpenKeyEx", reg::Narrow(path));
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    reg::KeyRef base;
    // The access mask of the parent handle is not asked for: what the new handle may do depends on
    // desired, not on how hKey was opened.
    LSTATUS e = BaseOf(l, p, hKey, &base, nullptr);
    if (e != ERROR_SUCCESS) return e;
    // The WOW64 flags select a registry view and are not rights on a key, so they must not reach
    // the access check.
    ACCESS_MASK desired = samDesired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    reg::OpenedKey opened;
    NTSTATUS st;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    if (!create) {
        st = reg::OpenKey(l, base, path, desired, &opened);
    } else {
        std::vector<std::u16string> parts;
        // Empty components are dropped, so doubled, leading and trailing backslashes do no harm:
        // "A\\B" and "\A\B" both give A and B. The loop ends because start moves past path.size()
        // after the last component.
        for (size_t start = 0; start <= path.size();) {
            size_t end = path.find(u'\\', start);
            if (end == std::u16string::npos) end = path.size();
            if (end > start) parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        // A create with no components opens the base key, and the disposition stays
        // REG_OPENED_EXISTING_KEY.
        st = parts.empty() ? reg::OpenKey(l, base, u"", desired, &opened) : STATUS_SUCCESS;
        reg::KeyRef at = base;
        // Each pass creates or opens one level below the previous one. Parents are asked only for
        // the right to create a subkey, and the last level gets the caller's mask. Since opened
        // and disposition are overwritten each time, they end up describing the last key. A
        // failure stops the walk, but levels already made are not removed here.
        for (size_t i = 0; i < parts.size() && NT_SUCCESS(st); ++i) {
            bool last = i + 1 == parts.size();
            st = reg::CreateKey(l, at, parts[i], last ? desired : KEY_CREATE_SUB_KEY, dwOptions, &opened,
                                &disposition);
            at = opened.key;
        }
    }
    if (!NT_SUCCESS(st)) return ErrorOf(st);
    // Reached only on success; after a failure the disposition is left untouched and *phkResult is
    // null.
    if (lpdwDisposition) *lpdwDisposition = disposition;
    *phkResult = InsertKey(l, p, std::move(opened));
    return ERROR_SUCCESS;
}

LSTATUS SetValueImpl(HKEY hKey, const std::u16string& name, DWORD dwType, const BYTE* lpData, DWORD cbData,
                     bool ansi) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    k.calls.Record("RegSetValueEx",
                   reg::Narrow(name) + ", type " + std::to_string(dwType) + ", " + std::to_string(cbData));
    // Null data is accepted only with a zero size, which then stores an empty value.
    if (!lpData && cbData) return ERROR_NOACCESS;
    reg::OpenedKey key;
    LSTATUS e = ValueKeyOf(l, p, hKey, KEY_SET_VALUE, &key);
    if (e != ERROR_SUCCESS) return e;
    std::vector<uint8_t> data(lpData, lpData + cbData);
    if (ansi && IsStringType(dwType)) {
        // Each single-byte character becomes a UTF-16 unit; the byte count doubles.
        std::vector<uint8_t> wide;
        // cbData decides how much is converted, not a terminator. "AB" with cbData 3 is stored as
        // 41 00 42 00 00 00, while with cbData 2 it is stored as four bytes without a NUL.
        for (DWORD i = 0; i < cbData; ++i) {
            wide.push_back(lpData[i]);
            wide.push_back(0);
        }
        data = std::move(wide);
    }
    // The size must come from data, since cbData is only half of it after a conversion.
    return ErrorOf(reg::SetValue(l, key, name, dwType, data.data(), static_cast<ULONG>(data.size())));
}

LSTATUS QueryValueImpl(HKEY hKey, const std::u16string& name, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData,
                       bool ansi) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    k.calls.Record("RegQueryValueEx", reg::Narrow(name));
    // A buffer without a size cannot be filled within bounds. Both pointers may be null, which
    // just tests that the value exists and can yield its type.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    reg::OpenedKey key;
    LSTATUS e = ValueKeyOf(l, p, hKey, KEY_QUERY_VALUE, &key);
    if (e != ERROR_SUCCESS) return e;
    reg::Value v;
    NTSTATUS st = reg::QueryValue(l, key, name, &v);
    if (!NT_SUCCESS(st)) return ErrorOf(st);
    std::vector<uint8_t> data = v.data;
    if (ansi && IsStringType(v.type)) {
        // Back to single bytes; a character outside the code page becomes '?'. Nothing is added: a value
        // stored without its NUL comes back without one.
        std::vector<uint8_t> narrow;
        // Units are little-endian pairs: E9 00 comes back as the byte E9, while AC 20 (U+20AC)
        // comes back as '?'.
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            unsigned c = data[i] | (data[i + 1] << 8);
            narrow.push_back(c < 0x100 ? static_cast<uint8_t>(c) : '?');
        }
        // An odd last byte is kept as it is, so five stored bytes come back as three.
        if (data.size() % 2) narrow.push_back(data.back());
        data = std::move(narrow);
    }
    // Written before the size check, so the caller learns the type even when the answer is
    // ERROR_MORE_DATA.
    if (lpType) *lpType = v.type;
    // Measured after the conversion, so A callers see the single-byte length, about half of what
    // is stored for strings.
    DWORD size = static_cast<DWORD>(data.size());
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied into a buffer that is too small. The needed size is returned instead, so
    // the caller can allocate and try again.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (size) std::memcpy(lpData, data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

template <class Char>
LSTATUS EnumKeyImpl(HKEY hKey, DWORD dwIndex, Char* lpName, LPDWORD lpcchName) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    reg::OpenedKey key;
    LSTATUS e = ValueKeyOf(l, p, hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (e != ERROR_SUCCESS) return e;
    reg::Name name;
    // An index the store cannot serve comes back as a failed status, which is how a caller
    // counting up from zero finds the end.
    NTSTATUS st = reg::EnumerateSubkey(l, key, dwIndex, &name);
    if (!NT_SUCCESS(st)) return ErrorOf(st);
    // The name and its NUL must fit; the length returned excludes the NUL.
    if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
    // A three-character name needs a capacity of at least 4, and 3 is returned, so the caller must
    // restore the capacity before the next index.
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if constexpr (sizeof(Char) == 1)
            lpName[i] = c < 0x100 ? static_cast<Char>(c) : '?';
        else
            lpName[i] = static_cast<Char>(c);
    }
    lpName[name.size()] = 0;
    *lpcchName = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

template <class Char>
LSTATUS DeleteKeyImpl(HKEY hKey, const Char* lpSubKey) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    // Null must be refused before PathOf, which would turn it into an empty path and so into the
    // base key.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::u16string path = PathOf(lpSubKey);
    k.calls.Record("RegDeleteKey", reg::Narrow(path));
    reg::KeyRef base;
    LSTATUS e = BaseOf(l, p, hKey, &base, nullptr);
    if (e != ERROR_SUCCESS) return e;
    return ErrorOf(reg::DeleteKey(l, base, path));
}

}  // namespace

extern "C" {

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    return OpenKeyImpl(hKey, PathOf(lpSubKey), samDesired, false, 0, phkResult, nullptr);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    return OpenKeyImpl(hKey, PathOf(lpSubKey), samDesired, false, 0, phkResult, nullptr);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, struct _SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    (void)Reserved;
    (void)lpClass;
    (void)lpSecurityAttributes;
    return OpenKeyImpl(hKey, PathOf(lpSubKey), samDesired, true, dwOptions, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, struct _SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    (void)Reserved;
    (void)lpClass;
    (void)lpSecurityAttributes;
    return OpenKeyImpl(hKey, PathOf(lpSubKey), samDesired, true, dwOptions, phkResult, lpdwDisposition);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    (void)Reserved;
    return SetValueImpl(hKey, PathOf(lpValueName), dwType, lpData, cbData, true);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    (void)Reserved;
    return SetValueImpl(hKey, PathOf(lpValueName), dwType, lpData, cbData, false);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    (void)lpReserved;
    return QueryValueImpl(hKey, PathOf(lpValueName), lpType, lpData, lpcbData, true);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    (void)lpReserved;
    return QueryValueImpl(hKey, PathOf(lpValueName), lpType, lpData, lpcbData, false);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, struct _FILETIME* lpftLastWriteTime) {
    (void)lpReserved;
    (void)lpClass;
    (void)lpcchClass;
    (void)lpftLastWriteTime;
    return EnumKeyImpl(hKey, dwIndex, lpName, lpcchName);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, struct _FILETIME* lpftLastWriteTime) {
    (void)lpReserved;
    (void)lpClass;
    (void)lpcchClass;
    (void)lpftLastWriteTime;
    return EnumKeyImpl(hKey, dwIndex, lpName, lpcchName);
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return DeleteKeyImpl(hKey, lpSubKey);
}
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return DeleteKeyImpl(hKey, lpSubKey);
}

LSTATUS RegCloseKey(HKEY hKey) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    // Roots own no table entry, so closing one succeeds without effect and it stays usable.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    HANDLE h = reinterpret_cast<HANDLE>(hKey);
    const HandleEntry* e = IsKernelHandle(h) ? nullptr : p->handles.Find(h);
    // The type check keeps this call from closing handles to other objects, such as events, in the
    // same table.
    if (!e || e->object->type != ObType::Key) return ERROR_INVALID_HANDLE;
    CloseHandleIn(l, p, h);
    return ERROR_SUCCESS;
}

}  // extern "C"
