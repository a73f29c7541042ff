/*
 * Turns MIDI bytes and short messages into four-byte USB-MIDI event packets. The parser's position
 * lives in `state`: the running status, and in Phase how many bytes wait in Pending1 and Pending2.
 * EncodeShortMessage and EncodeBytes load the caller's state, test for room under the step lock
 * and let the Emit helpers fill `packet`, which the virtual Emit then queues; the caller passes
 * the returned state in again next time. The helpers do not test for room themselves, so the test
 * and the pushes it covers must stay inside one step.
 */
#include "midi/midi_encoder.h"

namespace {

constexpr UCHAR kSysExStart = 0xF0;
constexpr UCHAR kSysExEnd = 0xF7;
constexpr UCHAR kTuneRequest = 0xF6;
constexpr UCHAR kFirstRealTime = 0xF8;

bool IsData(UCHAR b) {
    return b < 0x80;
}

// Status bytes a state can wait on: channel statuses, an open system exclusive, and the system-common
// statuses that wait for their data bytes.
bool IsHoldableStatus(UCHAR s) {
    // 0 means that no status is held. 0xF4 and above take no data bytes, so nothing can wait on
    // them.
    return s == 0 || (s >= 0x80 && s <= 0xF3);
}

}  // namespace

CMidiPacketEncoder::CMidiPacketEncoder(ULONG cableNumber, MidiPacketRing* targetRing, PKSPIN_LOCK targetLock)
    : state{},
      packet{},
      cableBits(static_cast<UCHAR>((cableNumber & 0x0F) << 4)),
      ring(targetRing),
      lock(targetLock),
      stepLock(targetLock) {}

void CMidiPacketEncoder::Emit() {}

bool CMidiPacketEncoder::HasRoom() {
    return true;
}

void CMidiPacketEncoder::BeginStep() {
    if (lock) stepLock.Acquire();
}

void CMidiPacketEncoder::EndStep() {
    stepLock.Release();
}

// A state that comes back from user mode can hold anything. Only what this encoder itself could have left
// is kept: an impossible running status, a phase above 2 or without a status, or a waiting byte that is not
// a data byte (the 0xF0 that opens a system exclusive excepted) would otherwise reach packets that are
// never built or carry status bytes in data positions.
void CMidiPacketEncoder::LoadState(MidiOutputState caller) {
    state = caller;
    // The result of an earlier call must not leak into this one, or an old MIDI_RESULT_PARTIAL
    // would be reported again.
    state.Result = MIDI_RESULT_ACCEPTED;
    if (!IsHoldableStatus(state.RunningStatus)) state.RunningStatus = 0;
    if (state.Phase > 2 || state.RunningStatus == 0) state.Phase = 0;
    bool firstOk =
        IsData(state.Pending1) || (state.RunningStatus == kSysExStart && state.Pending1 == kSysExStart);
    // Without a usable first byte the second is worthless too, so both are given up; a bad second
    // byte alone only steps Phase back from 2 to 1.
    if (state.Phase >= 1 && !firstOk) {
        state.Pending1 = 0;
        state.Phase = 0;
    }
    if (state.Phase == 2 && !IsData(state.Pending2)) {
        state.Pending2 = 0;
        state.Phase = 1;
    }
}

void CMidiPacketEncoder::EmitPacket(UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3) {
    // Byte 0 is the cable in the high nibble and the code index number in the low one: cable 2
    // with a note-on (9) gives 0x29.
    packet.bytes[0] = static_cast<UCHAR>(cableBits | cin);
    packet.bytes[1] = b1;
    packet.bytes[2] = b2;
    packet.bytes[3] = b3;
    Emit();
}

// Leaves `state` alone, so a real-time byte may fall between the bytes of another message, even
// inside a system exclusive, without disturbing it.
void CMidiPacketEncoder::EmitRealTime(UCHAR byte) {
    EmitPacket(0xF, byte, 0, 0);
}

// The code index number tells the receiver how many bytes count: 5 for F7 alone, 6 for one waiting
// byte and F7, 7 for two and F7. After F0 01 has been taken Phase is 2, so the end packet is 7,
// F0, 01, F7.
bool CMidiPacketEncoder::BuildSysExEnd() {
    UCHAR c = cableBits;
    switch (state.Phase) {
        case 0:
            packet = {{static_cast<UCHAR>(c | 5), kSysExEnd, 0, 0}};
            return true;
        case 1:
            packet = {{static_cast<UCHAR>(c | 6), state.Pending1, kSysExEnd, 0}};
            return true;
        case 2:
            packet = {{static_cast<UCHAR>(c | 7), state.Pending1, state.Pending2, kSysExEnd}};
            return true;
        default:
            return false;
    }
}

void CMidiPacketEncoder::CloseSysEx() {
    if (state.RunningStatus != kSysExStart) return;
    if (BuildSysExEnd()) Emit();
    state.RunningStatus = 0;
    state.Phase = 0;
}

