// The port-class library's adapter side: driver and adapter-device registration, PnP (start, stop, removal
// with the release of everything the library holds), power, subdevices and physical connections.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdunk.h>

#include "kernel/io_state.h"
#include "portcls_internal.h"
#include "sim/portcls.h"

using namespace sim::detail;

namespace {

// PcAddAdapterDevice writes this value into the extension and PcDispatchIrp checks it on each IRP,
// which shows whether the driver has written over the library's part.
constexpr ULONG64 kReservedMagic = 0x50434C5344455643ULL;  // "PCLSDEVC"

// Holds two references of its own: port from the AddRef at registration, and sub from
// QueryInterface. sub stays null when the port does not offer that interface, so its users must
// test it.
struct Subdevice {
    std::u16string name;
    PUNKNOWN port = nullptr;
    PPORTCLASSSUBDEVICE sub = nullptr;
};

// One record per adapter FDO, owned by the adapters map and alive until IRP_MN_REMOVE_DEVICE
// erases it. The device pointers, start routine and maxObjects are set once when the device is
// added; the lists and the power pointer change only under the machine lock.
struct AdapterRec {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE start = nullptr;
    ULONG maxObjects = 0;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    std::vector<Subdevice> subdevices;
    std::vector<sim::PhysicalConnection> connections;
    std::vector<PFILE_OBJECT> opens;  // filter instances open on the FDO
    // PowerDeviceUnspecified stands for a device that has not started yet or has been stopped.
    // DispatchPower relies on this to leave such a device alone when the system goes to sleep.
    DEVICE_POWER_STATE deviceState = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    DEVICE_CAPABILITIES caps{};
    bool haveCaps = false;
    int starts = 0;
};

// The library's header in the reserved part of an adapter device's extension.
struct ReservedHeader {
    ULONG64 magic;
    AdapterRec* rec;
};

struct PortClassState : sim::Extension {
    explicit PortClassState(sim::Machine&) {}
    std::map<const void*, std::unique_ptr<AdapterRec>> adapters;
};

PortClassState& Pc() {
    return K().machine.Ext<PortClassState>();
}

// The caller must hold the machine lock. Returns null for a device that PcAddAdapterDevice did not
// register, such as a control device of the driver's own, so the result has to be checked.
AdapterRec* Find(const void* fdo) {
    auto& a = Pc().adapters;
    auto it = a.find(fdo);
    return it == a.end() ? nullptr : it->second.get();
}

// The start routine's resource list: a USB adapter has no resources.
class CResourceList : public IResourceList, public CUnknown {
  public:
    DEFINE_STD_CONSTRUCTOR(CResourceList)
    ~CResourceList() override = default;
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
        return nullptr;
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
        return nullptr;
    }
    STDMETHODIMP AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return nullptr; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return nullptr; }
};

