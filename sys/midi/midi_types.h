// USB-MIDI 1.0 event packets, the encoder state that callers keep between writes, and the cable maps.
#pragma once

#include <wdm.h>

// One USB-MIDI event packet in wire order; one 32-bit slot of the output ring.
//   byte 0: cable number in bits 7-4, code index number (CIN) in bits 3-0
//   bytes 1-3: the MIDI bytes of the event, 0 where the event uses fewer
struct MidiEventPacket {
    UCHAR bytes[4];

    UCHAR Cin() const { return static_cast<UCHAR>(bytes[0] & 0x0F); }
    UCHAR Cable() const { return static_cast<UCHAR>(bytes[0] >> 4); }
};
static_assert(sizeof(MidiEventPacket) == 4, "an event packet is one 32-bit slot");

// What survives between encoder calls: a render stream keeps one, a user-mode sender keeps one in its
// request buffer, so the layout is fixed.
struct MidiOutputState {
    UCHAR RunningStatus;  // 0 = none; 0xF0 = a system-exclusive message is open
    UCHAR Pending1;       // first waiting byte (for system exclusive: 0xF0 itself right after the start)
    UCHAR Pending2;       // second waiting byte (system exclusive only)
    UCHAR Phase;          // number of waiting bytes, 0 to 2
    ULONG Result;         // MIDI_RESULT_... of the last call
};
static_assert(sizeof(MidiOutputState) == 8, "MidiOutputState travels in request buffers");
static_assert(offsetof(MidiOutputState, RunningStatus) == 0, "MidiOutputState layout");
static_assert(offsetof(MidiOutputState, Pending1) == 1, "MidiOutputState layout");
static_assert(offsetof(MidiOutputState, Pending2) == 2, "MidiOutputState layout");
static_assert(offsetof(MidiOutputState, Phase) == 3, "MidiOutputState layout");
static_assert(offsetof(MidiOutputState, Result) == 4, "MidiOutputState layout");

enum : ULONG {
    MIDI_RESULT_ACCEPTED = 0,
    MIDI_RESULT_REJECTED = 1,  // no room, nothing taken
    MIDI_RESULT_PARTIAL = 2,   // a byte stream stopped for lack of room
};

// Output cable index -> USB-MIDI cable number.
extern const UCHAR MidiPortToCableMap[16];
// Received USB-MIDI cable number -> input port index; only ports 0 and 1 exist.
extern const LONG MidiCableToPortMap[16];

inline constexpr int kMidiCables = 2;
inline constexpr int kMidiInputPorts = 2;
// Opens of one cable and listeners of one port that are admitted at once.
inline constexpr LONG kMidiMaxOpens = 4;
