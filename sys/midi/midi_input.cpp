/*
 * Sorts received USB-MIDI packets to input ports by cable and appends their MIDI bytes to the ring
 * of each enabled listener. CMidiInputPipe::DispatchPackets maps the cable to a port, the port
 * hands the packet to every queue on its list, and each queue decodes it through its own sink and
 * then tells its capture stream. The pipe lock guards the lists: opening and closing a queue take
 * it here, while DispatchPackets takes no lock itself and relies on its caller holding it.
 */
#include "midi/midi_input.h"

#include <new>

namespace {

bool IsData(UCHAR b) {
    return b < 0x80;
}

// A packet yields at most three bytes.
constexpr ULONG kPacketBytesMax = 3;

}  // namespace

void CMidiByteSink::PutByte(UCHAR) {}

void CMidiQueueSink::PutByte(UCHAR byte) {
    queue->PutByte(byte);
}

void MidiInputQueue::Init() {
    writePos = 0;
    readPos = 0;
    // The memory comes raw from pool: the sink and its dispatch pointer are built in place.
    new (&byteSink) CMidiQueueSink(this);
    // A new queue ignores packets until its owner sets this, even once it is on the port's list.
    enabled = 0;
    userEvent = nullptr;
    captureStream = nullptr;
    next = nullptr;
}

void MidiInputQueue::PutByte(UCHAR byte) {
    bytes[writePos] = byte;
    // Wraps from 10239 to 0. Nothing here stops the write position from catching up with the read
    // position, which would make a full queue look empty; DeliverPacket's room test prevents that.
    writePos = writePos + 1 == kBytes ? 0 : writePos + 1;
}

UCHAR MidiInputQueue::PopByte() {
    UCHAR byte = bytes[readPos];
    readPos = readPos + 1 == kBytes ? 0 : readPos + 1;
    return byte;
}

void MidiInputQueue::DeliverPacket(MidiEventPacket packet) {
    if (!enabled) return;
    // A full queue drops the whole packet; a part of a message would corrupt what follows.
    if (FreeBytes() > kPacketBytesMax) DecodeMidiPacket(&byteSink, packet);
    // Told even when the packet was dropped for lack of room or yielded no bytes, so a
    // notification does not promise new data.
    NotifyMidiPort(this);
}

void NotifyMidiPort(MidiInputQueue* queue) {
    if (queue->captureStream) queue->captureStream->NotifyPort();
}

void DecodeMidiPacket(CMidiByteSink* sink, MidiEventPacket packet) {
    UCHAR b1 = packet.bytes[1];
    UCHAR b2 = packet.bytes[2];
    UCHAR b3 = packet.bytes[3];
    UCHAR cin = packet.Cin();
    // The number of leading bytes to pass on, settled before the first is put, so a packet that
    // fails its checks leaves nothing behind.
    int yield = 0;
    switch (cin) {
        case 0x2:
            if ((b1 == 0xF1 || b1 == 0xF3) && IsData(b2)) yield = 2;
            break;
        case 0x3:
            if (b1 == 0xF2 && IsData(b2) && IsData(b3)) yield = 3;
            break;
        case 0x4:  // system-exclusive start or body
        case 0x7:  // system-exclusive end with three bytes
            yield = 3;
            break;
        case 0x5:  // single-byte system common or system-exclusive end
            yield = 1;
            break;
        case 0x6:  // system-exclusive end with two bytes
            yield = 2;
            break;
        case 0x8:
        case 0x9:
        case 0xA:
        case 0xB:
        case 0xE:
            // The status nibble must repeat the code index number: 09 90 3C 40 yields three bytes,
            // while 09 80 3C 40 yields none.
            if ((b1 >> 4) == cin && IsData(b2) && IsData(b3)) yield = 3;
            break;
        case 0xC:
        case 0xD:
            if ((b1 >> 4) == cin && IsData(b2)) yield = 2;
            break;
        case 0xF:
            if (b1 == 0xF6 || b1 >= 0xF8) yield = 1;
            break;
        default:  // 0 and 1 are reserved
            break;
    }
    if (yield >= 1) sink->PutByte(b1);
    if (yield >= 2) sink->PutByte(b2);
    if (yield >= 3) sink->PutByte(b3);
}

