/*
 * Creates and removes one numbered control device and its symbolic link, keeping both names in the
 * record. Empty comes first, because the delete methods rely on a null device pointer and a zero
 * link flag to know there is nothing to undo. Create formats the names that CreateLink later uses,
 * and on release the link goes before the device.
 */
#include "core/control_device.h"

#include <wdm.h>

#include "core/device_context.h"
#include "core/driver_entry.h"

void ControlDeviceRecord::Empty() {
    controlDevice = nullptr;
    linkCreated = 0;
    deviceName[0] = 0;
    dosName[0] = 0;
    // The strings point into the record's own arrays, so a byte copy of the record would still
    // refer to the original.
    RtlInitUnicodeString(&deviceNameString, deviceName);
    RtlInitUnicodeString(&dosNameString, dosName);
}

void ControlDeviceRecord::FormatNames(int number, const WCHAR* baseName) {
    _snwprintf(deviceName, kNameChars, L"\\Device\\%s%03d", baseName, number);
    _snwprintf(dosName, kNameChars, L"\\DosDevices\\%s%03d", baseName, number);
    // The names are short, but a truncated one would have no terminator.
    deviceName[kNameChars - 1] = 0;
    dosName[kNameChars - 1] = 0;
    RtlInitUnicodeString(&deviceNameString, deviceName);
    RtlInitUnicodeString(&dosNameString, dosName);
}

NTSTATUS ControlDeviceRecord::Create(int number, CDeviceContext* context) {
    // Index 0 gives a name ending in 001 and index 3 one ending in 004.
    FormatNames(number + 1, kControlDeviceBaseName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(context->driverObject, kControlExtensionBytes, &deviceNameString,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // The names stay formatted after a failure, but controlDevice is still null, so Delete does
    // nothing.
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ControlDeviceExtension* extension = ControlExtension(device);
    // Building the tag in place sets its virtual table pointer, which TagOf's callers need.
    new (extension->tag) CControlDeviceTag;
    extension->context = context;
    controlDevice = device;
    return status;
}

NTSTATUS ControlDeviceRecord::CreateLink() {
    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&dosNameString, &deviceNameString);
    if (NT_SUCCESS(status)) linkCreated = 1;
    return status;
}

void ControlDeviceRecord::DeleteLink() {
    if (!linkCreated) return;
    IoDeleteSymbolicLink(&dosNameString);
    // Clearing the flag makes a second call harmless.
    linkCreated = 0;
}

void ControlDeviceRecord::Delete() {
    if (!controlDevice) return;
    // A request that still reaches the device object finds no context rather than a freed one.
    ControlExtension(controlDevice)->context = nullptr;
    IoDeleteDevice(controlDevice);
    controlDevice = nullptr;
}
