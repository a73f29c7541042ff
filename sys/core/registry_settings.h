// The user settings in the registry: the saved service key path, the key set that reaches
// Parameters\Common, the read and write primitives, the per-rate latency offsets with their fallback in the
// driver's class registration, and the INF path of a device's driver key. Everything here runs at
// PASSIVE_LEVEL and closes every key it opens.
#pragma once

#include <wdm.h>

#include "core/settings_store.h"

struct _DEVICE_OBJECT;

// ---- the saved registry path ----
// Copies DriverEntry's counted service key path into a NUL-terminated string in non-paged pool. Without it
// nothing can be read or written.
void SaveRegistryPath(PCUNICODE_STRING registryPath);
void FreeRegistryPath();
PCWSTR SavedRegistryPath();

// ---- primitives; each answers success as 1, failure as 0 ----
// Kernel handles, case-insensitive, KEY_ALL_ACCESS. On failure the handle is cleared.
int OpenRegistryKey(PHANDLE handle, PCWSTR fullPath);
int OpenRegistrySubkey(PHANDLE handle, HANDLE parent, PCWSTR name);
int CreateRegistrySubkey(PHANDLE handle, HANDLE parent, PCWSTR name);
// Reads the value's data into destination, at most *length bytes (4 for every caller), and sets *length to
// the data's length. A value too large for the query buffer counts as absent, as does a failed allocation.
int QueryRegistryValue(HANDLE key, PCWSTR name, void* destination, ULONG* length);
// REG_DWORD of 4 bytes; the result is not reported.
void WriteRegistryDword(HANDLE key, PCWSTR name, ULONG value);
void CloseRegistryKey(HANDLE handle);

// The service key, its Parameters and the settings subkey below it ("Common"). After Open only the subkey
// stays open.
class CRegistryKeySet {
  public:
    void Init();
    int Open(PCWSTR name);
    int OpenParameters();
    void CloseAll();
    // The low 16 bits of the stored value, or the default when the key set is not open or the value is
    // missing or unreadable.
    uint16_t ReadWord(PCWSTR name, uint16_t defaultValue);
    int ReadDword(PCWSTR name, ULONG* destination);

    HANDLE ServiceKey;
    HANDLE ParametersKey;
    HANDLE SubKey;
    uint32_t Opened;
    WCHAR SubKeyName[8];
};

// The settings key of the driver's class registration, a read-only fallback for the per-rate offsets.
struct ClsidSettingsKey {
    HANDLE Key;
    uint32_t Opened;
};
int OpenClsidSettingsKey(ClsidSettingsKey* key);
int ReadClsidDword(ClsidSettingsKey* key, PCWSTR name, ULONG* destination);

// ---- settings load and save ----
// The four persisted values; on any failure the record keeps what it holds.
void LoadSettingsFromRegistry(SettingsRecord* record);
void SaveSettingsToRegistry(const SettingsRecord& record);

// A device start's load: defaults and the registry into both records of the store (only while no stream is
// active), then the per-rate offsets into the rate table and Pending's rows.
void LoadStoreSettings(CSettingsStore* store);
// Pending's persisted fields into the registry.
void SaveStoreSettings(CSettingsStore* store);
// Each rate's offset from Parameters\Common, else from the class registration (copied into
// Parameters\Common); then all ten rows of the rate table into rows.
void LoadRateOffsets(RateTableRow* rows);
void LoadRateOffset(uint32_t sampleRate, PCWSTR valueName);

// The request for the "InfPath" value of the device's driver key: the value's data from byte 4 of the
// buffer. STATUS_INVALID_HANDLE for a missing buffer, an unopenable key, a missing or oversized value, or
// buffer lengths below 4 plus the data.
NTSTATUS GetInfPath(struct _DEVICE_OBJECT* physicalDevice, PVOID buffer, ULONG inputLength,
                    ULONG outputLength);

// The longest "InfPath" the request can answer: what a 255-byte partial-information query holds.
inline constexpr ULONG kInfPathQueryBytes = 255;
