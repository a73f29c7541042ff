// The latency model: the per-rate table of fixed offsets, the buffer-size level tables, and the figures the
// settings store and the device host derive from them.
#pragma once

#include <wdm.h>

// One row per supported sample rate; the same 28-byte layout heads the settings record ten rows deep.
struct RateTableRow {
    int32_t Rate;             // Hz; 0 ends the table
    int32_t OffsetSamples;    // fixed latency offset in samples (a registry value may replace it)
    int32_t NegSamplesPerMs;  // minus the samples of one millisecond; never changed
    int32_t OffsetMs;         // the offset in milliseconds
    int32_t ExtraMs;          // 0 in every row; never changed
    int32_t OffsetEighthMs;   // the offset in eighths of a millisecond (high-speed microframes)
    int32_t ExtraEighthMs;    // 0 in every row; never changed
};
static_assert(sizeof(RateTableRow) == 28, "RateTableRow layout");
static_assert(offsetof(RateTableRow, Rate) == 0, "RateTableRow layout");
static_assert(offsetof(RateTableRow, OffsetSamples) == 4, "RateTableRow layout");
static_assert(offsetof(RateTableRow, NegSamplesPerMs) == 8, "RateTableRow layout");
static_assert(offsetof(RateTableRow, OffsetMs) == 12, "RateTableRow layout");
static_assert(offsetof(RateTableRow, ExtraMs) == 16, "RateTableRow layout");
static_assert(offsetof(RateTableRow, OffsetEighthMs) == 20, "RateTableRow layout");
static_assert(offsetof(RateTableRow, ExtraEighthMs) == 24, "RateTableRow layout");

// The driver-wide rate table. Only the settings load at device start writes it (SetOffset); stream paths
// read whole 32-bit fields without a lock.
struct RateTable {
    static constexpr int kRows = 10;
    RateTableRow Rows[kRows];

    // The table as the driver starts with it: seven rates, the last three rows zero.
    static RateTable Initial();
    // The one table of the driver.
    static RateTable& Driver();

    // The first row whose rate equals the key, scanning from the first row up to the first zero rate or
    // the tenth row; null when there is none.
    RateTableRow* FindRow(uint32_t rate);
    const RateTableRow* FindRow(uint32_t rate) const;

    // Each gives 0 for a rate without a row.
    int32_t GetOffsetPlusMsSamples(uint32_t rate) const;  // the offset plus one millisecond of samples
    int32_t GetMinusMsSamples(uint32_t rate) const;
    int32_t GetOffsetMs(uint32_t rate) const;
    int32_t GetExtraMs(uint32_t rate) const;
    int32_t GetOffsetMicroframes(uint32_t rate) const;
    int32_t GetExtraMicroframes(uint32_t rate) const;

    // Replaces the offset of a rate and derives its millisecond columns by truncation, in wrapping unsigned
    // 32-bit arithmetic; a rate without a row changes nothing.
    void SetOffset(uint32_t rate, uint32_t value);

  private:
    int32_t Column(uint32_t rate, int32_t RateTableRow::*column) const;
};
static_assert(sizeof(RateTable) == 280, "RateTable layout");

// The buffer-size level tables, indexed by BufSize2 (0..8).
struct LatencyLevelTables {
    static constexpr uint32_t kLevels = 9;
    static const int32_t MsPerPeriod[kLevels];
    static const int32_t Periods[kLevels];
    static const int32_t Add11[kLevels];

    // Every reader goes through this: a level above 8 is read as 8, so that no index ever leaves the tables.
    static uint32_t Clamp(uint32_t level) { return level < kLevels ? level : kLevels - 1; }
};

// The settings store's code 1 on the given level: (rate x ms x (periods - 1) + 500) / 1000 plus the minus one
// millisecond of samples of the rate's row, in signed 32-bit arithmetic.
int32_t ComputeBufferLatency(const RateTable& table, uint32_t level, uint32_t rate);

// The two buffer-latency figures for a buffer of n frames at rate r on the given level: the first is the
// capture offset, the second the render offset of the kernel ASIO state. Returns 0 and writes nothing when
// n or r is 0, when a period would hold fewer than 2 frames, or when an output is missing; else 1.
// Every step is the 32-bit arithmetic of the model (signed or unsigned as it says), computed without
// overflow and cut to 32 bits.
int32_t ComputeBufferLatencies(uint32_t level, int32_t n, uint32_t r, uint32_t* first, int32_t* second);

// (n - p + 1) + frac(n / (p - 1)) * (p + 1) + 1.0 in double precision, truncated toward zero and held
// within the 32-bit range. Defined for p >= 2.
int32_t ComputeLatencyTerm(int32_t n, int32_t p);

// The device host's figures for a stream at the host's rate.
int32_t HostOffsetMs(const RateTable& table, uint32_t rate);
int32_t HostExtraMs(const RateTable& table, uint32_t rate);
// totalPeriodMs is the settings store's code 3. At high speed the result counts 125 us microframes, at full
// speed 1 ms frames.
int32_t HostLatencyInBusIntervals(const RateTable& table, uint32_t rate, bool highSpeed,
                                  int32_t totalPeriodMs);