void MidiInputPort::DeliverPacket(MidiEventPacket packet) {
    for (MidiInputQueue* queue = queues; queue; queue = queue->next) queue->DeliverPacket(packet);
}

void MidiInputPort::AppendQueue(MidiInputQueue* queue) {
    // Cleared first because the walk to the tail, and later every delivery, stops at a null next.
    queue->next = nullptr;
    if (!queues) {
        queues = queue;
        return;
    }
    MidiInputQueue* last = queues;
    while (last->HasNext()) last = last->next;
    last->next = queue;
}

// Walks the links rather than the queues, so removing the head needs no special case. The argument
// is only compared until it is found, and null tells CloseQueue that there is nothing to free.
MidiInputQueue* MidiInputPort::UnlinkQueue(MidiInputQueue* queue) {
    for (MidiInputQueue** link = &queues; *link; link = &(*link)->next) {
        if (*link == queue) {
            *link = queue->next;
            queue->next = nullptr;
            return queue;
        }
    }
    return nullptr;
}

// Compares the handle with the queues on the list and never uses it as a pointer. Queues of
// capture streams are passed over, so a user-mode handle cannot name one.
MidiInputQueue* MidiInputPort::FindQueue(ULONG64 handle) {
    for (MidiInputQueue* queue = queues; queue; queue = queue->next) {
        if (!queue->captureStream && MidiQueueHandle(queue) == handle) return queue;
    }
    return nullptr;
}

MidiInputQueue* MidiInputPort::OpenStreamQueue(IMidiCaptureNotify* stream) {
    return pipe->OpenQueue(portIndex, stream);
}

void MidiInputPort::CloseStreamQueue(MidiInputQueue* queue) {
    pipe->CloseQueue(portIndex, queue);
}

ULONG CMidiInputPipe::DispatchPackets(MidiInputPort* ports, const UCHAR* buffer, ULONG length) {
    // An incomplete packet at the end is ignored: a length of 10 gives 2. The return value also
    // counts the packets skipped below.
    ULONG packets = length / 4;
    for (ULONG i = 0; i < packets; ++i) {
        MidiEventPacket packet;
        for (int b = 0; b < 4; ++b) packet.bytes[b] = buffer[4 * i + b];
        UCHAR cin = packet.Cin();
        if (cin == 0 || cin == 1) continue;
        LONG port = MidiCableToPortMap[packet.Cable()];
        if (port < 0 || port >= kMidiInputPorts) continue;
        // The port replaces the cable in the high nibble: 0x39 from a cable mapped to port 1
        // becomes 0x19.
        packet.bytes[0] = static_cast<UCHAR>((port << 4) | cin);
        ports[port].DeliverPacket(packet);
    }
    return packets;
}

MidiInputQueue* CMidiInputPipe::OpenQueue(LONG portIndex, IMidiCaptureNotify* stream) {
    if (portIndex < 0 || portIndex >= kMidiInputPorts) return nullptr;
    MidiInputPort& port = ports[portIndex];
    // The listener is counted before the allocation, so a failed allocation has to take it back.
    if (!port.AddListener()) return nullptr;
    auto* queue =
        static_cast<MidiInputQueue*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MidiInputQueue), 0));
    if (!queue) {
        port.RemoveListener();
        return nullptr;
    }
    // The queue must be complete before it is linked, as delivery can reach it as soon as the lock
    // is released.
    queue->Init();
    queue->next = nullptr;
    queue->captureStream = stream;
    SpinLockHolder holder(&pipeLock);
    holder.Acquire();
    port.AppendQueue(queue);
    holder.Release();
    return queue;
}

void CMidiInputPipe::CloseQueue(LONG portIndex, MidiInputQueue* queue) {
    if (!queue || portIndex < 0 || portIndex >= kMidiInputPorts) return;
    MidiInputPort& port = ports[portIndex];
    SpinLockHolder holder(&pipeLock);
    holder.Acquire();
    MidiInputQueue* unlinked = port.UnlinkQueue(queue);
    holder.Release();
    // Freed only once it is off the list and the lock is released: delivery walks the list under the lock.
    if (!unlinked) return;
    ExFreePoolWithTag(unlinked, 0);
    port.RemoveListener();
}
