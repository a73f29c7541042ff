#include "engine/sample_io.h"

#include <wdm.h>

// These loops run for every channel of every client in every period. The width is fixed once per call and
// the ring is walked in runs that end at the wrap, so the inner loops have neither a width switch nor a wrap
// test. Ring samples are read and written bytewise or through memcpy: a ring's frames need not be aligned.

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
        p[0] = static_cast<uint8_t>(u);
        p[1] = static_cast<uint8_t>(u >> 8);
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
        if (step != 0) {
            uintptr_t room = (end - at + step - 1) / step;  // samples before the cursor wraps
            if (room < n) n = static_cast<uint32_t>(room);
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

template <uint32_t W, bool Average>
void CaptureInto(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                 uint32_t step, uint32_t srcStride) {
    uintptr_t at = reinterpret_cast<uintptr_t>(*cursor);
    const uint8_t* source = reinterpret_cast<const uint8_t*>(src);
    WalkRing(reinterpret_cast<uintptr_t>(ringStart), reinterpret_cast<uintptr_t>(ringEnd), &at, count, step,
             [&](uint8_t* p, uint32_t first, uint32_t n) {
                 const uint8_t* s = source + static_cast<size_t>(first) * srcStride;
                 for (uint32_t j = 0; j < n; ++j, p += step, s += srcStride) {
                     int32_t v = CaptureSigned<W>(LoadWord(s));
                     if constexpr (Average) {
                         if constexpr (W == 4) {
                             v = static_cast<int32_t>((static_cast<int64_t>(LoadSigned<4>(p)) + v) >> 1);
                         } else {
                             v = (LoadSigned<W>(p) + v) >> 1;
                         }
                     }
                     StoreSigned<W>(p, v);
                 }
             });
    *cursor = reinterpret_cast<uint8_t*>(at);
}

template <uint32_t W, bool Mix>
void RenderFrom(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                int count, uint32_t step) {
    uintptr_t at = reinterpret_cast<uintptr_t>(cursor);
    WalkRing(reinterpret_cast<uintptr_t>(ringStart), reinterpret_cast<uintptr_t>(ringEnd), &at, count, step,
             [&](const uint8_t* p, uint32_t first, uint32_t n) {
                 int32_t* d = dst + first;
                 for (uint32_t j = 0; j < n; ++j, p += step) {
                     int32_t v = LoadWork<W>(p);
                     if constexpr (Mix) {
                         d[j] = static_cast<int32_t>(static_cast<uint32_t>(d[j]) + static_cast<uint32_t>(v));
                     } else {
                         d[j] = v;
                     }
                 }
             });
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
