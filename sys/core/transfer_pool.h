// USB transfer entries (a URB, its data buffer and one recycled IRP) and the pools that hand them out.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "core/kernel_utils.h"

class CPipeBinder;
class CTransferOwner;

class CTransferEntry {
  public:
    CTransferEntry() : busy(0), owner(nullptr), stackSize(0), irp(nullptr) {}

    virtual int AllocateIsoUrb(int32_t ms, int highSpeed, int32_t channels);
    virtual int AllocateBulkUrb();
    virtual int AllocateIsoBuffer(int highSpeed, int32_t bytes);
    virtual int AllocateBulkBuffer(int32_t bytes);
    virtual void FreeUrb();
    virtual void FreeBuffer();
    virtual int HasUrb();
    virtual int HasBuffer();
    // The URB holder, from which the URB pointer is read.
    virtual PoolBuffer* GetUrb();
    virtual void* GetBuffer();
    // The size of the concrete class: a pool steps through its array with it.
    virtual int32_t GetObjectSize();

    int CreateBulk(CPipeBinder* binder, int32_t bytes);
    void Destroy();
    void PrepareSubmit(CTransferOwner* newOwner);
    static void InitBulkUrb(PoolBuffer* urbHolder);

    PURB Urb() {
        PoolBuffer* holder = GetUrb();
        return holder ? static_cast<PURB>(holder->buffer) : nullptr;
    }

    int32_t busy;
    CTransferOwner* owner;
    CCHAR stackSize;
    PIRP irp;

  protected:
    ~CTransferEntry() = default;
};

class CIsoTransferEntry : public CTransferEntry {
  public:
    int AllocateIsoUrb(int32_t ms, int highSpeed, int32_t channels) override;
    int AllocateIsoBuffer(int highSpeed, int32_t bytes) override;
    void FreeUrb() override;
    void FreeBuffer() override;
    int HasUrb() override { return urb.buffer != nullptr; }
    int HasBuffer() override { return data.buffer != nullptr; }
    PoolBuffer* GetUrb() override { return &urb; }
    void* GetBuffer() override { return data.buffer; }
    int32_t GetObjectSize() override { return sizeof(CIsoTransferEntry); }

    PoolBuffer urb;
    int32_t urbSize = 0;
    int32_t packetCount = 0;
    int32_t frameBytes = 0;
    PoolBuffer data;
};

class CBulkTransferEntry : public CTransferEntry {
  public:
    static constexpr int32_t kUrbBytes = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);

    int AllocateBulkUrb() override;
    int AllocateBulkBuffer(int32_t bytes) override;
    void FreeUrb() override { urb.Free(); }
    void FreeBuffer() override { data.Free(); }
    int HasUrb() override { return urb.buffer != nullptr; }
    int HasBuffer() override { return data.buffer != nullptr; }
    PoolBuffer* GetUrb() override { return &urb; }
    void* GetBuffer() override { return data.buffer; }
    int32_t GetObjectSize() override { return sizeof(CBulkTransferEntry); }

    PoolBuffer urb;
    PoolBuffer data;
};

// Base of every object that owns transfers; each concrete owner answers STATUS_MORE_PROCESSING_REQUIRED,
// since the IRP is the entry's own and is reused.
class CTransferOwner {
  public:
    virtual NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, CTransferEntry* entry);
    virtual void Reserved();

  protected:
    ~CTransferOwner() = default;
};

int InitIsoTransfer(CIsoTransferEntry* entry, CPipeBinder* binder, int32_t ms, int32_t bufferBytes,
                    int highSpeed, int32_t channels);

// The completion routine of every transfer: hands the entry to its owner.
NTSTATUS CompleteTransferIrp(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// The pool's header; the entries follow it (TransferPoolOf). One set of routines serves arrays of either
// entry kind by stepping with each entry's object size.
struct TransferPool {
    volatile LONG inFlight = 0;
    int32_t entryCount = 0;
    int32_t maxInFlight = 0;
    CTransferEntry* firstEntry = nullptr;
    KSPIN_LOCK lock = 0;

    CTransferEntry* EntryAt(int32_t index) const;
    // The caller holds the lock that guards the pool and marks the entry busy before releasing it.
    CTransferEntry* TakeFreeEntry();
    CTransferEntry* TakeFreeEntryLocked();
    void GiveBack(CTransferEntry* entry);
    // The same give-back for a pool guarded by its owner's lock (the MIDI pipes' bulk pool).
    void GiveBackUnlocked(CTransferEntry* entry);
    int IsIdle();

  protected:
    void InitHeader(CTransferEntry* first, int32_t count, int32_t maximum);
};

template <class Entry, int N>
struct TransferPoolOf : TransferPool {
    Entry entries[N];
    CPipeBinder* binder = nullptr;

    void Init(CPipeBinder* pipeBinder, int32_t maximum) {
        binder = pipeBinder;
        ResetEntries();
        InitHeader(entries, N, maximum);
    }
    // Clears every entry's IRP pointer, busy flag and owner; frees nothing.
    void ResetEntries() {
        for (auto& e : entries) {
            e.irp = nullptr;
            e.busy = 0;
            e.owner = nullptr;
        }
    }
    void DestroyEntries() {
        for (auto& e : entries) e.Destroy();
    }
    // Cancels every busy entry's IRP; 1 when any cancel routine ran.
    int CancelEntries() {
        int any = 0;
        for (auto& e : entries)
            if (e.busy && e.irp && IoCancelIrp(e.irp)) any = 1;
        return any;
    }
};

struct OutputTransferPool : TransferPoolOf<CIsoTransferEntry, 32> {
    void InitOutput(CPipeBinder* pipeBinder) { Init(pipeBinder, 32); }
    void ResetOutputEntries() { ResetEntries(); }
    int CreateOutputTransfers(int32_t ms, int32_t bufferBytes, int highSpeed, int32_t channels);
    int CancelOutputTransfers() { return CancelEntries(); }
};

struct InputTransferPool : TransferPoolOf<CIsoTransferEntry, 10> {
    void InitInput(CPipeBinder* pipeBinder) { Init(pipeBinder, 8); }
    void ResetInputEntries() { ResetEntries(); }
    void DestroyInputTransfers() { DestroyEntries(); }
    int CancelInputTransfers() { return CancelEntries(); }
};

struct BulkTransferPool : TransferPoolOf<CBulkTransferEntry, 1> {
    void InitBulk(CPipeBinder* pipeBinder) { Init(pipeBinder, 1); }
};
