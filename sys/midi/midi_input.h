// Received USB-MIDI event packets -> plain MIDI bytes in the queue of every listener of their port.
#pragma once

#include <wdm.h>

#include "midi/midi_pipes.h"
#include "midi/midi_types.h"

// Where the decoder puts the MIDI bytes of a packet. The base drops them.
class CMidiByteSink {
  public:
    virtual void PutByte(UCHAR byte);
};

// The capture stream that owns a queue, as the input side sees it: told after every packet delivered to its
// queue, so that it can notify its port. Called at DISPATCH_LEVEL with the input pipe lock held, so it must
// not read the queue itself (its port reads later, from its service group).
class IMidiCaptureNotify {
  public:
    virtual void NotifyPort() = 0;

  protected:
    ~IMidiCaptureNotify() = default;
};

struct MidiInputQueue;

// The decoder's output into one queue: each byte at the write position, without a room test of its own
// (delivery tests for a whole packet first).
class CMidiQueueSink final : public CMidiByteSink {
  public:
    explicit CMidiQueueSink(MidiInputQueue* owner) : queue(owner) {}
    void PutByte(UCHAR byte) override;

    MidiInputQueue* queue;
};

// One listener of an input port. Allocated from non-paged pool without a tag and not zero-filled: Init
// sets every member.
struct MidiInputQueue {
    static constexpr ULONG kBytes = 10240;

    UCHAR bytes[kBytes];  // empty when the positions are equal, so one byte always stays free
    ULONG writePos;
    ULONG readPos;
    CMidiQueueSink byteSink;
    volatile LONG enabled;              // only an enabled queue receives bytes
    PKEVENT userEvent;                  // a user-mode queue's referenced event; never signalled by the driver
    IMidiCaptureNotify* captureStream;  // null for a user-mode queue
    MidiInputQueue* next;

    // Empty, disabled, sink bound, no user event, no capture stream, no next.
    void Init();
    ULONG Count() const { return writePos >= readPos ? writePos - readPos : writePos + kBytes - readPos; }
    // kBytes minus the bytes queued.
    ULONG FreeBytes() const { return kBytes - Count(); }
    bool IsEmpty() const { return writePos == readPos; }
    bool HasNext() const { return next != nullptr; }
    void PutByte(UCHAR byte);
    // The caller has checked that the queue is not empty.
    UCHAR PopByte();
    // Decodes the packet into this queue when it is enabled and has room for a whole packet, then tells
    // the capture stream.
    void DeliverPacket(MidiEventPacket packet);
};

// The handle of a user-mode queue: the queue's own address, never 0.
inline ULONG64 MidiQueueHandle(const MidiInputQueue* queue) {
    return reinterpret_cast<ULONG64>(queue);
}

// Puts the MIDI bytes of a well-formed packet into the sink; a reserved or malformed packet yields none.
void DecodeMidiPacket(CMidiByteSink* sink, MidiEventPacket packet);

// After each packet delivered to a queue: a capture stream's port is told; nothing for a user-mode queue.
void NotifyMidiPort(MidiInputQueue* queue);
