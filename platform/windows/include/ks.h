// Kernel streaming: pin states, data flow, data formats and ranges, and pin descriptors.
#pragma once

#include <stddef.h>

#include "wdm.h"

// Lays out the structures through which a driver describes its pins and a stream format is
// expressed. A KSPIN_DESCRIPTOR points to lists of interfaces, mediums and data ranges, each
// paired with its own count. Ranges and formats share the 64-byte KSDATAFORMAT header, whose size
// and GUIDs tell a reader what follows it. The assertions fix sizes and key offsets, so a field
// that shifts them stops the build.
typedef enum {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE,
    *PKSSTATE;

typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
} KSPIN_COMMUNICATION,
    *PKSPIN_COMMUNICATION;

// A data format, and a data range of the same layout; the format's specifier structure follows it.
struct alignas(8) KSDATAFORMAT {
    // Counts the header plus whatever follows it, so it exceeds 64 when a specifier structure is
    // attached.
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
typedef KSDATAFORMAT* PKSDATAFORMAT;
typedef KSDATAFORMAT KSDATARANGE;
typedef KSDATAFORMAT* PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64 && alignof(KSDATAFORMAT) == 8, "KSDATAFORMAT layout");
static_assert(offsetof(KSDATAFORMAT, SampleSize) == 8 && offsetof(KSDATAFORMAT, MajorFormat) == 16 &&
                  offsetof(KSDATAFORMAT, SubFormat) == 32 && offsetof(KSDATAFORMAT, Specifier) == 48,
              "KSDATAFORMAT fields");

// An identifier (interface or medium) of a pin.
struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
typedef KSIDENTIFIER KSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM;
typedef KSIDENTIFIER* PKSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER layout");

struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    // An array of pointers because ranges differ in size: an audio range takes 88 bytes, a bare
    // header 64.
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        // Covers the count and its padding at offsets 72 to 79, but not the pointer at 80.
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        } Constrained;
    };
};
typedef KSPIN_DESCRIPTOR* PKSPIN_DESCRIPTOR;
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRanges) == 40 && offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48 &&
                  offsetof(KSPIN_DESCRIPTOR, Category) == 56 && offsetof(KSPIN_DESCRIPTOR, Name) == 64 &&
                  sizeof(KSPIN_DESCRIPTOR) == 88,
              "KSPIN_DESCRIPTOR layout");
