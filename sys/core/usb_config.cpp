/*
 * Reads the device's USB descriptors, selects its configuration and interfaces, and derives pipe
 * handles, stream formats and topology connections from them. Configure must succeed first:
 * SelectInterface needs the configuration descriptor and handle it leaves in the device core. Each
 * selected interface keeps a pool copy of its interface information in interfaceInfo, and the pipe
 * binders take their handles from that copy. Requests to the USB stack are synchronous and wait on
 * an event, so they must be made at PASSIVE_LEVEL. Unconfigure returns the device to the
 * unconfigured state and frees all that was kept.
 */
#include "core/usb_config.h"

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>

#include "core/device_core.h"

namespace {

constexpr ULONG kDescriptorUrbBytes = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr ULONG kPipeUrbBytes = sizeof(struct _URB_PIPE_REQUEST);
constexpr ULONG kDeviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
// The first read of the configuration descriptor takes the header and whatever follows up to this size.
constexpr ULONG kConfigurationHeaderRead = 136;
constexpr ULONG kConfigurationHeaderBytes = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr int32_t kDefaultSampleRate = 44100;

// These sizes hold for the 64-bit structure layout, on which the hand-written byte counts below
// also depend.
static_assert(kDescriptorUrbBytes == 136 && kPipeUrbBytes == 40 && kDeviceDescriptorBytes == 18);
static_assert(kConfigurationHeaderBytes == 9);

// The bytes of the driver's copy of an interface information with n pipes: the structure with n entries
// plus 16 bytes, so that a setting without endpoints still holds the handle and size of a first entry.
constexpr ULONG InterfaceCopyBytes(ULONG pipes) {
    // For 2 pipes this is 88 bytes: 24 for the fields before the pipe array, 48 for two pipe
    // entries and the 16 extra.
    return 24 * pipes + 40;
}
// A select-interface URB with room for n pipes, as the stack expects it.
constexpr ULONG SelectInterfaceUrbBytes(ULONG pipes) {
    // For 2 pipes this is 304 bytes. The interface information starts at byte 32, which leaves
    // 272, so the 88 bytes that SelectInterface copies out lie inside the URB; the margin grows
    // with each pipe.
    return 48 * pipes + 208;
}

const UCHAR* Bytes(const USB_CONFIGURATION_DESCRIPTOR* d) {
    return reinterpret_cast<const UCHAR*>(d);
}

// The same interface number with a different alternate setting counts as another interface,
// because each setting has endpoints and formats of its own.
bool IsOtherInterface(const UCHAR* p, int interfaceNumber, int alternateSetting) {
    return p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && (p[2] != interfaceNumber || p[3] != alternateSetting);
}

constexpr UCHAR kClassSpecificInterface = 0x24;
constexpr UCHAR kFormatTypeSubtype = 2;
// A Type I format descriptor with exactly one discrete sample rate.
constexpr UCHAR kSingleRateFormatLength = 11;

}  // namespace

// ---- descriptor walkers ----
//
// A walk steps by bLength and ends without success when the descriptor at the cursor would not lie inside
// the configuration descriptor (9 bytes, 11 for a format descriptor) or has bLength 0.

namespace {

// Walks from the cursor to the first descriptor that `matches`. `reach` is the room a descriptor needs to
// count as inside; with `ownInterfaceOnly` an interface descriptor of another number or setting ends the
// walk.
template <class Match>
int WalkDescriptors(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor, ULONG reach,
                    bool ownInterfaceOnly, int interfaceNumber, int alternateSetting, Match matches) {
    if (!descriptor) return 0;
    const UCHAR* base = Bytes(descriptor);
    // The cursor is written only on a match, so a failed walk leaves the caller's position as it
    // was. With a length of 100 and a reach of 9, the last position examined is 91.
    for (ULONG pos = *cursor; pos + reach <= length;) {
        const UCHAR* p = base + pos;
        // A step of zero would keep the loop on this descriptor forever.
        if (p[0] == 0) return 0;
        if (matches(p)) {
            *cursor = pos;
            return 1;
        }
        // Tested after the match, and false for the walk's own interface descriptor, so a walk may
        // start on that descriptor.
        if (ownInterfaceOnly && IsOtherInterface(p, interfaceNumber, alternateSetting)) return 0;
        pos += p[0];
    }
    return 0;
}

}  // namespace

