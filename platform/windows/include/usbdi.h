// The USB driver interface: URBs, pipe and interface information, and the internal requests.
#pragma once

#include "usb.h"
#include "usbioctl.h"

#define USBDI_VERSION 0x00000600
