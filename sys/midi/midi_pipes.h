// The two MIDI bulk pipes of a device, their output packet ring, output cable and input port records.
#pragma once

#include <wdm.h>

#include "core/kernel_utils.h"
#include "midi/midi_types.h"

class CDeviceCore;
class CPipeBinder;
class CMidiOutputPipe;
class CMidiInputPipe;
struct MidiInputQueue;
class IMidiCaptureNotify;
class CMidiEngineThread;

// Event packets waiting for a bulk OUT transfer. Empty when the positions are equal, so one slot always
// stays free; positions wrap from the last slot to the first. Every operation runs under the output pipe's
// lock.
struct MidiPacketRing {
    static constexpr ULONG kSlots = 10240;

    MidiEventPacket slots[kSlots];
    ULONG writePos;
    ULONG readPos;

    void Clear();
    ULONG Count() const { return writePos >= readPos ? writePos - readPos : writePos + kSlots - readPos; }
    // kSlots minus the packets queued: an empty ring has kSlots free slots.
    ULONG FreeSlots() const { return kSlots - Count(); }
    bool IsEmpty() const { return writePos == readPos; }
    // True when more than `slots` slots are free.
    bool HasRoomFor(ULONG slots) const { return FreeSlots() > slots; }
    // Refuses (returns false) rather than overwrite a packet that has not been sent.
    bool Push(MidiEventPacket packet);
    bool Pop(MidiEventPacket* packet);
};

// One of the two output cables of the output pipe.
struct MidiOutputCable {
    LONG openCount;     // render streams and user-mode opens, 0 to 4
    ULONG cableNumber;  // the USB-MIDI cable number written into byte 0 of this cable's packets
    CMidiOutputPipe* pipe;

    // 1 when admitted (fewer than 4 opens); each admitted open holds the 1 ms timer resolution.
    int Open();
    void Close();
    // Open for a render stream: 1 with the owning pipe and the cable number, or 0.
    int OpenForStream(CMidiOutputPipe** outPipe, ULONG* outCableNumber);
    void CloseForStream();
};

// One of the two input ports of the input pipe: the head of the list of its listening queues.
struct MidiInputPort {
    MidiInputQueue* queues;  // in the order they were added
    LONG listenerCount;      // 0 to 4
    LONG portIndex;          // 0 or 1
    CMidiInputPipe* pipe;

    // 1 when admitted (fewer than 4 listeners); each admitted listener holds the 1 ms timer resolution.
    int AddListener();
    void RemoveListener();

    // Every list operation runs with the input pipe lock held.
    void AppendQueue(MidiInputQueue* queue);
    // The queue if it was on the list (now off it), else null.
    MidiInputQueue* UnlinkQueue(MidiInputQueue* queue);
    // The user-mode queue with that handle, else null; capture streams' queues have no handle.
    MidiInputQueue* FindQueue(ULONG64 handle);
    // Decodes the packet into every queue of the list, in order.
    void DeliverPacket(MidiEventPacket packet);

    MidiInputQueue* OpenStreamQueue(IMidiCaptureNotify* stream);
    void CloseStreamQueue(MidiInputQueue* queue);
};

enum : LONG {
    OUT_RUNNING = 0,
    OUT_HOLDING = 1,
    OUT_CLOSED = 2,
};

class CMidiOutputPipe {
  public:
    // More than 4 free slots: room for one encoding step, which queues at most two packets.
    bool RingHasRoom() const;
    // Moves up to n packets from the ring into destination; returns the number moved.
    ULONG PopPackets(MidiEventPacket* destination, ULONG n);
    // Both cable records: no opens, cable number from MidiPortToCableMap, this pipe.
    void InitCables();

    void Reset();
    void Init(CPipeBinder* outBinder, CDeviceCore* owner);
    void ClearCables();
    int CreateTransfer();
    void SetRunning();
    void Hold();
    void Start();
    void Close();
    void CloseAndRelease();
    void Stop();
    void CancelAndWait();
    void ErrorTick(CMidiEngineThread* thread);
    int Recover();
    int AnyCableOpen() const;
    void KickIfIdle(SpinLockHolder* holder);
    void CommitWrite();

    LONG halted;
    LONG stopping;
    KEVENT stopEvent;
    KSPIN_LOCK pipeLock;
    CPipeBinder* binder;
    MidiPacketRing ring;
    CDeviceCore* core;
    // The core's timer resolution reference, held once per open of a cable.
    TimerResolutionRef* timerResolution;
    MidiOutputCable cables[kMidiCables];
    LONG state;
    LONG errorTicks;
};

class CMidiInputPipe {
  public:
    // Splits one completed bulk IN transfer into event packets and delivers each to the port of its cable;
    // called with the pipe lock held. Returns the number of packets looked at.
    static ULONG DispatchPackets(MidiInputPort* ports, const UCHAR* buffer, ULONG length);

    // A new, still disabled queue on the port for a capture stream, or null (bad port index, a fifth
    // listener, no memory).
    MidiInputQueue* OpenQueue(LONG portIndex, IMidiCaptureNotify* stream);
    void CloseQueue(LONG portIndex, MidiInputQueue* queue);
    // Each port: no queues, no listeners, its index, this pipe.
    void InitPorts();

    void Reset();
    void ClearPorts();
    int CreateTransfer();
    void Start();
    void Stop();
    void StopAndRelease();
    void CancelAndWait();
    void ErrorTick(CMidiEngineThread* thread);
    int Recover();
    int AnyListeners() const;

    LONG halted;
    LONG stopping;
    KEVENT stopEvent;
    KSPIN_LOCK pipeLock;
    CPipeBinder* binder;
    CDeviceCore* core;
    // The core's timer resolution reference, held once per admitted listener.
    TimerResolutionRef* timerResolution;
    MidiInputPort ports[kMidiInputPorts];
    LONG errorTicks;
};
