// Internal I/O control requests a client driver sends its device's physical device object.
#pragma once

#include "usb.h"

#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

// Arguments in Parameters.Others: Argument1 = the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO 0x0022000F
// Argument1 = a ULONG that receives the USBD_PORT_* bits.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013
#define IOCTL_INTERNAL_USB_ENABLE_PORT 0x00220017
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT 0x0022001B
#define IOCTL_INTERNAL_USB_CYCLE_PORT 0x0022001F
#define IOCTL_INTERNAL_USB_GET_HUB_NAME 0x00220020
#define IOCTL_INTERNAL_USB_GET_BUS_INFO 0x00220420
// Argument1 = a USB_HUB_NAME buffer, Argument2 = the bytes offered for the name.
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME 0x00220424

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// ActualLength: the byte length of the name (without a terminator), whatever room was offered.
typedef struct _USB_HUB_NAME {
    ULONG ActualLength;
    WCHAR HubName[1];
} USB_HUB_NAME, *PUSB_HUB_NAME;
static_assert(offsetof(USB_HUB_NAME, HubName) == 4, "USB_HUB_NAME layout");
