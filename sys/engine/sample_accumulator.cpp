/*
 * Turns a rate that does not divide evenly into packets into whole frame counts that average out
 * to it, and uses them to stand in for input packets that came short. Init or InitMilliseconds has
 * to run before the first count is drawn. The packet functions work on the caller's accumulator,
 * so every short packet moves its phase on.
 */
#include "engine/sample_accumulator.h"

void SampleAccumulator::Init(uint32_t deviceRate, int highSpeed) {
    uint32_t parts = highSpeed ? 8000 : 1000;
    uint32_t r = deviceRate;
    if (highSpeed) r -= r / 1000;
    divisor = static_cast<int32_t>(parts);
    quotient = static_cast<int32_t>(r / parts);
    remainder = static_cast<int32_t>(r % parts);
    accumulator = 0;
}

void SampleAccumulator::InitMilliseconds(uint32_t rate) {
    divisor = 1000;
    quotient = static_cast<int32_t>(rate / 1000);
    remainder = static_cast<int32_t>(rate % 1000);
    accumulator = 0;
}

int32_t SampleAccumulator::Next() {
    // With 44100 at high speed the rate becomes 44056, giving quotient 5, remainder 4056 and
    // divisor 8000. The first call returns 5 and leaves 4056; the second reaches 8112, returns 6
    // and carries 112.
    accumulator += remainder;
    if (accumulator < divisor) return quotient;
    accumulator -= divisor;
    return quotient + 1;
}

int32_t SampleAccumulator::NextMillisecond() {
    accumulator += remainder;
    if (accumulator < 1000) return quotient;
    accumulator -= 1000;
    return quotient + 1;
}

uint32_t NominalFramesPerPacket(uint32_t deviceRate, int highSpeed) {
    uint32_t frames = deviceRate / 1000;
    return highSpeed ? frames / 8 : frames;
}

uint32_t InputPacketFrames(ULONG lengthBytes, uint32_t nominalFrames, SampleAccumulator* accumulator,
                           uint32_t silenceFrames, int* silent) {
    uint32_t frames = lengthBytes / kCaptureFrameBytes;
    *silent = frames < nominalFrames / 2;
    if (!*silent) return frames;
    frames = static_cast<uint32_t>(accumulator->Next());
    // The silence buffer is fixed; a rate whose packets outgrow it gets what it holds, never more.
    return frames > silenceFrames ? silenceFrames : frames;
}

uint32_t CountInputFrames(const _URB_ISOCH_TRANSFER* urb, uint32_t nominalFrames,
                          SampleAccumulator* accumulator, uint32_t silenceFrames) {
    return WalkInputPackets(urb, nominalFrames, accumulator, silenceFrames, [](const uint8_t*, uint32_t) {});
}
