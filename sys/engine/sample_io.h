// The work format and the routines that move samples between it and the cyclic buffers of the stream
// clients.
//
// Render work samples are signed 32-bit integers holding a 24-bit sample right-justified (-0x800000 to
// 0x7FFFFF; sums of several clients may leave that range until the router clips them). Capture work samples
// are the device's own input words: 32-bit little-endian with the 24-bit sample in bits 31..8.
//
// Every ring is a byte range [ringStart, ringEnd) of interleaved frames ringStep bytes apart. A cursor moves
// by ringStep after each sample and goes back to ringStart whenever it reaches or passes ringEnd. Ring
// samples are little-endian, bytesPerSample wide (1 to 4; 1-byte samples are unsigned around 128). Any other
// width, or samples asked of an empty ring, make a routine do nothing and return 0; otherwise it returns 1.
// A cursor outside its ring is taken as ringStart, so no sample starts outside [ringStart, ringEnd).
#pragma once

#include <ntdef.h>

// Largest and smallest render work sample the device can play.
inline constexpr int32_t kWorkSampleMax = 0x7FFFFF;
inline constexpr int32_t kWorkSampleMin = -0x800000;

// Captured work samples into a ring, the first at src and the next ones srcStrideBytes further each, each
// stored as its top bytesPerSample bytes (the top byte with its sign bit inverted for 1-byte samples). The
// cursor is advanced and written back; it is left alone when the routine does nothing.
int WriteWorkSamples(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                     uint32_t ringStep, uint32_t bytesPerSample, uint32_t srcStrideBytes);

// As WriteWorkSamples, but each ring sample becomes the average of its stored value and the new sample at
// the ring's width (sum halved by an arithmetic shift; 4-byte sums are formed in 64 bits).
int AverageWorkSamples(uint8_t* ringStart, uint8_t* ringEnd, uint8_t** cursor, const int32_t* src, int count,
                       uint32_t ringStep, uint32_t bytesPerSample, uint32_t srcStrideBytes);

// Ring samples from the cursor on into count contiguous render work samples at dst. The cursor is a value.
int ReadWorkSamples(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                    int count, uint32_t ringStep, uint32_t bytesPerSample);

// As ReadWorkSamples, but adds each work sample to dst instead of storing it (wrapping on overflow).
int MixWorkSamples(const uint8_t* ringStart, const uint8_t* ringEnd, const uint8_t* cursor, int32_t* dst,
                   int count, uint32_t ringStep, uint32_t bytesPerSample);
