// The latency model: the rate table, the level tables, the buffer-latency figures and the host figures.
#include <wdm.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "core/rate_table.h"
#include "core/settings_store.h"

namespace {

struct Figures {
    int32_t result;
    uint32_t first;
    int32_t second;
};

Figures Compute(uint32_t level, int32_t n, uint32_t r) {
    Figures f{0, 0xDEADBEEF, 0x5EEDF00D};
    f.result = ComputeBufferLatencies(level, n, r, &f.first, &f.second);
    return f;
}

// (level, N, R) -> (first, second)
struct Case {
    uint32_t level;
    int32_t n;
    uint32_t r;
    uint32_t first;
    int32_t second;
};

void ExpectFigures(const Case& c) {
    Figures f = Compute(c.level, c.n, c.r);
    EXPECT_EQ(f.result, 1) << c.level << " " << c.n << " " << c.r;
    EXPECT_EQ(f.first, c.first) << c.level << " " << c.n << " " << c.r;
    EXPECT_EQ(f.second, c.second) << c.level << " " << c.n << " " << c.r;
}

TEST(LatencyModel, WorkedBufferLatencies) {
    const Case cases[] = {
        {5, 64, 48000, 49, 162},      // N < P, P = 144
        {5, 256, 48000, 228, 179},    // N > P
        {5, 144, 48000, 142, 293},    // N = P: first folded back from 145
        {0, 48, 44100, 11, 87},       //
        {1, 48, 44100, 11, 98},       // level 1 adds E = 11
        {4, 128, 96000, 65, 281},     // E = 23
        {8, 2048, 48000, 1702, 838},  //
        {1, 48, 48000, 46, 112},      // the ASIO library's figures
        {8, 512, 44100, 145, 814},    //
    };
    for (const Case& c : cases) ExpectFigures(c);
}

TEST(LatencyModel, NothingIsWrittenWithoutAPeriodOfTwoFrames) {
    struct ZeroCase {
        uint32_t level;
        int32_t n;
        uint32_t r;
        int32_t result;
    };
    const ZeroCase cases[] = {
        {5, 0, 48000, 0},
        {5, 64, 0, 0},
        // P = R x ms / 1000 below 2: the divisions by P - 1 would have no meaning.
        {0, 64, 1999, 0},
        {0, 64, 1000, 0},
        {8, 64, 199, 0},
        {0, 64, 2000, 1},
        {8, 64, 200, 1},
    };
    for (const ZeroCase& c : cases) {
        Figures f = Compute(c.level, c.n, c.r);
        EXPECT_EQ(f.result, c.result) << c.level << " " << c.n << " " << c.r;
        if (c.result == 0) {
            EXPECT_EQ(f.first, 0xDEADBEEFu);
            EXPECT_EQ(f.second, 0x5EEDF00D);
        }
    }
    uint32_t first = 7;
    EXPECT_EQ(ComputeBufferLatencies(5, 64, 48000, &first, nullptr), 0);
    EXPECT_EQ(first, 7u);
}

// Buffer sizes and rates as a caller may send them: the figures are the 32-bit results (sums and products
// wrapping, the double held in range), never an overflow. The expected values come from a separate model
// of the same arithmetic.
TEST(LatencyModel, ExtremeInputsGiveTheir32BitFigures) {
    const Case cases[] = {
        {5, INT_MAX, 48000, 2147483528u, -30034421},
        {5, INT_MIN, 48000, 2147483481u, -30034422},
        {5, -1, 48000, 4294967152u, 146},
        {8, INT_MAX, 192000, 2147483480u, -2232532},
        {0, -5, 32000, 4294967256u, 38},
        {1, 100, 0xFFFFFFFFu, 34, 4392427},
        {8, INT_MAX, 0xFFFFFFFFu, 2143189329u, 8589585},
        {0, 3, 2000, 2, 10},
        {0, 1, 2000, 2, 3},
        {5, 1 << 30, 44100, 1073741756u, 16393208},
        {0, INT_MIN, 2000, 2147483647u, 3},
    };
    for (const Case& c : cases) ExpectFigures(c);
    // Held at the range's ends: 2^31 and about -2^31 - 199 do not fit.
    EXPECT_EQ(ComputeLatencyTerm(INT_MAX, 2), INT_MAX);
    EXPECT_EQ(ComputeLatencyTerm(INT_MIN, 2), INT_MAX);
    EXPECT_EQ(ComputeLatencyTerm(-2147482649, 1000), INT_MIN);
}

// Every level, every rate of the table and every buffer size up to 8192, bit for bit: one FNV-1a hash of
// all figures against the hash the separate model gives. Runs clean under UndefinedBehaviorSanitizer.
TEST(LatencyModel, SweepOfLevelsRatesAndBufferSizes) {
    const uint32_t rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
    };
    int computed = 0;
    for (uint32_t level = 0; level < LatencyLevelTables::kLevels; ++level) {
        for (uint32_t r : rates) {
            for (int32_t n = 1; n <= 8192; ++n) {
                Figures f = Compute(level, n, r);
                computed += f.result;
                mix(f.first);
                mix(static_cast<uint32_t>(f.second));
            }
        }
    }
    EXPECT_EQ(computed, 9 * 7 * 8192);
    EXPECT_EQ(hash, 0x1b6aae19e222a81full);
}

