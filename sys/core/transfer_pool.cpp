/*
 * Builds USB transfer entries, each with its own IRP, URB and data buffer, and hands them out from
 * fixed arrays. An entry is filled by CreateBulk or InitIsoTransfer, taken from its pool, set up
 * with PrepareSubmit and sent by SubmitTransfer; completion comes back through CompleteTransferIrp
 * to the owner stored in the entry. The busy flag and the pool's inFlight count have to change
 * under one lock, or an entry could be handed out twice.
 */
#include "core/transfer_pool.h"

#include <usbioctl.h>

#include "core/device_core.h"
#include "core/usb_config.h"

// ---- base entry: every allocation fails, every query answers "nothing" ----

int CTransferEntry::AllocateIsoUrb(int32_t, int, int32_t) {
    return 0;
}
// An isochronous entry does not override this, so CreateBulk on one stops here, frees the IRP
// again and returns 0.
int CTransferEntry::AllocateBulkUrb() {
    return 0;
}
int CTransferEntry::AllocateIsoBuffer(int, int32_t) {
    return 0;
}
int CTransferEntry::AllocateBulkBuffer(int32_t) {
    return 0;
}
void CTransferEntry::FreeUrb() {}
void CTransferEntry::FreeBuffer() {}
int CTransferEntry::HasUrb() {
    return 0;
}
int CTransferEntry::HasBuffer() {
    return 0;
}
PoolBuffer* CTransferEntry::GetUrb() {
    return nullptr;
}
void* CTransferEntry::GetBuffer() {
    return nullptr;
}
int32_t CTransferEntry::GetObjectSize() {
    return sizeof(CTransferEntry);
}

// Overwrites the IRP pointer without freeing it, so an entry that was created before must go
// through Destroy first.
int CTransferEntry::CreateBulk(CPipeBinder* binder, int32_t bytes) {
    irp = nullptr;
    busy = 0;
    owner = nullptr;
    stackSize = binder->GetIrpStackSize();
    irp = binder->AllocateIrp();
    if (!irp || !AllocateBulkUrb() || !AllocateBulkBuffer(bytes)) {
        Destroy();
        return 0;
    }
    return 1;
}

// Frees only the parts that exist, so it serves a half-built entry and may run twice. The entry
// must not be in flight, because the USB stack would still be using the IRP, URB and buffer.
void CTransferEntry::Destroy() {
    if (irp) {
        IoFreeIrp(irp);
        irp = nullptr;
    }
    if (HasUrb()) FreeUrb();
    if (HasBuffer()) FreeBuffer();
    irp = nullptr;
    busy = 0;
    owner = nullptr;
}

// The pipe handle, transfer flags, data buffer and length are left at zero for the caller to fill
// in.
void CTransferEntry::InitBulkUrb(PoolBuffer* urbHolder) {
    auto* urb = static_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(urbHolder->buffer);
    RtlZeroMemory(urb, sizeof *urb);
    urb->Hdr.Length = sizeof *urb;
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->TransferBufferMDL = nullptr;
    urb->UrbLink = nullptr;
}

// Needed before each submission, because completing an IRP clears the stack location set here
// along with its completion routine. The owner must be set before the IRP is sent, as
// CompleteTransferIrp calls through it without a test.
void CTransferEntry::PrepareSubmit(CTransferOwner* newOwner) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb();
    owner = newOwner;
    IoSetCompletionRoutine(irp, &CompleteTransferIrp, this, TRUE, TRUE, TRUE);
}

// ---- isochronous entry ----

int CIsoTransferEntry::AllocateIsoUrb(int32_t ms, int highSpeed, int32_t channels) {
    // A high-speed millisecond has 8 microframes with one packet each: 4 ms gives 32 packets and a
    // URB of 32 * 12 + 152 = 536 bytes. At full speed the same 4 ms gives 4 packets and 200 bytes.
    packetCount = highSpeed ? ms * 8 : ms;
    // One packet descriptor more than the USB stack needs (140 + 12 per packet).
    urbSize = packetCount * static_cast<int32_t>(sizeof(USBD_ISO_PACKET_DESCRIPTOR)) + 152;
    frameBytes = channels * 4;
    return urb.Allocate(urbSize);
}

// At high speed 5000 bytes become 8192, while 4096 stay 4096.
int CIsoTransferEntry::AllocateIsoBuffer(int highSpeed, int32_t bytes) {
    // At high speed every data buffer is a whole number of pages.
    if (highSpeed) bytes = (bytes + 4095) & ~4095;
    return data.Allocate(bytes);
}

void CIsoTransferEntry::FreeUrb() {
    urb.Free();
    urbSize = 0;
    packetCount = 0;
    frameBytes = 0;
}

