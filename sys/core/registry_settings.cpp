// Settings persistence: the registry primitives, the key set, the load and save of the settings values, the
// per-rate offsets and the INF path request.
#include "core/registry_settings.h"

namespace {

// Null until SaveRegistryPath succeeds. While it is null OpenParameters fails, so loads keep their
// defaults and saves write nothing.
PWSTR g_registryPath = nullptr;

// OBJ_KERNEL_HANDLE puts each handle in the kernel's own table, so it works in whatever process
// context the caller runs in and user mode cannot use it.
constexpr ULONG kOpenAttributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;

struct RateOffsetName {
    uint32_t rate;
    PCWSTR name;
};
constexpr RateOffsetName kRateOffsetNames[] = {
    {32000, L"As32"}, {44100, L"As44"},   {48000, L"As48"},   {88200, L"As88"},
    {96000, L"As96"}, {176400, L"As176"}, {192000, L"As192"},
};

// With a null root the name must be a full registry path; otherwise it is relative to root. A
// failure nulls the handle, so that CloseRegistryKey can be called on it regardless.
NTSTATUS OpenKey(PHANDLE handle, HANDLE root, PCWSTR name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, kOpenAttributes, root, nullptr);
    NTSTATUS status = ZwOpenKey(handle, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) *handle = nullptr;
    return status;
}

// Opens the named subkey of parent, or creates it.
int OpenOrCreateSubkey(PHANDLE handle, HANDLE parent, PCWSTR name) {
    // Any failed open, not just a missing key, leads to the create attempt.
    return OpenRegistrySubkey(handle, parent, name) || CreateRegistrySubkey(handle, parent, name);
}

// A low 16-bit word stored zero-extended.
ULONG Word(uint32_t field) {
    return field & 0xFFFFu;
}

}  // namespace

// The source is a counted string that need not end in a null, while OpenKey relies on a
// terminator, hence the extra character: a Length of 90 bytes gives 45 characters and a 92-byte
// block.
void SaveRegistryPath(PCUNICODE_STRING registryPath) {
    if (!registryPath) return;
    const SIZE_T chars = registryPath->Length / sizeof(WCHAR);
    PWSTR copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), 0));
    if (!copy) return;
    RtlCopyMemory(copy, registryPath->Buffer, chars * sizeof(WCHAR));
    copy[chars] = L'\0';
    g_registryPath = copy;
}

void FreeRegistryPath() {
    if (g_registryPath) ExFreePoolWithTag(g_registryPath, 0);
    g_registryPath = nullptr;
}

PCWSTR SavedRegistryPath() {
    return g_registryPath;
}

int OpenRegistryKey(PHANDLE handle, PCWSTR fullPath) {
    return NT_SUCCESS(OpenKey(handle, nullptr, fullPath));
}

int OpenRegistrySubkey(PHANDLE handle, HANDLE parent, PCWSTR name) {
    return NT_SUCCESS(OpenKey(handle, parent, name));
}

int CreateRegistrySubkey(PHANDLE handle, HANDLE parent, PCWSTR name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, kOpenAttributes, parent, nullptr);
    NTSTATUS status =
        ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) *handle = nullptr;
    return NT_SUCCESS(status);
}

// On entry length is the room at destination, on success the full size of the stored data, which
// may exceed what was copied. On failure both stay as they were. The value's type is not checked.
int QueryRegistryValue(HANDLE key, PCWSTR name, void* destination, ULONG* length) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    // Room for the name, the expected data and 40 bytes for the fixed header and padding: BufSize2
    // read as a DWORD asks for 16 + 4 + 40 = 60 bytes. Data too big for this makes the query fail,
    // and the value counts as not found.
    const ULONG bufferBytes = text.Length + *length + 40;
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bufferBytes, 0));
    if (!info) return 0;
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &text, KeyValueFullInformation, info, bufferBytes, &resultLength);
    int found = 0;
    // A success whose data would lie outside the buffer is not trusted.
    if (NT_SUCCESS(status) && info->DataOffset <= bufferBytes &&
        info->DataLength <= bufferBytes - info->DataOffset) {
        // Data shorter than the destination overwrites only its first bytes; the rest keeps what
        // the caller put there.
        const ULONG copy = info->DataLength < *length ? info->DataLength : *length;
        RtlCopyMemory(destination, reinterpret_cast<const UCHAR*>(info) + info->DataOffset, copy);
        *length = info->DataLength;
        found = 1;
    }
    ExFreePoolWithTag(info, 0);
    return found;
}