class RateTableTest : public ::testing::Test {
  protected:
    RateTable table = RateTable::Initial();
};

TEST_F(RateTableTest, InitialRowsAndFigures) {
    struct Case {
        uint32_t rate;
        int32_t plusMs, minusMs, ms, eighths;
    };
    const Case cases[] = {
        {32000, 122, -32, 3, 23},  {44100, 138, -44, 2, 17}, {48000, 145, -48, 2, 16},
        {88200, 198, -88, 1, 10},  {96000, 208, -96, 1, 9},  {176400, 315, -176, 1, 6},
        {192000, 337, -192, 1, 6}, {22050, 0, 0, 0, 0},      {0, 0, 0, 0, 0},  // no row: 0 for every column
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.GetOffsetPlusMsSamples(c.rate), c.plusMs) << c.rate;
        EXPECT_EQ(table.GetMinusMsSamples(c.rate), c.minusMs) << c.rate;
        EXPECT_EQ(table.GetOffsetMs(c.rate), c.ms) << c.rate;
        EXPECT_EQ(table.GetOffsetMicroframes(c.rate), c.eighths) << c.rate;
        EXPECT_EQ(table.GetExtraMs(c.rate), 0);
        EXPECT_EQ(table.GetExtraMicroframes(c.rate), 0);
    }
}

TEST_F(RateTableTest, FindRowStopsAtTheFirstZeroRateAndAfterTenRows) {
    table.Rows[2].Rate = 0;  // 48000 is now the end
    EXPECT_NE(table.FindRow(44100), nullptr);
    EXPECT_EQ(table.FindRow(88200), nullptr);
    RateTable full = RateTable::Initial();
    for (int i = 7; i < RateTable::kRows; ++i) full.Rows[i].Rate = 1000 + i;
    EXPECT_EQ(full.FindRow(1009), &full.Rows[9]);
    full.Rows[1].Rate = 48000;  // duplicate: the first row wins
    EXPECT_EQ(full.FindRow(48000), &full.Rows[1]);
}

