// The adapter power object: the device's face to the port-class library's power management, and through
// IDeviceAdapter the object every miniport keeps. Its destruction, when the last reference goes, is the
// device's teardown.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

class CDeviceContext;

// {E2EB0560-C5C8-440A-9CDF-16E936AB0339}
inline constexpr GUID IID_IDeviceAdapter = {
    0xe2eb0560, 0xc5c8, 0x440a, {0x9c, 0xdf, 0x16, 0xe9, 0x36, 0xab, 0x03, 0x39}};

// The driver's private interface of the adapter power object. It is the unknown adapter of every port the
// driver creates; the miniports query it and keep the reference while they live.
class IDeviceAdapter : public IUnknown {
  public:
    virtual NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) = 0;
};

class CAdapterPowerObject : public IDeviceAdapter, public IAdapterPowerManagement, public CUnknown {
  public:
    // Allocates the object zero-filled with the tag "PcCr" and returns it with one reference.
    static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

    explicit CAdapterPowerObject(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
    ~CAdapterPowerObject() override;

    // The faces forward their IUnknown calls to the outer unknown.
    NTSTATUS QueryInterface(REFIID interfaceId, PVOID* object) override {
        return GetOuterUnknown()->QueryInterface(interfaceId, object);
    }
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }
    ULONG Release() override { return GetOuterUnknown()->Release(); }
    NTSTATUS NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;

    // IDeviceAdapter: finds the device context through the device object's tag; power state D0.
    NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // Cuts the object loose from its device, so that destroying it tears nothing down: for an object that
    // never became the device's power object.
    void Detach() { context = nullptr; }

    CDeviceContext* context = nullptr;
    LONG currentPowerState = PowerDeviceUnspecified;
};
