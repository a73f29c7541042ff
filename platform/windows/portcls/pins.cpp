// A port's open pin: the KS state steps, the wave service (position reads and buffer copies with wrap) and
// the MIDI service (reading capture streams dry, retrying render bytes), and the close.
#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/sched.h"
#include "ports_internal.h"

namespace sim::detail {

namespace {
// A MIDI render stream with no room is retried after this long (100 ns units, relative).
constexpr LONGLONG kMidiRetry = -10000;
}  // namespace

// The pin keeps a plain pointer to its port and takes no reference on it; Close clears that
// pointer. The retry DPC gets this object as its context, so a set timer must hold a reference on
// the pin.
PortPin::PortPin(CPortBase* port, PortKind k, ULONG id, bool cap)
    : CUnknown(nullptr), kind(k), pinId(id), capture(cap), port_(port) {
    KeInitializeSpinLock(&lock);
    KeInitializeTimer(&retryTimer_);
    KeInitializeDpc(&retryDpc_, &PortPin::RetryDpc, this);
}

PortPin::~PortPin() = default;

STDMETHODIMP PortPin::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) return CUnknown::NonDelegatingQueryInterface(iid, out);
    if (IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Writes n bytes into the cyclic buffer, queued data first and silence for the rest. A chunk stops
// at the buffer's end: with a 100-byte buffer, from 90 and n 30, it writes 10 bytes at 90 and then
// 20 at 0. The caller holds the lock, and from must be below a nonzero bufferSize.
void PortPin::FillLocked(ULONG from, ULONG n) {
    while (n) {
        ULONG chunk = std::min(n, bufferSize - from);
        ULONG have = static_cast<ULONG>(std::min<size_t>(chunk, pending.size() - pendingOffset));
        if (have) {
            dma->CopyTo(buffer + from, pending.data() + pendingOffset, have);
            rendered.insert(rendered.end(), pending.begin() + pendingOffset,
                            pending.begin() + pendingOffset + have);
            pendingOffset += have;
        }
        if (chunk > have) {
            wave->Silence(buffer + from + have, chunk - have);
            silence += chunk - have;
        }
        from = (from + chunk) % bufferSize;
        n -= chunk;
    }
    // The queue is emptied once everything in it is consumed; until then the offset marks its
    // front, which avoids shifting the vector for every chunk.
    if (pendingOffset == pending.size()) {
        pending.clear();
        pendingOffset = 0;
    }
}

// Counterpart of FillLocked for capture: captured grows first so the DMA channel can copy straight
// into it, in two chunks when the span wraps.
void PortPin::TakeLocked(ULONG from, ULONG n) {
    while (n) {
        ULONG chunk = std::min(n, bufferSize - from);
        size_t at = captured.size();
        captured.resize(at + chunk);
        dma->CopyFrom(captured.data() + at, buffer + from, chunk);
        from = (from + chunk) % bufferSize;
        n -= chunk;
    }
}

STDMETHODIMP_(void) PortPin::RequestService() {
    // A MIDI pin is served by ServiceMidi, which the port's sink reaches through the port.
    if (kind != PortKind::WaveCyclic) return;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    if (open && !closing) {
        notifications++;
        ULONG position = 0;
        if (running && NT_SUCCESS(wave->GetPosition(&position))) {
            // A position outside the buffer is reported and dropped, which keeps both cursors
            // below bufferSize as the wrap arithmetic needs.
            if (position >= bufferSize) {
                K().Fail("portcls", "a wave stream's GetPosition answered " + std::to_string(position) +
                                        " for a buffer of " + std::to_string(bufferSize) + " bytes");
            } else {
                positions.push_back(position);
                if (capture) {
                    // Distance since the last service, with wrap: in a 100-byte buffer a cursor at
                    // 80 and a position of 20 give (20 + 100 - 80) % 100 = 40 bytes. An unchanged
                    // position gives 0 and copies nothing.
                    TakeLocked(readCursor, (position + bufferSize - readCursor) % bufferSize);
                    readCursor = position;
                } else {
                    // Refills the stretch behind the device's position, which it has already
                    // played.
                    FillLocked(writeCursor, (position + bufferSize - writeCursor) % bufferSize);
                    writeCursor = position;
                }
            }
        }
    }
    KeReleaseSpinLock(&lock, old);
}

// Schedules RetryDpc 1 ms ahead (10000 units of 100 ns). However often this runs while the timer
// is set, the pin carries one reference for it.
void PortPin::ArmRetryLocked() {
    LARGE_INTEGER due;
    due.QuadPart = kMidiRetry;
    AddRef();  // the timer's, given back by its DPC or by the cancel
    if (KeSetTimer(&retryTimer_, due, &retryDpc_)) Release();  // was set already and has one
}

void PortPin::WriteMidiLocked() {
    while (pendingOffset < pending.size()) {
        ULONG left = static_cast<ULONG>(pending.size() - pendingOffset);
        ULONG written = 0;
        NTSTATUS st = midi->Write(pending.data() + pendingOffset, left, &written);
        // A failing Write leaves the bytes queued and sets no timer; the next service, Render or
        // step to RUN tries them again.
        if (!NT_SUCCESS(st)) break;
        if (written > left) {
            K().Fail("portcls", "a MIDI stream's Write reported " + std::to_string(written) + " of " +
                                    std::to_string(left) + " bytes written");
            // Clamped so that the iterators below stay inside pending.
            written = left;
        }
        rendered.insert(rendered.end(), pending.begin() + pendingOffset,
                        pending.begin() + pendingOffset + written);
        pendingOffset += written;
        if (written < left) {
            ArmRetryLocked();
            break;
        }
    }
    if (pendingOffset == pending.size()) {
        pending.clear();
        pendingOffset = 0;
    }
}

void PortPin::RetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<PortPin*>(context);
    KIRQL old;
    KeAcquireSpinLock(&self->lock, &old);
    if (self->open && !self->closing && self->running) self->WriteMidiLocked();
    KeReleaseSpinLock(&self->lock, old);
    // Comes after the unlock, since this may be the last reference and the lock lives inside the
    // pin.
    self->Release();
}