void WriteRegistryDword(HANDLE key, PCWSTR name, ULONG value) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    ZwSetValueKey(key, &text, 0, REG_DWORD, &value, sizeof value);
}

void CloseRegistryKey(HANDLE handle) {
    if (handle) ZwClose(handle);
}

// Must run before Open, because CloseAll closes every handle that is not null.
void CRegistryKeySet::Init() {
    ServiceKey = nullptr;
    ParametersKey = nullptr;
    SubKey = nullptr;
    Opened = 0;
    wcscpy(SubKeyName, L"Common");
}

// Walks from the service key through Parameters to the named subkey, creating the last two if
// needed. On success only SubKey stays open, and the caller ends with CloseAll.
int CRegistryKeySet::Open(PCWSTR name) {
    if (Opened) return 1;
    if (!OpenParameters()) {
        CloseAll();
        Opened = 0;
        return 0;
    }
    if (!OpenOrCreateSubkey(&SubKey, ParametersKey, name)) {
        CloseRegistryKey(ParametersKey);
        ParametersKey = nullptr;
        return 0;
    }
    CloseRegistryKey(ParametersKey);
    ParametersKey = nullptr;
    Opened = 1;
    return 1;
}

int CRegistryKeySet::OpenParameters() {
    if (!g_registryPath) return 0;
    if (!OpenRegistryKey(&ServiceKey, g_registryPath)) return 0;
    const int opened = OpenOrCreateSubkey(&ParametersKey, ServiceKey, L"Parameters");
    // An open subkey handle does not depend on its parent's, so the service key can be closed
    // whether or not Parameters opened.
    CloseRegistryKey(ServiceKey);
    ServiceKey = nullptr;
    return opened;
}

// Opened is left unchanged, so a set that was open needs Init before Open will open it again.
void CRegistryKeySet::CloseAll() {
    CloseRegistryKey(ServiceKey);
    CloseRegistryKey(ParametersKey);
    CloseRegistryKey(SubKey);
    ServiceKey = ParametersKey = SubKey = nullptr;
}

// Only the low word of the stored value counts: 0x10002 reads as 2.
uint16_t CRegistryKeySet::ReadWord(PCWSTR name, uint16_t defaultValue) {
    if (!Opened) return defaultValue;
    ULONG value = defaultValue;
    ULONG length = sizeof value;
    if (!QueryRegistryValue(SubKey, name, &value, &length)) return defaultValue;
    return static_cast<uint16_t>(value & 0xFFFFu);
}

int CRegistryKeySet::ReadDword(PCWSTR name, ULONG* destination) {
    if (!Opened) return 0;
    ULONG length = sizeof *destination;
    return QueryRegistryValue(SubKey, name, destination, &length);
}

// The caller closes Key itself.
int OpenClsidSettingsKey(ClsidSettingsKey* key) {
    if (key->Opened) return 1;
    WCHAR path[256];
    const int written = _snwprintf(path, 256, L"%s\\%s\\%s\\%s", L"\\Registry\\Machine\\SOFTWARE\\Classes",
                                   L"CLSID", L"{EDD14490-8865-4902-913E-3558551809D1}", L"QZID0517");
    // A path that did not fit has no terminator.
    if (written < 0 || written >= 256) return 0;
    if (!OpenRegistryKey(&key->Key, path)) return 0;
    key->Opened = 1;
    return 1;
}

int ReadClsidDword(ClsidSettingsKey* key, PCWSTR name, ULONG* destination) {
    if (!key->Opened) return 0;
    ULONG length = sizeof *destination;
    return QueryRegistryValue(key->Key, name, destination, &length);
}

void LoadSettingsFromRegistry(SettingsRecord* record) {
    CRegistryKeySet keys;
    keys.Init();
    if (!keys.Open(keys.SubKeyName)) return;
    // The default 5 selects 3 ms periods, four of them, in the level tables. A larger stored level
    // is capped before it reaches the record.
    uint16_t level = keys.ReadWord(L"BufSize2", 5);
    record->BufSize2 = level > kMaxBufSize2 ? kMaxBufSize2 : level;
    record->AsioSmaller = keys.ReadWord(L"AsioSmaller", 0);
    record->MidiInLite = keys.ReadWord(L"MidiInLite", 0);
    record->Use2ch = keys.ReadWord(L"Use2ch", 1);
    keys.CloseAll();
}

