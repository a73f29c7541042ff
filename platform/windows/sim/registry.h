// The machine's registry, for tests and the lab: preload and inspect keys and values, give devices their
// driver keys, deny access below a key, and keep the whole store in a file between runs.
//
// Paths are UTF-8 and start with "\Registry\Machine", "HKLM" / "HKEY_LOCAL_MACHINE" or "HKCR" /
// "HKEY_CLASSES_ROOT" (the latter two name \Registry\Machine\SOFTWARE\Classes). Names compare
// case-insensitively. Product code never uses this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine.h"

namespace sim {

struct RegistryValue {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

enum class RegistryDenial {
    Write,  // reads still work; creating subkeys, setting values and deleting fail with access denied
    All,    // every access to the key fails
};

class Registry {
  public:
    explicit Registry(Machine& machine) : machine_(machine) {}

    // Creates the key and every missing key above it.
    void CreateKey(std::string_view path);
    bool KeyExists(std::string_view path) const;
    // Deletes the key with everything below it; false when it does not exist or is a fixed root.
    bool DeleteTree(std::string_view path);
    std::vector<std::string> Subkeys(std::string_view path) const;
    std::vector<std::string> ValueNames(std::string_view path) const;

    // The value setters create the key when it is missing. An empty name is the default value.
    void SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data);
    void SetDword(std::string_view path, std::string_view name, uint32_t value);
    // REG_SZ: the text as UTF-16 with its terminating NUL.
    void SetString(std::string_view path, std::string_view name, std::string_view text);
    bool DeleteValue(std::string_view path, std::string_view name);
    std::optional<RegistryValue> GetValue(std::string_view path, std::string_view name) const;
    // Only a REG_DWORD of exactly 4 bytes.
    std::optional<uint32_t> GetDword(std::string_view path, std::string_view name) const;
    // Only a REG_SZ; the text up to its first NUL, as UTF-8.
    std::optional<std::string> GetString(std::string_view path, std::string_view name) const;

    // The driver (software) key that IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER) opens for a physical
    // device object. AssignDriverKey creates the next free
    // \Registry\Machine\SYSTEM\CurrentControlSet\Control\Class\{4d36e96c-e325-11ce-bfc1-08002be10318}\NNNN,
    // maps it and returns its path.
    void MapDriverKey(const void* pdo, std::string_view path);
    std::string AssignDriverKey(const void* pdo);
    void UnmapDriverKey(const void* pdo);
    std::optional<std::string> DriverKeyOf(const void* pdo) const;

    // Denies access to the key and everything below it (a later call for the same path replaces the rule).
    void DenyAccess(std::string_view path, RegistryDenial denial);
    void AllowAllAccess();

    // Key handles (kernel and Win32) open right now.
    size_t OpenKeyCount() const;

    // The whole store, volatile keys excepted, as a text file; Load replaces the store with the file's keys.
    // On failure the store is unchanged and error (when given) says why.
    bool SaveToFile(const std::string& file, std::string* error = nullptr) const;
    bool LoadFromFile(const std::string& file, std::string* error = nullptr);

  private:
    Machine& machine_;
};

}  // namespace sim
