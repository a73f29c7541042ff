// The transfer block's header accessor: which field every code reads and writes, the cursor arithmetic at
// the ring's end and at the 32-bit wrap, the order rule, the period counters modulo 64, unknown codes, and a
// long seeded run of a kernel and a library moving their cursors against a model with absolute counters.
#include "engine/position_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// A block header as the library leaves it after allocation and mapping, with recognisable values.
AsioTransferHeader Filled() {
    AsioTransferHeader h{};
    h.HeaderSize = 104;
    h.Position = 11;
    h.Stopped = 0;
    h.StopAck = 0;
    h.KernelPeriod = 7;
    h.ClientPeriod = 6;
    h.Input = LapCursorRing{0x1000, 0x1000 + 640, 21, 31, 22, 32, 640, 0};
    h.Output = LapCursorRing{0x8000, 0x8000 + 960, 41, 51, 42, 52, 960, 0};
    return h;
}

int32_t Code(AsioTransferHeader& h, uint32_t code, ULONG_PTR a = 0) {
    return CPositionPair::Dispatch(&h, code, a, 0, nullptr, nullptr);
}

TEST(PositionPair, GettersReadTheirOwnFieldOfTheRightRecord) {
    AsioTransferHeader h = Filled();
    const struct {
        uint32_t code;
        int32_t expected;
    } cases[] = {
        {PP_GET_POSITION, 11},     {PP_GET_KERNEL_PERIOD, 7}, {PP_GET_CLIENT_PERIOD, 6},
        {PP_GET_HEADER_SIZE, 104}, {PP_IN_GET_POS_A, 21},     {PP_IN_GET_LAP_A, 31},
        {PP_IN_GET_POS_B, 22},     {PP_IN_GET_LAP_B, 32},     {PP_IN_GET_SIZE, 640},
        {PP_OUT_GET_POS_A, 41},    {PP_OUT_GET_LAP_A, 51},    {PP_OUT_GET_POS_B, 42},
        {PP_OUT_GET_LAP_B, 52},    {PP_OUT_GET_SIZE, 960},    {PP_IS_STOPPED, 0},
        {PP_IS_STOP_ACKED, 0},     {PP_IS_STOPPING, 0},       {PP_IS_STOP_COMPLETE, 0},
    };
    const AsioTransferHeader before = h;
    for (const auto& c : cases) EXPECT_EQ(Code(h, c.code), c.expected) << "code " << c.code;
    EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "getters write nothing";
}

