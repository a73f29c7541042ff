/*
 * Links the port-class library's power callbacks to one device context and ends that context's use
 * when the object dies. Create hands out a referenced object, and Init must then find the context
 * through the device object before power changes have any effect. From there PowerChangeState
 * drives the context's timer and core, using currentPowerState to drop repeats. The destructor
 * runs the final shutdown unless Detach has cleared the context.
 */
#include "core/adapter_power.h"

#include <wdm.h>

#include "core/device_context.h"

NTSTATUS CAdapterPowerObject::Create(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    auto* object = new (poolType, 'rCcP') CAdapterPowerObject(outerUnknown);
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    // The object is never aggregated: its first face reaches the non-delegating unknown.
    *unknown = static_cast<IDeviceAdapter*>(object);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

CAdapterPowerObject::~CAdapterPowerObject() {
    // The device's teardown order: no tick after this, the engines down, then the context lets go.
    if (!context) return;
    // Teardown ends by releasing the context, which may free it, so it comes last and nothing
    // touches the owner afterwards.
    CDeviceContext* owner = context;
    context = nullptr;
    owner->timer.Stop();
    owner->core.PowerDown();
    owner->Teardown();
}

NTSTATUS CAdapterPowerObject::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(interfaceId, IID_IDeviceAdapter)) {
        *object = static_cast<IDeviceAdapter*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IAdapterPowerManagement)) {
        *object = static_cast<IAdapterPowerManagement*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Each face derives singly from IUnknown, so the untyped pointer can be called as one here.
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterPowerObject::Init(PRESOURCELIST, PDEVICE_OBJECT deviceObject) {
    context = ContextOf(deviceObject);
    // Starting at D0 makes a first request for D0 count as no change.
    currentPowerState = PowerDeviceD0;
    // A null context makes RegisterPowerManagement detach and release the object.
    return context ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CAdapterPowerObject::PowerChangeState(POWER_STATE newState) {
    LONG state = newState.DeviceState;
    if (state == currentPowerState || !context) return;
    switch (state) {
        case PowerDeviceD0:
            currentPowerState = state;
            // PowerUp returns 0 when the port is not connected, and the timer then stays stopped.
            if (context->core.PowerUp()) context->timer.Start();
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            // The timer stops before the engines are suspended.
            currentPowerState = state;
            // A move from D1 to D3 comes through here again; the core, already suspended, keeps
            // that state.
            context->timer.Stop();
            context->core.Suspend();
            break;
        default:
            break;
    }
}

NTSTATUS CAdapterPowerObject::QueryPowerChangeState(POWER_STATE newState) {
    switch (newState.DeviceState) {
        case PowerDeviceD0:
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS CAdapterPowerObject::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    capabilities->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}