// The search includes the descriptor at the cursor, so a second call with an unchanged cursor
// finds the same one.
int FindInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor,
                            int interfaceNumber, int alternateSetting) {
    return WalkDescriptors(descriptor, length, cursor, 9, false, interfaceNumber, alternateSetting,
                           [&](const UCHAR* p) {
                               return p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[2] == interfaceNumber &&
                                      p[3] == alternateSetting;
                           });
}

// The cursor must already stand on the wanted interface descriptor: starting from 0, the first
// interface descriptor of another number or setting would end the walk. Only the first endpoint is
// found.
int FindEndpointDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor,
                           int interfaceNumber, int alternateSetting) {
    return WalkDescriptors(descriptor, length, cursor, 9, true, interfaceNumber, alternateSetting,
                           [](const UCHAR* p) { return p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE; });
}

// Like the endpoint search, this starts from the wanted interface descriptor. The length of 11 is
// 8 fixed bytes plus 3 for one rate, so a format with two rates, 14 bytes long, is passed over.
int FindFormatTypeDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor,
                             int interfaceNumber, int alternateSetting) {
    return WalkDescriptors(descriptor, length, cursor, kSingleRateFormatLength, true, interfaceNumber,
                           alternateSetting, [](const UCHAR* p) {
                               return p[1] == kClassSpecificInterface && p[2] == kFormatTypeSubtype &&
                                      p[0] == kSingleRateFormatLength;
                           });
}

