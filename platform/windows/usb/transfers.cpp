// Bulk and isochronous transfers: checking and scheduling at submission, the controller's slot clock that
// moves packets between the queued transfers and the device in slot order, completion on the DPC context,
// cancellation, halts and removal.
//
// A transfer the bus accepts is pending from the moment IofCallDriver returns and completes exactly once:
// at its last packet's slot (isochronous), when the device took or gave its data (bulk), when it is
// cancelled, or when its pipe or the device goes away. A refused submission completes inside the call.
#include <algorithm>
#include <cstring>

#include "bus_internal.h"

namespace sim::usb::detail {

using sim::detail::K;

namespace {

// CheckTransfer tests the packet count against this limit before it multiplies the count by the
// descriptor size, so that product cannot overflow the 32-bit length check.
constexpr uint32_t kMaxIsoPackets = 1024;

// A slot is one microframe at high speed and one whole frame at full speed. firstSlot and nextSlot
// count in these units, so frame 10 is slot 80 on a high-speed device and slot 10 on a full-speed
// one.
uint64_t SlotsPerFrame(bool highSpeed) {
    return highSpeed ? 8 : 1;
}

}  // namespace

// Declared here because SubmitTransfer installs it as the cancel routine before its definition
// below.
void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);

// ---- submission ----

Outcome AttachmentImpl::CheckTransfer(Lock& l, PURB urb, Transfer* t) {
    // Called with the lock held. The bulk view also serves isochronous URBs, because both
    // structures start with the same pipe handle, flags, length and buffer fields. For an
    // isochronous URB, need covers the part before the packet array; the array itself is measured
    // once the packet count is known.
    bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    auto& bulk = urb->UrbBulkOrInterruptTransfer;
    ULONG need = iso ? offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)
                     : sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    if (urb->UrbHeader.Length < need) return Outcome::Invalid();
    if (!plugged_) return Outcome::Gone();
    Pipe* p = FindPipe(bulk.PipeHandle);
    if (!p) return Outcome::StalePipe();
    bool isoPipe = p->type == UsbdPipeTypeIsochronous;
    bool bulkPipe = p->type == UsbdPipeTypeBulk || p->type == UsbdPipeTypeInterrupt;
    if ((iso && !isoPipe) || (!iso && !bulkPipe)) return Outcome::Invalid();
    bool in = (bulk.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (in != p->in()) return Outcome::Invalid();
    if (bulk.TransferBufferLength && !bulk.TransferBuffer) return Outcome::Invalid();
    // A halted pipe refuses new transfers here, so nothing can join its queue until the halt is
    // cleared.
    if (p->halted) return Outcome::Stalled();
    t->pipe = p;
    t->in = in;
    t->urb = urb;
    Outcome injected;
    Request kind = iso ? Request::IsochTransfer : Request::BulkTransfer;
    // An injected failure either refuses the submission now or travels with the transfer. In the
    // second case RunBulk reports it without asking the device, while RunIsoSlot still moves the
    // packets and reports it after the last one.
    if (Injected(l, kind, &injected, p->endpoint)) {
        auto f = bus_.failures.find(kind);
        if (f != bus_.failures.end() && f->second.atSubmission) return injected;
        t->injected = injected, t->hasInjected = true;
    }
    if (!iso) return Outcome::Ok();

    auto& x = urb->UrbIsochronousTransfer;
    uint32_t n = x.NumberOfPackets;
    bool hs = highSpeed();
    // High-speed transfers must fill whole frames of 8 microframes. That keeps nextSlot on a frame
    // boundary and makes the StartFrame division below exact: 16 packets from slot 80 end at slot
    // 96, the start of frame 12.
    if (n == 0 || n > kMaxIsoPackets ||
        urb->UrbHeader.Length < need + n * sizeof(USBD_ISO_PACKET_DESCRIPTOR) || (hs && n % 8 != 0))
        return Outcome::Invalid();
    for (uint32_t i = 0; i < n; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& pk = x.IsoPacket[i];
        // A packet ends where the next one starts, and the last one ends with the buffer, so
        // offsets may not decrease. Offsets 0, 192 and 384 in a buffer of 576 bytes give three
        // packets of 192.
        uint32_t end = i + 1 < n ? x.IsoPacket[i + 1].Offset : x.TransferBufferLength;
        bool bad = pk.Offset > x.TransferBufferLength || end < pk.Offset;
        // Only OUT packets bring a length from the caller; for IN, RunIsoSlot writes it as a
        // result. The sum is taken in 64 bits so that a huge offset cannot wrap past the check.
        if (!in)
            bad = bad || pk.Length > p->maxPacket || uint64_t(pk.Offset) + pk.Length > x.TransferBufferLength;
        if (bad) {
            K().Fail("usb", "isochronous packet " + std::to_string(i) + " of " + std::to_string(n) +
                                " on endpoint " + sim::detail::Hex(p->endpoint) +
                                " lies outside its buffer or above wMaxPacketSize");
            return Outcome::Invalid();
        }
    }
    uint64_t perFrame = SlotsPerFrame(hs);
    Time slotLength = hs ? kMicroframe : kFrame;
    uint64_t nowSlot = static_cast<uint64_t>(K().now / slotLength);
    uint64_t nowFrame = static_cast<uint64_t>(K().now / kFrame);
    uint64_t first;
    if (x.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // Right after the pipe's previous transfer; an idle pipe (or one that ran dry) starts a little ahead.
        bool idle = p->queue.empty() && (p->nextSlot == 0 || p->nextSlot < nowSlot);
        // With an asapLatency of 2, an idle high-speed pipe at frame 100 starts at slot (100 + 2)
        // * 8 = 816. A pipe whose queue is empty but whose nextSlot has not yet passed still
        // continues there, without a gap.
        first = idle ? (nowFrame + controller_.Options().asapLatency) * perFrame : p->nextSlot;
    } else {
        // The signed difference stays right when the 32-bit frame number wraps: StartFrame 5 seen
        // from frame 0xFFFFFFFE is 7 ahead.
        int32_t ahead = static_cast<int32_t>(x.StartFrame - controller_.FrameAt(K().now));
        uint64_t at = (nowFrame + static_cast<uint64_t>(std::max(ahead, 0))) * perFrame;
        // Refuses a start in the past, one more than 1024 frames ahead, and one that would overlap
        // slots reserved by earlier transfers on the pipe.
        if (ahead < 0 || ahead > 1024 || at < p->nextSlot)
            return Outcome{STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME};
        first = at;
    }
    t->firstSlot = first;
    t->packets = n;
    // The caller learns its start frame here, also when it asked for ASAP. It includes frameBase,
    // as does the frame number RunIsoSlot hands to the device.
    x.StartFrame = controller_.Options().frameBase + static_cast<uint32_t>(first / perFrame);
    x.ErrorCount = 0;
    return Outcome::Ok();
}

