// The memory the ASIO library shares with the driver: the transfer block that the library allocates and the
// driver maps, with its header and one ring per channel behind it, and the records of the ASIO requests that
// carry buffer sizes and session values. The library and the expansion-unit driver read and write these
// layouts too, so every offset is fixed.
#pragma once

#include <wdm.h>

#include <stddef.h>

// Periods in one channel ring; period counters run modulo this count.
inline constexpr uint32_t kAsioRingPeriods = 64;
// The header's size, and so the offset of the first ring.
inline constexpr uint32_t kAsioHeaderSize = 104;
// Rings of a unit of this driver: its 10 input channels first, then its 6 output channels.
inline constexpr uint32_t kAsioUnitInputRings = 10;
inline constexpr uint32_t kAsioUnitOutputRings = 6;

// Two cursors over the rings of one direction. One byte offset applies to every ring of the direction at
// once; data flows from cursor B to cursor A. Base and End are the library's bookkeeping (a 32-bit library
// stores its addresses sign-extended) and the kernel never reads them.
struct LapCursorRing {
    uint64_t Base;
    uint64_t End;
    uint32_t PosA;
    uint32_t LapA;
    uint32_t PosB;
    uint32_t LapB;
    uint32_t Size;  // one channel ring in bytes
    uint32_t Reserved;
};
static_assert(sizeof(LapCursorRing) == 40, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, Base) == 0, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, End) == 8, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, PosA) == 16, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, LapA) == 20, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, PosB) == 24, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, LapB) == 28, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, Size) == 32, "LapCursorRing layout");
static_assert(offsetof(LapCursorRing, Reserved) == 36, "LapCursorRing layout");

// The head of a transfer block. Input: cursor A is the library's read cursor, B the kernel's write cursor.
// Output: cursor A is the kernel's read cursor, B the library's write cursor. No lock covers it: each field
// has one writer while data moves, and every access is one aligned 32-bit load or store.
struct AsioTransferHeader {
    uint32_t HeaderSize;    // written by the library at allocation (104)
    uint32_t Position;      // the kernel's ring position in frames
    uint32_t Stopped;       // 1 once the kernel has answered a stop acknowledgement
    uint32_t StopAck;       // 1 when the library acknowledges Stopped
    uint32_t KernelPeriod;  // 0..63, advanced by the kernel at each boundary it passes
    uint32_t ClientPeriod;  // 0..63, advanced by the library before it copies a period
    LapCursorRing Input;
    LapCursorRing Output;
};
static_assert(sizeof(AsioTransferHeader) == kAsioHeaderSize, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, HeaderSize) == 0, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, Position) == 4, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, Stopped) == 8, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, StopAck) == 12, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, KernelPeriod) == 16, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, ClientPeriod) == 20, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, Input) == 24, "AsioTransferHeader layout");
static_assert(offsetof(AsioTransferHeader, Output) == 64, "AsioTransferHeader layout");

// Buffer sizes of the ASIO interface, in frames (compared signed).
struct AsioBufferSizes {
    int32_t Min;
    int32_t Max;
    int32_t Preferred;
    int32_t Granularity;
};
static_assert(sizeof(AsioBufferSizes) == 16, "AsioBufferSizes layout");
static_assert(offsetof(AsioBufferSizes, Min) == 0, "AsioBufferSizes layout");
static_assert(offsetof(AsioBufferSizes, Max) == 4, "AsioBufferSizes layout");
static_assert(offsetof(AsioBufferSizes, Preferred) == 8, "AsioBufferSizes layout");
static_assert(offsetof(AsioBufferSizes, Granularity) == 12, "AsioBufferSizes layout");

// The session values that the library sets and reads back; Reserved is left as the sender wrote it.
struct AsioSessionInfo {
    uint32_t Reserved;
    uint32_t UnitCount;
    uint32_t SampleRate;
    uint32_t PeriodFrames;
    AsioBufferSizes BufferSizes;
};
static_assert(sizeof(AsioSessionInfo) == 32, "AsioSessionInfo layout");
static_assert(offsetof(AsioSessionInfo, UnitCount) == 4, "AsioSessionInfo layout");
static_assert(offsetof(AsioSessionInfo, SampleRate) == 8, "AsioSessionInfo layout");
static_assert(offsetof(AsioSessionInfo, PeriodFrames) == 12, "AsioSessionInfo layout");
static_assert(offsetof(AsioSessionInfo, BufferSizes) == 16, "AsioSessionInfo layout");