// Returns 1 and sets found only when both the format and an endpoint were read. If the endpoint is
// missing, the format fields are already filled while found stays 0, so callers must go by found
// or the result.
int ReadStreamFormat(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, int interfaceNumber,
                     int alternateSetting, StreamFormatInfo* info) {
    *info = StreamFormatInfo{};
    const UCHAR* base = Bytes(descriptor);
    ULONG cursor = 0;
    if (!FindInterfaceDescriptor(descriptor, length, &cursor, interfaceNumber, alternateSetting)) return 0;
    if (!FindFormatTypeDescriptor(descriptor, length, &cursor, interfaceNumber, alternateSetting)) return 0;
    const UCHAR* f = base + cursor;
    info->formatType = f[3];
    info->channels = f[4];
    info->bitResolution = f[6];
    info->rateCount = f[7];
    // The rate is a 3-byte little-endian number: the bytes 0x44, 0xAC, 0x00 give 44100.
    info->sampleRate = f[8] | (f[9] << 8) | (f[10] << 16);

    // Starts again from the interface descriptor, so the endpoint is found whether it comes before
    // or after the format descriptor.
    cursor = 0;
    if (!FindInterfaceDescriptor(descriptor, length, &cursor, interfaceNumber, alternateSetting)) return 0;
    if (!FindEndpointDescriptor(descriptor, length, &cursor, interfaceNumber, alternateSetting)) return 0;
    const UCHAR* e = base + cursor;
    info->directionIn = (e[2] & USB_ENDPOINT_DIRECTION_MASK) ? 1 : 0;
    info->isochronous = (e[3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS ? 1 : 0;
    // The field is kept as read, low byte first, with no bits masked off.
    info->packetSize = static_cast<uint16_t>(e[4] | (e[5] << 8));
    info->found = 1;
    return 1;
}

// The presence flags and alternate settings are fixed values; only the packet sizes come from the
// descriptor. ReadStreamFormat clears its result first, so an interface it cannot find gives
// packet size 0 and never the figure of the other direction.
void BuildStreamInterfaceSummary(StreamInterfaceSummary* summary,
                                 const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length) {
    *summary = StreamInterfaceSummary{};
    summary->combined = 0;
    summary->inputPresent = 1;
    summary->outputPresent = 1;
    summary->onAlternateSetting = 1;
    summary->offAlternateSetting = 0;
    StreamFormatInfo info;
    ReadStreamFormat(descriptor, length, kAudioOutInterface, 1, &info);
    summary->outputPacketSize = info.packetSize;
    ReadStreamFormat(descriptor, length, kAudioInInterface, 1, &info);
    summary->inputPacketSize = info.packetSize;
}

// ---- pipe binders ----

int CPipeBinder::Bind(CDeviceCore* owner, int number, int alternateSetting) {
    // Tested before the number is used as an index into interfaceInfo.
    if (number < 0 || number >= kMaxInterfaces) return 0;
    // An interface that already has information is used as it stands, and alternateSetting is then
    // ignored. A failed selection returns before any field of the binder changes.
    if (!owner->interfaceInfo[number]) {
        if (!owner->SelectInterface(number, alternateSetting) || !owner->interfaceInfo[number]) return 0;
    }
    // The core and the number must be stored before the pipe is taken, since TakePipeAt looks up
    // the interface information through them.
    core = owner;
    interfaceNumber = number;
    TakePipe();
    return 1;
}

// Copies the handle and packet size out of the interface information. A later SelectInterface
// replaces that information without telling the binder, so the pipe has to be taken again
// afterwards.
void CPipeBinder::TakePipeAt(ULONG index) {
    const USBD_INTERFACE_INFORMATION* info = core ? core->interfaceInfo[interfaceNumber] : nullptr;
    // The pipe count comes from the stack; a pipe the interface does not have gives no handle.
    if (!info || index >= info->NumberOfPipes) {
        pipeHandle = nullptr;
        maximumPacketSize = 0;
        return;
    }
    pipeHandle = info->Pipes[index].PipeHandle;
    maximumPacketSize = info->Pipes[index].MaximumPacketSize;
}

int CPipeBinder::ResetPipe() {
    PoolBuffer urbBuffer;
    if (!urbBuffer.Allocate(kPipeUrbBytes)) return 0;
    PURB urb = static_cast<PURB>(urbBuffer.buffer);
    urb->UrbPipeRequest.Hdr.Length = kPipeUrbBytes;
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    urb->UrbPipeRequest.PipeHandle = pipeHandle;
    NTSTATUS status = core->SubmitUrbSync(urb);
    // The status lies inside the URB and must be read before the buffer is freed.
    USBD_STATUS urbStatus = urb->UrbHeader.Status;
    urbBuffer.Free();
    return (!NT_SUCCESS(status) || urbStatus != USBD_STATUS_SUCCESS) ? 0 : 1;
}

// One stack location more than the device below asks for. CreateBulk and InitIsoTransfer store the
// same figure in the entry.
CCHAR CPipeBinder::GetIrpStackSize() const {
    return static_cast<CCHAR>(core->lowerDevice->StackSize + 1);
}

// The caller owns the IRP and must free it with IoFreeIrp, as CTransferEntry::Destroy does. Null
// means that memory ran out.
PIRP CPipeBinder::AllocateIrp() const {
    CCHAR stackSize = GetIrpStackSize();
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (!irp) return nullptr;
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    return irp;
}

// Needs the summary that ParseStreamDescriptors fills in. After a refused selection active is 0,
// so SelectOffSetting then sends nothing.
int CAudioPipeBinder::SelectOnSetting() {
    active = core->SelectInterface(interfaceNumber, core->streamSummary.onAlternateSetting);
    return active;
}

void CAudioPipeBinder::SelectOffSetting() {
    if (!active) return;
    // The result is ignored and the binder counts as inactive either way, so a second call does
    // nothing.
    core->SelectInterface(interfaceNumber, core->streamSummary.offAlternateSetting);
    active = 0;
}

// ---- topology line groups and physical connections ----

const LineGroupTable RenderLineGroups = {9, {{44100, 3, 0}, {48000, 3, 3}, {96000, 3, 6}}};
// Each group holds a rate, its line count and its first line. The first line is the sum of the
// counts before it (0, 5, 10) and the total is 15; a change to one count must be carried through
// the rest.
const LineGroupTable CaptureLineGroups = {15, {{44100, 5, 0}, {48000, 5, 5}, {96000, 5, 10}}};

int32_t LineGroupTable::GetLineForRate(const LineGroupTable* table, int32_t rate, int32_t lineIndex) {
    // Every row is scanned, not only the counted ones; a rate without a group puts every filter on line 0.
    for (const LineGroup& group : table->groups) {
        if (group.sampleRate != rate) continue;
        // For the render table at 48000, line index 1 gives 3 + 1 = 4.
        if (lineIndex >= 0 && lineIndex < group.lineCount) return group.firstLine + lineIndex;
        // An index outside the group falls back to its first line, so render index 7 at 48000
        // gives 3.
        return group.firstLine;
    }
    return 0;
}

void TopologyLineMaps::Init() {
    renderLineCount = RenderLineGroups.lineCount;
    captureLineCount = CaptureLineGroups.lineCount;
    int32_t captureBase = renderLineCount + captureLineCount + renderLineCount;
    // Fills every slot of both maps, also those beyond the line counts, so each index that passes
    // the range check in PhysicalConnectionsFor reads a set value.
    for (int32_t i = 0; i < kMaxLines; ++i) {
        renderLinePins[i] = i;
        captureLinePins[i] = i + captureBase;
    }
}

int PhysicalConnectionsFor(int kind, int32_t lineIndex, int32_t sampleRate, const TopologyLineMaps* maps,
                           PhysicalConnection out[2]) {
    int32_t renderLine = LineGroupTable::GetLineForRate(&RenderLineGroups, sampleRate, lineIndex);
    int32_t captureLine = LineGroupTable::GetLineForRate(&CaptureLineGroups, sampleRate, lineIndex);
    // The lines index fixed arrays in the maps, so a line beyond them produces no connection.
    auto inMap = [](int32_t line) { return line >= 0 && line < TopologyLineMaps::kMaxLines; };
    int count = 0;
    switch (kind) {
        case kWaveKindRenderCapture:
            if (inMap(renderLine))
                out[count++] = {0, 0, static_cast<ULONG>(maps->renderLinePins[renderLine])};
            if (inMap(captureLine))
                out[count++] = {1, static_cast<ULONG>(maps->captureLinePins[captureLine]), 3};
            break;
        case kWaveKindCapture:
            if (inMap(captureLine))
                out[count++] = {1, static_cast<ULONG>(maps->captureLinePins[captureLine]), 1};
            break;
        default:
            break;
    }
    return count;
}

// ---- the device core's USB operations ----

NTSTATUS CDeviceCore::SendInternalRequest(ULONG ioControlCode, PVOID argument1, PVOID argument2) {
    // A torn-down core has no device below it.
    if (!lowerDevice) return STATUS_NO_SUCH_DEVICE;
    // The event and the status block live on this stack frame, so the method may not return while
    // the request is pending. That is why the wait below has no timeout and is not alertable.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // The I/O manager frees an IRP built this way when it completes, so it must not be touched
    // after IofCallDriver. TRUE makes it an internal device control request.
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, lowerDevice, nullptr, 0, nullptr, 0, TRUE, &event,
                                             &ioStatus);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The arguments go into the next stack location because that is the one the driver below
    // reads.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    NTSTATUS status = IofCallDriver(lowerDevice, irp);
    // Any other status is already final. After a pending request the real result is in ioStatus,
    // which is filled before the event is signalled.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS CDeviceCore::SubmitUrbSync(PURB urb) {
    return SendInternalRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr);
}