void AttachmentImpl::Enqueue(Lock& l, Transfer* t) {
    (void)l;
    Pipe* p = t->pipe;
    p->queue.push_back(t);
    // Slots are reserved here and not in CheckTransfer, so a submission that is cancelled before
    // it is queued leaves no hole in the pipe's schedule.
    if (p->type == UsbdPipeTypeIsochronous) p->nextSlot = t->firstSlot + t->packets;
    controller_.EnsureTick();
}

NTSTATUS AttachmentImpl::SubmitTransfer(PIRP irp, PURB urb) {
    // The lock is taken in three separate stretches. It must be free while the IRP is completed
    // and while the cancel routine is installed, because a completion routine may submit again and
    // CancelTransfer takes the lock itself.
    auto owned = std::make_unique<Transfer>();
    Transfer* t = owned.get();
    t->irp = irp;
    t->owner = this;
    Outcome o;
    bool inlineDone = false;
    {
        Lock l = K().Acquire();
        o = CheckTransfer(l, urb, t);
        // An inline answer needs an empty queue, or it would overtake transfers submitted earlier.
        // A NAK changes nothing here: the transfer goes on to be queued and the slot clock asks
        // the device again.
        if (NT_SUCCESS(o.irp) && !t->hasInjected &&
            urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            options_.inlineBulkEndpoints.count(t->pipe->endpoint) && t->pipe->queue.empty()) {
            // Test mode: the device answers at once and the completion runs inside IofCallDriver.
            auto& b = urb->UrbBulkOrInterruptTransfer;
            uint8_t* data = static_cast<uint8_t*>(b.TransferBuffer);
            Handshake h;
            // BulkOut reports no count, so an accepted OUT transfer keeps its full length.
            uint32_t got = b.TransferBufferLength;
            if (t->in)
                h = device_->BulkIn(t->pipe->endpoint, data, b.TransferBufferLength, &got);
            else
                h = device_->BulkOut(t->pipe->endpoint, data, b.TransferBufferLength);
            if (h == Handshake::Ack) {
                b.TransferBufferLength = std::min(got, b.TransferBufferLength);
                inlineDone = true;
            } else if (h == Handshake::Stall) {
                t->pipe->halted = true;
                o = Outcome::Stalled();
            }
        }
        urb->UrbHeader.Status = NT_SUCCESS(o.irp) ? USBD_STATUS_PENDING : o.urb;
        if (inlineDone) urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    }
    // A refused or inline transfer completes without a cancel routine and without an entry in
    // transfers_; its record is freed when owned goes out of scope.
    if (!NT_SUCCESS(o.irp) || inlineDone) {
        irp->IoStatus.Status = o.irp;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return o.irp;
    }
    {
        // Known before the cancel routine is set, so that the routine always finds it.
        Lock l = K().Acquire();
        ++outstanding_;
        transfers_[irp] = std::move(owned);
    }
    // The IRP has to be marked before the cancel routine is set, since from then on another thread
    // may complete it.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelTransfer);
    {
        Lock l = K().Acquire();
        // The lock was free, so everything that could have changed is looked at again. An IRP
        // cancelled before its routine was installed would otherwise be queued with nobody left to
        // cancel it.
        if (t->completing) {
            // The cancel routine ran in between and queued the completion.
        } else if (irp->Cancel || !plugged_ || !FindPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle)) {
            t->completing = true;
            t->outcome = irp->Cancel ? Outcome::Cancelled()
                         : plugged_  ? Outcome::StalePipe()
                                     : Outcome::Gone();
            DeferCompletion(l, {t});
        } else {
            Enqueue(l, t);
        }
    }
    return STATUS_PENDING;
}

