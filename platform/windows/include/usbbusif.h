// The USB bus interfaces a client driver obtains from its physical device object with
// IRP_MN_QUERY_INTERFACE.
#pragma once

#include "usb.h"

// {4F1E3B0A-7C52-4D6E-9A31-5B0C8E2D7F14}
inline constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0x4f1e3b0a, 0x7c52, 0x4d6e, {0x9a, 0x31, 0x5b, 0x0c, 0x8e, 0x2d, 0x7f, 0x14}};

// The version asked for in the query decides which structure below the caller must supply, with
// Size set to match.
#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001

// These typedefs name function types, and the pointer types are derived from them. BusContext is
// the first argument throughout: pass the value from the same interface structure. This routine
// returns nothing and reports through its two pointers.
typedef void USB_BUSIFFN_GETUSBDI_VERSION(PVOID BusContext, PUSBD_VERSION_INFORMATION VersionInformation,
                                          PULONG HcdCapabilities);
typedef USB_BUSIFFN_GETUSBDI_VERSION* PUSB_BUSIFFN_GETUSBDI_VERSION;
// The frame number comes back through the pointer; the return value says whether it is valid.
typedef NTSTATUS USB_BUSIFFN_QUERY_BUS_TIME(PVOID BusContext, PULONG CurrentUsbFrame);
typedef USB_BUSIFFN_QUERY_BUS_TIME* PUSB_BUSIFFN_QUERY_BUS_TIME;
// Takes the URB directly, with no IRP around it.
typedef NTSTATUS USB_BUSIFFN_SUBMIT_ISO_OUT_URB(PVOID BusContext, PURB Urb);
typedef USB_BUSIFFN_SUBMIT_ISO_OUT_URB* PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB;
// Level selects what kind of information is written to the buffer. The length pointers separate
// the buffer's size from the size of the data.
typedef NTSTATUS USB_BUSIFFN_QUERY_BUS_INFORMATION(PVOID BusContext, ULONG Level, PVOID BusInformationBuffer,
                                                   PULONG BusInformationBufferLength,
                                                   PULONG BusInformationActualLength);
typedef USB_BUSIFFN_QUERY_BUS_INFORMATION* PUSB_BUSIFFN_QUERY_BUS_INFORMATION;
typedef BOOLEAN USB_BUSIFFN_IS_DEVICE_HIGH_SPEED(PVOID BusContext);
typedef USB_BUSIFFN_IS_DEVICE_HIGH_SPEED* PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED;

// Begins with the common INTERFACE header. The provider takes a reference before handing the
// interface out, so the client calls InterfaceDereference with BusContext when finished and makes
// no calls through it afterwards.
typedef struct _USB_BUS_INTERFACE_USBDI_V0 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
} USB_BUS_INTERFACE_USBDI_V0, *PUSB_BUS_INTERFACE_USBDI_V0;
// Two USHORTs padded to 8, then seven pointers.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64, "USB_BUS_INTERFACE_USBDI_V0 layout");

// Repeats version 0 field for field and adds one routine at the end, so code that knows version 0
// finds its members at the same offsets. New members can go only after the existing ones.
typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    // Present from version 1 on; in a version 0 structure this offset, 64, is already past the
    // end.
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;
// Eight bytes more than version 0, for the added pointer.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72, "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, Version) == 2, "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, BusContext) == 8, "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, InterfaceReference) == 16,
              "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, InterfaceDereference) == 24,
              "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, GetUSBDIVersion) == 32,
              "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, QueryBusTime) == 40, "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, SubmitIsoOutUrb) == 48,
              "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, QueryBusInformation) == 56,
              "USB_BUS_INTERFACE_USBDI_V1 layout");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) == 64,
              "USB_BUS_INTERFACE_USBDI_V1 layout");
// The common INTERFACE header lies at the start.
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, InterfaceReference) ==
                  offsetof(INTERFACE, InterfaceReference),
              "USB_BUS_INTERFACE_USBDI_V1 layout");