// Both results must be good: the IRP status tells whether the request was carried out, and the URB
// status what the USB stack made of it.
int CDeviceCore::SubmitUrbChecked(PURB urb) {
    NTSTATUS status = SubmitUrbSync(urb);
    return NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status) ? 1 : 0;
}

// Asks for the descriptor with index 0 of the given type. The buffer must hold at least length
// bytes and stays the caller's.
int CDeviceCore::ReadDescriptor(UCHAR descriptorType, PVOID buffer, ULONG length) {
    PoolBuffer urbBuffer;
    if (!urbBuffer.Allocate(kDescriptorUrbBytes)) return 0;
    PURB urb = static_cast<PURB>(urbBuffer.buffer);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = kDescriptorUrbBytes;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = length;
    request.TransferBufferMDL = nullptr;
    request.UrbLink = nullptr;
    request.DescriptorType = descriptorType;
    request.Index = 0;
    request.LanguageId = 0;
    int ok = SubmitUrbChecked(urb);
    urbBuffer.Free();
    return ok;
}

// Stops at the first step that fails, since each needs the one before. Descriptors already read
// then stay allocated until FreeDescriptors runs.
int CDeviceCore::Configure() {
    return ReadDeviceDescriptor() && ReadConfigurationDescriptor() && SelectConfiguration();
}