// ---- completion ----

Transfer* AttachmentImpl::FindTransfer(PIRP irp) {
    auto it = transfers_.find(irp);
    return it == transfers_.end() ? nullptr : it->second.get();
}

// Empties the queue into failed but completes nothing; the caller must pass the list to
// DeferCompletion. Setting completing keeps CancelTransfer from giving these transfers a second
// outcome, and clearing the pipe pointer leaves them independent of the pipe.
void AttachmentImpl::FailQueue(Pipe* p, Outcome outcome, std::vector<Transfer*>* failed) {
    for (Transfer* t : p->queue) {
        t->completing = true;
        t->outcome = outcome;
        t->pipe = nullptr;
        failed->push_back(t);
    }
    p->queue.clear();
}

// The atomic exchange decides who completes the IRP. If the routine is still there, this side
// takes it and queues the completion. If it is already gone, a cancel has claimed the IRP and
// CancelTransfer is still to run on it, so cancelOwns leaves the completion to that routine, which
// calls back with fromCancel set.
void AttachmentImpl::DeferCompletion(Lock& l, const std::vector<Transfer*>& transfers, bool fromCancel) {
    for (Transfer* t : transfers) {
        t->pipe = nullptr;
        if (!fromCancel && !__atomic_exchange_n(&t->irp->CancelRoutine, static_cast<PDRIVER_CANCEL>(nullptr),
                                                __ATOMIC_SEQ_CST)) {
            t->cancelOwns = true;
            continue;
        }
        K().QueueDpcWork(
            l, [this, t] { FinishTransfer(t); }, nullptr);
    }
}

// Erasing the map entry frees t, so the IRP and status are copied out first. IofCompleteRequest
// comes last and outside the lock, because the caller may reuse the URB or submit again from its
// completion routine.
void AttachmentImpl::FinishTransfer(Transfer* t) {
    PIRP irp = t->irp;
    NTSTATUS status;
    {
        Lock l = K().Acquire();
        Outcome o = t->outcome;
        PURB urb = t->urb;
        urb->UrbHeader.Status = o.urb;
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER)
            urb->UrbIsochronousTransfer.ErrorCount = t->errors;
        status = o.irp;
        auto it = transfers_.find(irp);
        if (it != transfers_.end()) transfers_.erase(it);  // frees t
        --outstanding_;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

void CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine has
    // to release it at the IRQL saved in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    AttachmentImpl* a = AttachmentOf(device);
    if (!a) return;
    Transfer* t;
    bool now;
    {
        Lock l = K().Acquire();
        t = a->FindTransfer(irp);
        if (!t) return;
        if (t->completing) {
            // Already on its way to completion: it completes with its own outcome.
            if (t->cancelOwns) {
                t->cancelOwns = false;
                a->DeferCompletion(l, {t}, true);
            }
            return;
        }
        t->completing = true;
        t->outcome = Outcome::Cancelled();
        // Takes the transfer away from the slot clock. One cancelled before Enqueue is not in the
        // queue yet; the erase then removes nothing, and SubmitTransfer sees completing and does
        // not queue it. nextSlot is not moved back, so the freed isochronous slots run without a
        // buffer.
        if (t->pipe) {
            auto& q = t->pipe->queue;
            q.erase(std::remove(q.begin(), q.end(), t), q.end());
        }
        t->pipe = nullptr;
        now = a->Options().inlineCancel;
        if (!now) a->DeferCompletion(l, {t}, true);
    }
    // The inline variant completes within the cancel call, after the lock is released, since
    // FinishTransfer acquires it.
    if (now) a->FinishTransfer(t);
}