// Every setter changes exactly the bytes of its fields: a wrong record or a neighbouring field shows.
TEST(PositionPair, SettersTouchOnlyTheirFields) {
    const struct {
        uint32_t code;
        uint32_t a;
        void (*expect)(AsioTransferHeader&);
    } cases[] = {
        {PP_SET_POSITION, 99, [](AsioTransferHeader& e) { e.Position = 99; }},
        {PP_SET_STOP_ACK, 0, [](AsioTransferHeader& e) { e.StopAck = 1; }},
        {PP_SET_STOPPED, 0, [](AsioTransferHeader& e) { e.Stopped = 1; }},
        {PP_RESET_KERNEL_PERIOD, 0, [](AsioTransferHeader& e) { e.KernelPeriod = 0; }},
        {PP_RESET_CLIENT_PERIOD, 0, [](AsioTransferHeader& e) { e.ClientPeriod = 0; }},
        {PP_NEXT_KERNEL_PERIOD, 0, [](AsioTransferHeader& e) { e.KernelPeriod = 8; }},
        {PP_NEXT_CLIENT_PERIOD, 0, [](AsioTransferHeader& e) { e.ClientPeriod = 7; }},
        {PP_IN_SET_SIZE, 320,
         [](AsioTransferHeader& e) { e.Input = LapCursorRing{0x1000, 0x1000 + 640, 0, 0, 0, 0, 320, 0}; }},
        {PP_IN_RESET, 0,
         [](AsioTransferHeader& e) { e.Input = LapCursorRing{0x1000, 0x1000 + 640, 0, 0, 0, 0, 640, 0}; }},
        {PP_IN_SET_POS_A, 639, [](AsioTransferHeader& e) { e.Input.PosA = 639; }},
        {PP_IN_SET_POS_B, 0, [](AsioTransferHeader& e) { e.Input.PosB = 0; }},
        {PP_IN_SET_POS_A, 640, [](AsioTransferHeader&) {}},  // a = Size: nothing
        {PP_IN_SET_POS_B, 0xFFFFFFFFu, [](AsioTransferHeader&) {}},
        {PP_IN_ADVANCE_A, 10, [](AsioTransferHeader& e) { e.Input.PosA = 31; }},
        {PP_IN_ADVANCE_B, 10, [](AsioTransferHeader& e) { e.Input.PosB = 32; }},
        {PP_OUT_SET_SIZE, 480,
         [](AsioTransferHeader& e) { e.Output = LapCursorRing{0x8000, 0x8000 + 960, 0, 0, 0, 0, 480, 0}; }},
        {PP_OUT_RESET, 0,
         [](AsioTransferHeader& e) { e.Output = LapCursorRing{0x8000, 0x8000 + 960, 0, 0, 0, 0, 960, 0}; }},
        {PP_OUT_SET_POS_A, 959, [](AsioTransferHeader& e) { e.Output.PosA = 959; }},
        {PP_OUT_SET_POS_B, 1, [](AsioTransferHeader& e) { e.Output.PosB = 1; }},
        {PP_OUT_SET_POS_B, 960, [](AsioTransferHeader&) {}},
        {PP_OUT_ADVANCE_A, 10, [](AsioTransferHeader& e) { e.Output.PosA = 51; }},
        {PP_OUT_ADVANCE_B, 10, [](AsioTransferHeader& e) { e.Output.PosB = 52; }},
        {PP_RESET_ALL, 0,
         [](AsioTransferHeader& e) {
             e.Position = e.KernelPeriod = e.ClientPeriod = 0;
             e.Input = LapCursorRing{0x1000, 0x1000 + 640, 0, 0, 0, 0, 640, 0};
             e.Output = LapCursorRing{0x8000, 0x8000 + 960, 0, 0, 0, 0, 960, 0};
         }},
    };
    for (const auto& c : cases) {
        AsioTransferHeader h = Filled(), expected = Filled();
        c.expect(expected);
        const int32_t result = Code(h, c.code, c.a);
        if (c.code != PP_NEXT_KERNEL_PERIOD && c.code != PP_NEXT_CLIENT_PERIOD && c.code != PP_IN_ADVANCE_A &&
            c.code != PP_IN_ADVANCE_B && c.code != PP_OUT_ADVANCE_A && c.code != PP_OUT_ADVANCE_B) {
            EXPECT_EQ(result, 0) << "code " << c.code << " only stores";
        }
        EXPECT_EQ(std::memcmp(&h, &expected, sizeof h), 0) << "code " << c.code << " a " << c.a;
    }
}

TEST(PositionPair, StopFlagsAnswerByTheirCombination) {
    for (uint32_t stopped : {0u, 1u, 2u}) {
        for (uint32_t ack : {0u, 1u, 2u}) {
            AsioTransferHeader h = Filled();
            h.Stopped = stopped;
            h.StopAck = ack;
            // Only the value 1 counts as set: the library writes whole words.
            EXPECT_EQ(Code(h, PP_IS_STOPPED), stopped == 1 ? 1 : 0);
            EXPECT_EQ(Code(h, PP_IS_STOP_ACKED), ack == 1 ? 1 : 0);
            EXPECT_EQ(Code(h, PP_IS_STOPPING), stopped == 1 || ack == 1 ? 1 : 0) << stopped << ack;
            EXPECT_EQ(Code(h, PP_IS_STOP_COMPLETE), stopped == 1 && ack == 1 ? 1 : 0) << stopped << ack;
            EXPECT_EQ(Code(h, PP_CLEAR_STOP), 0);
            EXPECT_EQ(h.Stopped, 0u);
            EXPECT_EQ(h.StopAck, 0u);
        }
    }
}