// A successful query hands the caller a reference that it must release; an unknown interface
// leaves the out pointer null.
STDMETHODIMP CResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IResourceList)) {
        *Interface = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Returns the status from its parameter and not from the IRP, because the IRP may no longer exist
// once IoCompleteRequest has run.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// STATUS_MORE_PROCESSING_REQUIRED halts the completion at this level, so the IRP stays valid for
// ForwardAndWait's caller, which has to complete it a second time.
NTSTATUS SignalAndStop(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower device and waits until it comes back; the caller completes it.
NTSTATUS ForwardAndWait(AdapterRec* rec, PIRP irp, bool power) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The stack location is copied, not skipped, because the completion routine is stored in the
    // next location and needs one separate from ours.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalAndStop, &done, TRUE, TRUE, TRUE);
    NTSTATUS st = power ? PoCallDriver(rec->lower, irp) : IoCallDriver(rec->lower, irp);
    // The wait has no time-out because the event lives on this stack frame: returning while the
    // IRP is still pending would let SignalAndStop write to a dead frame. If the lower driver
    // finished at once, its return value is already the final status.
    if (st == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        st = irp->IoStatus.Status;
    }
    return st;
}

// For IRPs that need no work on the way back. The lower driver gets this same stack location, and
// the IRP must not be touched after the call.
NTSTATUS PassDown(AdapterRec* rec, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(rec->lower, irp);
}

// At stop and removal: close instances, release every subdevice's miniport whatever the port's own count,
// drop the registrations' port references, then the power-management reference.
void ReleaseAll(AdapterRec* rec) {
    // The lists and the power pointer are moved into locals under the lock, and the calls into
    // ports and the driver follow without it, since the machine lock is not recursive and that
    // code may need it. A removal after a stop finds everything empty and releases nothing twice.
    std::vector<Subdevice> subs;
    PADAPTERPOWERMANAGEMENT power;
    {
        Lock l(K().mu);
        subs = std::move(rec->subdevices);
        rec->subdevices.clear();
        rec->connections.clear();
        // DispatchCreate pointed FsContext at this record; clearing it keeps a file that is still
        // open from leading to a record that removal is about to destroy.
        for (PFILE_OBJECT fo : rec->opens) fo->FsContext = nullptr;
        rec->opens.clear();
        power = rec->power;
        rec->power = nullptr;
        K().calls.Record("PcReleaseAdapter", Io().DeviceText(rec->fdo));
    }
    // Separate passes keep the order across all subdevices: every instance is closed before any
    // miniport goes, and every miniport is released before the first port reference is dropped.
    for (auto& s : subs)
        if (s.sub) s.sub->CloseInstances();
    for (auto& s : subs)
        if (s.sub) s.sub->ReleaseMiniport();
    for (auto& s : subs) {
        // Gives back both references of the registration, the one from QueryInterface and the one
        // from AddRef.
        if (s.sub) s.sub->Release();
        s.port->Release();
    }
    if (power) power->Release();
}

// The adapter's power interface with a reference of the caller's (null when none is registered). The
// reference is taken outside the machine lock: it runs the driver's code.
PADAPTERPOWERMANAGEMENT TakePower(AdapterRec* rec) {
    PADAPTERPOWERMANAGEMENT power;
    {
        Lock l(K().mu);
        power = rec->power;
    }
    if (power) power->AddRef();
    return power;
}

// Maps a system state to the device state it calls for. If the stored capabilities give
// PowerDeviceD2 for PowerSystemSleeping3, the answer is D2; if that entry is unspecified or out of
// range, or no capabilities were seen yet, it is D3.
DEVICE_POWER_STATE DeviceStateFor(AdapterRec* rec, SYSTEM_POWER_STATE s) {
    if (s == PowerSystemWorking) return PowerDeviceD0;
    if (rec->haveCaps && s > PowerSystemUnspecified && s < PowerSystemMaximum) {
        DEVICE_POWER_STATE d = rec->caps.DeviceState[s];
        if (d > PowerDeviceUnspecified && d < PowerDeviceMaximum) return d;
    }
    return PowerDeviceD3;
}

// Tells the adapter about a new device state, once per change. A started device is in D0 without being told.
void ChangeDeviceState(AdapterRec* rec, DEVICE_POWER_STATE d, bool tell = true) {
    {
        Lock l(K().mu);
        // Makes the call idempotent. When a system sleep request has already taken the device to
        // D3, the device request for D3 that follows stops here and the adapter is not told twice.
        if (d == rec->deviceState) return;
        rec->deviceState = d;
    }
    PADAPTERPOWERMANAGEMENT power = tell ? TakePower(rec) : nullptr;
    POWER_STATE ps;
    ps.DeviceState = d;
    PoSetPowerState(rec->fdo, DevicePowerState, ps);
    if (power) {
        power->PowerChangeState(ps);
        power->Release();
    }
}

// Asks the adapter whether it accepts the state; with no power interface registered nobody can
// object, so the answer is success.
NTSTATUS QueryAdapter(AdapterRec* rec, DEVICE_POWER_STATE d) {
    PADAPTERPOWERMANAGEMENT power = TakePower(rec);
    if (!power) return STATUS_SUCCESS;
    POWER_STATE ps;
    ps.DeviceState = d;
    NTSTATUS st = power->QueryPowerChangeState(ps);
    power->Release();
    return st;
}

NTSTATUS DispatchPnp(AdapterRec* rec, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The lower device must have started before the driver's start routine runs. If it
            // fails, the routine is not called and the IRP is completed with the lower driver's
            // status.
            NTSTATUS st = ForwardAndWait(rec, irp, false);
            if (NT_SUCCESS(st)) {
                auto* list = new (NonPagedPool, 'lRcP') CResourceList(nullptr);
                if (!list) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
                // A new CUnknown object starts with a count of zero, so this takes the library's
                // own reference. The Release after the start routine frees the list unless the
                // driver kept a reference.
                list->AddRef();
                {
                    Lock l(K().mu);
                    // Counted before the start routine runs, so a start that the driver itself
                    // fails is included, while one that failed in the lower device is not.
                    rec->starts++;
                    K().calls.Record("StartDevice", "");
                }
                st = rec->start(rec->fdo, irp, list);
                list->Release();
                if (NT_SUCCESS(st)) ChangeDeviceState(rec, PowerDeviceD0, false);
            }
            return Complete(irp, st);
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            // The lower driver fills in the structure first, so the adapter can then adjust real
            // values.
            NTSTATUS st = ForwardAndWait(rec, irp, false);
            PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
            if (NT_SUCCESS(st) && caps) {
                {
                    Lock l(K().mu);
                    // Stored once as the lower driver left them and again after the adapter's
                    // changes, so DeviceStateFor works with the adjusted table. The lock is not
                    // held while the adapter's code runs between the two.
                    rec->caps = *caps;
                    rec->haveCaps = true;
                }
                PADAPTERPOWERMANAGEMENT power = TakePower(rec);
                if (power) {
                    power->QueryDeviceCapabilities(caps);
                    power->Release();
                    Lock l(K().mu);
                    rec->caps = *caps;
                }
            }
            // The Information value set by the lower driver is passed on, as Complete would
            // otherwise reset it to zero.
            return Complete(irp, st, irp->IoStatus.Information);
        }
        case IRP_MN_STOP_DEVICE:
            // Drops the subdevices and the power interface but keeps the record and the device, so
            // a later start can register them anew.
            ReleaseAll(rec);
            {
                Lock l(K().mu);
                // Without this reset the record could still say D0, and the next start's change to
                // D0 would be taken for no change and skipped.
                rec->deviceState = PowerDeviceUnspecified;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(rec, irp);
        case IRP_MN_REMOVE_DEVICE: {
            ReleaseAll(rec);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Copied because erasing the map entry destroys rec, while both pointers are still
            // needed afterwards.
            PDEVICE_OBJECT fdo = rec->fdo;
            PDEVICE_OBJECT lower = rec->lower;
            // The IRP goes down while the device is still attached; only then is the record
            // erased, the device detached and, last, deleted.
            NTSTATUS st = PassDown(rec, irp);
            {
                Lock l(K().mu);
                Pc().adapters.erase(fdo);
            }
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
            return st;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            // These requests succeed without touching what the adapter holds. That includes
            // surprise removal: the release waits for IRP_MN_REMOVE_DEVICE.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(rec, irp);
        default:
            // A request not handled here keeps the status it arrived with, so the sender can tell
            // that nobody answered it.
            return PassDown(rec, irp);
    }
}

// Each path calls PoStartNextPowerIrp while it still holds the IRP, before it completes it or
// passes it down for the last time. A new path must do the same, or later power IRPs may be held
// back.
NTSTATUS DispatchPower(AdapterRec* rec, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    POWER_STATE_TYPE type = s->Parameters.Power.Type;
    POWER_STATE state = s->Parameters.Power.State;
    if (s->MinorFunction == IRP_MN_SET_POWER && type == DevicePowerState) {
        DEVICE_POWER_STATE d = state.DeviceState;
        // A device state outside D0 to D3 is left to the lower driver; neither the record nor the
        // adapter hears of it.
        if (d <= PowerDeviceUnspecified || d >= PowerDeviceMaximum) {
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(rec->lower, irp);
        }
        DEVICE_POWER_STATE current;
        {
            Lock l(K().mu);
            current = rec->deviceState;
        }
        // A smaller value means more power: PowerDeviceD0 is 1 and PowerDeviceD3 is 4, so going
        // from D3 to D0 compares 1 < 4 and counts as powering up. An equal state, or a device with
        // no state yet, takes the other path.
        if (d < current) {
            // Powering up: the bus first, then the adapter.
            NTSTATUS st = ForwardAndWait(rec, irp, true);
            // If the bus could not power up, the recorded state stays as it was and the adapter is
            // not told.
            if (NT_SUCCESS(st)) ChangeDeviceState(rec, d);
            PoStartNextPowerIrp(irp);
            return Complete(irp, st, irp->IoStatus.Information);
        }
        // Powering down: the adapter first, then the bus.
        ChangeDeviceState(rec, d);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(rec->lower, irp);
    }
    if (s->MinorFunction == IRP_MN_SET_POWER && type == SystemPowerState) {
        {
            Lock l(K().mu);
            rec->systemState = state.SystemState;
        }
        // The working state's D0 comes as a device request of its own; a sleeping state takes the device
        // down.
        if (state.SystemState != PowerSystemWorking) {
            DEVICE_POWER_STATE d = DeviceStateFor(rec, state.SystemState);
            DEVICE_POWER_STATE current;
            {
                Lock l(K().mu);
                current = rec->deviceState;
            }
            // Only ever lowers the power of a started device. From D0 a sleep state mapped to D3
            // compares 4 > 1 and is applied; a device already in D3 is not raised to D2, since 3 >
            // 4 is false.
            if (current != PowerDeviceUnspecified && d > current) ChangeDeviceState(rec, d);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(rec->lower, irp);
    }
    if (s->MinorFunction == IRP_MN_QUERY_POWER) {
        // A system query is first turned into the device state it would lead to, because the
        // adapter is asked about device states only.
        DEVICE_POWER_STATE d =
            type == DevicePowerState ? state.DeviceState : DeviceStateFor(rec, state.SystemState);
        NTSTATUS st = QueryAdapter(rec, d);
        // The adapter's refusal ends the query here: the IRP is completed with its status and the
        // lower driver never sees it.
        if (!NT_SUCCESS(st)) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, st);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(rec->lower, irp);
}

// A create on the adapter device opens a registered subdevice by its name ("\Wave1-1").
NTSTATUS DispatchCreate(AdapterRec* rec, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT fo = s->FileObject;
    std::u16string name = fo ? IoPath(&fo->FileName) : std::u16string();
    // Registered names carry no leading backslash, so "\Wave1-1" is looked up as "Wave1-1". A
    // missing file object gives an empty name, which matches nothing because registration refuses
    // empty names.
    if (!name.empty() && name[0] == u'\\') name = name.substr(1);
    Lock l(K().mu);
    for (auto& sub : rec->subdevices) {
        if (IoFoldPath(sub.name) != IoFoldPath(name)) continue;
        // Remembered so that ReleaseAll can clear this file's FsContext if the adapter stops
        // before the file is closed.
        rec->opens.push_back(fo);
        fo->FsContext = rec;
        // Completion can run other code that takes the machine lock, so the lock is dropped before
        // Complete on both ways out.
        l.unlock();
        return Complete(irp, STATUS_SUCCESS);
    }
    l.unlock();
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS DispatchClose(AdapterRec* rec, PIRP irp) {
    PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    {
        Lock l(K().mu);
        // Has no effect when the file is not in the list, as after a stop, when ReleaseAll has
        // already emptied it.
        rec->opens.erase(std::remove(rec->opens.begin(), rec->opens.end(), fo), rec->opens.end());
    }
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    (void)RegistryPathName;
    Kernel& k = K();
    Lock l(k.mu);
    NTSTATUS st = STATUS_SUCCESS;
    // An injected failure returns before the driver object is changed, so no dispatch routine is
    // set.
    if (k.faults.ShouldFail(sim::FaultCall{"PcInitializeAdapterDriver", 0, 0, DriverObject}))
        st = STATUS_INSUFFICIENT_RESOURCES;
    k.calls.Record("PcInitializeAdapterDriver", StatusText(st));
    if (!NT_SUCCESS(st)) return st;
    // Overwrites every major function, so a driver that handles some requests itself must set its
    // own routines after this call and pass the rest on to PcDispatchIrp.
    for (auto& f : DriverObject->MajorFunction) f = PcDispatchIrp;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return st;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    Kernel& k = K();
    {
        // The checks run in a scope of their own so that the lock is free again before
        // IoCreateDevice and the attach. The extension must be at least large enough for the
        // library's reserved part, where the header is written below.
        Lock l(k.mu);
        NTSTATUS st = STATUS_SUCCESS;
        if (k.faults.ShouldFail(
                sim::FaultCall{"PcAddAdapterDevice", 0, DeviceExtensionSize, PhysicalDeviceObject}))
            st = STATUS_INSUFFICIENT_RESOURCES;
        else if (!StartDevice || DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
            st = STATUS_INVALID_PARAMETER;
        k.calls.Record(
            "PcAddAdapterDevice",
            std::to_string(MaxObjects) + ", " + std::to_string(DeviceExtensionSize) + " = " + StatusText(st));
        if (!NT_SUCCESS(st)) return st;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS st = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(st)) return st;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!lower) {
        // Undoes the creation; no record exists yet, so nothing else has to be taken back.
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    Lock l(k.mu);
    auto rec = std::make_unique<AdapterRec>();
    rec->fdo = fdo;
    rec->lower = lower;
    rec->start = StartDevice;
    rec->maxObjects = MaxObjects;
    auto* header = static_cast<ReservedHeader*>(fdo->DeviceExtension);
    // The header lies at the very start of the extension, so the driver's own data has to begin
    // after the reserved PORT_CLASS_DEVICE_EXTENSION_SIZE bytes.
    header->magic = kReservedMagic;
    header->rec = rec.get();
    Pc().adapters[fdo] = std::move(rec);
    // Cleared last, when the record is in the map, so that the device is not opened to requests
    // before PcDispatchIrp can find its adapter.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    AdapterRec* rec;
    {
        Lock l(K().mu);
        // The record comes from the map and not from the header, so a damaged header cannot send
        // the IRP to a wrong address.
        rec = Find(DeviceObject);
        if (rec) {
            auto* header = static_cast<ReservedHeader*>(DeviceObject->DeviceExtension);
            if (header->magic != kReservedMagic || header->rec != rec) {
                K().Fail("portcls",
                         "the driver overwrote the port-class library's part of the extension of " +
                             Io().DeviceText(DeviceObject));
                // Repaired after the report, so that one overwrite is not reported again on each
                // later IRP.
                header->magic = kReservedMagic;
                header->rec = rec;
            }
        }
    }
    if (!rec) {
        // A device of the driver's own (a control device): the library only answers cleanup.
        return Complete(Irp,
                        s->MajorFunction == IRP_MJ_CLEANUP ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (s->MajorFunction) {
        case IRP_MJ_PNP:
            return DispatchPnp(rec, Irp);
        case IRP_MJ_POWER:
            return DispatchPower(rec, Irp);
        case IRP_MJ_CREATE:
            return DispatchCreate(rec, Irp);
        case IRP_MJ_CLOSE:
            return DispatchClose(rec, Irp);
        case IRP_MJ_CLEANUP:
            // Nothing to do at cleanup: the instance leaves the opens list at the close that
            // follows.
            return Complete(Irp, STATUS_SUCCESS);
        case IRP_MJ_SYSTEM_CONTROL:
            return PassDown(rec, Irp);
        default:
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    Kernel& k = K();
    AdapterRec* rec;
    {
        Lock l(k.mu);
        rec = Find(pvContext1);
        NTSTATUS st = STATUS_SUCCESS;
        if (k.faults.ShouldFail(sim::FaultCall{"PcRegisterAdapterPowerManagement", 0, 0, pvContext1}))
            st = STATUS_INSUFFICIENT_RESOURCES;
        else if (!rec || !Unknown)
            st = STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(st)) {
            k.calls.Record("PcRegisterAdapterPowerManagement", StatusText(st));
            return st;
        }
    }
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // Runs the driver's code, so it is called between two locked sections. The reference it
    // returns becomes the record's own and is given back by ReleaseAll or by a later registration.
    NTSTATUS st = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    PADAPTERPOWERMANAGEMENT old = nullptr;
    {
        Lock l(k.mu);
        k.calls.Record("PcRegisterAdapterPowerManagement", StatusText(st));
        // A failed query leaves an earlier registration in force.
        if (!NT_SUCCESS(st)) return st;
        old = rec->power;
        rec->power = power;
    }
    // The replaced interface is released only after the lock is dropped, since its last release
    // may run the driver's destructor.
    if (old) old->Release();
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    Kernel& k = K();
    // A null name becomes an empty string, which the checks below reject as an invalid parameter.
    std::u16string name = Name ? IoPath(Name, wcslen(Name)) : std::u16string();
    {
        Lock l(k.mu);
        // All checks come before any reference is taken, so a refusal has nothing to undo. With
        // MaxObjects of 2, a third registration gets STATUS_INSUFFICIENT_RESOURCES; a name equal
        // to a registered one after folding gets STATUS_OBJECT_NAME_COLLISION.
        AdapterRec* rec = Find(DeviceObject);
        std::string narrow = IoNarrow(name);
        NTSTATUS st = STATUS_SUCCESS;
        if (k.faults.ShouldFail(sim::FaultCall{"PcRegisterSubdevice", 0, 0, DeviceObject, narrow}))
            st = STATUS_INSUFFICIENT_RESOURCES;
        else if (!rec || !Unknown || name.empty())
            st = STATUS_INVALID_PARAMETER;
        else if (rec->subdevices.size() >= rec->maxObjects)
            st = STATUS_INSUFFICIENT_RESOURCES;
        else
            for (auto& s : rec->subdevices)
                if (IoFoldPath(s.name) == IoFoldPath(name)) st = STATUS_OBJECT_NAME_COLLISION;
        k.calls.Record("PcRegisterSubdevice", narrow + " = " + StatusText(st));
        if (!NT_SUCCESS(st)) return st;
    }
    // The registration's own reference, held until ReleaseAll, so the caller may drop its own
    // after this returns.
    Unknown->AddRef();
    PPORTCLASSSUBDEVICE sub = nullptr;
    // The interface is optional: without it the subdevice is still registered, and ReleaseAll
    // merely drops its port reference.
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPortClassSubdevice, reinterpret_cast<PVOID*>(&sub))))
        sub = nullptr;
    Lock l(k.mu);
    AdapterRec* rec = Find(DeviceObject);
    rec->subdevices.push_back(Subdevice{name, Unknown, sub});
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin) {
    Kernel& k = K();
    Lock l(k.mu);
    AdapterRec* rec = Find(DeviceObject);
    // Only the pointers and the device are checked; the pin numbers are recorded as given.
    // Connections stay until ReleaseAll clears them together with the subdevices.
    NTSTATUS st = (!rec || !FromUnknown || !ToUnknown) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    k.calls.Record("PcRegisterPhysicalConnection",
                   std::to_string(FromPin) + " -> " + std::to_string(ToPin) + " = " + StatusText(st));
    if (!NT_SUCCESS(st)) return st;
    // The same pin may take several connections.
    rec->connections.push_back(sim::PhysicalConnection{FromUnknown, FromPin, ToUnknown, ToPin});
    return st;
}

}  // extern "C"

// Returns a reference that the caller must release, or null when the device or the name is
// unknown. Names are compared folded, as at registration.
PUNKNOWN PcReferenceSubdevicePort(PDEVICE_OBJECT fdo, const std::u16string& name) {
    PUNKNOWN port = nullptr;
    {
        Lock l(K().mu);
        if (AdapterRec* rec = Find(fdo))
            for (auto& s : rec->subdevices)
                if (IoFoldPath(s.name) == IoFoldPath(name)) port = s.port;
    }
    // The registration keeps the port alive; the reference is taken outside the machine lock.
    if (port) port->AddRef();
    return port;
}

namespace sim {

// Like the other queries below, this takes the machine lock itself, so calling it with the lock
// already held would deadlock.
bool PortClass::IsAdapterDevice(PDEVICE_OBJECT device) const {
    Lock l(K().mu);
    return Find(device) != nullptr;
}

ULONG PortClass::MaxObjects(PDEVICE_OBJECT fdo) const {
    Lock l(K().mu);
    AdapterRec* r = Find(fdo);
    return r ? r->maxObjects : 0;
}

std::vector<std::string> PortClass::Subdevices(PDEVICE_OBJECT fdo) const {
    Lock l(K().mu);
    std::vector<std::string> out;
    if (AdapterRec* r = Find(fdo))
        for (auto& s : r->subdevices) out.push_back(IoNarrow(s.name));
    return out;
}

// Returns a copy, which stays usable after the lock is dropped and the adapter stops.
std::vector<PhysicalConnection> PortClass::Connections(PDEVICE_OBJECT fdo) const {
    Lock l(K().mu);
    AdapterRec* r = Find(fdo);
    return r ? r->connections : std::vector<PhysicalConnection>{};
}

bool PortClass::HasPowerManagement(PDEVICE_OBJECT fdo) const {
    Lock l(K().mu);
    AdapterRec* r = Find(fdo);
    return r && r->power;
}

// PowerDeviceUnspecified is the answer for an unknown device as well as for one that is not
// started; IsAdapterDevice tells the two apart.
DEVICE_POWER_STATE PortClass::DeviceState(PDEVICE_OBJECT fdo) const {
    Lock l(K().mu);
    AdapterRec* r = Find(fdo);
    return r ? r->deviceState : PowerDeviceUnspecified;
}

int PortClass::Starts(PDEVICE_OBJECT fdo) const {
    Lock l(K().mu);
    AdapterRec* r = Find(fdo);
    return r ? r->starts : 0;
}

}  // namespace sim
