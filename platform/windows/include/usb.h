// USB request blocks (URBs): the requests a client driver sends its device's physical device object with
// IOCTL_INTERNAL_USB_SUBMIT_URB. Layouts are those of 64-bit Windows.
#pragma once

#include "wdm.h"
#include "usb200.h"

// Lays out in memory the requests a client driver passes down to the USB bus driver, and the
// status codes that come back. A request starts with a _URB_HEADER whose Function code says which
// union member of URB is in use, and its result is left in the header's Status. Selecting a
// configuration or interface comes first, because the pipe handles it returns are what pipe
// requests and bulk, interrupt and isochronous transfers carry. Requests with trailing pipe or
// packet entries get their byte count from the size macros. The static asserts pin the offsets
// that both sides of the driver boundary rely on.
typedef LONG USBD_STATUS;
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// ---- USBD status values: the top two bits say success (00), pending (01) or error (1x) ----
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// The cast to ULONG makes the shift bring in zeros, so 0x40000000 gives exactly 1. USBD_SUCCESS
// tests just the sign bit and therefore holds for a pending status too; test for pending first
// where the difference matters.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// Bit 31 is the sign of a LONG, so both error groups come out negative: 0x80000300 as well as
// 0xC0000004.
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
// Narrower than USBD_ERROR: 0xC0000004 >> 30 is 3 and matches, while 0x80000300 >> 30 is 2 and is
// an error without being halted.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

// The casts keep these values signed. Without them a constant such as 0xC0000001L would not be a
// negative LONG, and the sign tests above would depend on the type in use.
#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
// From here to USBD_STATUS_ERROR_SHORT_TRANSFER the top bits are 10, so USBD_ERROR holds for these
// codes but USBD_HALTED does not.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
// The top bits are 11 again from here on, so USBD_HALTED also matches codes that do not describe
// an endpoint stall, such as USBD_STATUS_NOT_SUPPORTED.
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE ((USBD_STATUS)0xC0050000L)

// ---- URB functions ----
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
// Aborting and resetting a pipe both use _URB_PIPE_REQUEST; the function code alone tells them
// apart.
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
// The two descriptor functions share _URB_CONTROL_DESCRIPTOR_REQUEST. The transfer direction
// follows from the function code, as that structure has no TransferFlags.
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
// Vendor and class functions share _URB_CONTROL_VENDOR_OR_CLASS_REQUEST. The code itself carries
// the request type and the recipient (device, interface, endpoint or other), so neither has a
// field of its own there.
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
// A second name for the same value, 0x001E; the two names cannot be separate cases of one switch.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
// The codes for other recipients do not follow on from 0x001C. A range test from 0x0017 to 0x0020
// would also take in the pipe reset at 0x001E.
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020

// ---- transfer flags ----
#define USBD_TRANSFER_DIRECTION 0x00000001
// OUT is the absence of the direction bit, so it cannot be tested with a bitwise and; mask with
// USBD_TRANSFER_DIRECTION_FLAG and compare.
#define USBD_TRANSFER_DIRECTION_OUT 0x00000000
#define USBD_TRANSFER_DIRECTION_IN 0x00000001
// Lets an IN transfer that ends early, with fewer bytes than asked for, complete without being
// treated as an error.
#define USBD_SHORT_TRANSFER_OK 0x00000002
// Leaves the choice of the first frame to the host controller driver, so the StartFrame given in
// the isochronous URB is not used as input.
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags)&USBD_TRANSFER_DIRECTION)

// ---- pipe information ----
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF
// These bits go into PipeFlags before the select request is sent. This one turns
// MaximumPacketSize, otherwise a result, into an input as well.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001
#define USBD_PF_SHORT_PACKET_OPT 0x00000002
#define USBD_PF_ENABLE_RT_THREAD_ACCESS 0x00000004
#define USBD_PF_MAP_ADD_TRANSFERS 0x00000008

// The values equal the transfer type in the low two bits of an endpoint descriptor's bmAttributes,
// so those bits convert directly.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