void PortPin::ServiceMidi() {
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    if (open && !closing) {
        notifications++;
        // Capture is read in any open state, while render bytes go out only in RUN.
        if (capture) {
            // Read until the stream has nothing more.
            UCHAR chunk[64];
            for (;;) {
                ULONG got = 0;
                NTSTATUS st = midi->Read(chunk, sizeof(chunk), &got);
                if (!NT_SUCCESS(st) || got == 0) break;
                if (got > sizeof(chunk)) {
                    K().Fail("portcls", "a MIDI stream's Read reported " + std::to_string(got) +
                                            " bytes into a buffer of " + std::to_string(sizeof(chunk)));
                    break;
                }
                captured.insert(captured.end(), chunk, chunk + got);
            }
        } else if (running) {
            WriteMidiLocked();
        }
    }
    KeReleaseSpinLock(&lock, old);
}

// Moves one neighbouring state at a time through STOP, ACQUIRE, PAUSE and RUN, so STOP to RUN
// makes three calls to the stream. A refused step returns its status and the pin stays in the last
// state reached, for example PAUSE when RUN is refused. The lock is dropped around each stream
// call.
NTSTATUS PortPin::SetState(KSSTATE target) {
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    for (;;) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        if (!open || closing) {
            KeReleaseSpinLock(&lock, old);
            return STATUS_INVALID_DEVICE_STATE;
        }
        KSSTATE current = state;
        if (current == target) {
            KeReleaseSpinLock(&lock, old);
            return STATUS_SUCCESS;
        }
        KSSTATE next = static_cast<KSSTATE>(current + (target > current ? 1 : -1));
        // Cleared before the stream is told to leave RUN, so a service arriving in between copies
        // nothing.
        if (current == KSSTATE_RUN) running = false;
        if (next == KSSTATE_RUN && kind == PortKind::WaveCyclic) {
            // The stream restarts at position 0; a render buffer is filled whole first, since nothing
            // clears it.
            writeCursor = 0;
            readCursor = 0;
            if (!capture) FillLocked(0, bufferSize);
        }
        KeReleaseSpinLock(&lock, old);

        NTSTATUS st = wave ? wave->SetState(next) : midi->SetState(next);
        KeAcquireSpinLock(&lock, &old);
        if (NT_SUCCESS(st)) {
            state = next;
            if (next == KSSTATE_RUN) {
                running = true;
                // Bytes that arrived before RUN were only queued by Render, so they are sent now.
                if (kind == PortKind::Midi && !capture) WriteMidiLocked();
            }
        } else if (current == KSSTATE_RUN) {
            running = true;  // it did not leave RUN
        }
        KeReleaseSpinLock(&lock, old);
        if (!NT_SUCCESS(st)) return st;
    }
}