void CIsoTransferEntry::FreeBuffer() {
    data.Free();
}

// ---- bulk entry ----

int CBulkTransferEntry::AllocateBulkUrb() {
    return urb.Allocate(kUrbBytes);
}
int CBulkTransferEntry::AllocateBulkBuffer(int32_t bytes) {
    return data.Allocate(bytes);
}

// ---- owner ----

NTSTATUS CTransferOwner::OnTransferComplete(PDEVICE_OBJECT, PIRP, CTransferEntry*) {
    return STATUS_SUCCESS;
}
void CTransferOwner::Reserved() {}

// The caller may hold a spin lock across the call (the rings keep theirs); the USB stack accepts transfers at
// DISPATCH_LEVEL and never completes an accepted one inside the call.
int CPipeBinder::SubmitTransfer(CTransferEntry* entry) {
    NTSTATUS status = IofCallDriver(core->lowerDevice, entry->irp);
    // STATUS_PENDING counts as success here, so a transfer under way answers 1.
    return NT_SUCCESS(status) ? 1 : 0;
}

int InitIsoTransfer(CIsoTransferEntry* entry, CPipeBinder* binder, int32_t ms, int32_t bufferBytes,
                    int highSpeed, int32_t channels) {
    entry->irp = nullptr;
    entry->busy = 0;
    entry->owner = nullptr;
    entry->stackSize = binder->GetIrpStackSize();
    entry->irp = binder->AllocateIrp();
    if (!entry->irp || !entry->AllocateIsoUrb(ms, highSpeed, channels) ||
        !entry->AllocateIsoBuffer(highSpeed, bufferBytes)) {
        entry->Destroy();
        return 0;
    }
    return 1;
}

NTSTATUS CompleteTransferIrp(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    auto* entry = static_cast<CTransferEntry*>(context);
    return entry->owner->OnTransferComplete(deviceObject, irp, entry);
}

// ---- pool ----

void TransferPool::InitHeader(CTransferEntry* first, int32_t count, int32_t maximum) {
    inFlight = 0;
    entryCount = count;
    maxInFlight = maximum;
    firstEntry = first;
    KeInitializeSpinLock(&lock);
}

// There is no range check: index must be below entryCount. The walk relies on the entries lying
// back to back.
CTransferEntry* TransferPool::EntryAt(int32_t index) const {
    auto* p = reinterpret_cast<char*>(firstEntry);
    for (int32_t i = 0; i < index; ++i) p += reinterpret_cast<CTransferEntry*>(p)->GetObjectSize();
    return reinterpret_cast<CTransferEntry*>(p);
}

CTransferEntry* TransferPool::TakeFreeEntry() {
    // The limit can be lower than the array: the input pool has 10 entries and a limit of 8, so a
    // ninth take gets null.
    if (inFlight >= maxInFlight) return nullptr;
    auto* p = reinterpret_cast<char*>(firstEntry);
    for (int32_t i = 0; i < entryCount; ++i) {
        auto* entry = reinterpret_cast<CTransferEntry*>(p);
        if (!entry->busy) {
            // The count rises here but busy stays 0. If the caller did not set it, the next take
            // would return the same entry and count it again.
            InterlockedIncrement(&inFlight);
            return entry;
        }
        p += entry->GetObjectSize();
    }
    return nullptr;
}

CTransferEntry* TransferPool::TakeFreeEntryLocked() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    CTransferEntry* entry = TakeFreeEntry();
    if (entry) entry->busy = 1;
    holder.Release();
    return entry;
}

void TransferPool::GiveBackUnlocked(CTransferEntry* entry) {
    // A null entry or a second give-back is ignored, so one take lowers the count once.
    if (!entry || !entry->busy) return;
    entry->busy = 0;
    if (InterlockedDecrement(&inFlight) < 0) InterlockedExchange(&inFlight, 0);
}

void TransferPool::GiveBack(CTransferEntry* entry) {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    GiveBackUnlocked(entry);
    holder.Release();
}

int TransferPool::IsIdle() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    // The answer is a snapshot; a take may follow as soon as the lock is released.
    int idle = inFlight == 0;
    holder.Release();
    return idle;
}

int OutputTransferPool::CreateOutputTransfers(int32_t ms, int32_t bufferBytes, int highSpeed,
                                              int32_t channels) {
    for (auto& entry : entries) {
        if (!InitIsoTransfer(&entry, binder, ms, bufferBytes, highSpeed, channels)) {
            // All or nothing: the entries not reached yet have a null IRP from Init, so destroying
            // the whole array is correct.
            DestroyEntries();
            return 0;
        }
    }
    return 1;
}
