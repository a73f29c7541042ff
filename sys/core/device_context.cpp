#include "core/device_context.h"

#include <wdm.h>
#include <portcls.h>

#include "core/adapter_power.h"

CDeviceContext* CDeviceContext::Allocate() {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CDeviceContext), 0);
    if (!memory) return nullptr;
    // Only the core is constructed; every other field is set by Init.
    return new (memory) CDeviceContext;
}

void CDeviceContext::Free() {
    this->~CDeviceContext();
    ExFreePoolWithTag(this, 0);
}

void CDeviceContext::Init() {
    InitMembers();
    adapter = nullptr;
    referenceCount = 0;
    InitializeEventMutex(&requestMutex);
    driverObject = nullptr;
    pdo = nullptr;
    lowerDevice = nullptr;
    adapterDevice = nullptr;
    controlDeviceNumber = 0;
}

void CDeviceContext::InitMembers() {
    core.InitMembers();
    timer.InitMembers(this);
    controlDevice.Empty();
}

int CDeviceContext::Start() {
    if (!core.OpenUsb(lowerDevice)) {
        core.Unconfigure();
        return 0;
    }
    // The first free name wins.
    int number = -1;
    for (int n = 0; n < kMaxControlDevices && number < 0; ++n) {
        if (NT_SUCCESS(controlDevice.Create(n, this))) number = n;
    }
    if (number < 0) {
        core.Unconfigure();
        return 0;
    }
    controlDeviceNumber = static_cast<USHORT>(number);
    if (!core.Start(lowerDevice, number)) {
        core.Unconfigure();
        controlDevice.Delete();
        return 0;
    }
    // Without a link user-mode programs cannot open a full-speed device.
    if (core.highSpeed && !NT_SUCCESS(controlDevice.CreateLink())) {
        core.Unconfigure();
        controlDevice.Delete();
        return 0;
    }
    return 1;
}

int CDeviceContext::RegisterPowerManagement(PDEVICE_OBJECT deviceObject, PIRP) {
    PUNKNOWN unknown = nullptr;
    NTSTATUS status = CAdapterPowerObject::Create(&unknown, IID_IDeviceAdapter, nullptr, NonPagedPool);
    if (!NT_SUCCESS(status) || !unknown) return 0;
    IDeviceAdapter* face = nullptr;
    status = unknown->QueryInterface(IID_IDeviceAdapter, reinterpret_cast<PVOID*>(&face));
    int ok = NT_SUCCESS(status) && face;
    if (ok) ok = NT_SUCCESS(face->Init(nullptr, deviceObject));
    if (ok) ok = NT_SUCCESS(PcRegisterAdapterPowerManagement(face, deviceObject));
    if (!ok) {
        // Nobody else holds the object: the releases below destroy it, and a destruction that tore the
        // device down would free this context under the start that is undoing itself.
        if (face) {
            static_cast<CAdapterPowerObject*>(face)->Detach();
            face->Release();
        }
        unknown->Release();
        adapter = nullptr;
        return 0;
    }
    adapter = face;  // with the query's reference, which the second stage drops
    unknown->Release();
    return 1;
}

SubdeviceStart CDeviceContext::StartSubdevices(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (!RegisterPowerManagement(deviceObject, irp)) return SubdeviceStart::PowerObjectFailed;
    int ok = core.StartSequence(controlDeviceNumber, deviceObject, irp, adapter);
    if (ok) timer.Start();
    // The port-class library keeps the object alive through its own reference.
    adapter->Release();
    return ok ? SubdeviceStart::Started : SubdeviceStart::SequenceFailed;
}

void CDeviceContext::Teardown() {
    adapter = nullptr;
    core.Unconfigure();
    // Later requests on the adapter device find no context rather than this one, which may go now.
    if (adapterDevice && AdapterExtension(adapterDevice)->context == this)
        AdapterExtension(adapterDevice)->context = nullptr;
    adapterDevice = nullptr;
    core.lowerDevice = nullptr;
    lowerDevice = nullptr;
    pdo = nullptr;
    driverObject = nullptr;
    Release();
}

void CDeviceContext::Release() {
    if (InterlockedDecrement(&referenceCount) > 0) return;
    controlDevice.DeleteLink();
    controlDevice.Delete();
    Free();
}
