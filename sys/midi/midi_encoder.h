// MIDI output -> USB-MIDI event packets. The encoder lives for one call on the caller's stack; what must
// survive between calls is the caller's MidiOutputState.
#pragma once

#include <wdm.h>

#include "midi/midi_pipes.h"
#include "midi/midi_types.h"

class CMidiPacketEncoder {
  public:
    // cableNumber goes into the high nibble of byte 0 of every packet. With a lock, each encoding step (its
    // room test and the pushes that follow) runs as one section under it, so writers that share the ring
    // cannot spend one margin twice.
    CMidiPacketEncoder(ULONG cableNumber, MidiPacketRing* ring, PKSPIN_LOCK lock);

    // Queues `packet`. The base queues nothing.
    virtual void Emit();
    // May the next step queue packets? The base always answers true.
    virtual bool HasRoom();

    // Bits 0-7 the first byte, 8-15 the second, 16-23 the third; 24-31 are ignored.
    MidiOutputState EncodeShortMessage(MidiOutputState caller, ULONG message);
    // Takes bytes from *cursor while *count is not 0. *count always tells what is left; *cursor is written
    // back only when the stream stops for lack of room.
    MidiOutputState EncodeBytes(MidiOutputState caller, const UCHAR** cursor, ULONG* count);
    // Sustain off and all notes off on every channel of the cable, or nothing when 32 packets do not fit.
    MidiOutputState Reset(MidiOutputState caller);

    // A render stream's write: LoadState once, then PutByteIfRoom per byte until it answers 0, then State.
    void LoadState(MidiOutputState caller);
    MidiOutputState State() const { return state; }
    // One locked step: 1 when the byte was taken, 0 when the ring has no room for a step.
    int PutByteIfRoom(UCHAR byte);

    // One step of a byte stream; the caller has made sure there is room for it.
    void PutByte(UCHAR byte);

    MidiOutputState state;
    MidiEventPacket packet;
    UCHAR cableBits;
    MidiPacketRing* ring;
    PKSPIN_LOCK lock;

  private:
    void PutDataByte(UCHAR d);
    void CloseSysEx();
    // Builds the end packet of an open system-exclusive message from the phase; false when none is built.
    bool BuildSysExEnd();
    void EmitChannelMessage(UCHAR status, UCHAR d1, UCHAR d2);
    void EmitChannelMessage2(UCHAR status, UCHAR d1);
    void EmitSystemCommon2(UCHAR status, UCHAR d1);
    void EmitSongPosition(UCHAR status, UCHAR d1, UCHAR d2);
    void EmitTuneRequest();
    void EmitRealTime(UCHAR byte);
    void EmitPacket(UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3);
    MidiOutputState NoRoom(MidiOutputState caller) const;
    void BeginStep();
    void EndStep();

    SpinLockHolder stepLock;
};

// The encoder every writer builds: bound to the output pipe's ring and pipe lock.
class CMidiRingEncoder final : public CMidiPacketEncoder {
  public:
    CMidiRingEncoder(CMidiOutputPipe* pipe, ULONG cableNumber)
        : CMidiPacketEncoder(cableNumber, &pipe->ring, &pipe->pipeLock) {}

    void Emit() override;
    bool HasRoom() override;
};

// The controller reset asks for room for all of its packets at once.
inline constexpr ULONG kMidiResetPackets = 32;
// One step queues at most two packets (an end of system exclusive, then the new message).
inline constexpr ULONG kMidiStepMargin = 4;