// The order matters: Deconfigure builds its request from the configuration descriptor, which
// FreeDescriptors releases.
void CDeviceCore::Unconfigure() {
    Deconfigure();
    FreeDescriptors();
}

int CDeviceCore::ReadDeviceDescriptor() {
    PoolBuffer descriptor;
    if (!descriptor.Allocate(kDeviceDescriptorBytes)) return 0;
    if (!ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, descriptor.buffer, kDeviceDescriptorBytes)) {
        descriptor.Free();
        return 0;
    }
    // The pool block now belongs to the device core and outlives the local holder; FreeDescriptors
    // releases it.
    deviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(descriptor.buffer);
    return 1;
}

int CDeviceCore::ReadConfigurationDescriptor() {
    PoolBuffer header;
    if (!header.Allocate(kConfigurationHeaderRead)) return 0;
    if (!ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, header.buffer, kConfigurationHeaderRead)) {
        header.Free();
        return 0;
    }
    const auto* headerDescriptor = static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(header.buffer);
    // Both figures are copied out because the header buffer is freed before they are used.
    USHORT totalLength = headerDescriptor->wTotalLength;
    UCHAR interfaces = headerDescriptor->bNumInterfaces;
    header.Free();
    // The device's own counts are bounds for everything that follows: a descriptor shorter than its header
    // or with more interfaces than the driver keeps slots for is refused.
    if (totalLength < kConfigurationHeaderBytes || interfaces > kMaxInterfaces) return 0;

    PoolBuffer whole;
    // The second buffer has exactly the announced size: a wTotalLength of 200 means a first read
    // of 136 bytes and then one of 200.
    if (!whole.Allocate(totalLength)) return 0;
    int ok = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, whole.buffer, totalLength);
    if (ok) {
        // The USB stack walks the descriptor by its own wTotalLength: it must still be the length of the
        // buffer it lies in.
        const auto* d = static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(whole.buffer);
        ok = d->wTotalLength == totalLength && d->bNumInterfaces <= kMaxInterfaces;
    }
    if (!ok) {
        whole.Free();
        return 0;
    }
    // Stored only after the checks, so a configuration descriptor held by the core has passed them
    // and its wTotalLength equals configurationLength.
    configurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole.buffer);
    configurationLength = totalLength;
    return 1;
}

int CDeviceCore::SelectConfiguration() {
    USHORT size = 0;
    // This call allocates the URB from pool and reports its size; the URB has to be freed with
    // ExFreePool on each path.
    PURB urb = USBD_CreateConfigurationRequest(configurationDescriptor, &size);
    if (!urb) return 0;
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = size;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
    if (!SubmitUrbChecked(urb)) {
        ExFreePool(urb);
        return 0;
    }
    // The interface information of this request is not kept: every interface the driver uses is selected
    // again on its own.
    configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    // This points at the same block as configurationDescriptor and is no copy, so it must never be
    // freed on its own.
    selectedConfiguration = configurationDescriptor;
    selectedConfigurationLength = configurationDescriptor->wTotalLength;
    return 1;
}