// The code index number of a channel message is its status nibble: 0x93 >> 4 is 9. The status is
// kept as running status, so further data bytes can follow without repeating it; a bad data byte
// drops the message and the running status together.
void CMidiPacketEncoder::EmitChannelMessage(UCHAR status, UCHAR d1, UCHAR d2) {
    if (IsData(d1) && IsData(d2)) {
        EmitPacket(static_cast<UCHAR>(status >> 4), status, d1, d2);
        state.RunningStatus = status;
    } else {
        state.RunningStatus = 0;
    }
    state.Phase = 0;
}

void CMidiPacketEncoder::EmitChannelMessage2(UCHAR status, UCHAR d1) {
    if (IsData(d1)) {
        EmitPacket(static_cast<UCHAR>(status >> 4), status, d1, 0);
        state.RunningStatus = status;
    } else {
        state.RunningStatus = 0;
    }
    state.Phase = 0;
}

// System-common messages have no running status, so it is cleared whether or not a packet went
// out, and PutDataByte ignores data bytes that follow.
void CMidiPacketEncoder::EmitSystemCommon2(UCHAR status, UCHAR d1) {
    if (IsData(d1)) EmitPacket(2, status, d1, 0);
    state.RunningStatus = 0;
    state.Phase = 0;
}

void CMidiPacketEncoder::EmitSongPosition(UCHAR status, UCHAR d1, UCHAR d2) {
    if (IsData(d1) && IsData(d2)) EmitPacket(3, status, d1, d2);
    state.RunningStatus = 0;
    state.Phase = 0;
}

void CMidiPacketEncoder::EmitTuneRequest() {
    EmitPacket(5, kTuneRequest, 0, 0);
    state.RunningStatus = 0;
    state.Phase = 0;
}

void CMidiPacketEncoder::PutDataByte(UCHAR d) {
    UCHAR status = state.RunningStatus;
    if (status == 0) return;
    if (status >= 0xC0 && status <= 0xDF) {
        // Program change and channel pressure are complete with one data byte, so nothing is
        // stored and Phase stays 0.
        EmitChannelMessage2(status, d);
    } else if (status == 0xF1 || status == 0xF3) {
        EmitSystemCommon2(status, d);
    } else if (status == 0xF2) {
        if (state.Phase == 0) {
            state.Pending1 = d;
            state.Phase = 1;
        } else {
            EmitSongPosition(status, state.Pending1, d);
        }
    } else if (status == kSysExStart) {
        if (state.Phase == 0) {
            state.Pending1 = d;
            state.Phase = 1;
        } else if (state.Phase == 1) {
            state.Pending2 = d;
            state.Phase = 2;
        } else {
            // The third byte completes a body packet. The running status stays 0xF0 and Phase
            // returns to 0, so the next three bytes start another one.
            EmitPacket(4, state.Pending1, state.Pending2, d);
            state.Phase = 0;
        }
    } else if (status >= 0x80 && status <= 0xEF) {
        if (state.Phase == 0) {
            state.Pending1 = d;
            state.Phase = 1;
        } else {
            EmitChannelMessage(status, state.Pending1, d);
        }
    } else {
        // Only a state that did not pass LoadState can get here: nothing sensible waits on it.
        state.RunningStatus = 0;
        state.Phase = 0;
    }
}

void CMidiPacketEncoder::PutByte(UCHAR byte) {
    // Tested first because a real-time byte must reach neither CloseSysEx nor the running status.
    if (byte >= kFirstRealTime) {
        EmitRealTime(byte);
        return;
    }
    if (IsData(byte)) {
        PutDataByte(byte);
        return;
    }
    // Every new status ends an open system exclusive before anything else is queued.
    CloseSysEx();
    if (byte <= 0xEF) {
        state.RunningStatus = byte;
        state.Phase = 0;
    } else if (byte == kSysExStart) {
        state.RunningStatus = kSysExStart;
        // F0 itself is the first of the three bytes of the opening packet, so it waits like a data
        // byte: F0 01 02 goes out as one packet with code 4.
        state.Pending1 = kSysExStart;
        state.Phase = 1;
    } else if (byte <= 0xF3) {
        state.RunningStatus = byte;
        state.Phase = 0;
    } else if (byte == 0xF4 || byte == 0xF5) {
        // These two statuses are undefined in MIDI; they cancel the running status, so data bytes
        // after them are dropped.
        state.RunningStatus = 0;
        state.Phase = 0;
    } else if (byte == kTuneRequest) {
        EmitTuneRequest();
    }
    // A stray F7 changes nothing.
}

int CMidiPacketEncoder::PutByteIfRoom(UCHAR byte) {
    BeginStep();
    if (!HasRoom()) {
        EndStep();
        return 0;
    }
    PutByte(byte);
    EndStep();
    return 1;
}

