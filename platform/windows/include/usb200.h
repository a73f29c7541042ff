// USB 2.0 additions: the device qualifier and the high-bandwidth bits of wMaxPacketSize.
#pragma once

#include "usb100.h"

// wMaxPacketSize of a high-speed endpoint: bits 10..0 the size, bits 12..11 the additional transactions.
#define USB_ENDPOINT_MAX_PACKET_SIZE(w) ((USHORT)((w)&0x07FF))
#define USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(w) ((USHORT)(((w) >> 11) & 0x3))
