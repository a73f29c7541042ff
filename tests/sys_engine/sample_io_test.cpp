// The work-format sample routines: conversions at the boundary values of every width, widths that do
// nothing, the cursor's wrap, and the fast run-by-run walk against a sample-by-sample model of the rules.
#include "engine/sample_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Little-endian bytes of a value of the given width.
std::vector<uint8_t> Bytes(uint32_t v, uint32_t width) {
    // Expects a width of at most 4, which keeps the shift below 32 bits. Bits above the width are
    // dropped, so 0x1234 at width 1 gives the single byte 0x34.
    std::vector<uint8_t> b(width);
    for (uint32_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// Undoes Bytes without sign extension. Each byte is widened to unsigned before the shift, because
// a top byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
uint32_t Value(const uint8_t* p, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

TEST(SampleIo, ReadAndMixConvertEveryWidthAtItsBounds) {
    // The work value is a signed 24-bit scale held in 32 bits. One-byte samples are biased by 128,
    // so 0x81 becomes (129 - 128) * 65536 = 65536, while the wider ones are two's complement. A
    // four-byte sample loses its low byte rounding towards minus infinity: 0x000000FF gives 0, but
    // 0xFFFFFFFF gives -1.
    struct Case {
        uint32_t width;
        uint32_t stored;  // the ring sample, little-endian
        int32_t work;
    };
    const Case cases[] = {
        {1, 0x80, 0},           {1, 0x81, 65536},          {1, 0x7F, -65536},
        {1, 0xFF, 0x7F0000},    {1, 0x00, -0x800000},      {2, 0x0000, 0},
        {2, 0x0001, 256},       {2, 0xFFFF, -256},         {2, 0x7FFF, 0x7FFF00},
        {2, 0x8000, -0x800000}, {3, 0x000000, 0},          {3, 0x000001, 1},
        {3, 0xFFFFFF, -1},      {3, 0x7FFFFF, 0x7FFFFF},   {3, 0x800000, -0x800000},
        {3, 0x000080, 0x80},    {4, 0x00000000, 0},        {4, 0x00000100, 1},
        {4, 0xFFFFFF00, -1},    {4, 0x7FFFFF00, 0x7FFFFF}, {4, 0x80000000, -0x800000},
        {4, 0x000000FF, 0},     {4, 0xFFFFFFFF, -1},       {4, 0x00000080, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> ring = Bytes(c.stored, c.width);
        // No row expects 12345, so a read that returns 1 without storing anything still fails.
        int32_t out = 12345;
        // The ring holds a single sample, so the step equals the width and the cursor sits on both
        // the first and the last sample.
        EXPECT_EQ(
            ReadWorkSamples(ring.data(), ring.data() + ring.size(), ring.data(), &out, 1, c.width, c.width),
            1);
        EXPECT_EQ(out, c.work) << "read width " << c.width << " stored 0x" << std::hex << c.stored;
        // Starting from -7 tells adding apart from overwriting, even in the rows whose sample is
        // 0.
        int32_t sum = -7;
        EXPECT_EQ(
            MixWorkSamples(ring.data(), ring.data() + ring.size(), ring.data(), &sum, 1, c.width, c.width),
            1);
        EXPECT_EQ(sum, c.work - 7) << "mix width " << c.width << " stored 0x" << std::hex << c.stored;
    }
}

TEST(SampleIo, WriteStoresTheTopBytesOfTheCaptureWord) {
    struct Case {
        uint32_t word;       // device capture word, sample in bits 31..8
        // Indexed by width - 1. Narrower widths cut the word off without rounding: 0x80FF7F80
        // stores 0x80FF at width 2. Width 1 also flips to the biased form, so its top byte 0x80
        // (-128) is stored as 0x00.
        uint32_t stored[4];  // what widths 1..4 store
    };
    const Case cases[] = {
        {0x00000000, {0x80, 0x0000, 0x000000, 0x00000000}},
        {0x00000100, {0x80, 0x0000, 0x000001, 0x00000100}},  // +1
        {0xFFFFFF00, {0x7F, 0xFFFF, 0xFFFFFF, 0xFFFFFF00}},  // -1
        {0x7FFFFF00, {0xFF, 0x7FFF, 0x7FFFFF, 0x7FFFFF00}},  // full scale
        {0x80000000, {0x00, 0x8000, 0x800000, 0x80000000}},  // negative full scale
        {0x00000080, {0x80, 0x0000, 0x000000, 0x00000080}},  // the low byte reaches only 32-bit rings
        {0x80FF7F80, {0x00, 0x80FF, 0x80FF7F, 0x80FF7F80}},
    };
    for (const Case& c : cases) {
        for (uint32_t w = 1; w <= 4; ++w) {
            // Eight bytes leave room behind the widest sample, so ring[w] is a valid guard byte
            // for every width tried.
            uint8_t ring[8];
            memset(ring, 0xAA, sizeof ring);
            uint8_t* cursor = ring;
            int32_t word = static_cast<int32_t>(c.word);
            EXPECT_EQ(WriteWorkSamples(ring, ring + w, &cursor, &word, 1, w, w, 4), 1);
            EXPECT_EQ(Value(ring, w), c.stored[w - 1]) << "width " << w << " word 0x" << std::hex << c.word;
            EXPECT_EQ(ring[w], 0xAA) << "width " << w << " wrote past its sample";
            EXPECT_EQ(cursor, ring) << "a one-sample ring wraps at once";
        }
    }
}

TEST(SampleIo, AverageHalvesTheSumAtTheRingsWidth) {
    // The word is brought down to the ring's width before the sum, and the result is stored in the
    // ring's own form. At width 1, stored 0x80 is 0 and word 0x02000000 is 2; their average 1 is
    // stored as 0x81.
    struct Case {
        uint32_t width;
        uint32_t stored;
        uint32_t word;
        uint32_t result;
    };
    const Case cases[] = {
        {2, 1000, 3000u << 16, 2000},     // 1000 and 3000 give 2000
        {2, 0xFFFF, 0x00000000, 0xFFFF},  // -1 and 0 give -1: the shift is arithmetic
        {2, 0x7FFF, 0x7FFFFF00, 0x7FFF},
        {2, 0x8000, 0x80000000, 0x8000},
        {1, 0x80, 0x02000000, 0x81},  // 0 and 2 give 1
        {1, 0x00, 0x80000000, 0x00},  // -128 and -128
        {1, 0xFF, 0x7F000000, 0xFF},  // 127 and 127
        {1, 0x7F, 0x00000000, 0x7F},  // -1 and 0 give -1
        {3, 0x7FFFFF, 0x7FFFFF00, 0x7FFFFF},
        {3, 0x800000, 0x80000000, 0x800000},
        {3, 0xFFFFFF, 0x00000000, 0xFFFFFF},
        {3, 0x000010, 0x00003000, 0x000020},      // 16 and 48 give 32
        {4, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},  // the sum needs 33 bits
        {4, 0x80000000, 0x80000000, 0x80000000},
        {4, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF},
        {4, 0x00000003, 0x00000005, 0x00000004},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> ring = Bytes(c.stored, c.width);
        uint8_t* cursor = ring.data();
        int32_t word = static_cast<int32_t>(c.word);
        EXPECT_EQ(AverageWorkSamples(ring.data(), ring.data() + ring.size(), &cursor, &word, 1, c.width,
                                     c.width, 4),
                  1);
        EXPECT_EQ(Value(ring.data(), c.width), c.result)
            << "width " << c.width << " stored 0x" << std::hex << c.stored << " word 0x" << c.word;
    }
}

TEST(SampleIo, WidthsOutsideOneToFourDoNothing) {
    // Zero and five sit just outside the accepted range, and the largest value catches size
    // arithmetic that wraps. The ring, step, count and cursor are all usable, so only the width
    // can cause the refusal.
    for (uint32_t width : {0u, 5u, 8u, 0xFFFFFFFFu}) {
        uint8_t ring[16];
        memset(ring, 0x5C, sizeof ring);
        // The cursor starts away from the ring start, so a routine that reset it before checking
        // the width would be noticed.
        uint8_t* cursor = ring + 4;
        int32_t src[4] = {0x7FFFFF00, 0x100, -256, 0};
        EXPECT_EQ(WriteWorkSamples(ring, ring + 16, &cursor, src, 4, 4, width, 4), 0) << width;
        EXPECT_EQ(AverageWorkSamples(ring, ring + 16, &cursor, src, 4, 4, width, 4), 0) << width;
        EXPECT_EQ(cursor, ring + 4) << "the cursor stays where it was, width " << width;
        for (uint8_t b : ring) EXPECT_EQ(b, 0x5C) << width;
        // Both calls below share this array, and the checks after them cover the pair: neither a
        // store nor an addition may have reached it.
        int32_t dst[4] = {1, 2, 3, 4};
        EXPECT_EQ(ReadWorkSamples(ring, ring + 16, ring, dst, 4, 4, width), 0) << width;
        EXPECT_EQ(MixWorkSamples(ring, ring + 16, ring, dst, 4, 4, width), 0) << width;
        EXPECT_EQ(dst[0], 1);
        EXPECT_EQ(dst[3], 4);
    }
}

TEST(SampleIo, CursorLandingOnTheRingEndWrapsBeforeTheNextSample) {
    // A 16-bit stereo ring of 4 frames, channel 1: its bounds are shifted by one sample, as a wave client's.
    uint8_t buffer[16 + 2];
    memset(buffer, 0, sizeof buffer);
    uint8_t* start = buffer + 2;
    // Both bounds move by the channel's two bytes, so the ring length stays 16. The last sample of
    // this channel starts at start + 12, and the one after it would be at the end bound.
    uint8_t* end = buffer + 16 + 2;
    uint8_t* cursor = start + 2 * 4;  // frame 2
    const int32_t words[2] = {0x11110000, 0x22220000};
    // Step 4 is the stereo frame, width 2 the sample and stride 4 the distance between source
    // words. From start + 8 two steps reach start + 16, which is the end bound, so the stored
    // cursor must already be back at the start.
    ASSERT_EQ(WriteWorkSamples(start, end, &cursor, words, 2, 4, 2, 4), 1);
    EXPECT_EQ(cursor, start) << "two samples from frame 2 end exactly on the ring end";
    const int32_t more[1] = {0x33330000};
    ASSERT_EQ(WriteWorkSamples(start, end, &cursor, more, 1, 4, 2, 4), 1);
    EXPECT_EQ(Value(start + 8, 2), 0x1111u);
    EXPECT_EQ(Value(start + 12, 2), 0x2222u);
    EXPECT_EQ(Value(start, 2), 0x3333u) << "the next sample goes to the ring start";
    EXPECT_EQ(cursor, start + 4);
    EXPECT_EQ(Value(buffer, 2), 0u) << "channel 0's samples are untouched";

    // Reading across the same boundary: frames 3, 0, 1.
    int32_t out[3];
    // Reading takes the cursor by value, so the caller keeps its position and passes the address
    // of frame 3 directly. Frame 1 was never written and still holds the zeros from memset.
    ASSERT_EQ(ReadWorkSamples(start, end, start + 12, out, 3, 4, 2), 1);
    EXPECT_EQ(out[0], 0x2222 * 256);
    EXPECT_EQ(out[1], 0x3333 * 256);
    EXPECT_EQ(out[2], 0);

    // A ring whose length is not a whole number of steps wraps once the cursor passes its end.
    uint8_t odd[10] = {};
    // Offset 8 is still inside the 10-byte ring, so a sample goes there. The next step gives 12,
    // and the overshoot is dropped: the cursor goes to 0, not to 12 - 10 = 2, and ends at 4 after
    // the second sample.
    uint8_t* c = odd + 8;
    const int32_t two[2] = {0x01000000, 0x02000000};
    ASSERT_EQ(WriteWorkSamples(odd, odd + 10, &c, two, 2, 4, 1, 4), 1);
    EXPECT_EQ(odd[8], 0x81);
    EXPECT_EQ(odd[0], 0x82);
    EXPECT_EQ(c, odd + 4);
}

TEST(SampleIo, CursorOutsideItsRingStartsAtTheRingStart) {
    uint8_t buffer[24];
    memset(buffer, 0xEE, sizeof buffer);
    uint8_t* start = buffer + 4;
    uint8_t* end = buffer + 20;
    // Covers a cursor on the end bound, one beyond it and one before the start. Each must be
    // treated as the start, so the one word lands there and the cursor finishes one step on.
    for (uint8_t* outside : {end, end + 4, buffer}) {
        uint8_t* cursor = outside;
        const int32_t word = 0x12345678;
        ASSERT_EQ(WriteWorkSamples(start, end, &cursor, &word, 1, 4, 4, 4), 1);
        EXPECT_EQ(Value(start, 4), 0x12345678u);
        EXPECT_EQ(cursor, start + 4);
        // The four bytes on either side of the ring are where the misplaced cursors point, so they
        // must keep their fill.
        EXPECT_EQ(Value(buffer, 4), 0xEEEEEEEEu);
        EXPECT_EQ(Value(end, 4), 0xEEEEEEEEu);
    }
    // An empty ring moves nothing.
    uint8_t* cursor = start;
    const int32_t word = 1;
    // Equal bounds are reported with 0, unlike a count of zero on a usable ring, which returns 1.
    EXPECT_EQ(WriteWorkSamples(start, start, &cursor, &word, 1, 4, 4, 4), 0);
    int32_t dst = 9;
    EXPECT_EQ(ReadWorkSamples(start, start, start, &dst, 1, 4, 4), 0);
    EXPECT_EQ(dst, 9);
    // Nothing to move is no failure.
    EXPECT_EQ(ReadWorkSamples(start, end, start, &dst, 0, 4, 4), 1);
}

TEST(SampleIo, NoByteOutsideTheBufferIsTouched) {
    // Buffers of exactly their frames, on the heap, so that the address sanitizer sees a byte too far; the
    // last channel's final sample ends on the buffer's last byte.
    for (uint32_t w = 1; w <= 4; ++w) {
        for (uint32_t channels = 1; channels <= 2; ++channels) {
            const uint32_t step = w * channels;
            const uint32_t frames = 7;
            std::vector<uint8_t> buffer(frames * step, 0x80);
            const uint32_t offset = (channels - 1) * w;
            uint8_t* start = buffer.data() + offset;
            // For two channels this bound lies one sample past the allocation, so it serves only
            // as the wrap limit. The last sample starts at end - step and finishes exactly on the
            // buffer's last byte; with width 3 and two channels that is bytes 39 to 41 of 42.
            uint8_t* end = buffer.data() + buffer.size() + offset;
            std::vector<int32_t> work(frames * 2, 0);
            ASSERT_EQ(
                ReadWorkSamples(start, end, start + step, work.data(), static_cast<int>(frames * 2), step, w),
                1);
            ASSERT_EQ(MixWorkSamples(start, end, start, work.data(), static_cast<int>(frames), step, w), 1);
            std::vector<int32_t> words(frames * 2, 0x7FFFFF00);
            // Starting at the second frame makes the walk wrap in mid-run. The 14 samples written
            // are two turns of the 7 frames and the 7 averaged are a third, so the cursor must
            // come back to this address.
            uint8_t* cursor = start + step;
            ASSERT_EQ(
                WriteWorkSamples(start, end, &cursor, words.data(), static_cast<int>(frames * 2), step, w, 4),
                1);
            ASSERT_EQ(
                AverageWorkSamples(start, end, &cursor, words.data(), static_cast<int>(frames), step, w, 4),
                1);
            EXPECT_EQ(cursor, start + step)
                << "two and one whole turns, width " << w << " channels " << channels;
        }
    }
}

// The rules sample by sample, as the router's clients rely on them.
struct Model {
    // Turns a ring sample into its work value by plain arithmetic. The division in the default
    // case truncates towards zero, so one is subtracted when a negative value had a non-zero low
    // byte: 0xFFFFFFFF gives 0 - 1 = -1, while 0xFFFFFF00 gives exactly -1.
    static int32_t Work(const uint8_t* p, uint32_t w) {
        uint32_t v = Value(p, w);
        switch (w) {
            case 1:
                return (static_cast<int32_t>(v) - 128) * 65536;
            case 2:
                return static_cast<int16_t>(v) * 256;
            case 3:
                return (v & 0x800000) ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
            default:
                return static_cast<int32_t>(v) / 256 - ((static_cast<int32_t>(v) < 0 && (v & 0xFF)) ? 1 : 0);
        }
    }
    // Gives the sample at the ring's own scale, not the work scale, for averaging. The 64-bit
    // result lets two full-scale 32-bit samples be added without overflow. At width 2, 0x8000
    // becomes 32768 - 65536 = -32768.
    static int64_t Signed(const uint8_t* p, uint32_t w) {
        uint32_t v = Value(p, w);
        if (w == 1) return static_cast<int64_t>(v) - 128;
        int64_t top = int64_t{1} << (8 * w - 1);
        return (v & top) ? static_cast<int64_t>(v) - 2 * top : static_cast<int64_t>(v);
    }
    // Inverse of Signed: width 1 gets its bias back, so -1 is stored as 127, or 0x7F. The unsigned
    // cast comes before the shift so that negative values yield their two's complement bytes.
    static void Store(uint8_t* p, uint32_t w, int64_t v) {
        if (w == 1) v += 128;
        for (uint32_t i = 0; i < w; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    }
    // Expects a cursor already inside the ring, because it wraps only after a step. The stride
    // counts bytes between source words, and the updated cursor is handed back through cur.
    static void Capture(uint8_t* s, uint8_t* e, uint8_t** cur, const uint8_t* src, int n, uint32_t step,
                        uint32_t w, uint32_t stride, bool average) {
        uint8_t* c = *cur;
        for (int i = 0; i < n; ++i) {
            uint32_t word = Value(src + static_cast<size_t>(i) * stride, 4);
            int64_t fresh = static_cast<int64_t>(static_cast<int32_t>(word)) >> (32 - 8 * w);
            if (average) {
                int64_t sum = Signed(c, w) + fresh;
                // Halves rounding towards minus infinity, as an arithmetic shift does; plain
                // division would round towards zero. A sum of -3 gives -((3 + 1) / 2) = -2, and -1
                // stays -1.
                fresh = sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
            }
            Store(c, w, fresh);
            c += step;
            if (c >= e) c = s;
        }
        *cur = c;
    }
    static void Render(const uint8_t* s, const uint8_t* e, const uint8_t* c, int32_t* dst, int n,
                       uint32_t step, uint32_t w, bool mix) {
        for (int i = 0; i < n; ++i) {
            int32_t v = Work(c, w);
            // Adding as unsigned makes a sum beyond 32 bits wrap instead of being a signed
            // overflow, which is undefined.
            dst[i] = mix ? static_cast<int32_t>(static_cast<uint32_t>(dst[i]) + static_cast<uint32_t>(v)) : v;
            c += step;
            if (c >= e) c = s;
        }
    }
};

TEST(SampleIo, RunByRunWalkMatchesTheSampleBySampleRules) {
    // The fixed seed repeats the same rounds on each run with a given standard library, so a
    // reported round number can be reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 3000; ++round) {
        const uint32_t w = pick(1, 4);
        const uint32_t channels = pick(1, 3);
        // About one round in five adds one to three padding bytes, so the step is not always a
        // whole number of samples.
        const uint32_t step = w * channels + (pick(0, 4) == 0 ? pick(1, 3) : 0);
        const uint32_t channel = pick(0, channels - 1);
        const uint32_t frames = pick(1, 40);
        const uint32_t tail = pick(0, step - 1);  // rings need not be a whole number of frames
        const size_t bytes = static_cast<size_t>(frames) * step + tail;
        // The channel's bounds are the buffer's shifted by its sample offset, as a wave client's are.
        std::vector<uint8_t> base(bytes + 16);
        for (auto& b : base) b = static_cast<uint8_t>(rng());
        uint8_t* start = base.data() + channel * w;
        uint8_t* end = base.data() + bytes + channel * w;
        const int count = static_cast<int>(pick(0, frames * 3 + 2));
        const uint32_t stride = pick(0, 2) == 0 ? 4 : 40;
        // The extra 4 bytes keep the vector from being empty when the count is 0.
        std::vector<uint8_t> src(static_cast<size_t>(count) * stride + 4);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        const size_t ringSpan = static_cast<size_t>(end - start);
        // Scaling by at most 1000/1001 stays below the span, and the division rounds down to a
        // whole step, so the cursor starts inside the ring. With a span of 26, step 4 and a pick
        // of 1000, this gives 25, then 24.
        const size_t at = (pick(0, 1000) * ringSpan / 1001) / step * step;
        const bool average = pick(0, 1);

        std::vector<uint8_t> expected = base;
        uint8_t* expectedCursor = expected.data() + (start - base.data()) + at;
        Model::Capture(expected.data() + (start - base.data()), expected.data() + (end - base.data()),
                       &expectedCursor, src.data(), count, step, w, stride, average);

        // Both sides start from the same random bytes and are compared whole, so a stray write to
        // another channel, the padding or the spare bytes shows up as well.
        std::vector<uint8_t> actual = base;
        uint8_t* actualStart = actual.data() + (start - base.data());
        uint8_t* actualEnd = actual.data() + (end - base.data());
        uint8_t* cursor = actualStart + at;
        const int32_t* words = reinterpret_cast<const int32_t*>(src.data());
        if (average) {
            AverageWorkSamples(actualStart, actualEnd, &cursor, words, count, step, w, stride);
        } else {
            WriteWorkSamples(actualStart, actualEnd, &cursor, words, count, step, w, stride);
        }
        ASSERT_EQ(actual, expected) << "round " << round << " width " << w << " step " << step << " count "
                                    << count;
        // The cursors point into different vectors, so only their offsets can be compared.
        ASSERT_EQ(cursor - actual.data(), expectedCursor - expected.data()) << "round " << round;

        const bool mix = pick(0, 1);
        // The element past the count is a guard that must keep its fill, and the same fill is the
        // non-zero starting sum when mixing.
        std::vector<int32_t> want(static_cast<size_t>(count) + 1, 0x1234567);
        std::vector<int32_t> got = want;
        // Rendering reads the ring the capture has just filled, starting again from the original
        // offset and not from the advanced cursor.
        Model::Render(actualStart, actualEnd, actualStart + at, want.data(), count, step, w, mix);
        if (mix) {
            MixWorkSamples(actualStart, actualEnd, actualStart + at, got.data(), count, step, w);
        } else {
            ReadWorkSamples(actualStart, actualEnd, actualStart + at, got.data(), count, step, w);
        }
        ASSERT_EQ(got, want) << "round " << round << " width " << w << " step " << step << " count " << count;
    }
}

}  // namespace
