// Configuration manager: the registry as the kernel sees it (keys under \Registry\Machine, value queries).
#pragma once

#include "ke.h"
#include "ob.h"

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// Another name for the same value, so a switch cannot list both.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Key access rights.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// READ_CONTROL with the query, enumerate and notify rights: 0x20000 + 0x1 + 0x8 + 0x10.
#define KEY_READ 0x00020019L
#define KEY_WRITE 0x00020006L
#define KEY_EXECUTE 0x00020019L
#define KEY_ALL_ACCESS 0x000F003FL
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif

// ZwCreateKey options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// IoOpenDeviceRegistryKey key kinds.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// A flag to combine with one of the two kinds above, as in 4 | 2 = 6.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Chooses which of the structures below the query writes into the caller's buffer, so class and
// cast must agree.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

// Name is the start of a variable-length tail with no guaranteed terminator, so rely on
// NameLength. A five-character name takes 12 + 10 = 22 bytes.
typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type) == 4, "KEY_VALUE_BASIC_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength) == 8,
              "KEY_VALUE_BASIC_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) == 12, "KEY_VALUE_BASIC_INFORMATION layout");
// The 14 bytes of fields are padded to 16, so sizeof is not where the tail begins; use
// FIELD_OFFSET when working out buffer sizes.
static_assert(sizeof(KEY_VALUE_BASIC_INFORMATION) == 16, "KEY_VALUE_BASIC_INFORMATION layout");

// Carries name and data together; reach the data through DataOffset, not by adding up the name.
// With a ten-byte name, 20 + 10 = 30 is rounded up to 32.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the structure
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // the data follows the name, 4-aligned
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type) == 4, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength) == 12,
              "KEY_VALUE_FULL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength) == 16,
              "KEY_VALUE_FULL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24, "KEY_VALUE_FULL_INFORMATION layout");

// The form without the name. A REG_DWORD needs 12 + 4 = 16 bytes. Data starts at offset 12, so an
// eight-byte value there is not naturally aligned and is best copied out.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4, "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8,
              "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12,
              "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16, "KEY_VALUE_PARTIAL_INFORMATION layout");

// Declared here at file scope; a struct first named inside a C prototype would be a separate type
// local to it.
struct _DEVICE_OBJECT;

#ifdef __cplusplus
extern "C" {
#endif

// Every registry call runs at PASSIVE_LEVEL. Names compare case-insensitively whatever the attributes say.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// ResultLength receives the size needed, so callers can ask once with a small buffer, allocate and
// ask again. The value may grow between the calls, so the second status needs checking too.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
// DataSize is in bytes and, for string types, includes the terminator: "on" as REG_SZ is 6.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
// Opens a device's software (driver) or hardware key; DeviceObject must be a physical device object.
NTSTATUS IoOpenDeviceRegistryKey(struct _DEVICE_OBJECT* DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

#ifdef __cplusplus
}
#endif
