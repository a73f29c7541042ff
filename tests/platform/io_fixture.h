// A small driver and bus for the I/O manager's, PnP manager's and port-class tests: dispatch routines,
// AddDevice and DriverUnload are functions the test sets; the driver deletes its devices when it unloads.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/pnp.h"
#include "support/sim_test.h"

namespace iotest {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A counted string over a literal that lives as long as the program.
inline UNICODE_STRING U(const wchar_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

struct TestDriver {
    static inline TestDriver* current = nullptr;

    Dispatch dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::function<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)> addDevice;
    std::function<NTSTATUS(PDRIVER_OBJECT)> entry;
    std::function<void(PDRIVER_OBJECT)> unload;
    PDRIVER_OBJECT object = nullptr;
    std::string registryPath;
    int unloads = 0;
    bool deleteDevicesAtUnload = true;

    TestDriver() { current = this; }
    ~TestDriver() { current = nullptr; }

    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
        current->object = driver;
        current->registryPath = simtest::Narrow(path->Buffer, path->Length / sizeof(WCHAR));
        for (auto& f : driver->MajorFunction) f = Dispatcher;
        driver->DriverUnload = Unload;
        driver->DriverExtension->AddDevice = AddDeviceRoutine;
        return current->entry ? current->entry(driver) : STATUS_SUCCESS;
    }
    static NTSTATUS Dispatcher(PDEVICE_OBJECT device, PIRP irp) {
        UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        if (current->dispatch[major]) return current->dispatch[major](device, irp);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    static NTSTATUS AddDeviceRoutine(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        return current->addDevice ? current->addDevice(driver, pdo) : STATUS_SUCCESS;
    }
    static void Unload(PDRIVER_OBJECT driver) {
        current->unloads++;
        if (current->unload) current->unload(driver);
        if (!current->deleteDevicesAtUnload) return;
        // Stacks of the driver's own devices come apart first.
        std::vector<PDEVICE_OBJECT> devices;
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) devices.push_back(d);
        for (PDEVICE_OBJECT d : devices)
            for (PDEVICE_OBJECT below : devices)
                if (below->AttachedDevice == d) IoDetachDevice(below);
        for (PDEVICE_OBJECT d : devices) IoDeleteDevice(d);
    }

    // Registers the driver as a service and loads it.
    NTSTATUS Load(sim::Machine& m, std::vector<std::string> hardwareIds = {"TEST\\DEVICE"}) {
        sim::Pnp pnp(m);
        pnp.AddService({"TestDrv", Entry, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv",
                        std::move(hardwareIds)});
        return pnp.LoadDriver("TestDrv");
    }
};

// A device of the test driver; named when name is given. DO_DEVICE_INITIALIZING is cleared.
inline PDEVICE_OBJECT NewDevice(const wchar_t* name = nullptr, ULONG extension = 0) {
    UNICODE_STRING u;
    if (name) u = U(name);
    PDEVICE_OBJECT d = nullptr;
    NTSTATUS st = IoCreateDevice(TestDriver::current->object, extension, name ? &u : nullptr,
                                 FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    EXPECT_EQ(st, STATUS_SUCCESS);
    if (d) d->Flags &= ~DO_DEVICE_INITIALIZING;
    return d;
}

// A bus whose PDOs answer as the standard bus does and record every PnP and power request they get.
class TestBus : public sim::BusDriver {
  public:
    std::vector<std::string> log;
    std::function<NTSTATUS(PDEVICE_OBJECT, PIO_STACK_LOCATION)> queryInterface;
    int removed = 0;

    NTSTATUS Pnp(PDEVICE_OBJECT pdo, PIRP irp) override {
        log.push_back("pdo pnp " + std::to_string(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
        return sim::BusDriver::Pnp(pdo, irp);
    }
    NTSTATUS Power(PDEVICE_OBJECT pdo, PIRP irp) override {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        log.push_back("pdo power " + std::to_string(s->MinorFunction) + " " +
                      std::to_string(s->Parameters.Power.Type) + " " +
                      std::to_string(s->Parameters.Power.State.DeviceState));
        return sim::BusDriver::Power(pdo, irp);
    }
    NTSTATUS QueryInterface(PDEVICE_OBJECT pdo, PIO_STACK_LOCATION stack) override {
        return queryInterface ? queryInterface(pdo, stack) : sim::BusDriver::QueryInterface(pdo, stack);
    }
    void OnRemoved(PDEVICE_OBJECT) override { removed++; }
};

}  // namespace iotest
