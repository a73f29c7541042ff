// Basic Windows types for the simulated platform (64-bit Windows, LLP64).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(__SIZEOF_WCHAR_T__) || __SIZEOF_WCHAR_T__ != 2
#error "the simulated Windows needs 16-bit wchar_t: build with -fshort-wchar"
#endif

// Gives the Windows type names the widths they have on 64-bit Windows, whatever the host compiler
// uses for its own long. Integers rest on fixed-width types, and assertions check the widths that
// structure layouts depend on. On top of these come the status tests, the shared structures for
// large integers, lists, strings and GUIDs, and macros for offsets and word packing.
#define VOID void
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* PCVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// Not the compiler's long, which is 8 bytes on LP64 hosts and would break the structure layouts.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef int32_t BOOL;
// One byte, while BOOL takes four, so the two are not interchangeable in structures or through
// pointers.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
// Signed, so that a status with the top bit set is negative.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
typedef CHAR KPROCESSOR_MODE;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(NTSTATUS) == 4 && sizeof(DWORD) == 4, "LLP64");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16-bit");
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(HANDLE) == 8, "64-bit pointers");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define NTAPI
#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
#define FORCEINLINE inline
#define DECLSPEC_NOINLINE __attribute__((noinline))

// Accepts informational codes as well as success: 0x40000000 is positive, while a warning such as
// 0x80000005 is negative and fails.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity, and the cast to ULONG keeps the shift from copying the sign:
// 0x80000005 >> 30 is 2, a warning.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// All views share the same 8 bytes, with the low half first as on a little-endian machine. A
// QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Embedded in the structure it links; CONTAINING_RECORD leads from the entry back to its owner.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    // Need not end in a null character, so readers must stop at Length / 2 characters.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING layout");

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
typedef GUID IID;
typedef const IID& REFIID;
typedef GUID CLSID;
typedef const CLSID& REFCLSID;
static_assert(sizeof(GUID) == 16, "GUID layout");

// Compares byte by byte, so neither argument needs special alignment. The fields fill all 16 bytes
// (4 + 2 + 2 + 8), so no padding can make equal GUIDs differ.
inline bool IsEqualGUIDAligned(const GUID& a, const GUID& b) {
    const UCHAR* x = reinterpret_cast<const UCHAR*>(&a);
    const UCHAR* y = reinterpret_cast<const UCHAR*>(&b);
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i]) return false;
    return true;
}
#define IsEqualGUID(a, b) IsEqualGUIDAligned((a), (b))
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back by the field's offset: a field at offset 8 with address 0x1008 gives 0x1000. A null
// address is not detected and yields a bogus pointer when the offset is not zero.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - offsetof(type, field)))
// Valid for true arrays only; on a pointer it divides the pointer's size by the element's.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

// The shift binds tighter than the OR, so b becomes the high byte: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
// The cast to WORD drops everything above bit 31, so a 64-bit argument still yields bits 16 to 31.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
// May follow the macros that use it, since they are expanded only at the point of use.
typedef ULONG_PTR DWORD_PTR;