void CDeviceCore::Deconfigure() {
    if (!configurationDescriptor) return;
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(configurationDescriptor, &size);
    if (!urb) return;
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = size;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;  // the unconfigured state
    // The result is ignored so that teardown goes on even when the device no longer answers.
    SubmitUrbSync(urb);
    ExFreePool(urb);
    selectedConfiguration = nullptr;
    selectedConfigurationLength = 0;
}

void CDeviceCore::FreeDescriptors() {
    // Every slot, whatever the descriptor says about its interface count.
    for (PUSBD_INTERFACE_INFORMATION& info : interfaceInfo) {
        // The tag 0 frees the block without a tag check. Each pointer is cleared afterwards, so a
        // second call finds nothing to free.
        if (info) ExFreePoolWithTag(info, 0);
        info = nullptr;
    }
    if (deviceDescriptor) ExFreePoolWithTag(deviceDescriptor, 0);
    deviceDescriptor = nullptr;
    if (configurationDescriptor) ExFreePoolWithTag(configurationDescriptor, 0);
    configurationDescriptor = nullptr;
    configurationLength = 0;
    configurationHandle = nullptr;
}

// Selects an alternate setting on the device and replaces the stored interface information.
// Pointers into the old information become invalid, and pipe handles taken from it need to be
// taken again.
int CDeviceCore::SelectInterface(int number, int alternateSetting) {
    if (number < 0 || number >= kMaxInterfaces || !configurationDescriptor) return 0;
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptor(
        configurationDescriptor, static_cast<UCHAR>(number), static_cast<UCHAR>(alternateSetting));
    if (!found) return 0;
    // The endpoint count of the descriptor sizes both the URB and the kept copy.
    ULONG pipes = found->bNumEndpoints;
    ULONG urbBytes = SelectInterfaceUrbBytes(pipes);
    PoolBuffer urbBuffer;
    if (!urbBuffer.Allocate(static_cast<int32_t>(urbBytes))) return 0;
    PURB urb = static_cast<PURB>(urbBuffer.buffer);
    struct _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    request.Hdr.Length = static_cast<USHORT>(urbBytes);
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.ConfigurationHandle = configurationHandle;
    PUSBD_INTERFACE_INFORMATION info = &request.Interface;
    // The length counts from the Interface member to the end of the URB: for 2 pipes 304 - 32 =
    // 272.
    info->Length = static_cast<USHORT>(urbBytes - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    info->InterfaceNumber = static_cast<UCHAR>(number);
    info->AlternateSetting = static_cast<UCHAR>(alternateSetting);
    // The caller of the USB stack has to set these two fields for each pipe; the stack fills in
    // the handle and packet size.
    for (ULONG i = 0; i < pipes; ++i) {
        info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        info->Pipes[i].PipeFlags = 0;
    }
    // A selection the stack refused in the URB did not happen: its information is not taken.
    if (!SubmitUrbChecked(urb)) {
        urbBuffer.Free();
        return 0;
    }
    // Only now is the old information dropped, so a refused selection leaves the previous one
    // usable.
    if (interfaceInfo[number]) ExFreePoolWithTag(interfaceInfo[number], 0);
    // Cleared before the copy is allocated, so running out of memory leaves an empty slot and no
    // freed pointer. Bind then selects the interface again.
    interfaceInfo[number] = nullptr;
    ULONG copyBytes = InterfaceCopyBytes(pipes);
    PoolBuffer copy;
    if (!copy.Allocate(static_cast<int32_t>(copyBytes))) {
        urbBuffer.Free();
        return 0;
    }
    RtlCopyMemory(copy.buffer, info, copyBytes);
    auto* kept = static_cast<PUSBD_INTERFACE_INFORMATION>(copy.buffer);
    // The copy holds the pipes of the descriptor, whatever count the stack reported.
    if (kept->NumberOfPipes > pipes) kept->NumberOfPipes = pipes;
    interfaceInfo[number] = kept;
    urbBuffer.Free();
    return 1;
}

void CDeviceCore::QueryBusInterface(PDEVICE_OBJECT pdo) {
    // The IRP is allocated here, read after completion and freed at the end, so the completion
    // routine has to keep the I/O manager from finishing it.
    PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
    if (!irp) return;
    // Plug-and-play requests start out as not supported; the bus changes the status only when it answers.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    // Zeroed, so the null tests on its function pointers below are meaningful.
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IofCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    if (NT_SUCCESS(status)) {
        // When the query fails or the function is absent, highSpeed keeps its former value.
        if (bus.IsDeviceHighSpeed) highSpeed = static_cast<UCHAR>(bus.IsDeviceHighSpeed(bus.BusContext));
        // A successful query holds a reference on the bus interface. It is released only after the
        // last call through it.
        if (bus.InterfaceDereference) bus.InterfaceDereference(bus.BusContext);
    }
    IoFreeIrp(irp);
}

int CDeviceCore::IsPortConnected() {
    ULONG portStatus = 0;
    NTSTATUS status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, nullptr);
    // A request that fails counts as not connected, which includes a core with no device below it.
    if (!NT_SUCCESS(status)) return 0;
    return (portStatus & USBD_PORT_CONNECTED) ? 1 : 0;
}

