#include "core/driver_entry.h"

#include <wdm.h>
#include <portcls.h>

#include "core/device_context.h"
#include "core/request_dispatcher.h"
#include "core/registry_settings.h"
#include "core/settings_store.h"
#include "engine/device_status.h"
#include "engine/sync_hub.h"

namespace {

// The driver-wide store lives in static storage; it is built afresh at every driver entry that finds it
// unset, so that a reloaded driver starts from the defaults.
CSettingsStore s_settingsStore;
// The driver-wide sync hub and the status records of the eight hub slots, rebuilt the same way.
CSyncHub s_syncHub;
CDeviceStatusRecord s_deviceStatusRecords[kDeviceStatusRecordCount];

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool IsStartedState(int32_t state) {
    return state == DS_RUNNING || state == DS_RESUMING || state == DS_SUSPENDED;
}

NTSTATUS DispatchAdapterIrp(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack) {
    CDeviceContext* context = ContextOf(device);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: {
            NTSTATUS status = PcDispatchIrp(device, irp);
            if (NT_SUCCESS(status) && context) context->AddReference();
            return status;
        }
        case IRP_MJ_CLOSE:
            if (context) context->Release();
            return PcDispatchIrp(device, irp);
        case IRP_MJ_POWER:
            if (context && stack->MinorFunction == IRP_MN_SET_POWER &&
                stack->Parameters.Power.Type == SystemPowerState &&
                stack->Parameters.Power.State.SystemState == PowerSystemWorking)
                context->core.OnSystemWorking();
            return PcDispatchIrp(device, irp);
        case IRP_MJ_PNP:
            switch (stack->MinorFunction) {
                case IRP_MN_SURPRISE_REMOVAL:
                    if (context && IsStartedState(context->core.deviceState))
                        context->core.deviceState = DS_SURPRISE_REMOVED;
                    return PcDispatchIrp(device, irp);
                case IRP_MN_QUERY_REMOVE_DEVICE:
                    // The device is removed only after a surprise removal or at shutdown. The refusal is
                    // completed here: the PnP manager judges the query by the status the request was
                    // completed with.
                    return CompleteRequest(irp, STATUS_DEVICE_BUSY);
                default:
                    return PcDispatchIrp(device, irp);
            }
        default:
            return PcDispatchIrp(device, irp);
    }
}

NTSTATUS DispatchControlIrp(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack) {
    CDeviceContext* context = ContextOf(device);
    switch (stack->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL: {
            if (!context) return CompleteRequest(irp, STATUS_DELETE_PENDING);
            // The open handle that sends the request keeps the context while it runs.
            KeWaitForSingleObject(&context->requestMutex, Executive, KernelMode, FALSE, nullptr);
            NTSTATUS status = DispatchPrivateRequest(device, irp);
            KeSetEvent(&context->requestMutex, IO_NO_INCREMENT, FALSE);
            return status;
        }
        case IRP_MJ_CREATE:
            if (!context) return CompleteRequest(irp, STATUS_DELETE_PENDING);
            // The reference comes first, so that the last release cannot free the context between the state
            // test and the reference; an open the state forbids gives it back.
            context->AddReference();
            if (IsStartedState(context->core.deviceState)) return CompleteRequest(irp, STATUS_SUCCESS);
            context->Release();
            return CompleteRequest(irp, STATUS_DELETE_PENDING);
        case IRP_MJ_CLOSE:
            if (context) context->Release();
            return CompleteRequest(irp, STATUS_SUCCESS);
        case IRP_MJ_CLEANUP:
            return CompleteRequest(irp, STATUS_SUCCESS);
        case IRP_MJ_POWER:
        case IRP_MJ_PNP:
            return CompleteRequest(irp, STATUS_NOT_IMPLEMENTED);
        default:
            return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    // The steps after the library's registration run whether or not it succeeded.
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchDeviceIrp;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchDeviceIrp;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchDeviceIrp;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchDeviceIrp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchDeviceIrp;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceIrp;
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    driverObject->DriverUnload = DriverUnload;
    SaveRegistryPath(registryPath);
    if (!g_settingsStore) {
        s_settingsStore = CSettingsStore();
        g_settingsStore = &s_settingsStore;
        g_settingsStore->Init();
    }
    if (!g_syncHub) {
        s_syncHub = CSyncHub();
        g_syncHub = &s_syncHub;
        g_syncHub->Init();
        g_syncHub->resetFlags = 0;
        g_syncHub->rate = kHubSharedRateDefault;
    }
    if (!g_deviceStatusRecords) {
        for (CDeviceStatusRecord& record : s_deviceStatusRecords) record.Clear();
        g_deviceStatusRecords = s_deviceStatusRecords;
    }
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices,
                                         kAdapterExtensionBytes);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT adapterDevice = IoGetAttachedDeviceReference(physicalDeviceObject);
    status = IoRegisterShutdownNotification(adapterDevice);
    AdapterDeviceExtension* extension = AdapterExtension(adapterDevice);
    new (extension->tag) CAdapterDeviceTag;
    extension->context = nullptr;
    extension->driverObject = driverObject;
    extension->pdo = physicalDeviceObject;
    ObfDereferenceObject(adapterDevice);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST) {
    CDeviceContext* context = CDeviceContext::Allocate();
    if (!context) return STATUS_INSUFFICIENT_RESOURCES;
    context->Init();
    AdapterDeviceExtension* extension = AdapterExtension(deviceObject);
    extension->context = context;
    context->adapterDevice = deviceObject;
    context->driverObject = extension->driverObject;
    context->pdo = extension->pdo;
    context->lowerDevice = extension->pdo;

    int started = context->Start();
    context->AddReference();  // the start's reference
    if (!started) {
        // The first stage has undone its own work.
        extension->context = nullptr;
        context->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    switch (context->StartSubdevices(deviceObject, irp)) {
        case SubdeviceStart::Started:
            return STATUS_SUCCESS;
        case SubdeviceStart::PowerObjectFailed:
            context->core.Unconfigure();
            extension->context = nullptr;
            context->Release();  // the control device, its link and the context go
            return STATUS_UNSUCCESSFUL;
        case SubdeviceStart::SequenceFailed:
        default:
            // The power object exists; its teardown stops and frees what was started.
            return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS DispatchDeviceIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (!deviceObject->DeviceExtension) return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (TagOf(deviceObject)->IsAdapterDevice()) return DispatchAdapterIrp(deviceObject, irp, stack);
    return DispatchControlIrp(deviceObject, irp, stack);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT, PIRP irp) {
    return CompleteRequest(irp, STATUS_SUCCESS);
}

void DriverUnload(PDRIVER_OBJECT) {
    FreeRegistryPath();
    g_settingsStore = nullptr;
    // A library that never unregistered its events leaves the hub holding references on them.
    if (g_syncHub) g_syncHub->ReleaseEvents();
    g_syncHub = nullptr;
    for (CDeviceStatusRecord& record : s_deviceStatusRecords) record.Clear();
    g_deviceStatusRecords = nullptr;
}
