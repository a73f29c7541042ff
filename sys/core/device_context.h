// The reference-counted root object of one device, and the device extensions through which the dispatch
// routine finds it.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "core/control_device.h"
#include "core/device_core.h"
#include "core/kernel_utils.h"

class CDeviceContext;
class IDeviceAdapter;

// Sits at the same place in the extension of both kinds of device, so that the dispatch routine can ask
// which kind it serves before it knows.
class CDeviceTag {
  public:
    static void* operator new(size_t, void* where) { return where; }
    static void operator delete(void*, void*) {}

    virtual int IsControlDevice() { return ReturnZero(this); }
    virtual int IsAdapterDevice() { return ReturnZero(this); }

  protected:
    ~CDeviceTag() = default;
};

class CAdapterDeviceTag final : public CDeviceTag {
  public:
    int IsControlDevice() override { return ReturnZero(this); }
    int IsAdapterDevice() override { return ReturnOne(this); }
};

class CControlDeviceTag final : public CDeviceTag {
  public:
    int IsControlDevice() override { return ReturnOne(this); }
    int IsAdapterDevice() override { return ReturnZero(this); }
};

// The adapter device (the port-class FDO): the library's reserved area, then the driver's part. The tag is
// kept as storage of its own so that both layouts stay plain; the tag object is built there in place.
struct AdapterDeviceExtension {
    UCHAR portClassReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    alignas(void*) UCHAR tag[sizeof(void*)];
    CDeviceContext* context;  // null until the device starts, and again from its teardown on
    PDRIVER_OBJECT driverObject;
    PDEVICE_OBJECT pdo;
};
static_assert(sizeof(AdapterDeviceExtension) == 544);
static_assert(offsetof(AdapterDeviceExtension, tag) == PORT_CLASS_DEVICE_EXTENSION_SIZE);

// A control device: an area of the same size left zero, then the tag and the context.
struct ControlDeviceExtension {
    UCHAR zeroArea[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    alignas(void*) UCHAR tag[sizeof(void*)];
    CDeviceContext* context;
};
static_assert(sizeof(ControlDeviceExtension) == 528);
static_assert(offsetof(ControlDeviceExtension, tag) == offsetof(AdapterDeviceExtension, tag));
static_assert(offsetof(ControlDeviceExtension, context) == offsetof(AdapterDeviceExtension, context));
static_assert(sizeof(CAdapterDeviceTag) == sizeof(void*) && sizeof(CControlDeviceTag) == sizeof(void*));

inline AdapterDeviceExtension* AdapterExtension(PDEVICE_OBJECT device) {
    return static_cast<AdapterDeviceExtension*>(device->DeviceExtension);
}
inline ControlDeviceExtension* ControlExtension(PDEVICE_OBJECT device) {
    return static_cast<ControlDeviceExtension*>(device->DeviceExtension);
}
// Both kinds keep the tag and the context pointer at the same places.
inline CDeviceTag* TagOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<CDeviceTag*>(AdapterExtension(device)->tag);
}
inline CDeviceContext* ContextOf(PDEVICE_OBJECT device) {
    return device && device->DeviceExtension ? AdapterExtension(device)->context : nullptr;
}

// How the second start stage ended: a failed power object is undone by the start, a later failure is left
// for the teardown.
enum class SubdeviceStart { Started, PowerObjectFailed, SequenceFailed };

class CDeviceContext {
  public:
    static void* operator new(size_t, void* where) { return where; }
    static void operator delete(void*, void*) {}

    // The context comes from non-paged pool, not zero-filled: Init sets every field read before written.
    static CDeviceContext* Allocate();
    void Init();
    void InitMembers();

    int Start();
    SubdeviceStart StartSubdevices(PDEVICE_OBJECT deviceObject, PIRP irp);
    int RegisterPowerManagement(PDEVICE_OBJECT deviceObject, PIRP irp);
    // Called once, by the adapter power object's destructor, after the timer stopped and the device
    // powered down.
    void Teardown();
    void AddReference() { InterlockedIncrement(&referenceCount); }
    // The last release deletes the control device with its link and frees the context.
    void Release();

    // The device timer's tick.
    void OnDeviceTimerTick() { core.OnTimerTick(); }

    PDRIVER_OBJECT driverObject;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lowerDevice;
    USHORT controlDeviceNumber;  // 0 to 3: control device N + 1, the device index of filters and engines
    CDeviceCore core;
    CDeviceTimer<CDeviceContext> timer;
    ControlDeviceRecord controlDevice;
    IDeviceAdapter* adapter;  // set in the second start stage, cleared by the teardown
    volatile LONG referenceCount;
    KEVENT requestMutex;  // serialises the private requests of the device
    // The adapter device whose extension points here; the teardown clears that pointer.
    PDEVICE_OBJECT adapterDevice;

  private:
    CDeviceContext() = default;
    ~CDeviceContext() = default;
    void Free();
};