void SaveSettingsToRegistry(const SettingsRecord& record) {
    CRegistryKeySet keys;
    keys.Init();
    if (!keys.Open(keys.SubKeyName)) return;
    WriteRegistryDword(keys.SubKey, L"BufSize2", Word(record.BufSize2));
    // Stored strictly as 0 or 1, whereas the other three values keep their low word.
    WriteRegistryDword(keys.SubKey, L"AsioSmaller", record.AsioSmaller ? 1 : 0);
    WriteRegistryDword(keys.SubKey, L"MidiInLite", Word(record.MidiInLite));
    WriteRegistryDword(keys.SubKey, L"Use2ch", Word(record.Use2ch));
    keys.CloseAll();
}

void LoadStoreSettings(CSettingsStore* store) {
    SettingsRecord loaded;
    RtlZeroMemory(&loaded, sizeof loaded);
    // Defaults go in first because LoadSettingsFromRegistry leaves the record untouched when the
    // key cannot be opened.
    loaded.SetLatencyDefaults();
    loaded.SetDefaults();
    LoadSettingsFromRegistry(&loaded);
    // While another device streams, its buffers stay sized for the current level: the loaded values are
    // dropped, but the rate offsets below still update.
    store->ApplyLoaded(loaded);
    RateTableRow rows[SettingsRecord::kRateRows];
    LoadRateOffsets(rows);
    store->SetPendingRateRows(rows);
}

void SaveStoreSettings(CSettingsStore* store) {
    SettingsRecord pending;
    store->ReadPending(&pending);
    SaveSettingsToRegistry(pending);
}

// Updates the driver-wide table first, then copies all ten of its rows, so rates without a stored
// value keep their current offsets. The caller's array must hold ten rows.
void LoadRateOffsets(RateTableRow* rows) {
    for (const RateOffsetName& entry : kRateOffsetNames) LoadRateOffset(entry.rate, entry.name);
    RtlCopyMemory(rows, RateTable::Driver().Rows, sizeof RateTable::Driver().Rows);
}

void LoadRateOffset(uint32_t sampleRate, PCWSTR valueName) {
    CRegistryKeySet keys;
    keys.Init();
    if (!keys.Open(keys.SubKeyName)) return;
    RateTable& table = RateTable::Driver();
    // Checked before any value is read, so nothing is copied between keys for a rate the table
    // lacks.
    if (!table.FindRow(sampleRate)) {
        keys.CloseAll();
        return;
    }
    ULONG value = 0;
    if (keys.ReadDword(valueName, &value)) {
        keys.CloseAll();
        // SetOffset also derives the time columns: 144 samples at 48000 Hz become 3 ms and 24
        // microframes.
        table.SetOffset(sampleRate, value);
        return;
    }
    // Found only in the class registration: used, and copied where later loads find it first.
    ClsidSettingsKey clsid = {nullptr, 0};
    if (OpenClsidSettingsKey(&clsid)) {
        if (ReadClsidDword(&clsid, valueName, &value)) {
            table.SetOffset(sampleRate, value);
            // From the next load on, this copy is found first and the class registration is no
            // longer consulted for this rate.
            WriteRegistryDword(keys.SubKey, valueName, value);
        }
        CloseRegistryKey(clsid.Key);
    }
    keys.CloseAll();
}

// Places the InfPath data at byte 4 of the buffer and leaves the first four bytes alone. Every
// failure gives the same status.
NTSTATUS GetInfPath(struct _DEVICE_OBJECT* physicalDevice, PVOID buffer, ULONG inputLength,
                    ULONG outputLength) {
    if (!buffer) return STATUS_INVALID_HANDLE;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key)))
        return STATUS_INVALID_HANDLE;
    alignas(8) UCHAR query[kInfPathQueryBytes];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(query);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"InfPath");
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof query, &resultLength);
    // The value header shares the query buffer, so the data may fill only what remains behind it.
    const ULONG maxData = sizeof query - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (status != STATUS_SUCCESS || info->DataLength > maxData) {
        ZwClose(key);
        return STATUS_INVALID_HANDLE;
    }
    // Cannot wrap, since DataLength was bounded just above. A 20-byte value needs 24 bytes, and
    // both lengths must cover them.
    const ULONG needed = 4 + info->DataLength;
    if (inputLength < needed || outputLength < needed) {
        ZwClose(key);
        return STATUS_INVALID_HANDLE;
    }
    RtlCopyMemory(static_cast<UCHAR*>(buffer) + 4, info->Data, info->DataLength);
    ZwClose(key);
    return STATUS_SUCCESS;
}
