#include "midi/midi_pipes.h"

#include "midi/midi_encoder.h"

const UCHAR MidiPortToCableMap[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const LONG MidiCableToPortMap[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void MidiPacketRing::Clear() {
    writePos = 0;
    readPos = 0;
}

bool MidiPacketRing::Push(MidiEventPacket packet) {
    ULONG next = writePos + 1 == kSlots ? 0 : writePos + 1;
    if (next == readPos) return false;
    slots[writePos] = packet;
    writePos = next;
    return true;
}

bool MidiPacketRing::Pop(MidiEventPacket* packet) {
    if (IsEmpty()) return false;
    *packet = slots[readPos];
    readPos = readPos + 1 == kSlots ? 0 : readPos + 1;
    return true;
}

bool CMidiOutputPipe::RingHasRoom() const {
    return ring.HasRoomFor(kMidiStepMargin);
}

ULONG CMidiOutputPipe::PopPackets(MidiEventPacket* destination, ULONG n) {
    ULONG moved = 0;
    while (moved < n && ring.Pop(&destination[moved])) ++moved;
    return moved;
}

void CMidiOutputPipe::InitCables() {
    for (int i = 0; i < kMidiCables; ++i) {
        cables[i].openCount = 0;
        cables[i].cableNumber = MidiPortToCableMap[i];
        cables[i].pipe = this;
    }
}

void CMidiInputPipe::InitPorts() {
    for (int i = 0; i < kMidiInputPorts; ++i) {
        ports[i].queues = nullptr;
        ports[i].listenerCount = 0;
        ports[i].portIndex = i;
        ports[i].pipe = this;
    }
}

namespace {

// Listener slots of a port and opens of a cable: counted under the pipe lock, and each admitted one holds
// the timer resolution. The reference has a spin lock of its own, so it is touched after the pipe lock is
// released (the two are never held together).
int AdmitOne(PKSPIN_LOCK pipeLock, LONG* count, TimerResolutionRef* timerResolution) {
    SpinLockHolder holder(pipeLock);
    holder.Acquire();
    if (*count >= kMidiMaxOpens) {
        holder.Release();
        return 0;
    }
    *count += 1;
    holder.Release();
    timerResolution->Acquire();
    return 1;
}

void DismissOne(PKSPIN_LOCK pipeLock, LONG* count, TimerResolutionRef* timerResolution) {
    SpinLockHolder holder(pipeLock);
    holder.Acquire();
    *count -= 1;
    if (*count < 0) {
        // A close without an open holds no reference to give back.
        *count = 0;
        holder.Release();
        return;
    }
    holder.Release();
    timerResolution->Release();
}

}  // namespace

int MidiInputPort::AddListener() {
    return AdmitOne(&pipe->pipeLock, &listenerCount, pipe->timerResolution);
}

void MidiInputPort::RemoveListener() {
    DismissOne(&pipe->pipeLock, &listenerCount, pipe->timerResolution);
}

int MidiOutputCable::Open() {
    return AdmitOne(&pipe->pipeLock, &openCount, pipe->timerResolution);
}

void MidiOutputCable::Close() {
    DismissOne(&pipe->pipeLock, &openCount, pipe->timerResolution);
}

int MidiOutputCable::OpenForStream(CMidiOutputPipe** outPipe, ULONG* outCableNumber) {
    if (!Open()) return 0;
    *outPipe = pipe;
    *outCableNumber = cableNumber;
    return 1;
}

void MidiOutputCable::CloseForStream() {
    Close();
}