int32_t CDeviceCore::ReadDeviceSampleRate(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length) {
    if (!descriptor) return kDefaultSampleRate;
    // The rate is read at a fixed place: the first tSamFreq of a Type I format descriptor that follows the
    // interface descriptor and a 7-byte class-specific general descriptor.
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptor(
        const_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor), kAudioOutInterface, 1);
    if (!found) return kDefaultSampleRate;
    const UCHAR* base = Bytes(descriptor);
    // The 24 bytes are 9 for the interface descriptor, 7 for the general one and 8 into the format
    // descriptor. With the interface at offset 18 the rate lies at 42 to 44, so the descriptor
    // must have at least 45 bytes.
    ULONG offset = static_cast<ULONG>(reinterpret_cast<const UCHAR*>(found) - base) + 24;
    if (offset + 3 > length) return kDefaultSampleRate;
    // The bytes 0x80, 0xBB, 0x00 give 48000.
    return base[offset] | (base[offset + 1] << 8) | (base[offset + 2] << 16);
}

// Without a configuration descriptor this still completes, with a rate of 44100 and both packet
// sizes 0.
void CDeviceCore::ParseStreamDescriptors() {
    sampleRate = ReadDeviceSampleRate(configurationDescriptor, configurationLength);
    BuildStreamInterfaceSummary(&streamSummary, configurationDescriptor, configurationLength);
}

int CDeviceCore::SelectMidiInterface() {
    // At full speed this answers success without parsing the stream descriptors or selecting
    // anything, so highSpeed must be known before the call.
    if (!highSpeed) return 1;
    ParseStreamDescriptors();
    midiAlternateSetting = GetEffectiveMidiInLite() ? 1 : 0;
    return SelectInterface(kMidiInterface, midiAlternateSetting);
}

int CDeviceCore::SetMidiAlternateSetting(int32_t alternateSetting) {
    // At full speed, or when the setting is already in force, no request is sent and the answer is
    // still success.
    if (!highSpeed || alternateSetting == midiAlternateSetting) return 1;
    if (!SelectInterface(kMidiInterface, alternateSetting)) return 0;
    // Updated only after the device accepted the setting, so a failed switch can be tried again
    // and is not taken for done.
    midiAlternateSetting = alternateSetting;
    return 1;
}
