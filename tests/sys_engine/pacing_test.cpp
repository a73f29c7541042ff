// Input pacing: the sample accumulator, nominal packet sizes, short-packet substitution and the stall
// counter.
#include "engine/sample_accumulator.h"
#include "engine/stall_counter.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// The accumulator is taken by reference and keeps its fraction between calls, so two draws in a
// row continue one packet sequence.
std::vector<int32_t> Draw(SampleAccumulator& acc, int calls, bool milliseconds = false) {
    std::vector<int32_t> v;
    for (int i = 0; i < calls; ++i) v.push_back(milliseconds ? acc.NextMillisecond() : acc.Next());
    return v;
}

int64_t Sum(const std::vector<int32_t>& v) {
    int64_t s = 0;
    for (int32_t x : v) s += x;
    return s;
}

TEST(SampleAccumulatorTest, SpreadsTheRateOverThePackets) {
    struct Case {
        uint32_t rate;
        int highSpeed;
        int32_t quotient, remainder, divisor;
        std::vector<int32_t> first;
        int calls;       // one second of packets
        int64_t frames;  // what they add up to
    };
    // 44100 at full speed is 44 * 1000 + 100: each packet adds 100 to the fraction, which reaches
    // 1000 on the tenth and makes that one 45. 48000 at high speed becomes 48000 - 48 = 47952 = 5
    // * 8000 + 7952, so the first packet gets 5 and the second, at 15904, carries and gets 6.
    const Case cases[] = {
        {44100, 0, 44, 100, 1000, {44, 44, 44, 44, 44, 44, 44, 44, 44, 45, 44}, 1000, 44100},
        {48000, 1, 5, 7952, 8000, {5, 6, 6, 6}, 8000, 47952},  // the high-speed rate is reduced by rate /
                                                               // 1000
        {192000, 1, 23, 7808, 8000, {23, 24, 24}, 8000, 191808},
        {44100, 1, 5, 4056, 8000, {5, 6, 5, 6}, 8000, 44056},
        {32000, 0, 32, 0, 1000, {32, 32}, 1000, 32000},
    };
    for (const Case& c : cases) {
        SampleAccumulator acc;
        acc.Init(c.rate, c.highSpeed);
        EXPECT_EQ(acc.quotient, c.quotient) << c.rate;
        EXPECT_EQ(acc.remainder, c.remainder) << c.rate;
        EXPECT_EQ(acc.divisor, c.divisor) << c.rate;
        std::vector<int32_t> head = Draw(acc, static_cast<int>(c.first.size()));
        EXPECT_EQ(head, c.first) << c.rate << (c.highSpeed ? " high speed" : " full speed");
        acc.Init(c.rate, c.highSpeed);
        std::vector<int32_t> second = Draw(acc, c.calls);
        EXPECT_EQ(Sum(second), c.frames) << c.rate;
        // The remainder is below the divisor, so a packet can carry at most one frame over the
        // quotient.
        for (int32_t x : second) EXPECT_TRUE(x == c.quotient || x == c.quotient + 1);
        // No Init in between: calls equals the divisor in each row, so the remainders added are a
        // whole multiple of it and the fraction is back where it began.
        EXPECT_EQ(Sum(Draw(acc, c.calls)), c.frames) << "every second is the same, " << c.rate;
    }
}

TEST(SampleAccumulatorTest, MillisecondsCountFramesPerMillisecond) {
    for (uint32_t rate : {44100u, 48000u, 88200u, 192000u, 32000u}) {
        SampleAccumulator acc;
        acc.InitMilliseconds(rate);
        EXPECT_EQ(acc.divisor, 1000);
        int64_t sum = 0;
        for (int64_t d = 1; d <= 2000; ++d) {
            sum += acc.NextMillisecond();
            // Whole frames due after d ms, rounded down. At 44100, d = 9 leaves 900 over and gives
            // 396; d = 10 completes one more frame and gives 441.
            int64_t expected = d * (rate / 1000) + (d * (rate % 1000)) / 1000;
            ASSERT_EQ(sum, expected) << rate << " after " << d << " ms";
        }
    }
    // NextMillisecond keeps its divisor of 1000 even on a high-speed accumulator.
    SampleAccumulator hs;
    hs.Init(48000, 1);
    // 995 + 10 passes 1000, so one frame is added to the quotient of 5 and 5 stays behind. Against
    // the high-speed divisor of 8000 the call would give 5 and leave 1005.
    hs.accumulator = 995;
    hs.remainder = 10;
    EXPECT_EQ(hs.NextMillisecond(), 6);
    EXPECT_EQ(hs.accumulator, 5);
}