// Gives the masked bit rather than 0 or 1: endpoint address 0x81 yields 0x80, and 0x02 yields 0.
// Use it as a truth value and do not compare it with TRUE.
#define USBD_PIPE_DIRECTION_IN(pipeInformation) \
    ((pipeInformation)->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)

// One endpoint of a selected interface. The caller fills in the last two fields before the select
// request; the bus driver returns the rest, including the handle that later transfers need.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;  // the endpoint's whole 16-bit wMaxPacketSize
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Opaque to the client. It stops being valid once another configuration, or another setting of
    // its interface, is selected.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;  // input
    ULONG PipeFlags;            // input
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;
// The pipe entries form an array, so this size is also the stride the size macros multiply by. The
// fields fill the 24 bytes without padding.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20, "USBD_PIPE_INFORMATION layout");

// A variable-length record: 24 fixed bytes, then 24 for each pipe. The caller sets Length,
// InterfaceNumber and AlternateSetting to say which setting it wants, and the handle, class codes
// and pipes are filled in on success.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // of this structure with every pipe entry that follows
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element but holds NumberOfPipes entries. An interface without endpoints
    // has none, and its record is then 24 bytes, shorter than sizeof.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;
// 24 fixed bytes plus the one declared pipe entry. Code that walks several interfaces must step by
// Length, not by this size.
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber) == 2,
              "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting) == 3,
              "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Reserved) == 7, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8,
              "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "USBD_INTERFACE_INFORMATION layout");
// NumberOfPipes ends at 20; four bytes of padding follow because the pipe entries hold a pointer
// and need 8-byte alignment.
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "USBD_INTERFACE_INFORMATION layout");

// The size of an interface information with n pipe entries (24 bytes without any).
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                       \
    ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - \
              sizeof(USBD_PIPE_INFORMATION)))

// One packet of an isochronous transfer. As Length is a result, the size of a packet to be sent
// follows from the offsets: with offsets 0, 192 and 384 and a 576-byte buffer, each packet has 192
// bytes, the last one ending at TransferBufferLength.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;        // input: where the packet starts in the transfer buffer
    ULONG Length;        // output for IN: bytes received
    USBD_STATUS Status;  // output
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "USBD_ISO_PACKET_DESCRIPTOR layout");

// Filled in through GetUSBDIVersion of the bus interface; it is not part of any URB.
typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// ---- URBs ----
struct _URB;

// The common start of the request structures, which is why UrbHeader can be read before the kind
// of request is known. The sender sets Length and Function; Status is valid once the request has
// completed.
struct _URB_HEADER {
    // Bytes of the whole request including trailing entries. Being 16 bits wide, it caps a request
    // at 65535 bytes, and the size macros cast to USHORT to match.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    // This handle and UsbdFlags belong to the bus driver; a client does not set them.
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};
// The fields end at 20 and are padded to 24 for the pointer's alignment, so the member after the
// header starts at 24 in each request.
static_assert(sizeof(_URB_HEADER) == 24, "_URB_HEADER layout");
static_assert(offsetof(_URB_HEADER, Status) == 4, "_URB_HEADER layout");
static_assert(offsetof(_URB_HEADER, UsbdDeviceHandle) == 8, "_URB_HEADER layout");
static_assert(offsetof(_URB_HEADER, UsbdFlags) == 16, "_URB_HEADER layout");

// Room the host controller driver keeps in every transfer URB.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};
static_assert(sizeof(_URB_HCD_AREA) == 64, "_URB_HCD_AREA layout");

// Chooses a configuration and the settings of its interfaces. On success it returns the
// configuration handle and, inside the interface records, the pipe handles.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL: unconfigure the device
    // A result here, and an input of _URB_SELECT_INTERFACE, so the client has to keep it.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // the others follow, each by its Length
};
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24,
              "select-configuration layout");
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32, "select-configuration layout");
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40, "select-configuration layout");
// 40 bytes before the interface record plus its 48, which includes one pipe.
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 88, "select-configuration layout");

// Switches one interface to another alternate setting within the current configuration. The
// interface's earlier pipe handles are replaced by those returned here.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};
static_assert(offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle) == 24, "select-interface layout");
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32, "select-interface layout");
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80, "select-interface layout");

