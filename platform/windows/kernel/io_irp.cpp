// IRPs: allocation and reuse, stack locations, calling drivers, completion with completion routines, the
// pending rules, cancellation, and the requests the I/O manager builds itself.
//
// The verifier judges each dispatch call once two things are known: the status the routine returned and the
// status completion carried past its level. Either can come first (a request completed inline, or one left
// pending and completed later on another thread).
#include <algorithm>
#include <cstring>

#include "io_state.h"
#include "pool.h"

namespace sim::detail {

namespace {

constexpr CSHORT kIoTypeIrp = 6;
constexpr ULONG kIrpTag = ' prI';           // "Irp "
constexpr ULONG kSystemBufferTag = 'BSoI';  // "IoSB"

// Reads the record and not the IRP, so the text can still be built after the IRP's memory went
// back to the pool.
std::string IrpText(const IrpRec& r) {
    return "IRP " + Hex(reinterpret_cast<uint64_t>(r.irp)) + " (" + MajorName(r.major) + ")";
}

std::string MinorText(UCHAR major, UCHAR minor) {
    if (major != IRP_MJ_PNP && major != IRP_MJ_POWER) return "";
    return " minor " + Hex(minor);
}

// Finds the record of an IRP that a driver hands to the I/O manager; reports one that is freed or unknown.
std::shared_ptr<IrpRec> Lookup(const void* irp, const char* what) {
    IoManager& io = Io();
    auto rec = io.Irp(irp);
    if (rec) return rec;
    // A freed address stays in freedIrps until Register sees it again, which separates a use after
    // free from memory that was not prepared as an IRP. When the pool hands the address out for a
    // new IRP, the lookup above finds the new record first.
    if (io.freedIrps.count(irp))
        K().Fail("irp", std::string(what) + " on IRP " + Hex(reinterpret_cast<uint64_t>(irp)) +
                            " after it was completed and freed");
    else
        K().Fail("irp", std::string(what) + " on " + Hex(reinterpret_cast<uint64_t>(irp)) +
                            ", which IoAllocateIrp or IoInitializeIrp did not prepare");
    return nullptr;
}

// The vector is indexed by CurrentLocation. For a stack count of 3 it has 5 entries, 0 to 4:
// levels 1 to 3 are the stack locations, 4 is the position above the top one, and 0 stays unused.
// Frames still waiting for a verdict are dropped with the old levels.
void ResetLevels(IrpRec& r, int stackCount) {
    r.levels.assign(static_cast<size_t>(stackCount) + 2, IrpLevel{});
    r.waiting.clear();
}

// Leaves the IRP above its top location. The locations follow the header in memory, so `size` must
// cover both. With stackSize 3, CurrentLocation becomes 4 and the pointer stands one past the
// third location; the first send steps down to location 3. AllocationFlags is zeroed too, so
// callers that need it save it or set it afterwards.
void InitializeIrp(PIRP irp, USHORT size, CCHAR stackSize) {
    std::memset(irp, 0, size);
    irp->Type = kIoTypeIrp;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->ApcEnvironment = 0;
    // An empty list entry points to itself, so unlinking it does no harm.
    irp->ThreadListEntry.Flink = irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

// Installs a new record for the address, replacing an old one if there was one. The serial number
// rises with each registration and gives IoOutstandingIrps its order. StackCount must already be
// set, because it sizes the levels.
std::shared_ptr<IrpRec> Register(PIRP irp, bool pool, IrpOrigin origin) {
    IoManager& io = Io();
    auto rec = std::make_shared<IrpRec>();
    rec->irp = irp;
    rec->serial = ++io.serial;
    rec->pool = pool;
    rec->origin = origin;
    rec->ownerDriver = origin == IrpOrigin::Platform ? nullptr : Self()->driver;
    rec->thread = Self();
    ResetLevels(*rec, irp->StackCount);
    io.irps[irp] = rec;
    // The pool can hand out the address of an IRP freed earlier; without this the address would
    // count as live and freed at once.
    io.freedIrps.erase(irp);
    return rec;
}

// Called with the machine lock held. Returns null for a stack size below 1 and when the pool has
// no memory. The origin decides who frees the IRP later: FinishPlatformRequest for Platform, the
// driver through IoFreeIrp for Driver.
PIRP AllocateIrp(Lock& l, CCHAR stackSize, IrpOrigin origin) {
    (void)l;
    Kernel& k = K();
    if (stackSize < 1) {
        k.Fail("irp", "an IRP of " + std::to_string(stackSize) + " stack locations");
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(ThePool().Allocate(k, NonPagedPool, size, kIrpTag, false));
    if (!irp) return nullptr;
    InitializeIrp(irp, size, stackSize);
    // Has to follow InitializeIrp, which zeroes the whole packet.
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE;
    Register(irp, true, origin);
    return irp;
}

// Erasing the map entry drops one owner of the record, so a caller that still uses `rec` must hold
// its own shared_ptr. The record then outlives the IRP, and its `freed` flag tells those holders
// not to touch the memory.
void FreeIrpMemory(Lock& l, IrpRec& rec) {
    (void)l;
    IoManager& io = Io();
    PIRP irp = rec.irp;
    rec.freed = true;
    rec.inFlight = false;
    io.irps.erase(irp);
    io.freedIrps.insert(irp);
    ThePool().Free(K(), irp, 0, false);
}

// Clears a location that completion has left, except MajorFunction and DeviceObject. The
// completion routine and its flags go too, so a later trip through the same location does not run
// a stale routine. IofCompleteRequest copies what it still needs beforehand.
void ZeroLocation(PIO_STACK_LOCATION s) {
    s->MinorFunction = 0;
    s->Flags = 0;
    s->Control = 0;
    s->Parameters.Others.Argument1 = nullptr;
    s->Parameters.Others.Argument2 = nullptr;
    s->Parameters.Others.Argument3 = nullptr;
    s->Parameters.Others.Argument4 = nullptr;
    s->FileObject = nullptr;
    s->CompletionRoutine = nullptr;
    s->Context = nullptr;
}

// Compares what a dispatch routine returned with what happened to the IRP at its level; the level
// must have been passed by completion. STATUS_PENDING requires a mark, a mark requires
// STATUS_PENDING, and without either the two statuses must be equal. A routine that returns
// STATUS_SUCCESS for an IRP completed with STATUS_UNSUCCESSFUL is reported by the last check.
void Judge(IrpRec& rec, const IrpFrame& f) {
    Kernel& k = K();
    IoManager& io = Io();
    IrpLevel& lv = rec.levels[f.level];
    // Messages are built only for a fault: this runs for every request.
    auto who = [&] {
        return io.DriverText(f.driver) + "'s dispatch routine for " + MajorName(f.major) +
               MinorText(f.major, f.minor);
    };
    if (f.returned == STATUS_PENDING) {
        // `reported` is set when completion has already complained about the missing mark at this
        // level, so one mistake gives one report.
        if (!lv.marked && !lv.reported)
            k.Fail("irp", who() + " returned STATUS_PENDING without IoMarkIrpPending (" + IrpText(rec) + ")");
        return;
    }
    if (lv.marked && !lv.reported) {
        k.Fail("irp", who() + " marked " + IrpText(rec) + " pending but returned " + StatusText(f.returned));
        return;
    }
    if (lv.passedStatus != f.returned)
        k.Fail("irp", who() + " returned " + StatusText(f.returned) + " but completed " + IrpText(rec) +
                          " with " + StatusText(lv.passedStatus));
}

// One level can have several waiting frames: a driver that skips its location shares it with the
// driver below. Each matching frame is copied out and erased before it is judged, and erase
// supplies the next valid iterator.
void JudgeWaiting(IrpRec& rec, int level) {
    auto& w = rec.waiting;
    for (auto it = w.begin(); it != w.end();) {
        if (it->level == level) {
            IrpFrame f = *it;
            it = w.erase(it);
            Judge(rec, f);
        } else {
            ++it;
        }
    }
}

// The top of a request the I/O manager built: copy back, status block, event, the builder's callback, free.
void FinishPlatformRequest(Lock& l, const std::shared_ptr<IrpRec>& rec) {
    Kernel& k = K();
    PIRP irp = rec->irp;
    _IO_PLATFORM_REQUEST* req = rec->request.get();
    NTSTATUS st = irp->IoStatus.Status;
    // NT_ERROR is true for the error severity alone, so a warning such as STATUS_BUFFER_OVERFLOW
    // still delivers its partial data, which an NT_SUCCESS test would hold back.
    if (req->bufferedOutput && !NT_ERROR(st)) {
        ULONG_PTR n = irp->IoStatus.Information;
        if (n > req->bufferedOutputLength) {
            k.Fail("irp", "buffered " + IrpText(*rec) + " completed with Information " + std::to_string(n) +
                              " above its output length " + std::to_string(req->bufferedOutputLength));
            // Information comes from the driver; the clamp keeps the copy inside the caller's
            // buffer after the report.
            n = req->bufferedOutputLength;
        }
        if (n && irp->AssociatedIrp.SystemBuffer)
            std::memcpy(req->bufferedOutput, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (req->ownsSystemBuffer && irp->AssociatedIrp.SystemBuffer) {
        ThePool().Free(k, irp->AssociatedIrp.SystemBuffer, 0, false);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    PMDL mdl = req->ownsMdl ? irp->MdlAddress : nullptr;
    // The status block is filled before the event is set below, because a waiter reads it as soon
    // as it wakes.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    auto onComplete = std::move(req->onComplete);
    // The lock is given up for the calls that follow: the callback of IoSendAndWait, for one,
    // takes it itself. The IRP stays allocated meanwhile, so onComplete can still read its status.
    l.unlock();
    // The buffer is unlocked before the event is set, since the woken thread may free or reuse it
    // at once. The MDL pointer was read while the lock was held.
    if (mdl && IoMemory().unlockBuffer) IoMemory().unlockBuffer(mdl);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    if (onComplete) onComplete(irp);
    l.lock();
    // The file reference is dropped last. It can be the final one and start the close of the file
    // object, and by then the IRP is freed and its record no longer names the file.
    PFILE_OBJECT file = rec->file;
    rec->file = nullptr;
    FreeIrpMemory(l, *rec);
    if (file) IoDereferenceFile(l, file);
}

// Builds for exactly `target`, without looking for the top of its stack, and takes the stack count
// from that device. The caller holds the machine lock. Null means an injected fault or a failed
// allocation; the request is then destroyed and its onComplete does not run.
PIRP BuildRequestLocked(Lock& l, PDEVICE_OBJECT target, PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode,
                        std::unique_ptr<_IO_PLATFORM_REQUEST> request) {
    Kernel& k = K();
    if (k.faults.ShouldFail(
            sim::FaultCall{"IoAllocateIrp", 0, static_cast<uint64_t>(target->StackSize), target}))
        return nullptr;
    PIRP irp = AllocateIrp(l, target->StackSize, IrpOrigin::Platform);
    if (!irp) return nullptr;
    auto rec = Io().Irp(irp);
    rec->request = std::move(request);
    rec->major = major;
    // IoDispatchRequest reads the target from here, because the location's own DeviceObject is not
    // filled until IofCallDriver runs.
    rec->lastDevice = target;
    // A plain pointer: the record owns the request, which therefore lives as long as the record
    // does.
    irp->PlatformRequest = rec->request.get();
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(&Self()->kthread);
    irp->Tail.Overlay.OriginalFileObject = file;
    // The new IRP stands above its top location, so the one to fill is the next lower one. With a
    // StackSize of 2, CurrentLocation is 3 and this is location 2, which IofCallDriver makes
    // current.
    PIO_STACK_LOCATION s = irp->Tail.Overlay.CurrentStackLocation - 1;
    s->MajorFunction = major;
    s->FileObject = file;
    if (file) {
        // A file object whose last reference is gone (its close in progress) is not referenced again.
        if (ObjectHeader* h = ObFind(file)) {
            ObReference(l, h);
            // Set only when a reference was taken, so that FinishPlatformRequest gives back no
            // reference that the IRP does not hold.
            rec->file = file;
        }
    }
    return irp;
}

}  // namespace

// The object is constructed on the first call, so installing the hooks does not depend on the
// order of static initialisation. Both functions start out empty, and callers test them before
// use.
IoMemoryHooks& IoMemory() {
    static IoMemoryHooks hooks;
    return hooks;
}

PIRP IoBuildRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode,
                    std::unique_ptr<_IO_PLATFORM_REQUEST> request) {
    Lock l(K().mu);
    IoManager& io = Io();
    // With a file given, its device decides and `device` is ignored; either way the request enters
    // at the top of the stack.
    PDEVICE_OBJECT target = io.TopOf(file ? file->DeviceObject : device);
    // Completion reads the request of a platform IRP without a null test, so one must exist.
    if (!request) request = std::make_unique<_IO_PLATFORM_REQUEST>();
    return BuildRequestLocked(l, target, file, major, mode, std::move(request));
}

// Looks up the target under the machine lock and leaves that scope before IofCallDriver, which
// takes the lock itself. The IRP may be completed and freed by the time this returns.
NTSTATUS IoDispatchRequest(PIRP irp) {
    PDEVICE_OBJECT target;
    {
        Lock l(K().mu);
        auto rec = Lookup(irp, "IoDispatchRequest");
        if (!rec) return STATUS_INVALID_PARAMETER;
        target = rec->lastDevice;
    }
    return IofCallDriver(target, irp);
}

// Sends one request and blocks until it completes, then returns the completion status. `preset` is
// the status the IRP starts with, so a stack that completes it without setting a status returns
// that value. With toTop false the request goes to `device` itself, bypassing drivers attached
// above it. The caller must not hold the machine lock.
NTSTATUS IoSendAndWait(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, UCHAR minor, NTSTATUS preset,
                       KPROCESSOR_MODE mode, const std::function<void(PIO_STACK_LOCATION)>& setup,
                       ULONG_PTR* information, bool toTop) {
    Kernel& k = K();
    ThreadRec* self = Self();
    struct Done {
        bool done = false;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG_PTR information = 0;
    };
    // The result lives outside the IRP, which is freed right after the callback returns, often
    // before this thread gets to read it. The callback may run on another thread, so it fills the
    // fields under the machine lock.
    auto done = std::make_shared<Done>();
    auto req = std::make_unique<_IO_PLATFORM_REQUEST>();
    req->onComplete = [done](PIRP irp) {
        Lock l(K().mu);
        done->done = true;
        done->status = irp->IoStatus.Status;
        done->information = irp->IoStatus.Information;
        K().SignalSweep(l);
    };
    PIRP irp;
    if (toTop) {
        irp = IoBuildRequest(device, file, major, mode, std::move(req));
    } else {
        Lock l(k.mu);
        irp = BuildRequestLocked(l, device, file, major, mode, std::move(req));
    }
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION s = irp->Tail.Overlay.CurrentStackLocation - 1;
    s->MinorFunction = minor;
    irp->IoStatus.Status = preset;
    // `setup` receives the first driver's location and can fill its parameters; the minor function
    // and the preset status are already in place.
    if (setup) setup(s);
    // The dispatch status is dropped on purpose of the wait below: a request completed inline and
    // one left pending both report through the callback. `irp` and `s` must not be used from here
    // on.
    IoDispatchRequest(irp);
    Lock l(k.mu);
    if (self->irql > PASSIVE_LEVEL)
        k.Fail("irql", std::string("a wait for ") + MajorName(major) + " above PASSIVE_LEVEL");
    // For a request completed inline the condition already holds.
    k.BlockUntil(
        l, self, [done] { return done->done; }, std::string("completion of ") + MajorName(major));
    if (information) *information = done->information;
    return done->status;
}

// Returns the IRPs in order of registration, not in the order of the map. The list is a snapshot:
// once the lock is released, an IRP in it can complete and be freed.
std::vector<PIRP> IoOutstandingIrps(const ThreadRec* thread) {
    Lock l(K().mu);
    std::vector<std::pair<uint64_t, PIRP>> found;
    for (auto& [p, r] : Io().irps)
        if (r->inFlight && (!thread || r->thread == thread)) found.emplace_back(r->serial, r->irp);
    std::sort(found.begin(), found.end());
    std::vector<PIRP> out;
    for (auto& [s, irp] : found) out.push_back(irp);
    return out;
}

}  // namespace sim::detail

using namespace sim::detail;

extern "C" {

// ---- allocation ----

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    Kernel& k = K();
    Lock l(k.mu);
    PIRP irp = nullptr;
    // An injected fault skips the allocation, and the call record shows NULL for it just as for a
    // real failure.
    if (!k.faults.ShouldFail(sim::FaultCall{"IoAllocateIrp", 0, static_cast<uint64_t>(StackSize)}))
        irp = AllocateIrp(l, StackSize, IrpOrigin::Driver);
    k.calls.Record("IoAllocateIrp", std::to_string(StackSize) + (irp ? "" : " = NULL"));
    return irp;
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    Kernel& k = K();
    Lock l(k.mu);
    IoManager& io = Io();
    // Uses the plain lookup and not Lookup, because memory the driver supplies itself normally has
    // no record yet and that is no error.
    auto rec = io.Irp(Irp);
    if (rec && rec->inFlight) {
        k.Fail("irp", IrpText(*rec) + " initialised while in flight");
        return;
    }
    // A packet may be larger than its locations need, and is then zeroed in full, but not smaller.
    if (PacketSize < IoSizeOfIrp(StackSize)) {
        k.Fail("irp", "IoInitializeIrp with " + std::to_string(PacketSize) + " bytes for " +
                          std::to_string(StackSize) + " stack locations");
        return;
    }
    // An IRP that came from the pool keeps that mark in its new record; otherwise IoFreeIrp would
    // refuse it. The old flags are read only for a known IRP, since new memory may hold anything.
    bool pool = rec && rec->pool;
    UCHAR flags = rec ? Irp->AllocationFlags : 0;
    InitializeIrp(Irp, PacketSize, StackSize);
    Irp->AllocationFlags = flags;
    Register(Irp, pool, IrpOrigin::Driver);
}

void IoFreeIrp(PIRP Irp) {
    Kernel& k = K();
    Lock l(k.mu);
    auto rec = Lookup(Irp, "IoFreeIrp");
    if (!rec) return;
    if (rec->inFlight) {
        k.Fail("irp", IrpText(*rec) + " freed while in flight");
        return;
    }
    if (rec->origin == IrpOrigin::Platform) {
        k.Fail("irp", "IoFreeIrp on " + IrpText(*rec) + ", which the I/O manager built and frees itself");
        return;
    }
    // Memory that the driver prepared with IoInitializeIrp belongs to the driver, which releases
    // it in its own way.
    if (!rec->pool) {
        k.Fail("irp", "IoFreeIrp on " + IrpText(*rec) + ", which IoAllocateIrp did not allocate");
        return;
    }
    k.calls.Record("IoFreeIrp", "");
    FreeIrpMemory(l, *rec);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    Kernel& k = K();
    Lock l(k.mu);
    auto rec = Lookup(Irp, "IoReuseIrp");
    if (!rec) return;
    if (rec->inFlight) {
        k.Fail("irp", IrpText(*rec) + " reused while in flight");
        return;
    }
    if (rec->origin == IrpOrigin::Platform) {
        k.Fail("irp", "IoReuseIrp on " + IrpText(*rec) + ", which the I/O manager built");
        return;
    }
    UCHAR flags = Irp->AllocationFlags;
    // Size and StackCount are passed by value, so they survive the zeroing. Flags and status are
    // written afterwards for the same reason. The record keeps its serial, owner and pool mark.
    InitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
    ResetLevels(*rec, Irp->StackCount);
    rec->everCompleted = false;
}

// ---- stack locations ----

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    Lock l(K().mu);
    // Null is returned only for a freed IRP, whose memory must not be read. For an unknown one the
    // fault is reported and the pointer is still read from the packet.
    if (!Lookup(Irp, "IoGetCurrentIrpStackLocation") && Io().freedIrps.count(Irp)) return nullptr;
    return Irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    Lock l(K().mu);
    auto rec = Lookup(Irp, "IoGetNextIrpStackLocation");
    if (!rec && Io().freedIrps.count(Irp)) return nullptr;
    // Location 1 is the lowest. An IRP with a StackCount of 1 stands at 2 before it is sent and
    // has one location below; after the send it has none.
    if (rec && Irp->CurrentLocation <= 1)
        K().Fail("irp", "IoGetNextIrpStackLocation on " + IrpText(*rec) +
                            ", which has no location below the current one");
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Moves the IRP up one location so that the next IofCallDriver steps back down onto the same one.
// At location 2 of 3, the skip gives 3 and the call gives 2 again: the lower driver sees the same
// parameters, and the completion routine stored there by the driver above stays in force.
void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Lock l(K().mu);
    auto rec = Lookup(Irp, "IoSkipCurrentIrpStackLocation");
    if (!rec) return;
    if (Irp->CurrentLocation > Irp->StackCount) {
        K().Fail("irp", "IoSkipCurrentIrpStackLocation on " + IrpText(*rec) + " at its top");
        return;
    }
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

void IoSetNextIrpStackLocation(PIRP Irp) {
    Lock l(K().mu);
    auto rec = Lookup(Irp, "IoSetNextIrpStackLocation");
    if (!rec) return;
    if (Irp->CurrentLocation <= 1) {
        K().Fail("irp", "IoSetNextIrpStackLocation on " + IrpText(*rec) + " at its last location");
        return;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// Gives the lower driver the same parameters and file object. The copy ends before
// CompletionRoutine, so the routine the upper driver registered is not run a second time for the
// lower location. Control is cleared because its pending and invoke flags belong to the current
// location.
void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (!cur || !next) return;
    std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

// The routine is stored in the next lower location and runs when completion leaves that location.
// Control is overwritten here and cleared by IoCopyCurrentIrpStackLocationToNext, so the copy must
// come first; in the other order the invoke flags are lost and the routine does not run.
void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (!next) return;
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(PIRP Irp) {
    Lock l(K().mu);
    auto rec = Lookup(Irp, "IoMarkIrpPending");
    if (!rec) return;
    if (!rec->inFlight) {
        K().Fail("irp", "IoMarkIrpPending on " + IrpText(*rec) + ", which is not in flight");
        return;
    }
    int level = Irp->CurrentLocation;
    // In the owner's completion routine the IRP stands above its top location, where there is
    // nothing to mark, so the call does nothing.
    if (level < 1 || level > Irp->StackCount) return;
    // The mark is kept twice. Completion turns the Control flag into PendingReturned for the
    // driver above and then clears the location; the copy in the record remains for Judge.
    Irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
    rec->levels[level].marked = true;
}

// ---- calling and completing ----

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    IoManager& io = Io();
    // This shared_ptr keeps the record alive across the dispatch call, during which the IRP itself
    // may be completed and freed. After the call the code uses the record and no longer reads Irp.
    auto rec = Lookup(Irp, "IofCallDriver");
    if (!rec) return STATUS_INVALID_PARAMETER;
    if (!io.Device(DeviceObject)) {
        k.Fail("io",
               "IofCallDriver to " + Hex(reinterpret_cast<uint64_t>(DeviceObject)) + ", which is no device");
        return STATUS_INVALID_PARAMETER;
    }
    if (Irp->CurrentLocation <= 1) {
        k.Fail("irp", "IofCallDriver of " + IrpText(*rec) + " to " + io.DeviceText(DeviceObject) +
                          " with no stack location left (StackCount " + std::to_string(Irp->StackCount) +
                          ")");
        return STATUS_INVALID_PARAMETER;
    }
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "IofCallDriver above DISPATCH_LEVEL");
    // CurrentLocation is above StackCount in two cases, and the active count tells them apart.
    // With StackCount 3, a new IRP stands at 4 with no dispatch active at level 3, so this is a
    // submission. When the top driver has skipped its location, the IRP is also at 4, but that
    // driver's dispatch still counts at level 3.
    if (Irp->CurrentLocation > Irp->StackCount && rec->levels[Irp->StackCount].active == 0) {
        // A submission from the top (not the top driver passing on its own location).
        if (rec->inFlight) {
            k.Fail("irp", IrpText(*rec) + " sent again while still in flight");
            return STATUS_INVALID_PARAMETER;
        }
        rec->inFlight = true;
        rec->everCompleted = false;
        ResetLevels(*rec, Irp->StackCount);
    } else if (!rec->inFlight) {
        k.Fail("irp", IrpText(*rec) + " passed down after its completion finished");
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION s = Irp->Tail.Overlay.CurrentStackLocation;
    // Completion and cancellation later take from here the device whose routine they call.
    s->DeviceObject = DeviceObject;
    int level = Irp->CurrentLocation;
    IrpLevel& lv = rec->levels[level];
    // The level is reset only when no dispatch routine is running on it. After a skip the upper
    // driver is still active on the same level, and its pending mark must survive.
    if (lv.active == 0) lv = IrpLevel{};
    lv.active++;
    UCHAR major = s->MajorFunction;
    UCHAR minor = s->MinorFunction;
    if (Irp->CurrentLocation == Irp->StackCount) rec->major = major;
    rec->lastDevice = DeviceObject;
    if (major > IRP_MJ_MAXIMUM_FUNCTION) {
        k.Fail("irp", IrpText(*rec) + " sent with major function " + std::to_string(major));
        // This is the last valid index of the driver's MajorFunction table, so the lookup below
        // stays inside it.
        major = IRP_MJ_MAXIMUM_FUNCTION;
    }
    if (major == IRP_MJ_PNP && self->irql != PASSIVE_LEVEL)
        k.Fail("irql", "a PnP IRP sent above PASSIVE_LEVEL");
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[major];
    if (k.calls.Selected("IofCallDriver"))
        k.calls.Record("IofCallDriver", std::string(MajorName(major)) + MinorText(major, minor) + " to " +
                                            io.DeviceText(DeviceObject));
    // IRQL and held locks are noted before the call, so that the checks afterwards blame the
    // dispatch routine only for what changed during it.
    KIRQL irql = self->irql;
    size_t locks = self->heldLocks.size();
    k.SwitchPoint(l, self);
    // Dispatch routines call Io* functions that take the machine lock, so it cannot be held here.
    l.unlock();
    NTSTATUS st;
    {
        DriverScope scope(driver);
        st = dispatch(DeviceObject, Irp);
    }
    l.lock();
    auto who = [&] {
        return io.DriverText(driver) + "'s dispatch routine for " + MajorName(major) +
               MinorText(major, minor);
    };
    if (self->irql != irql)
        k.Fail("irql", who() + " returned at IRQL " + std::to_string(self->irql) + "; it was called at " +
                           std::to_string(irql));
    if (self->heldLocks.size() > locks)
        k.Fail("spinlock", who() + " returned holding spin lock " +
                               Hex(reinterpret_cast<uint64_t>(self->heldLocks.back())));
    if (st == STATUS_MORE_PROCESSING_REQUIRED)
        k.Fail("irp", who() + " returned STATUS_MORE_PROCESSING_REQUIRED");
    rec->levels[level].active--;
    IrpFrame f{level, st, driver, major, minor};
    // When completion has already passed this level, both facts are known and the verdict falls
    // now. Otherwise the frame waits, and IofCompleteRequest judges it through JudgeWaiting.
    if (rec->levels[level].passed)
        Judge(*rec, f);
    else
        rec->waiting.push_back(f);
    return st;
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    IoManager& io = Io();
    auto rec = Lookup(Irp, "IoCompleteRequest");
    if (!rec) return;
    if (!rec->inFlight) {
        k.Fail("irp",
               IrpText(*rec) + (rec->everCompleted ? " completed twice" : " completed before it was sent"));
        return;
    }
    if (Irp->CurrentLocation > Irp->StackCount) {
        k.Fail("irp", IrpText(*rec) + " completed at its top, where no driver owns it");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        k.Fail("irp", IrpText(*rec) + " completed with STATUS_PENDING");
    // A cancel routine left in place could be called by IoCancelIrp for an IRP the driver has
    // given up, so the driver must clear it first.
    if (Irp->CancelRoutine) k.Fail("irp", IrpText(*rec) + " completed with its cancel routine still set");
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "IoCompleteRequest above DISPATCH_LEVEL");
    rec->everCompleted = true;
    KIRQL irql = self->irql;
    if (k.calls.Selected("IofCompleteRequest"))
        k.calls.Record("IofCompleteRequest", IrpText(*rec) + " " + StatusText(Irp->IoStatus.Status));
    k.SwitchPoint(l, self);
    // Each pass leaves one location. With StackCount 2 and completion at location 1, the first
    // pass moves to 2 and runs the routine stored in location 1 for the device of location 2. The
    // second moves to 3, which is the top: its routine belongs to the IRP's owner and gets a null
    // device.
    for (;;) {
        PIO_STACK_LOCATION s = Irp->Tail.Overlay.CurrentStackLocation;
        int level = Irp->CurrentLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (s->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        IrpLevel& lv = rec->levels[level];
        lv.marked = lv.marked || Irp->PendingReturned;
        lv.passed = true;
        // The status is noted before the completion routine runs. A routine may change it, and the
        // new value then counts for the levels above, not for this one.
        lv.passedStatus = Irp->IoStatus.Status;
        JudgeWaiting(*rec, level);
        // Copied out because ZeroLocation clears all three.
        PIO_COMPLETION_ROUTINE routine = s->CompletionRoutine;
        PVOID context = s->Context;
        UCHAR control = s->Control;
        ZeroLocation(s);
        bool top = Irp->CurrentLocation == Irp->StackCount + 1;
        NTSTATUS st = Irp->IoStatus.Status;
        // The cancel condition is independent of the status: a cancelled IRP that still completes
        // with success runs a routine registered for cancel alone. A routine registered only for
        // success is not run for STATUS_CANCELLED, which is an error status.
        bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT dev = top ? nullptr : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            size_t locks = self->heldLocks.size();
            l.unlock();
            NTSTATUS r;
            {
                DriverScope scope(dev ? dev->DriverObject : self->driver);
                r = routine(dev, Irp, context);
            }
            l.lock();
            auto who = [&] {
                return "the completion routine of " +
                       (dev ? io.DeviceText(dev) : std::string("the IRP's owner"));
            };
            if (self->irql != irql)
                k.Fail("irql", who() + " returned at IRQL " + std::to_string(self->irql) + "; it ran at " +
                                   std::to_string(irql));
            if (self->heldLocks.size() > locks) k.Fail("spinlock", who() + " returned holding a spin lock");
            if (r == STATUS_MORE_PROCESSING_REQUIRED) {
                // The IRP belongs to whoever stopped it; the I/O manager never touches it again.
                if (top) rec->inFlight = false;
                return;
            }
            if (rec->freed) {
                k.Fail("irp", who() + " freed " + IrpText(*rec) +
                                  " without returning STATUS_MORE_PROCESSING_REQUIRED");
                return;
            }
            if (Irp->PendingReturned && !top &&
                !(Irp->Tail.Overlay.CurrentStackLocation->Control & SL_PENDING_RETURNED)) {
                k.Fail("irp", who() + " returned " + StatusText(r) + " for " + IrpText(*rec) +
                                  " with PendingReturned set but did not call IoMarkIrpPending");
                // Tells Judge that the missing mark at this level has been reported.
                rec->levels[Irp->CurrentLocation].reported = true;
            }
        } else if (Irp->PendingReturned && !top) {
            // No routine ran for the driver above, so nothing there could pass the mark on.
            // Carrying it up lets that driver return the STATUS_PENDING it got from below without
            // marking the IRP itself.
            Irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
            rec->levels[Irp->CurrentLocation].marked = true;
        }
        if (top) break;
    }
    rec->inFlight = false;
    // A driver's own IRP gets here when it had no routine to stop it or the last one let it go on.
    // It is reported and left allocated, since the I/O manager frees only what it built.
    if (rec->origin != IrpOrigin::Platform) {
        k.Fail("irp", IrpText(*rec) + " allocated by " + io.DriverText(rec->ownerDriver) +
                          " completed past its last completion routine, which must return "
                          "STATUS_MORE_PROCESSING_REQUIRED");
        return;
    }
    FinishPlatformRequest(l, rec);
}

// Builds a control request for exactly DeviceObject, and the code's transfer method decides how
// the buffers travel. The I/O manager frees the IRP at completion, so the caller learns the result
// from IoStatusBlock and Event, which must stay valid until then. Null means a bad device, a
// failed allocation, an injected fault or an output buffer that could not be locked.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    IoManager& io = Io();
    if (self->irql > PASSIVE_LEVEL) k.Fail("irql", "IoBuildDeviceIoControlRequest above PASSIVE_LEVEL");
    if (!io.Device(DeviceObject)) {
        k.Fail("io", "IoBuildDeviceIoControlRequest for " + Hex(reinterpret_cast<uint64_t>(DeviceObject)) +
                         ", which is no device");
        return nullptr;
    }
    k.calls.Record("IoBuildDeviceIoControlRequest", Hex(IoControlCode));
    if (k.faults.ShouldFail(sim::FaultCall{"IoBuildDeviceIoControlRequest", 0, IoControlCode, DeviceObject}))
        return nullptr;
    UCHAR major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    auto req = std::make_unique<_IO_PLATFORM_REQUEST>();
    // Ownership moves into the IRP's record in the next call; this pointer stays valid and lets
    // the buffer fields be filled as they become known.
    _IO_PLATFORM_REQUEST* r = req.get();
    PIRP irp = BuildRequestLocked(l, DeviceObject, nullptr, major, KernelMode, std::move(req));
    if (!irp) return nullptr;
    PIO_STACK_LOCATION s = irp->Tail.Overlay.CurrentStackLocation - 1;
    s->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    s->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    s->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    // Undoes a partly built request. The IRP has not been sent, so FinishPlatformRequest will not
    // clean it up. No file reference has to be returned, because the request was built without a
    // file.
    auto fail = [&] {
        auto rec = io.Irp(irp);
        if (irp->AssociatedIrp.SystemBuffer) ThePool().Free(k, irp->AssociatedIrp.SystemBuffer, 0, false);
        FreeIrpMemory(l, *rec);
        return nullptr;
    };
    // Both pointers go to the driver as they are, with no copy and no MDL.
    if (method == METHOD_NEITHER) {
        s->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        return irp;
    }
    // Buffered input for every other method; for METHOD_BUFFERED the output shares the buffer.
    ULONG size =
        method == METHOD_BUFFERED ? std::max(InputBufferLength, OutputBufferLength) : InputBufferLength;
    // With 8 bytes in and 64 out, METHOD_BUFFERED allocates 64 bytes and copies 8 into them, while
    // a direct method allocates 8 for the input alone. When the size is zero, SystemBuffer stays
    // null.
    if (size) {
        void* sb = ThePool().Allocate(k, NonPagedPool, size, kSystemBufferTag, false);
        if (!sb) return fail();
        if (InputBuffer && InputBufferLength) std::memcpy(sb, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = sb;
        r->ownsSystemBuffer = true;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    if (method == METHOD_BUFFERED) {
        // Without an output buffer bufferedOutput stays null, and completion copies nothing back.
        if (OutputBuffer && OutputBufferLength) {
            r->bufferedOutput = OutputBuffer;
            r->bufferedOutputLength = OutputBufferLength;
            irp->Flags |= IRP_INPUT_OPERATION;
        }
        return irp;
    }
    if (OutputBuffer && OutputBufferLength) {
        if (!IoMemory().lockBuffer) {
            k.Fail("io", "IoBuildDeviceIoControlRequest " + Hex(IoControlCode) +
                             ": direct I/O needs the memory manager, which is not there");
            return fail();
        }
        NTSTATUS st = STATUS_SUCCESS;
        // The hook runs without the machine lock. The IRP has not been handed to anyone yet, so no
        // other thread should be using it.
        l.unlock();
        // For METHOD_OUT_DIRECT the device writes into the buffer; for METHOD_IN_DIRECT it reads
        // from it, although the parameter is called OutputBuffer.
        PMDL mdl = IoMemory().lockBuffer(OutputBuffer, OutputBufferLength, method == METHOD_OUT_DIRECT,
                                         KernelMode, &st);
        l.lock();
        if (!mdl) return fail();
        irp->MdlAddress = mdl;
        r->ownsMdl = true;
    }
    return irp;
}

// ---- cancellation ----

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    {
        Lock l(K().mu);
        if (!Lookup(Irp, "IoSetCancelRoutine")) return nullptr;
    }
    // The exchange is atomic against the one in IoCancelIrp, so just one side obtains the routine.
    // A driver that passes null and gets null back for a routine it had set knows that
    // cancellation took it, and must leave the IRP to the cancel routine.
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

// The machine lock covers only the lookup of the lock's address. It is released before
// KeAcquireSpinLock, which may have to wait for another thread.
void IoAcquireCancelSpinLock(PKIRQL Irql) {
    PKSPIN_LOCK lock;
    {
        Lock l(K().mu);
        lock = &Io().cancelLock;
    }
    KeAcquireSpinLock(lock, Irql);
}

// Irql is the value the acquire returned, or Irp->CancelIrql inside a cancel routine.
void IoReleaseCancelSpinLock(KIRQL Irql) {
    PKSPIN_LOCK lock;
    {
        Lock l(K().mu);
        lock = &Io().cancelLock;
    }
    KeReleaseSpinLock(lock, Irql);
}

// Returns TRUE only when a cancel routine was called. FALSE does not mean that nothing happened:
// for a live IRP without a routine, Cancel is set and the driver may still notice it. Neither
// result says that the IRP has completed.
BOOLEAN IoCancelIrp(PIRP Irp) {
    Kernel& k = K();
    ThreadRec* self = Self();
    PKSPIN_LOCK lock;
    {
        Lock l(k.mu);
        if (!Lookup(Irp, "IoCancelIrp")) return FALSE;
        lock = &Io().cancelLock;
        k.calls.Record("IoCancelIrp", Hex(reinterpret_cast<uint64_t>(Irp)));
    }
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    {
        // The IRP may have completed and been freed while this thread waited for the cancel lock.
        Lock l(k.mu);
        // The plain lookup is used because losing this race is no driver error and must not be
        // reported.
        if (!Io().Irp(Irp)) {
            l.unlock();
            KeReleaseSpinLock(lock, irql);
            return FALSE;
        }
    }
    // Cancel is set before the routine is taken. A driver that installs its routine and then tests
    // Cancel therefore either sees the flag or has its routine called.
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine =
        __atomic_exchange_n(&Irp->CancelRoutine, static_cast<PDRIVER_CANCEL>(nullptr), __ATOMIC_SEQ_CST);
    if (!routine) {
        KeReleaseSpinLock(lock, irql);
        return FALSE;
    }
    // The routine is entered with the cancel spin lock held and releases it with this IRQL, so the
    // field must be set before the call.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT dev = Irp->CurrentLocation <= Irp->StackCount
                             ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                             : nullptr;
    {
        DriverScope scope(dev ? dev->DriverObject : self->driver);
        routine(dev, Irp);
    }
    // The routine may have completed the IRP, so only the thread's own lock list is examined from
    // here on.
    Lock l(k.mu);
    if (std::find(self->heldLocks.begin(), self->heldLocks.end(), lock) != self->heldLocks.end())
        k.Fail("spinlock", "a cancel routine returned holding the cancel spin lock");
    return TRUE;
}

}  // extern "C"