TEST(SampleAccumulatorTest, NominalFramesPerPacket) {
    struct Case {
        uint32_t rate;
        int highSpeed;
        uint32_t frames;
    };
    // Nominal sizes round down and skip the high-speed reduction: 48000 gives 6, although the
    // accumulator's quotient for it is 5.
    const Case cases[] = {{32000, 1, 4},   {44100, 1, 5},   {48000, 1, 6},  {88200, 1, 11}, {96000, 1, 12},
                          {176400, 1, 22}, {192000, 1, 24}, {44100, 0, 44}, {48000, 0, 48}, {999, 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(NominalFramesPerPacket(c.rate, c.highSpeed), c.frames) << c.rate;
}

// A completed input URB with the given packet lengths over slots of slotBytes.
struct InputUrb {
    // The division by 8 plus 1 rounds the URB size up to whole 64-bit words, whose alignment suits
    // the URB's pointer fields.
    InputUrb(const std::vector<ULONG>& lengths, ULONG slotBytes)
        : storage(GET_ISO_URB_SIZE(lengths.size()) / 8 + 1), buffer(lengths.size() * slotBytes) {
        urb = reinterpret_cast<_URB_ISOCH_TRANSFER*>(storage.data());
        urb->NumberOfPackets = static_cast<ULONG>(lengths.size());
        urb->TransferBuffer = buffer.data();
        USBD_ISO_PACKET_DESCRIPTOR* packets = urb->IsoPacket;
        for (size_t i = 0; i < lengths.size(); ++i) {
            packets[i].Offset = static_cast<ULONG>(i * slotBytes);
            packets[i].Length = lengths[i];
        }
    }
    std::vector<uint64_t> storage;
    std::vector<uint8_t> buffer;
    // Points into storage, so a copy of the struct would still refer to the source's block.
    _URB_ISOCH_TRANSFER* urb;
};

TEST(InputPacingTest, ShortPacketsBecomeTheAccumulatorsShareOfSilence) {
    // 48 kHz at high speed: nominal 6, threshold 3. 2 frames (80 bytes) and empty packets are replaced; 3 are
    // delivered as they came.
    InputUrb in({240, 80, 120, 0, 281, 40}, 280);
    SampleAccumulator acc;
    acc.Init(48000, 1);
    std::vector<std::pair<const uint8_t*, uint32_t>> delivered;
    uint32_t total = WalkInputPackets(in.urb, 6, &acc, 25, [&](const uint8_t* data, uint32_t frames) {
        delivered.emplace_back(data, frames);
    });
    const uint8_t* b = in.buffer.data();
    // A frame is 40 bytes, so 281 bytes hold 7 whole frames; nullptr stands for silence. The
    // accumulator moves only for replaced packets, which draw 5, 6 and 6. Had it moved for each
    // packet, the first silence would be 6.
    std::vector<std::pair<const uint8_t*, uint32_t>> expected = {{b, 6},       {nullptr, 5},  {b + 560, 3},
                                                                 {nullptr, 6}, {b + 1120, 7}, {nullptr, 6}};
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(total, 33u);

    // Counting without delivering moves the accumulator exactly as delivering does.
    SampleAccumulator counted;
    counted.Init(48000, 1);
    EXPECT_EQ(CountInputFrames(in.urb, 6, &counted, 25), 33u);
    EXPECT_EQ(counted.accumulator, acc.accumulator);
    // The accumulator carries on from the first pass, so the first silent packet now gets 6
    // instead of 5 and the same URB counts 34.
    EXPECT_EQ(CountInputFrames(in.urb, 6, &counted, 25), 6u + 6 + 3 + 6 + 7 + 6);
}

TEST(InputPacingTest, SubstitutedSilenceNeverOutgrowsItsBuffer) {
    // 44.1 kHz at full speed asks 44 or 45 frames of silence per packet; a 25-frame buffer gives 25.
    InputUrb in({0, 0, 44 * 40}, 45 * 40);
    SampleAccumulator acc;
    acc.Init(44100, 0);
    // The limit applies to silence alone: the third packet's 44 real frames pass although they
    // exceed 25.
    EXPECT_EQ(CountInputFrames(in.urb, 44, &acc, 25), 25u + 25 + 44);
    acc.Init(44100, 0);
    EXPECT_EQ(CountInputFrames(in.urb, 44, &acc, 2304), 44u + 44 + 44);
}

class StallCounterTest : public MachineTest {};

TEST_F(StallCounterTest, ReachesItsLimitOnceAndResets) {
    StallCounter stall;
    stall.Init();
    int reached = 0;
    for (int tick = 1; tick <= 250; ++tick) {
        stall.Increment();
        if (stall.ReachedLimit()) {
            ++reached;
            EXPECT_EQ(tick, 100);
        }
    }
    EXPECT_EQ(reached, 1) << "a count running past the limit asks no more";
    stall.Reset();
    EXPECT_EQ(stall.count, 0);
    EXPECT_EQ(stall.ReachedLimit(), 0);
    // A signed wrap would turn the count negative and let it climb to the limit a second time.
    stall.count = 0x7FFFFFFF;
    stall.Increment();
    EXPECT_EQ(stall.count, 0x7FFFFFFF) << "the count saturates";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
