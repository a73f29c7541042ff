// The rate table, the level tables and the buffer-latency computation.
#include "core/rate_table.h"

namespace {

// The latency figures are defined as 32-bit machine arithmetic: sums, differences and products wrap,
// divisions truncate toward zero. Each step is computed in 64 bits and cut back to 32, so that a buffer size
// or rate from user mode can never reach an overflow.
int32_t Cut(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
int32_t Add(int32_t a, int32_t b) {
    return Cut(static_cast<int64_t>(a) + b);
}
int32_t Sub(int32_t a, int32_t b) {
    return Cut(static_cast<int64_t>(a) - b);
}
int32_t Mul(int32_t a, int32_t b) {
    return Cut(static_cast<int64_t>(a) * b);
}
// b is never 0 here; INT32_MIN / -1 wraps to INT32_MIN as the 32-bit quotient would.
int32_t Div(int32_t a, int32_t b) {
    return Cut(static_cast<int64_t>(a) / b);
}
uint32_t U(int32_t v) {
    return static_cast<uint32_t>(v);
}

constexpr RateTable kInitialTable = {{
    {32000, 90, -32, 3, 0, 23, 0},
    {44100, 94, -44, 2, 0, 17, 0},
    {48000, 97, -48, 2, 0, 16, 0},
    {88200, 110, -88, 1, 0, 10, 0},
    {96000, 112, -96, 1, 0, 9, 0},
    {176400, 139, -176, 1, 0, 6, 0},
    {192000, 145, -192, 1, 0, 6, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
}};

// Static storage, initialised before any code runs.
RateTable g_rateTable = kInitialTable;

// N x ((P + N) / N) - (P - 1)
int32_t ShortFirst(int32_t n, int32_t p) {
    return Sub(Mul(n, Div(Add(p, n), n)), Sub(p, 1));
}
// 2P + 2 - N x ((P + 1) / N)
int32_t ShortSecond(int32_t n, int32_t p) {
    return Sub(Add(Mul(2, p), 2), Mul(n, Div(Add(p, 1), n)));
}
// P + 1 + ((N + P - 2) / (P - 1)) x (P + 1) - N
int32_t LongSecond(int32_t n, int32_t p) {
    return Sub(Add(Add(p, 1), Mul(Div(Sub(Add(n, p), 2), Sub(p, 1)), Add(p, 1))), n);
}

}  // namespace

const int32_t LatencyLevelTables::MsPerPeriod[kLevels] = {1, 1, 1, 1, 2, 3, 4, 5, 10};
const int32_t LatencyLevelTables::Periods[kLevels] = {2, 3, 3, 4, 4, 4, 4, 5, 7};
const int32_t LatencyLevelTables::Add11[kLevels] = {0, 1, 1, 1, 1, 0, 0, 0, 0};

RateTable RateTable::Initial() {
    return kInitialTable;
}

RateTable& RateTable::Driver() {
    return g_rateTable;
}

RateTableRow* RateTable::FindRow(uint32_t rate) {
    return const_cast<RateTableRow*>(static_cast<const RateTable*>(this)->FindRow(rate));
}

const RateTableRow* RateTable::FindRow(uint32_t rate) const {
    for (const RateTableRow& row : Rows) {
        if (row.Rate == 0) break;
        if (U(row.Rate) == rate) return &row;
    }
    return nullptr;
}

int32_t RateTable::GetOffsetPlusMsSamples(uint32_t rate) const {
    const RateTableRow* row = FindRow(rate);
    // The offset may be any 32-bit value from the registry.
    return row ? Sub(row->OffsetSamples, row->NegSamplesPerMs) : 0;
}

int32_t RateTable::Column(uint32_t rate, int32_t RateTableRow::*column) const {
    const RateTableRow* row = FindRow(rate);
    return row ? row->*column : 0;
}

int32_t RateTable::GetMinusMsSamples(uint32_t rate) const {
    return Column(rate, &RateTableRow::NegSamplesPerMs);
}
int32_t RateTable::GetOffsetMs(uint32_t rate) const {
    return Column(rate, &RateTableRow::OffsetMs);
}
int32_t RateTable::GetExtraMs(uint32_t rate) const {
    return Column(rate, &RateTableRow::ExtraMs);
}
int32_t RateTable::GetOffsetMicroframes(uint32_t rate) const {
    return Column(rate, &RateTableRow::OffsetEighthMs);
}
int32_t RateTable::GetExtraMicroframes(uint32_t rate) const {
    return Column(rate, &RateTableRow::ExtraEighthMs);
}

void RateTable::SetOffset(uint32_t rate, uint32_t value) {
    RateTableRow* row = FindRow(rate);
    if (!row) return;
    // A found row never has rate 0, so the divisions are defined.
    const uint32_t rowRate = U(row->Rate);
    const uint32_t scaled = value * 1000u;
    row->OffsetSamples = static_cast<int32_t>(value);
    row->OffsetMs = static_cast<int32_t>(scaled / rowRate);
    row->OffsetEighthMs = static_cast<int32_t>((scaled * 8u) / rowRate);
}

int32_t ComputeBufferLatency(const RateTable& table, uint32_t level, uint32_t rate) {
    level = LatencyLevelTables::Clamp(level);
    const int32_t periods = Sub(LatencyLevelTables::Periods[level], 1);
    const int32_t scaled =
        Mul(Mul(static_cast<int32_t>(rate), LatencyLevelTables::MsPerPeriod[level]), periods);
    return Add(Div(Add(scaled, 500), 1000), table.GetMinusMsSamples(rate));
}

int32_t ComputeLatencyTerm(int32_t n, int32_t p) {
    const int32_t below = Sub(p, 1);
    const double quotient = static_cast<double>(n) / static_cast<double>(below);
    const double whole = static_cast<double>(Div(n, below));
    const double value =
        static_cast<double>(Add(Sub(n, p), 1)) + (quotient - whole) * static_cast<double>(Add(p, 1)) + 1.0;
    // Truncation toward zero of a value outside the 32-bit range is undefined; such values are held at the
    // range's ends.
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t ComputeBufferLatencies(uint32_t level, int32_t n, uint32_t r, uint32_t* first, int32_t* second) {
    if (n == 0 || r == 0 || !first || !second) return 0;
    level = LatencyLevelTables::Clamp(level);
    const uint32_t periodFrames = (r * U(LatencyLevelTables::MsPerPeriod[level])) / 1000u;
    // Fewer than 2 frames per period (a rate below 2000 Hz at 1 ms) leaves the divisions by P - 1 without
    // meaning: answer as for a zero rate.
    if (periodFrames < 2) return 0;
    const uint32_t extra = LatencyLevelTables::Add11[level] ? (r * 11u) / 44100u : 0;
    // P < 2^32 / 1000 and E < 2^32 / 44100: both fit a signed 32-bit value.
    const int32_t p = static_cast<int32_t>(periodFrames);
    const int32_t e = static_cast<int32_t>(extra);
    int32_t a;
    int32_t b;
    if (U(n) < periodFrames) {
        a = ShortFirst(n, p);
        b = Add(ShortSecond(n, p), e);
    } else if (U(n) > periodFrames) {
        a = ComputeLatencyTerm(n, p);
        int32_t k = 0;
        if (U(a) >= U(n)) {
            k = Add(Sub(a, n), 1);
            a = Sub(n, k);
        }
        b = Add(Add(k, LongSecond(n, p)), e);
    } else {
        const int32_t t1 = ShortFirst(n, p);
        const int32_t t2 = ShortSecond(n, p);
        const int32_t t3 = ComputeLatencyTerm(n, p);
        const int32_t t4 = LongSecond(n, p);
        a = U(t1) > U(t3) ? t1 : t3;
        b = Add(U(t2) > U(t4) ? t2 : t4, e);
        if (U(a) >= U(n)) {
            const int32_t k = Add(Sub(a, n), 1);
            a = Sub(n, k);
            b = Add(b, k);
        }
    }
    *first = U(a);
    *second = b;
    return 1;
}

int32_t HostOffsetMs(const RateTable& table, uint32_t rate) {
    return table.GetOffsetMs(rate);
}

int32_t HostExtraMs(const RateTable& table, uint32_t rate) {
    return table.GetExtraMs(rate);
}

int32_t HostLatencyInBusIntervals(const RateTable& table, uint32_t rate, bool highSpeed,
                                  int32_t totalPeriodMs) {
    if (highSpeed)
        return Add(Add(table.GetOffsetMicroframes(rate), Mul(8, totalPeriodMs)),
                   table.GetExtraMicroframes(rate));
    return Add(Add(totalPeriodMs, table.GetOffsetMs(rate)), table.GetExtraMs(rate));
}