TEST(PositionPair, AdvanceSubtractsTheSizeOnceAndCountsOneLap) {
    const struct {
        uint32_t pos, lap, size, n, newPos, newLap;
    } cases[] = {
        {100, 3, 1000, 900, 0, 4},                     // exactly Size - pos: position 0, one more lap
        {100, 3, 1000, 899, 999, 3},                   // one short: Size - 1, same lap
        {999, 0, 1000, 1, 0, 1},                       // the last byte
        {0, 0, 1000, 1000, 0, 1},                      // one whole ring
        {0, 0xFFFFFFFFu, 1000, 1000, 0, 0},            // the lap counter wraps
        {500, 0, 1000, 0, 500, 0},                     // no move
        {10, 0, 1000, 1990, 1000, 1},                  // more than a ring left over: once, not repeatedly
        {0xFFFFFFF0u, 0, 0xFFFFFFF8u, 0x20, 0x10, 0},  // the sum wraps modulo 2^32 below Size
    };
    for (const auto& c : cases) {
        for (bool cursorB : {false, true}) {
            LapCursorRing r{};
            r.Size = c.size;
            (cursorB ? r.PosB : r.PosA) = c.pos;
            (cursorB ? r.LapB : r.LapA) = c.lap;
            volatile LapCursorRing& v = r;
            EXPECT_EQ(CPositionPair::AdvanceCursor(v, cursorB, c.n), c.newPos) << c.pos << "+" << c.n;
            EXPECT_EQ(cursorB ? r.PosB : r.PosA, c.newPos);
            EXPECT_EQ(cursorB ? r.LapB : r.LapA, c.newLap) << c.pos << "+" << c.n;
            EXPECT_EQ(cursorB ? r.PosA : r.PosB, 0u) << "the other cursor stays";
        }
    }
}

TEST(PositionPair, CanAdvanceAsksWhetherTheOrderRuleStillHolds) {
    const struct {
        uint32_t posA, lapA, posB, lapB, n;
        int32_t canA, canB, inOrder;
    } cases[] = {
        {100, 0, 200, 0, 100, 1, 1, 1},   // A may move up to B
        {100, 0, 200, 0, 101, 0, 1, 1},   // but not past it
        {100, 5, 100, 6, 1000, 1, 1, 1},  // full ring: A may take it all; B by a whole lap is not told apart
        {100, 5, 100, 6, 1, 1, 0, 1},     // but B may not move one byte more
        {100, 5, 100, 5, 0, 1, 1, 1},     // empty ring
        {100, 5, 100, 5, 1, 0, 1, 1},     // A may not move
        {100, 5, 100, 5, 1000, 1, 1, 1},  // B may run one full lap ahead; A by a whole lap is not told apart
        {100, 5, 99, 5, 0, 0, 0, 0},      // A past B: out of order
        {900, 7, 100, 8, 200, 1, 1, 1},   // B has wrapped, A wraps to meet it
        {900, 7, 100, 8, 201, 0, 1, 1},
        {900, 7, 100, 8, 800, 0, 1, 1},  // B wraps onto A
        {900, 7, 100, 8, 801, 0, 0, 1},
        {200, 3, 100, 5, 0, 1, 1, 1},  // two laps apart looks like one (laps only compared for equality)
    };
    for (const auto& c : cases) {
        AsioTransferHeader h{};
        h.Input = LapCursorRing{0, 0, c.posA, c.lapA, c.posB, c.lapB, 1000, 0};
        h.Output = h.Input;
        const AsioTransferHeader before = h;
        EXPECT_EQ(Code(h, PP_IN_CAN_ADVANCE_A, c.n), c.canA) << c.posA << "/" << c.posB << " +" << c.n;
        EXPECT_EQ(Code(h, PP_IN_CAN_ADVANCE_B, c.n), c.canB) << c.posA << "/" << c.posB << " +" << c.n;
        EXPECT_EQ(Code(h, PP_OUT_CAN_ADVANCE_A, c.n), c.canA);
        EXPECT_EQ(Code(h, PP_OUT_CAN_ADVANCE_B, c.n), c.canB);
        EXPECT_EQ(Code(h, PP_IN_CHECK_ORDER), c.inOrder);
        EXPECT_EQ(Code(h, PP_CHECK_INPUT_ORDER), c.inOrder) << "code 0 answers as code 33";
        EXPECT_EQ(Code(h, PP_OUT_CHECK_ORDER), c.inOrder);
        EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "the tests write nothing";
    }
}

