// The user settings as they travel between the driver, the settings program and the ASIO library: one
// fixed 332-byte record, little-endian, every field 32 bits wide.
#pragma once

#include <wdm.h>

#include "core/rate_table.h"

// A value that counts only when Set is non-zero.
struct OptionalInt {
    uint32_t Set;
    int32_t Value;
};
static_assert(sizeof(OptionalInt) == 8, "OptionalInt layout");

struct SettingsRecord {
    static constexpr int kRateRows = 10;
    // A copy of the driver's rate table; the driver itself reads the table, never these rows.
    RateTableRow RateRows[kRateRows];
    uint32_t Reserved280;
    uint32_t AsioSmaller;      // ASIO smaller-buffer option
    uint32_t BufSize2;         // buffer-size level 0..8
    uint32_t Use32BitSamples;  // ASIO samples of 4 bytes when non-zero, else 2
    OptionalInt LatencyAdjustA;
    OptionalInt LatencyAdjustB;
    uint32_t MidiInLite;  // the MIDI interface's alternate setting
    uint32_t Use2ch;      // two-channel option; takes effect when the device restarts
    uint32_t Reserved320;
    // The MidiInLite override of request 0x812; meaningful only in the current record.
    uint32_t MidiInLiteOverride;
    uint32_t MidiInLiteOverrideValue;

    // None of these touches RateRows.
    void SetBaseDefaults();
    void SetLatencyDefaults();
    void SetDefaults();
};
static_assert(sizeof(SettingsRecord) == 332, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, RateRows) == 0, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, Reserved280) == 280, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, AsioSmaller) == 284, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, BufSize2) == 288, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, Use32BitSamples) == 292, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, LatencyAdjustA) == 296, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, LatencyAdjustB) == 304, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, MidiInLite) == 312, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, Use2ch) == 316, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, Reserved320) == 320, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, MidiInLiteOverride) == 324, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, MidiInLiteOverrideValue) == 328, "SettingsRecord layout");

// A commit copies RateRows through MidiInLite; Use2ch, Reserved320 and the override stay as they are.
inline constexpr size_t kSettingsCommitBytes = offsetof(SettingsRecord, Use2ch);
static_assert(kSettingsCommitBytes == 316, "the committed part of the record");

// The highest buffer-size level; a larger BufSize2 is stored as this.
inline constexpr uint32_t kMaxBufSize2 = 8;

// The buffer of requests 0x87a and 0x87b.
struct SettingsRequest {
    SettingsRecord Record;
    uint32_t Status;  // GET: always 1; SET: the change mask
};
static_assert(sizeof(SettingsRequest) == 336, "SettingsRequest layout");
static_assert(offsetof(SettingsRequest, Status) == 332, "SettingsRequest layout");

// The change mask of a SET answer.
#define SETTINGS_CHANGE_PENDING 0x1  // a latency field waits until no stream is active
#define SETTINGS_CHANGE_RESTART 0x2  // Use2ch or Reserved320 differ; the device must restart
