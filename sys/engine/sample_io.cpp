#include "engine/sample_io.h"

#include <wdm.h>

// These loops run for every channel of every client in every period. The width is fixed once per call and
// the ring is walked in runs that end at the wrap, so the inner loops have neither a width switch nor a wrap
// test. Ring samples are read and written bytewise or through memcpy: a ring's frames need not be aligned.

// Capture reads one word in every ten: vectorising that costs more in shuffles than it saves.
#if defined(__GNUC__) && !defined(__clang__)
#define QZ_SCALAR_LOOP __attribute__((optimize("no-tree-vectorize")))
#else
#define QZ_SCALAR_LOOP
#endif

namespace {

// Ring sample of width W to a render work sample.
template <uint32_t W>
inline int32_t LoadWork(const uint8_t* p) {
    if constexpr (W == 1) {
        return (static_cast<int32_t>(p[0]) - 128) * 65536;
    } else if constexpr (W == 2) {
        int16_t s;
        memcpy(&s, p, 2);
        return static_cast<int32_t>(s) * 256;
    } else if constexpr (W == 3) {
        uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16;
        return static_cast<int32_t>(u << 8) >> 8;
    } else {
        int32_t s;
        memcpy(&s, p, 4);
        return s >> 8;
    }
}

// The signed value of a ring sample of width W, as the averaging adds it.
template <uint32_t W>
inline int32_t LoadSigned(const uint8_t* p) {
    if constexpr (W == 1) {
        return static_cast<int32_t>(p[0]) - 128;
    } else if constexpr (W == 2) {
        int16_t s;
        memcpy(&s, p, 2);
        return s;
    } else if constexpr (W == 3) {
        return LoadWork<3>(p);
    } else {
        int32_t s;
        memcpy(&s, p, 4);
        return s;
    }
}

// A capture word brought to width W as a signed value: its top W bytes.
template <uint32_t W>
inline int32_t CaptureSigned(uint32_t word) {
    return static_cast<int32_t>(word) >> (32 - 8 * W);
}

// Stores a signed value of width W in the ring's form (1-byte samples around 128).
template <uint32_t W>
inline void StoreSigned(uint8_t* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    if constexpr (W == 1) {
        p[0] = static_cast<uint8_t>(u ^ 0x80);
    } else if constexpr (W == 2) {
        uint16_t h = static_cast<uint16_t>(u);
        memcpy(p, &h, 2);
    } else if constexpr (W == 3) {
        uint16_t low = static_cast<uint16_t>(u);
        memcpy(p, &low, 2);
        p[2] = static_cast<uint8_t>(u >> 16);
    } else {
        memcpy(p, &u, 4);
    }
}

inline uint32_t LoadWord(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Walks count samples of a ring from *cursor in runs that end where the cursor wraps; run(at, first, n)
// handles n samples from the ring address at, first being the index of the run's first sample. The cursor
// left behind is where the next sample would go. A cursor outside the ring starts at ringStart.
template <class Run>
inline void WalkRing(uintptr_t start, uintptr_t end, uintptr_t* cursor, int count, uint32_t step, Run run) {
    uintptr_t at = *cursor;
    if (at < start || at >= end) at = start;
    uint32_t done = 0;
    const uint32_t total = static_cast<uint32_t>(count);
    while (done < total) {
        uint32_t left = total - done;
        uint32_t n = left;
        // Most calls end before the wrap; only those that reach it pay for the division.
        if (step != 0 && static_cast<uint64_t>(left - 1) * step >= end - at) {
            n = static_cast<uint32_t>((end - at + step - 1) / step);  // samples before the cursor wraps
        }
        run(reinterpret_cast<uint8_t*>(at), done, n);
        at += static_cast<uintptr_t>(n) * step;
        if (at >= end) at = start;
        done += n;
    }
    *cursor = at;
}

// Nothing to move: done. Samples to move into or out of an empty ring: nothing can be done.
enum class Plan { Nothing, Refuse, Walk };
inline Plan PlanFor(const void* start, const void* end, int count) {
    if (count <= 0) return Plan::Nothing;
    return reinterpret_cast<uintptr_t>(end) > reinterpret_cast<uintptr_t>(start) ? Plan::Walk : Plan::Refuse;
}

// One run of capture samples (no wrap inside). S and SS fix the ring step and the source stride at compile
// time where they take their usual values (0: as given), which lets the compiler unroll the loop and fold
// its address arithmetic; render runs are vectorised that way too.
template <uint32_t W, bool Average, uint32_t S, uint32_t SS>
QZ_SCALAR_LOOP void CaptureRun(uint8_t* __restrict ring, const uint8_t* __restrict source, uint32_t n,
                               uint32_t step, uint32_t srcStride) {
    const size_t st = S ? S : step;
    const size_t ss = SS ? SS : srcStride;
    for (uint32_t j = 0; j < n; ++j) {
        uint8_t* p = ring + j * st;
        int32_t v = CaptureSigned<W>(LoadWord(source + j * ss));
        if constexpr (Average) {
            if constexpr (W == 4) {
                v = static_cast<int32_t>((static_cast<int64_t>(LoadSigned<4>(p)) + v) >> 1);
            } else {
                v = (LoadSigned<W>(p) + v) >> 1;
            }
        }
        StoreSigned<W>(p, v);
    }
}

template <bool Mix>
inline void Put(int32_t* d, int32_t v) {
    if constexpr (Mix) {
        *d = static_cast<int32_t>(static_cast<uint32_t>(*d) + static_cast<uint32_t>(v));
    } else {
        *d = v;
    }
}

template <uint32_t W, bool Mix, uint32_t S>
void RenderRun(const uint8_t* __restrict ring, int32_t* __restrict dst, uint32_t n, uint32_t step) {
    const size_t st = S ? S : step;
    uint32_t j = 0;
    if constexpr (W == 3) {
        // A 3-byte sample read as a 4-byte word: with samples at least 3 bytes apart the fourth byte lies at
        // or before the next sample's first, which the run reads anyway, so only the run's last sample needs
        // the bytewise read.
        for (; st >= 3 && j + 1 < n; ++j) {
            Put<Mix>(dst + j, static_cast<int32_t>(LoadWord(ring + j * st) << 8) >> 8);
        }
    }
    for (; j < n; ++j) Put<Mix>(dst + j, LoadWork<W>(ring + j * st));
}

template <uint32_t W, bool Average, uint32_t S, uint32_t SS>
void CaptureWalk(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                 uint32_t step, uint32_t srcStride) {
    uintptr_t at = reinterpret_cast<uintptr_t>(*cursor);
    const uint8_t* source = reinterpret_cast<const uint8_t*>(src);
    WalkRing(reinterpret_cast<uintptr_t>(ringStart), reinterpret_cast<uintptr_t>(ringEnd), &at, count, step,
             [&](uint8_t* p, uint32_t first, uint32_t n) {
                 CaptureRun<W, Average, S, SS>(p, source + static_cast<size_t>(first) * srcStride, n, step,
                                               srcStride);
             });
    *cursor = reinterpret_cast<uint8_t*>(at);
}

// The device's capture frames are 40 bytes apart; rings are mono or stereo frames of the sample width
// nearly always.
inline constexpr uint32_t kDeviceFrameStride = 40;

template <uint32_t W, bool Average, uint32_t S>
void CaptureStrided(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                    uint32_t step, uint32_t srcStride) {
    if (srcStride == kDeviceFrameStride) {
        CaptureWalk<W, Average, S, kDeviceFrameStride>(ringStart, ringEnd, cursor, src, count, step,
                                                       srcStride);
    } else {
        CaptureWalk<W, Average, S, 0>(ringStart, ringEnd, cursor, src, count, step, srcStride);
    }
}

template <uint32_t W, bool Average>
void CaptureInto(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                 uint32_t step, uint32_t srcStride) {
    if (step == W) {
        CaptureStrided<W, Average, W>(ringStart, ringEnd, cursor, src, count, step, srcStride);
    } else if (step == 2 * W) {
        CaptureStrided<W, Average, 2 * W>(ringStart, ringEnd, cursor, src, count, step, srcStride);
    } else {
        CaptureStrided<W, Average, 0>(ringStart, ringEnd, cursor, src, count, step, srcStride);
    }
}

template <uint32_t W, bool Mix, uint32_t S>
void RenderWalk(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                int count, uint32_t step) {
    uintptr_t at = reinterpret_cast<uintptr_t>(cursor);
    WalkRing(
        reinterpret_cast<uintptr_t>(ringStart), reinterpret_cast<uintptr_t>(ringEnd), &at, count, step,
        [&](const uint8_t* p, uint32_t first, uint32_t n) { RenderRun<W, Mix, S>(p, dst + first, n, step); });
}

template <uint32_t W, bool Mix>
void RenderFrom(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                int count, uint32_t step) {
    if (step == W) {
        RenderWalk<W, Mix, W>(ringStart, ringEnd, cursor, dst, count, step);
    } else if (step == 2 * W) {
        RenderWalk<W, Mix, 2 * W>(ringStart, ringEnd, cursor, dst, count, step);
    } else {
        RenderWalk<W, Mix, 0>(ringStart, ringEnd, cursor, dst, count, step);
    }
}

template <bool Average>
int Capture(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
            uint32_t step, uint32_t bytesPerSample, uint32_t srcStride) {
    if (bytesPerSample < 1 || bytesPerSample > 4) return 0;
    Plan plan = PlanFor(ringStart, ringEnd, count);
    if (plan != Plan::Walk) return plan == Plan::Nothing;
    switch (bytesPerSample) {
        case 1:
            CaptureInto<1, Average>(ringStart, ringEnd, cursor, src, count, step, srcStride);
            break;
        case 2:
            CaptureInto<2, Average>(ringStart, ringEnd, cursor, src, count, step, srcStride);
            break;
        case 3:
            CaptureInto<3, Average>(ringStart, ringEnd, cursor, src, count, step, srcStride);
            break;
        default:
            CaptureInto<4, Average>(ringStart, ringEnd, cursor, src, count, step, srcStride);
            break;
    }
    return 1;
}

template <bool Mix>
int Render(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst, int count,
           uint32_t step, uint32_t bytesPerSample) {
    if (bytesPerSample < 1 || bytesPerSample > 4) return 0;
    Plan plan = PlanFor(ringStart, ringEnd, count);
    if (plan != Plan::Walk) return plan == Plan::Nothing;
    switch (bytesPerSample) {
        case 1:
            RenderFrom<1, Mix>(ringStart, ringEnd, cursor, dst, count, step);
            break;
        case 2:
            RenderFrom<2, Mix>(ringStart, ringEnd, cursor, dst, count, step);
            break;
        case 3:
            RenderFrom<3, Mix>(ringStart, ringEnd, cursor, dst, count, step);
            break;
        default:
            RenderFrom<4, Mix>(ringStart, ringEnd, cursor, dst, count, step);
            break;
    }
    return 1;
}

}  // namespace

int WriteWorkSamples(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                     uint32_t ringStep, uint32_t bytesPerSample, uint32_t srcStrideBytes) {
    return Capture<false>(ringStart, ringEnd, cursor, src, count, ringStep, bytesPerSample, srcStrideBytes);
}

int AverageWorkSamples(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                       uint32_t ringStep, uint32_t bytesPerSample, uint32_t srcStrideBytes) {
    return Capture<true>(ringStart, ringEnd, cursor, src, count, ringStep, bytesPerSample, srcStrideBytes);
}

int ReadWorkSamples(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                    int count, uint32_t ringStep, uint32_t bytesPerSample) {
    return Render<false>(ringStart, ringEnd, cursor, dst, count, ringStep, bytesPerSample);
}

int MixWorkSamples(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                   int count, uint32_t ringStep, uint32_t bytesPerSample) {
    return Render<true>(ringStart, ringEnd, cursor, dst, count, ringStep, bytesPerSample);
}