// ---- the slot clock ----

bool AttachmentImpl::HasIsoPipes() const {
    // An open isochronous pipe counts even with an empty queue, because RunIsoSlot still calls the
    // device in each of its slots.
    if (!plugged_) return false;
    for (auto& [h, p] : pipes_)
        if (p->type == UsbdPipeTypeIsochronous) return true;
    return false;
}

bool AttachmentImpl::HasBulkWork() const {
    for (auto& [h, p] : pipes_)
        if (p->type != UsbdPipeTypeIsochronous && !p->queue.empty() && !bulkWaiting_.count(p->endpoint))
            return true;
    return false;
}

void AttachmentImpl::UpdateStreaming() {
    controller_.EnsureTick();
}

void AttachmentImpl::Ready(uint8_t endpointAddress) {
    // Lifts the mark RunBulk set on a NAK. The clock may have stopped in the meantime, so it is
    // started again for the transfer still at the front of the queue.
    bulkWaiting_.erase(endpointAddress);
    controller_.EnsureTick();
}

void ControllerImpl::EnsureTick() {
    if (tickEvent) return;
    bool work = false;
    for (auto& a : bus_.attachments)
        if (&a->controllerImpl() == this && a->HasSlotWork()) work = true;
    if (!work) return;
    auto& k = K();
    // The first boundary strictly after now: at 250 microseconds this is 250 / 125 + 1 = 3, which
    // is the tick at 375.
    uint64_t next = static_cast<uint64_t>(k.now / kMicroframe) + 1;
    // Boundaries already processed are not processed again.
    nextBoundary = std::max(nextBoundary, next);
    tickAt = static_cast<Time>(nextBoundary) * kMicroframe;
    // The event is cleared before Tick runs, otherwise the EnsureTick at the end of Tick would
    // take it for a scheduled one and the clock would stop.
    tickEvent = k.ScheduleAt(tickAt, [this] {
        tickEvent = 0;
        Tick();
    });
}

void ControllerImpl::Tick() {
    // The microframe that just ended; full-speed devices run at every eighth boundary.
    uint64_t ended = nextBoundary - 1;
    // Advanced before any device code runs, so a Ready call made from a device handler schedules
    // the following boundary and not this one again.
    ++nextBoundary;
    // Microframes 7 and 15 end frames 0 and 1, which is the slot number ended / 8 that full-speed
    // devices get.
    bool frameEnd = (ended + 1) % 8 == 0;
    for (auto& a : bus_.attachments) {
        if (&a->controllerImpl() != this) continue;
        // One list per device, since DeferCompletion ties the queued work to the attachment it is
        // called on.
        std::vector<Transfer*> done;
        if (a->highSpeed())
            a->RunIsoSlot(ended, true, &done);
        else if (frameEnd)
            a->RunIsoSlot(ended / 8, false, &done);
        a->RunBulk(&done);
        HeldLock held;
        a->DeferCompletion(held.lock, done);
    }
    EnsureTick();
}

