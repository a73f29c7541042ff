// USBD helper routines: descriptor walks and select-configuration requests. Every walk steps by bLength
// within wTotalLength and stops at a descriptor of length 0 or one reaching past the end, so a malformed
// descriptor from a device can never send it out of the buffer or round in circles.
#include <usbdlib.h>

namespace {

constexpr ULONG kUsbdTag = 'dbsU';

// Takes wTotalLength at its word, so the caller's buffer must really hold that many bytes.
const UCHAR* EndOf(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    return reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
}

}  // namespace

extern "C" {

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
    // Returns the first match at or after StartPosition, including a descriptor at StartPosition
    // itself, so a caller looking for the next one must first step past the last by its bLength.
    // StartPosition has to lie on a descriptor boundary, and type -1 matches every descriptor.
    if (!DescriptorBuffer || !StartPosition) return nullptr;
    auto* begin = static_cast<UCHAR*>(DescriptorBuffer);
    UCHAR* end = begin + TotalLength;
    auto* p = static_cast<UCHAR*>(StartPosition);
    if (p < begin) return nullptr;
    // The two header bytes must lie inside the buffer before bLength is read. With descriptors of
    // 9, 9, 7 and 7 bytes the walk visits offsets 0, 9, 18 and 25 and ends at 32. A start at or
    // beyond the end returns null here.
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (d->bLength == 0 || p + d->bLength > end) return nullptr;
        if (DescriptorType == -1 || d->bDescriptorType == DescriptorType) return d;
        p += d->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    // Each criterion is skipped when it is -1, and the rest must all match. The parameters are
    // LONG so that -1 stays distinct from the byte value 0xFF.
    if (!ConfigurationDescriptor) return nullptr;
    const UCHAR* end = EndOf(ConfigurationDescriptor);
    auto* p = static_cast<UCHAR*>(StartPosition);
    for (;;) {
        auto* d = USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, p,
                                        USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!d) return nullptr;
        auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        // A short interface descriptor is passed over rather than read beyond its length.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            reinterpret_cast<const UCHAR*>(d) + sizeof(USB_INTERFACE_DESCRIPTOR) <= end &&
            (InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol))
            return i;
        p = reinterpret_cast<UCHAR*>(d) + d->bLength;
    }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    // The search can start at the configuration descriptor itself, because its type differs and
    // the walk steps over it.
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
    // Two passes over the list, which ends at the entry with a null InterfaceDescriptor. This one
    // adds up the size of the interface blocks; the second lays them out back to back and must use
    // the same sizes, or it would write past the allocation.
    ULONG size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e, ++count)
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    // UrbHeader.Length is 16 bits wide, so a larger request could not state its own size.
    if (count == 0 || size > 0xFFFF) return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // The descriptor is referenced and not copied, so it must stay valid as long as the URB is in
    // use. The URB comes from pool and is the caller's to free.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        UCHAR pipes = e->InterfaceDescriptor->bNumEndpoints;
        info->Length = GET_USBD_INTERFACE_SIZE(pipes);
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (UCHAR p = 0; p < pipes; ++p) {
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[p].PipeFlags = 0;
        }
        // The entry points into the URB's own memory. The caller can read the pipe handles there
        // once the configuration is selected, but not after freeing the URB.
        e->Interface = info;
        at += info->Length;
    }
    return urb;
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz) {
    // Cleared first, so that each failure leaves a size of 0.
    if (Siz) *Siz = 0;
    if (!ConfigurationDescriptor) return nullptr;
    // Every interface at alternate setting 0, in descriptor order; an interface number listed twice is
    // taken once. Interface numbers are 8-bit, so 256 entries and a terminator always suffice.
    USBD_INTERFACE_LIST_ENTRY list[257] = {};
    bool seen[256] = {};
    size_t n = 0;
    PVOID at = ConfigurationDescriptor;
    while (PUSB_INTERFACE_DESCRIPTOR i =
               USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, at, -1, 0, -1, -1, -1)) {
        if (!seen[i->bInterfaceNumber]) {
            seen[i->bInterfaceNumber] = true;
            list[n++].InterfaceDescriptor = i;
        }
        // Steps past the interface just found, since the search would otherwise return the same
        // one again.
        at = reinterpret_cast<UCHAR*>(i) + i->bLength;
    }
    // The zeroed array supplies the terminator. If no interface was found the list is empty, and
    // the call returns null.
    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    if (urb && Siz) *Siz = urb->UrbHeader.Length;
    return urb;
}

}  // extern "C"