// Acts on a whole pipe and moves no data, hence no buffer fields.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};
static_assert(offsetof(_URB_PIPE_REQUEST, PipeHandle) == 24, "pipe-request layout");
static_assert(offsetof(_URB_PIPE_REQUEST, Reserved) == 32, "pipe-request layout");
static_assert(sizeof(_URB_PIPE_REQUEST) == 40, "pipe-request layout");

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};
static_assert(offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber) == 24, "frame-number layout");
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32, "frame-number layout");

// Has the buffer fields and hca at the same offsets as the other transfer requests, 36 to 127. The
// last eight bytes line up with a USB setup packet: Index and DescriptorType are the low and high
// byte of wValue, LanguageId is wIndex, and the reserved fields cover the rest.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    // The data is described either by this address or by TransferBufferMDL; leave the other one
    // null.
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    // Matters for string descriptors; zero for the other kinds.
    USHORT LanguageId;
    USHORT Reserved2;
};
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Reserved0) == 32, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36,
              "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferMDL) == 48,
              "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, UrbLink) == 56, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, hca) == 64, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Reserved1) == 128, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132, "descriptor-request layout");
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Reserved2) == 134, "descriptor-request layout");
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor-request layout");

// Differs from the descriptor request at offset 32, which holds TransferFlags here, and in the
// last eight bytes, which carry the caller's own Request, Value and Index.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // Supplies the direction of the data stage, since the function code does not.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32, "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == 36,
              "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) == 40, "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, hca) == 64, "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128,
              "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129, "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130, "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132, "vendor-request layout");
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Reserved1) == 134, "vendor-request layout");
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "vendor-request layout");

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // On input the size of the buffer, on completion the bytes actually moved. Set it again before
    // reusing the URB, or a short transfer shrinks the next one.
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle) == 24, "bulk-transfer layout");
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags) == 32, "bulk-transfer layout");
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36, "bulk-transfer layout");
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == 40, "bulk-transfer layout");
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48, "bulk-transfer layout");
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink) == 56, "bulk-transfer layout");
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, hca) == 64, "bulk-transfer layout");
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk-transfer layout");

// Same as the bulk request up to offset 128, then the frame and packet data. The transfer can
// succeed overall while single packets fail, so check each packet's Status too.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    // Must match the number of IsoPacket entries allocated. The 16-bit Length allows at most 5449:
    // 140 + 12 * 5449 is 65528, and one more packet would wrap.
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferFlags) == 32, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength) == 36, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBuffer) == 40, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, hca) == 64, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets) == 132, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, ErrorCount) == 136, "isochronous-transfer layout");
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140, "isochronous-transfer layout");
// 140 + 12, with one packet included. Since 140 + 12 * n need not be a multiple of 8, sizes for
// more packets come from GET_ISO_URB_SIZE and not from sizeof arithmetic.
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152, "isochronous-transfer layout");

// The bytes an isochronous URB of n packets needs.
#define GET_ISO_URB_SIZE(n) \
    ((USHORT)(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n)))
// One pipe is already in the structure, hence the minus 1. Three pipes give 80 + 2 * 24 = 128;
// none gives 56, as the unsigned wrap cancels out in the cast.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    ((USHORT)(sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION)))
// The first interface and one pipe for each interface are already counted in the structure sizes.
// Two interfaces with five pipes in total give 88 + 48 + 3 * 24 = 208. Fewer pipes than interfaces
// also works: two and one give 88 + 48 - 24 = 112.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    ((USHORT)(sizeof(struct _URB_SELECT_CONFIGURATION) +                   \
              ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) + \
              ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))

// The union is unnamed, so its members are reached directly, as in urb->UrbHeader. A plain URB has
// room for the fixed parts; requests with more trailing entries need an allocation sized by the
// macros above.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;
// The isochronous request with one packet is the largest member. One interface with three pipes
// still fits a select-configuration request (136 bytes), but four pipes need 160.
static_assert(sizeof(URB) == 152, "URB layout");