void AttachmentImpl::RunIsoSlot(uint64_t slot, bool highSpeedSlot, std::vector<Transfer*>* done) {
    if (!HasIsoPipes()) return;
    Slot s;
    s.index = slot;
    s.duration = highSpeedSlot ? kMicroframe : kFrame;
    s.start = static_cast<Time>(slot) * s.duration;
    // High-speed slot 83 is frame 10, microframe 3.
    uint64_t frame = highSpeedSlot ? slot / 8 : slot;
    s.frame = controller_.Options().frameBase + static_cast<uint32_t>(frame);
    s.microframe = highSpeedSlot ? static_cast<uint8_t>(slot % 8) : 0;
    // OUT endpoints first, so that what the device plays in a slot is there before what it records.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<Pipe*> order;
        for (auto& [h, p] : pipes_)
            if (p->type == UsbdPipeTypeIsochronous && p->in() == (pass == 1)) order.push_back(p.get());
        // Sorting by endpoint address makes the order of device calls independent of the order in
        // which pipes_ holds its handles.
        std::sort(order.begin(), order.end(), [](Pipe* x, Pipe* y) { return x->endpoint < y->endpoint; });
        for (Pipe* p : order) {
            Transfer* t = p->queue.empty() ? nullptr : p->queue.front();
            // The front transfer may start in a later slot; until then the device is called with a
            // null buffer and length 0, as for an empty queue.
            bool has = t && slot >= t->firstSlot && slot < t->firstSlot + t->packets;
            Handshake h;
            if (!has) {
                uint32_t n = 0;
                h = p->in() ? device_->IsoIn(p->endpoint, s, nullptr, 0, &n)
                            : device_->IsoOut(p->endpoint, s, nullptr, 0);
            } else {
                auto& x = t->urb->UrbIsochronousTransfer;
                uint32_t i = static_cast<uint32_t>(slot - t->firstSlot);
                USBD_ISO_PACKET_DESCRIPTOR& pk = x.IsoPacket[i];
                uint8_t* buffer = static_cast<uint8_t*>(x.TransferBuffer) + pk.Offset;
                if (p->in()) {
                    uint32_t end = i + 1 < t->packets ? x.IsoPacket[i + 1].Offset : x.TransferBufferLength;
                    // An IN packet may fill the gap up to the next offset, but no more than one
                    // maximum packet: a gap of 1024 bytes with a maxPacket of 192 leaves room for
                    // 192.
                    uint32_t room = std::min<uint32_t>(end - pk.Offset, p->maxPacket);
                    uint32_t n = 0;
                    h = device_->IsoIn(p->endpoint, s, buffer, room, &n);
                    pk.Length = h == Handshake::Ack ? std::min(n, room) : 0;
                } else {
                    h = device_->IsoOut(p->endpoint, s, buffer, pk.Length);
                }
                pk.Status = h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
                // A packet that is not acknowledged fails alone. The transfer goes on and can
                // still succeed as a whole, with the count delivered as ErrorCount by
                // FinishTransfer.
                if (h != Handshake::Ack) ++t->errors;
                t->nextPacket = i + 1;
            }
            if (h == Handshake::Stall) {
                // A halted endpoint fails what is queued on it until the host resets the pipe.
                p->halted = true;
                std::vector<Transfer*> failed;
                FailQueue(p, Outcome::Stalled(), &failed);
                done->insert(done->end(), failed.begin(), failed.end());
                // FailQueue has already taken t with the rest of the queue, so the completion step
                // below must not pop it again.
                continue;
            }
            if (has && t->nextPacket == t->packets) {
                p->queue.pop_front();
                t->completing = true;
                t->outcome = t->hasInjected ? t->injected : Outcome::Ok();
                done->push_back(t);
            }
        }
    }
}

void AttachmentImpl::RunBulk(std::vector<Transfer*>* done) {
    for (auto& [h, pp] : pipes_) {
        Pipe* p = pp.get();
        if (p->type == UsbdPipeTypeIsochronous || p->queue.empty() || bulkWaiting_.count(p->endpoint))
            continue;
        // Each pipe gets one attempt per tick, with the oldest transfer, so bulk data stays in
        // submission order.
        Transfer* t = p->queue.front();
        auto& b = t->urb->UrbBulkOrInterruptTransfer;
        Outcome o = Outcome::Ok();
        if (t->hasInjected) {
            o = t->injected;
            b.TransferBufferLength = 0;
        } else {
            uint8_t* data = static_cast<uint8_t*>(b.TransferBuffer);
            Handshake hs;
            uint32_t got = 0;
            if (t->in) {
                hs = device_->BulkIn(p->endpoint, data, b.TransferBufferLength, &got);
            } else {
                hs = device_->BulkOut(p->endpoint, data, b.TransferBufferLength);
                got = b.TransferBufferLength;
            }
            if (hs == Handshake::Nak) {
                // The transfer stays at the front, and the endpoint is not asked again until Ready
                // is called for it.
                bulkWaiting_.insert(p->endpoint);
                continue;
            }
            if (hs == Handshake::Stall) {
                p->halted = true;
                std::vector<Transfer*> failed;
                FailQueue(p, Outcome::Stalled(), &failed);
                for (Transfer* f : failed) f->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                done->insert(done->end(), failed.begin(), failed.end());
                continue;
            }
            got = std::min(got, b.TransferBufferLength);
            // A short IN transfer is an error unless the caller allowed it, but the length still
            // tells what arrived: 100 bytes for a request of 512 gives
            // USBD_STATUS_ERROR_SHORT_TRANSFER with a length of 100.
            if (t->in && got < b.TransferBufferLength && !(b.TransferFlags & USBD_SHORT_TRANSFER_OK))
                o = Outcome{STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER};
            b.TransferBufferLength = got;
        }
        p->queue.pop_front();
        t->completing = true;
        t->outcome = o;
        done->push_back(t);
    }
}

}  // namespace sim::usb::detail
