// Shared pieces of the MIDI tests: pipes on the heap, packet notation, and the streams that own queues.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "midi/midi_encoder.h"
#include "midi/midi_input.h"
#include "midi/midi_pipes.h"

inline bool operator==(const MidiOutputState& a, const MidiOutputState& b) {
    return a.RunningStatus == b.RunningStatus && a.Pending1 == b.Pending1 && a.Pending2 == b.Pending2 &&
           a.Phase == b.Phase && a.Result == b.Result;
}
void PrintTo(const MidiOutputState& s, std::ostream* os);

namespace miditest {

// A packet written as it goes on the wire, byte 0 in the top bits: P(0x09903C40) is 09 90 3C 40.
inline MidiEventPacket P(uint32_t wire) {
    return MidiEventPacket{{static_cast<UCHAR>(wire >> 24), static_cast<UCHAR>(wire >> 16),
                            static_cast<UCHAR>(wire >> 8), static_cast<UCHAR>(wire)}};
}

inline uint32_t Wire(MidiEventPacket p) {
    return (uint32_t(p.bytes[0]) << 24) | (uint32_t(p.bytes[1]) << 16) | (uint32_t(p.bytes[2]) << 8) |
           p.bytes[3];
}

std::string Hex(const std::vector<uint8_t>& bytes);
std::string Hex(const std::vector<MidiEventPacket>& packets);
std::string Describe(const MidiOutputState& s);

// The output pipe as the encoder sees it: ring, pipe lock, cables and the timer reference. Spin locks need
// a simulated machine.
struct OutputRig {
    TimerResolutionRef timer;
    std::unique_ptr<CMidiOutputPipe> pipe = std::make_unique<CMidiOutputPipe>();

    OutputRig();
    // Queues filler packets so that exactly `free` slots are left.
    void LeaveFree(ULONG free);
    // Pops everything, checks that the fillers come out first and unchanged, and returns the rest.
    std::vector<MidiEventPacket> Drain();
    ULONG fillers = 0;
};

// A capture stream as the input side sees it: counts the notifications and what its queue held then.
class TestStream final : public IMidiCaptureNotify {
  public:
    void NotifyPort() override { ++notified; }
    int notified = 0;
};

struct InputRig {
    TimerResolutionRef timer;
    std::unique_ptr<CMidiInputPipe> pipe = std::make_unique<CMidiInputPipe>();

    InputRig();
    // Dispatches a transfer the way the completion does: at DISPATCH_LEVEL with the pipe lock held.
    ULONG Dispatch(const std::vector<uint8_t>& transfer);
    static std::vector<uint8_t> Take(MidiInputQueue* queue);
};

// Bytes of the packets' MIDI content, as the decoder yields them.
class VectorSink final : public CMidiByteSink {
  public:
    void PutByte(UCHAR byte) override { bytes.push_back(byte); }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Decode(MidiEventPacket packet);

}  // namespace miditest
