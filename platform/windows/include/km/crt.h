// The C library's wide-character functions with Windows' rules (16-bit wchar_t).
//
// The host C library has functions of the same names for a 32-bit wchar_t. The names that both share are
// mapped to the platform's own symbols so that no call can reach the host's versions; the names that only
// Windows has keep their own.
#pragma once

#include <stdarg.h>
// The host's declarations come first, so that the names below map every later use, the C++ library's too.
#include <wchar.h>
#ifdef __cplusplus
#include <cwchar>
#endif

#include "../ntdef.h"

#define wcslen QzCrt_wcslen
#define wcsnlen QzCrt_wcsnlen
#define wcscpy QzCrt_wcscpy
#define wcsncpy QzCrt_wcsncpy
#define wcscat QzCrt_wcscat
#define wcscmp QzCrt_wcscmp
#define wcsncmp QzCrt_wcsncmp

#ifdef __cplusplus
extern "C" {
#define QZ_CRT_NOEXCEPT noexcept
#else
#define QZ_CRT_NOEXCEPT
#endif

size_t QzCrt_wcslen(const wchar_t* s) QZ_CRT_NOEXCEPT;
size_t QzCrt_wcsnlen(const wchar_t* s, size_t maxlen) QZ_CRT_NOEXCEPT;
wchar_t* QzCrt_wcscpy(wchar_t* dest, const wchar_t* src) QZ_CRT_NOEXCEPT;
wchar_t* QzCrt_wcsncpy(wchar_t* dest, const wchar_t* src, size_t n) QZ_CRT_NOEXCEPT;
wchar_t* QzCrt_wcscat(wchar_t* dest, const wchar_t* src) QZ_CRT_NOEXCEPT;
int QzCrt_wcscmp(const wchar_t* a, const wchar_t* b) QZ_CRT_NOEXCEPT;
int QzCrt_wcsncmp(const wchar_t* a, const wchar_t* b, size_t n) QZ_CRT_NOEXCEPT;

int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);

// Windows' _snwprintf: count in characters; returns the characters written, or a negative value when the
// text does not fit; no terminator when the text is truncated or exactly fills count. In a wide format %s
// and %ws take a wide string, %hs and %S a narrow one.
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
// The same rules for narrow text: %s is narrow, %ws and %S wide.
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
