// Run-time library: memory and counted strings.
#pragma once

#include <string.h>

#include "../ntdef.h"

// Maps the memory helpers onto the C library and declares the counted-string routines, which work
// from the byte lengths in UNICODE_STRING.
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The fill value comes last here but second in memset, hence the swapped arguments.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// memcpy requires ranges that do not overlap; overlapping ones need RtlMoveMemory.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// memcmp gives 0 for equal bytes, so the negation turns a match into 1.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))

#ifdef __cplusplus
extern "C" {
#endif

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);

#ifdef __cplusplus
}
#endif
