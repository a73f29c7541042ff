// The entry points of the kernel-mode driver Qzwm3517 and its driver-wide state.
#pragma once

#include <wdm.h>
#include <portcls.h>

// Subdevices the port-class library may register per adapter device, and the adapter extension's size.
inline constexpr ULONG kMaxSubdevices = 14;
inline constexpr ULONG kAdapterExtensionBytes = 544;
inline constexpr ULONG kControlExtensionBytes = 528;

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
// CREATE, CLOSE, CLEANUP, DEVICE_CONTROL, POWER and PNP of the adapter device and the control devices.
NTSTATUS DispatchDeviceIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchShutdown(PDEVICE_OBJECT deviceObject, PIRP irp);
void DriverUnload(PDRIVER_OBJECT driverObject);