NTSTATUS PortPin::SetFormat(const KSDATAFORMAT* f) {
    if (!f) return STATUS_INVALID_PARAMETER;
    {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        bool usable = open && !closing;
        KeReleaseSpinLock(&lock, old);
        if (!usable) return STATUS_INVALID_DEVICE_STATE;
    }
    // The stream gets a writable copy of at least one whole KSDATAFORMAT, and the pin keeps it
    // only if the stream accepts it. The caller's block must really hold that many bytes.
    std::vector<uint8_t> copy(
        reinterpret_cast<const uint8_t*>(f),
        reinterpret_cast<const uint8_t*>(f) + std::max<size_t>(f->FormatSize, sizeof(KSDATAFORMAT)));
    auto* arg = reinterpret_cast<PKSDATAFORMAT>(copy.data());
    NTSTATUS st = wave ? wave->SetFormat(arg) : midi->SetFormat(arg);
    if (NT_SUCCESS(st)) format = std::move(copy);
    return st;
}

// Queues the bytes in any state. A running MIDI render pin sends them at once; a WaveCyclic render
// pin takes them in the fill before RUN or in RequestService.
void PortPin::Render(const void* data, size_t bytes) {
    auto* p = static_cast<const uint8_t*>(data);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    pending.insert(pending.end(), p, p + bytes);
    if (open && !closing && running && kind == PortKind::Midi && !capture) WriteMidiLocked();
    KeReleaseSpinLock(&lock, old);
}

// The client and the port may both close a pin, so the check is made twice: the first skips a
// closed pin, the second, after the lock was dropped for the stop, picks the one caller that tears
// down. Callers need a reference of their own, because Forget drops the one held by the port's
// list.
void PortPin::Close() {
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    bool mine = open && !closing;
    KeReleaseSpinLock(&lock, old);
    if (!mine) return;
    // The result is ignored: teardown goes on even when the stream refuses to stop.
    SetState(KSSTATE_STOP);
    KeAcquireSpinLock(&lock, &old);
    mine = open && !closing;
    closing = true;
    running = false;
    KeReleaseSpinLock(&lock, old);
    if (!mine) return;
    // A cancelled timer or a dequeued DPC will not run RetryDpc, so the reference that it would
    // have given back is released here.
    if (KeCancelTimer(&retryTimer_)) Release();
    if (KeRemoveQueueDpc(&retryDpc_)) Release();
    // MIDI pins are not members themselves; the port's sink joined their group.
    if (group && kind == PortKind::WaveCyclic) group->RemoveMember(this);
    PMINIPORTWAVECYCLICSTREAM w = wave;
    PMINIPORTMIDISTREAM m = midi;
    PDMACHANNEL d = dma;
    PSERVICEGROUP g = group;
    KeAcquireSpinLock(&lock, &old);
    wave = nullptr;
    midi = nullptr;
    dma = nullptr;
    group = nullptr;
    open = false;
    KeReleaseSpinLock(&lock, old);
    if (w) w->Release();
    if (m) m->Release();
    if (d) d->Release();
    if (g) g->Release();
    CPortBase* port = port_;
    port_ = nullptr;
    if (port) port->Forget(this);
}

}  // namespace sim::detail