TEST_F(RateTableTest, SetOffsetTruncatesInWrappingUnsignedArithmetic) {
    struct Case {
        uint32_t rate;
        uint32_t value;
        int32_t samples, ms, eighths;
    };
    const Case cases[] = {
        {44100, 94, 94, 2, 17},    // the same as the initial row
        {192000, 145, 145, 0, 6},  // the initial row has 1 ms
        {32000, 90, 90, 2, 22},    // the initial row has 3 ms and 23 eighths
        {88200, 110, 110, 1, 9},   // the initial row has 10 eighths
        {44100, 100, 100, 2, 18},
        {48000, 0, 0, 0, 0},
        // value x 1000 and x 8 wrap modulo 2^32 before the unsigned divisions.
        {48000, 0xFFFFFFFFu, -1, 89478, 89478},
        {44100, 4294968u, 4294968, 0, 0},
    };
    for (const Case& c : cases) {
        table = RateTable::Initial();
        table.SetOffset(c.rate, c.value);
        const RateTableRow* row = table.FindRow(c.rate);
        EXPECT_EQ(row->OffsetSamples, c.samples) << c.rate << " " << c.value;
        EXPECT_EQ(row->OffsetMs, c.ms) << c.rate << " " << c.value;
        EXPECT_EQ(row->OffsetEighthMs, c.eighths) << c.rate << " " << c.value;
        EXPECT_EQ(row->NegSamplesPerMs, RateTable::Initial().FindRow(c.rate)->NegSamplesPerMs);
    }
    table = RateTable::Initial();
    table.SetOffset(22050, 5);
    RateTable initial = RateTable::Initial();
    EXPECT_EQ(std::memcmp(&table, &initial, sizeof table), 0);
}

TEST_F(RateTableTest, HostFigures) {
    // Level 5: 3 ms x 4 periods = 12.
    EXPECT_EQ(HostLatencyInBusIntervals(table, 48000, true, 12), 16 + 8 * 12 + 0);
    EXPECT_EQ(HostLatencyInBusIntervals(table, 48000, false, 12), 12 + 2 + 0);
    EXPECT_EQ(HostLatencyInBusIntervals(table, 22050, true, 12), 96);
    EXPECT_EQ(HostOffsetMs(table, 32000), 3);
    EXPECT_EQ(HostExtraMs(table, 32000), 0);
}

// Codes 0 to 5 on each level, through the store's dispatcher, against the driver's table.
TEST(SettingsStoreFigures, LevelCodes) {
    RateTable::Driver() = RateTable::Initial();
    static CSettingsStore store;
    struct Case {
        uint32_t level;
        int32_t ms, periods, total, bufferLatency44100, bufferLatency22050;
    };
    const Case cases[] = {
        {0, 1, 2, 2, 0, 22},
        {1, 1, 3, 3, 44, 44},
        {3, 1, 4, 4, 88, 66},
        {5, 3, 4, 12, 353, 198},
        {8, 10, 7, 70, 2602, 1323},
        {12, 10, 7, 70, 2602, 1323},  // a level above 8 is read as 8, never past the tables
        {0xFFFFFFFF, 10, 7, 70, 2602, 1323},
    };
    for (const Case& c : cases) {
        store.Current.BufSize2 = c.level;
        EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_PERIOD_MS, 0, 0, nullptr, nullptr), c.ms)
            << c.level;
        EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_PERIOD_COUNT, 0, 0, nullptr, nullptr), c.periods);
        EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_TOTAL_PERIOD_MS, 0, 0, nullptr, nullptr), c.total);
        EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_BUFFER_LATENCY, 44100, 0, nullptr, nullptr),
                  c.bufferLatency44100);
        EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_BUFFER_LATENCY, 22050, 0, nullptr, nullptr),
                  c.bufferLatency22050);
        uint32_t first = 0;
        int32_t second = 0;
        EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_COMPUTE_BUFFER_LATENCIES, 512, 44100, &first, &second),
                  1);
        Figures f = Compute(c.level, 512, 44100);
        EXPECT_EQ(first, f.first);
        EXPECT_EQ(second, f.second);
    }
    EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_RATE_LATENCY, 44100, 0, nullptr, nullptr), 138);
    EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_RATE_LATENCY, 22050, 0, nullptr, nullptr), 0);
    // Code 1 with a rate no device has: the 32-bit figure, no overflow.
    store.Current.BufSize2 = 8;
    EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_GET_BUFFER_LATENCY, 0xFFFFFFFFull, 0, nullptr, nullptr), 0);
    EXPECT_EQ(CSettingsStore::Dispatch(&store, SS_COMPUTE_BUFFER_LATENCIES, 0, 44100, nullptr, nullptr), 0);
}

}  // namespace
