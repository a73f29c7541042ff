// Frame pacing of the input stream: how many frames a packet stands for when the device sent too few, and
// how many frames a completed input transfer delivers.
#pragma once

#include <wdm.h>
#include <usb.h>

// Spreads a rate that is not a whole number of frames per packet over the packets: quotient frames each,
// one more whenever the remainders have added up to a whole divisor.
struct SampleAccumulator {
    int32_t remainder;
    int32_t quotient;
    int32_t accumulator;
    int32_t divisor;

    // Frames per packet of the device rate: 1 ms packets at full speed, 125 us at high speed. At high speed
    // the rate is first reduced by rate / 1000, as the device's input pacing is.
    void Init(uint32_t deviceRate, int highSpeed);
    // Frames per millisecond of a rate: {rate mod 1000, rate / 1000, 0} over 1000.
    void InitMilliseconds(uint32_t rate);
    int32_t Next();
    // As Next, over a fixed divisor of 1000 (frames per millisecond).
    int32_t NextMillisecond();
};

// Nominal frames per input packet: rate / 1000, then / 8 at high speed (unsigned divisions).
uint32_t NominalFramesPerPacket(uint32_t deviceRate, int highSpeed);

// Bytes of one captured device frame: 10 channels of 32-bit words.
inline constexpr uint32_t kCaptureFrameBytes = 40;

// What one completed input packet delivers: its own frames, or, when it carries fewer than half the
// nominal count, the accumulator's share of silence (no more than silenceFrames, what the silence buffer
// holds). *silent tells which.
uint32_t InputPacketFrames(ULONG lengthBytes, uint32_t nominalFrames, SampleAccumulator* accumulator,
                           uint32_t silenceFrames, int* silent);

// Walks the packets of a completed input transfer in order, calling deliver(data, frames) for each: data is
// the packet's bytes in the transfer buffer, or null where silence stands in. Returns the frames delivered.
template <class Deliver>
uint32_t WalkInputPackets(const _URB_ISOCH_TRANSFER* urb, uint32_t nominalFrames,
                          SampleAccumulator* accumulator, uint32_t silenceFrames, Deliver deliver) {
    const USBD_ISO_PACKET_DESCRIPTOR* packets = urb->IsoPacket;
    const uint8_t* buffer = static_cast<const uint8_t*>(urb->TransferBuffer);
    uint32_t total = 0;
    for (ULONG i = 0; i < urb->NumberOfPackets; ++i) {
        int silent = 0;
        uint32_t frames =
            InputPacketFrames(packets[i].Length, nominalFrames, accumulator, silenceFrames, &silent);
        deliver(silent ? nullptr : buffer + packets[i].Offset, frames);
        total += frames;
    }
    return total;
}

// The frames a completed input transfer delivers, without delivering them; short packets still advance the
// accumulator, exactly as the delivery would.
uint32_t CountInputFrames(const _URB_ISOCH_TRANSFER* urb, uint32_t nominalFrames,
                          SampleAccumulator* accumulator, uint32_t silenceFrames);