// Code 3 is the kernel's pair (output A, input B), code 4 the library's (output B, input A).
TEST(PositionPair, KernelAndClientMovesCombineTheirTwoCursors) {
    AsioTransferHeader h{};
    // Output: A may move 50 (B is 50 ahead), B may move 950. Input: A may move 300, B may move 700.
    h.Output = LapCursorRing{0, 0, 100, 0, 150, 0, 1000, 0};
    h.Input = LapCursorRing{0, 0, 400, 2, 700, 2, 1000, 0};
    const struct {
        uint32_t n;
        int32_t kernel, client;
    } cases[] = {{50, 1, 1}, {51, 0, 1}, {300, 0, 1}, {301, 0, 0}, {0, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(Code(h, PP_KERNEL_CAN_MOVE, c.n), c.kernel) << c.n;
        EXPECT_EQ(Code(h, PP_CLIENT_CAN_MOVE, c.n), c.client) << c.n;
    }
    h.Input.PosB = 100;  // input B may now move only 300
    h.Input.LapB = 3;
    EXPECT_EQ(Code(h, PP_KERNEL_CAN_MOVE, 50), 1);
    h.Input.PosB = 400;  // full input ring: the kernel may not write
    EXPECT_EQ(Code(h, PP_KERNEL_CAN_MOVE, 1), 0);
    EXPECT_EQ(Code(h, PP_CLIENT_CAN_MOVE, 1), 1);
}

TEST(PositionPair, PeriodCountersRunModulo64) {
    AsioTransferHeader h{};
    for (uint32_t i = 1; i <= 130; ++i) {
        EXPECT_EQ(Code(h, PP_NEXT_KERNEL_PERIOD), static_cast<int32_t>(i % 64));
        EXPECT_EQ(h.KernelPeriod, i % 64);
    }
    h.ClientPeriod = 63;
    EXPECT_EQ(Code(h, PP_NEXT_CLIENT_PERIOD), 0);
    EXPECT_EQ(Code(h, PP_GET_CLIENT_PERIOD), 0);
    EXPECT_EQ(h.KernelPeriod, 130u % 64) << "the counters are independent";
}

TEST(PositionPair, UnknownCodesAndANullHeaderAnswerMinusOneAndChangeNothing) {
    AsioTransferHeader h = Filled();
    const AsioTransferHeader before = h;
    for (uint32_t code : {48u, 49u, 1000u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(Code(h, code, 5), -1) << code;
    EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
    EXPECT_EQ(CPositionPair::Dispatch(nullptr, PP_GET_POSITION, 0, 0, nullptr, nullptr), -1);
    CommandCallback pair = CPositionPair::Callback(&h);
    EXPECT_EQ(pair.Call(PP_GET_HEADER_SIZE), 104);
    // Only the low 32 bits of a count: a sign-extended value from a 32-bit caller is the same value.
    EXPECT_EQ(pair.Call(PP_SET_POSITION, 0xFFFFFFFF00000005ull), 0);
    EXPECT_EQ(h.Position, 5u);
}

// A stop exchange played through the codes: the library acknowledges on its own, the kernel answers, the
// library sees Stopped, and the kernel's re-synchronisation (counters advanced together over the boundaries
// behind the new position, flags cleared) leaves no period ready.
TEST(PositionPair, StopExchangeEndsWithBothFlagsClearAndEqualCounters) {
    AsioTransferHeader h{};
    h.HeaderSize = 104;
    CommandCallback pp = CPositionPair::Callback(&h);
    pp.Call(PP_IN_SET_SIZE, 64 * 256);
    pp.Call(PP_OUT_SET_SIZE, 64 * 256);
    for (int i = 0; i < 5; ++i) pp.Call(PP_NEXT_KERNEL_PERIOD);
    for (int i = 0; i < 3; ++i) pp.Call(PP_NEXT_CLIENT_PERIOD);
    pp.Call(PP_SET_STOP_ACK);  // the library, unprompted
    EXPECT_EQ(pp.Call(PP_IS_STOPPING), 1);
    EXPECT_EQ(pp.Call(PP_IS_STOP_COMPLETE), 0);
    // Kernel, next period start: acknowledged but not yet stopped.
    ASSERT_EQ(pp.Call(PP_IS_STOP_ACKED), 1);
    pp.Call(PP_SET_STOPPED);
    EXPECT_EQ(pp.Call(PP_IS_STOP_COMPLETE), 1);
    // Kernel, the period start after: re-synchronise at position 3 periods in.
    pp.Call(PP_OUT_RESET);
    pp.Call(PP_IN_RESET);
    pp.Call(PP_RESET_KERNEL_PERIOD);
    pp.Call(PP_RESET_CLIENT_PERIOD);
    for (int b = 1; b <= 3; ++b) {
        pp.Call(PP_NEXT_KERNEL_PERIOD);
        pp.Call(PP_NEXT_CLIENT_PERIOD);
    }
    pp.Call(PP_SET_POSITION, 3 * 64);
    pp.Call(PP_CLEAR_STOP);
    EXPECT_EQ(h.Stopped, 0u);
    EXPECT_EQ(h.StopAck, 0u);
    EXPECT_EQ(pp.Call(PP_GET_KERNEL_PERIOD), pp.Call(PP_GET_CLIENT_PERIOD));
    EXPECT_EQ(pp.Call(PP_GET_KERNEL_PERIOD), 3);
    EXPECT_EQ(pp.Call(PP_IS_STOPPING), 0);
}

// The kernel writes input and reads output by ticks of n bytes, the library moves one period at a time, in a
// seeded random order, each side only when its CAN_MOVE test allows. A model with 64-bit absolute byte
// counts says what the answers must be: a move is allowed exactly when B stays at most one ring ahead of A
// and A does not pass B. Laps start near the 32-bit wrap.
TEST(PositionPair, SeededKernelAndLibraryRunAgreesWithAbsoluteCounts) {
    constexpr uint32_t kPeriodBytes = 192, kSize = kPeriodBytes * 64;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        AsioTransferHeader h{};
        CommandCallback pp = CPositionPair::Callback(&h);
        pp.Call(PP_IN_SET_SIZE, kSize);
        pp.Call(PP_OUT_SET_SIZE, kSize);
        h.Input.LapA = h.Input.LapB = h.Output.LapA = h.Output.LapB = 0xFFFFFFF0u;
        // Absolute positions: input B (kernel) and A (library); output B (library) and A (kernel).
        uint64_t inB = 0, inA = 0, outB = kSize / 2, outA = 0;
        pp.Call(PP_OUT_ADVANCE_B, kSize / 2);  // the library's pre-fill
        for (int step = 0; step < 20000; ++step) {
            if (rng() % 2) {
                const uint32_t n = 4 * (1 + rng() % 97);  // a tick's bytes, not a divisor of the ring
                const bool allowed = inB + n - inA <= kSize && outA + n <= outB;
                ASSERT_EQ(pp.Call(PP_KERNEL_CAN_MOVE, n), allowed ? 1 : 0)
                    << "seed " << seed << " step " << step;
                if (!allowed) continue;
                EXPECT_EQ(pp.Call(PP_IN_ADVANCE_B, n), static_cast<int32_t>((inB + n) % kSize));
                EXPECT_EQ(pp.Call(PP_OUT_ADVANCE_A, n), static_cast<int32_t>((outA + n) % kSize));
                inB += n;
                outA += n;
            } else {
                const bool allowed = inA + kPeriodBytes <= inB && outB + kPeriodBytes - outA <= kSize;
                ASSERT_EQ(pp.Call(PP_CLIENT_CAN_MOVE, kPeriodBytes), allowed ? 1 : 0)
                    << "seed " << seed << " step " << step;
                if (!allowed) continue;
                pp.Call(PP_IN_ADVANCE_A, kPeriodBytes);
                pp.Call(PP_OUT_ADVANCE_B, kPeriodBytes);
                inA += kPeriodBytes;
                outB += kPeriodBytes;
            }
            ASSERT_EQ(pp.Call(PP_IN_CHECK_ORDER), 1);
            ASSERT_EQ(pp.Call(PP_OUT_CHECK_ORDER), 1);
            ASSERT_EQ(h.Input.LapB, static_cast<uint32_t>(0xFFFFFFF0u + inB / kSize));
            ASSERT_EQ(h.Output.LapA, static_cast<uint32_t>(0xFFFFFFF0u + outA / kSize));
        }
        EXPECT_GT(inB, 100ull * kSize) << "the run passed the lap counters' wrap";
    }
}

}  // namespace