MidiOutputState CMidiPacketEncoder::NoRoom(MidiOutputState caller) const {
    // A MIDI_RESULT_PARTIAL the caller already carries is kept; any other result becomes a
    // rejection. The rest of the state goes back as it came, since no byte was taken.
    if (caller.Result != MIDI_RESULT_PARTIAL) caller.Result = MIDI_RESULT_REJECTED;
    return caller;
}

// A rejected call returns before LoadState, so the caller can repeat it with its state intact.
// Otherwise 0x00403C90 splits into 90 3C 40 and on cable 0 becomes the packet 09 90 3C 40.
MidiOutputState CMidiPacketEncoder::EncodeShortMessage(MidiOutputState caller, ULONG message) {
    BeginStep();
    if (!HasRoom()) {
        EndStep();
        caller.Result = MIDI_RESULT_REJECTED;
        return caller;
    }
    LoadState(caller);
    UCHAR b0 = static_cast<UCHAR>(message);
    UCHAR b1 = static_cast<UCHAR>(message >> 8);
    UCHAR b2 = static_cast<UCHAR>(message >> 16);
    if (b0 >= kFirstRealTime) {
        EmitRealTime(b0);
        EndStep();
        return state;
    }
    UCHAR status, d1, d2;
    if (!IsData(b0)) {
        CloseSysEx();
        status = b0;
        d1 = b1;
        d2 = b2;
    } else {
        // Read before CloseSysEx, which clears the running status; the local copy still says 0xF0
        // and leads to the branch that opens the new message. For a channel status the bytes move
        // up by one: 0x403E under running status 0x90 sends 90 3E 40.
        status = state.RunningStatus;
        // A data byte first ends an open system exclusive, and the message then opens a new one: system
        // exclusive data only follows through the byte stream.
        if (status == kSysExStart) CloseSysEx();
        d1 = b0;
        d2 = b1;
    }
    if ((status >= 0x80 && status <= 0xBF) || (status >= 0xE0 && status <= 0xEF)) {
        EmitChannelMessage(status, d1, d2);
    } else if (status >= 0xC0 && status <= 0xDF) {
        EmitChannelMessage2(status, d1);
    } else if (status == kSysExStart) {
        state.RunningStatus = kSysExStart;
        state.Pending1 = kSysExStart;
        state.Phase = 1;
    } else if (status == 0xF1 || status == 0xF3) {
        EmitSystemCommon2(status, d1);
    } else if (status == 0xF2) {
        EmitSongPosition(status, d1, d2);
    } else if (status == kTuneRequest) {
        // F7 needs nothing more, as CloseSysEx has already ended any open message. Other statuses
        // that match no branch, 0 included, clear the state.
        EmitTuneRequest();
    } else if (status != kSysExEnd) {
        state.RunningStatus = 0;
        state.Phase = 0;
    }
    EndStep();
    return state;
}

MidiOutputState CMidiPacketEncoder::EncodeBytes(MidiOutputState caller, const UCHAR** cursor, ULONG* count) {
    // With no bytes to take, the call only reports whether a step would find room.
    if (*count == 0) {
        BeginStep();
        bool room = HasRoom();
        EndStep();
        if (!room) return NoRoom(caller);
        LoadState(caller);
        return state;
    }
    LoadState(caller);
    const UCHAR* next = *cursor;
    ULONG left = *count;
    bool tookAny = false;
    while (left != 0) {
        // The lock is taken anew for each byte, so other writers can queue packets between two
        // bytes of this stream.
        if (!PutByteIfRoom(*next)) {
            if (!tookAny) return NoRoom(caller);
            *cursor = next;
            *count = left;
            // Of five bytes with room for three, *cursor has moved by three and *count is 2; the
            // returned state holds any unfinished message, so the caller continues from there.
            state.Result = MIDI_RESULT_PARTIAL;
            return state;
        }
        ++next;
        --left;
        tookAny = true;
    }
    *count = 0;
    return state;
}

MidiOutputState CMidiPacketEncoder::Reset(MidiOutputState caller) {
    BeginStep();
    // The loop pushes 16 channels x 2 packets without testing again, so room for all 32 is needed
    // up front; the margin of a normal step would not cover them.
    bool room = ring ? ring->HasRoomFor(kMidiResetPackets) : HasRoom();
    if (!room) {
        EndStep();
        caller.Result = MIDI_RESULT_REJECTED;
        return caller;
    }
    for (UCHAR channel = 0; channel < 16; ++channel) {
        UCHAR status = static_cast<UCHAR>(0xB0 | channel);
        EmitChannelMessage(status, 64, 0);   // sustain off
        EmitChannelMessage(status, 123, 0);  // all notes off
    }
    EndStep();
    // The loop leaves 0xBF as running status; a fresh state keeps later data bytes from being read
    // as controller changes.
    state = MidiOutputState{};
    return state;
}

// Runs inside the step whose room test covers this push.
void CMidiRingEncoder::Emit() {
    ring->Push(packet);
}

bool CMidiRingEncoder::HasRoom() {
    return ring->HasRoomFor(kMidiStepMargin);
}
