#include "core/request_dispatcher.h"

#include <wdm.h>
#include <usbioctl.h>

#include "core/device_context.h"

namespace {

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The three requests whose data goes by direct I/O; every other code is buffered.
bool IsDirectFunction(ULONG function) {
    return function == 0x822 || function == 0x836 || function == 0x850;
}

// A buffered request's system buffer holds the input and room for the output. The output part beyond the
// input goes back to the caller whole, so it must not carry what the buffer held before.
void ClearOutputBeyondInput(PIRP irp, const IO_STACK_LOCATION* stack) {
    if (QzCodeMethod(stack->Parameters.DeviceIoControl.IoControlCode) != METHOD_BUFFERED) return;
    ULONG input = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG output = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (buffer && output > input) RtlZeroMemory(buffer + input, output - input);
}

constexpr WCHAR kNoHostName[] = L"NoHostName";
constexpr ULONG kControllerNameWorkBytes = 2052;  // the hub-name structure with the longest name and a NUL

}  // namespace

RequestRoute RouteForCode(ULONG code) {
    // Device type FILE_DEVICE_UNKNOWN and FILE_ANY_ACCESS; whole codes are compared.
    if ((code & 0xFFFFC000u) != QzPrivateCode(0, 0)) return RequestRoute::Unknown;
    ULONG function = QzCodeFunction(code);
    ULONG method = QzCodeMethod(code);
    if (method != (IsDirectFunction(function) ? METHOD_OUT_DIRECT : METHOD_BUFFERED))
        return RequestRoute::Unknown;
    switch (function) {
        case 0x80d:
        case 0x80e:
        case 0x80f:
        case 0x810:
        case 0x811:
        case 0x812:
        case 0x813:
        case 0x87a:
        case 0x87b:
            return RequestRoute::DeviceLevel;
        case 0x814:
        case 0x847:
        case 0x848:
        case 0x849:
        case 0x84a:
        case 0x84b:
        case 0x84c:
        case 0x84d:
        case 0x84e:
        case 0x84f:
        case 0x850:
        case 0x851:
        case 0x852:
        case 0x854:
        case 0x855:
        case 0x856:
        case 0x857:
        case 0x858:
        case 0x8fa:
            return RequestRoute::Asio;
        case 0x815:
        case 0x816:
        case 0x819:
        case 0x81a:
        case 0x81b:
        case 0x81c:
        case 0x81d:
        case 0x81e:
        case 0x81f:
        case 0x820:
        case 0x822:
        case 0x829:
        case 0x82a:
        case 0x82d:
        case 0x82e:
        case 0x82f:
        case 0x830:
        case 0x831:
        case 0x832:
        case 0x833:
        case 0x834:
        case 0x836:
            return RequestRoute::QueueChannel;
        case 0x83d:
        case 0x83e:
        case 0x83f:
        case 0x840:
        case 0x841:
        case 0x842:
        case 0x843:
        case 0x844:
        case 0x845:
            return RequestRoute::DescriptorChannel;
        case 0x85a:
        case 0x85b:
        case 0x85c:
        case 0x85d:
        case 0x85e:
        case 0x85f:
            return RequestRoute::MidiOut;
        case 0x865:
        case 0x866:
        case 0x867:
        case 0x868:
        case 0x869:
        case 0x86a:
            return RequestRoute::MidiIn;
        case 0x88c:
        case 0x88d:
        case 0x88e:
        case 0x88f:
        case 0x890:
            return RequestRoute::CheckStarted;
        default:
            return RequestRoute::Unknown;
    }
}

NTSTATUS AnswerWithoutEngine(RequestRoute route) {
    switch (route) {
        case RequestRoute::MidiOut:
        case RequestRoute::MidiIn:
            return STATUS_SUCCESS;
        case RequestRoute::Unknown:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

bool IsUnwindingRequest(ULONG code) {
    return code == IOCTL_ASIO_RELEASE_BUFFERS || code == IOCTL_ASIO_UNREGISTER_EVENTS ||
           code == IOCTL_MIDI_OUT_CLOSE || code == IOCTL_MIDI_IN_CLOSE;
}

NTSTATUS DispatchPrivateRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    CDeviceContext* context = nullptr;
    if (deviceObject && deviceObject->DeviceExtension && TagOf(deviceObject)->IsControlDevice())
        context = ContextOf(deviceObject);
    if (!context) return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    RequestRoute route = RouteForCode(code);
    CDeviceCore& core = context->core;
    // Read once: the flag changes only in the first start stage.
    int highSpeed = core.highSpeed;
    ClearOutputBeyondInput(irp, stack);

    NTSTATUS status;
    if (code == IOCTL_ASIO_LINK_EXCHANGE && irp->RequestorMode == UserMode) {
        // The exchange hands kernel addresses from one driver to another; it is not for user mode.
        status = STATUS_INVALID_PARAMETER;
    } else if (route != RequestRoute::Unknown && core.deviceState == DS_STOPPED &&
               !IsUnwindingRequest(code)) {
        // A handle held across the teardown keeps the context, but the device behind it is gone.
        status = STATUS_DELETE_PENDING;
    } else {
        switch (route) {
            case RequestRoute::DeviceLevel:
                status = core.HandleDeviceRequest(irp);
                break;
            case RequestRoute::CheckStarted:
                status = highSpeed ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
                break;
            default:
                // The engine handlers answer here at high speed once their engines are part of the device;
                // until then the device answers as one without the engine, which is what full speed does.
                status = AnswerWithoutEngine(route);
                break;
        }
    }
    // Information is the output length on success and failure alike; the I/O manager copies buffered
    // output back only for a status that is not an error.
    return CompleteRequest(irp, status, outputLength);
}

// ---- device-level requests ----

PVOID CDeviceCore::GetRequestBuffer(PIRP irp, ULONG layoutBytes) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    if (!buffer || stack->Parameters.DeviceIoControl.InputBufferLength < layoutBytes ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < layoutBytes)
        return nullptr;
    return buffer;
}

NTSTATUS CDeviceCore::HandleDeviceRequest(PIRP irp) {
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
        case IOCTL_GET_INF_PATH:
            return GetInfPathRequest(irp);
        case IOCTL_GET_BUSY: {
            auto* busy = static_cast<ULONG*>(GetRequestBuffer(irp, sizeof(ULONG)));
            if (!busy) return STATUS_INVALID_HANDLE;
            *busy = IsBusy();
            return STATUS_SUCCESS;
        }
        case IOCTL_GET_HOST_CONTROLLER_NAME:
            return GetHostControllerNameRequest(GetRequestBuffer(irp, sizeof(HostControllerName)));
        case IOCTL_GET_CHANNEL_COUNTS:
            return GetInfoRequest(GetRequestBuffer(irp, sizeof(ChannelCounts)));
        case IOCTL_GET_HIGH_SPEED: {
            auto* flag = static_cast<ULONG*>(GetRequestBuffer(irp, sizeof(ULONG)));
            if (!flag) return STATUS_INVALID_HANDLE;
            *flag = static_cast<ULONG>(highSpeed);
            return STATUS_SUCCESS;
        }
        case IOCTL_SET_MIDI_IN_LITE_OVERRIDE:
            return SetMidiInLiteOverrideRequest(irp);
        case IOCTL_GET_INTERFACE_VERSION: {
            auto* version = static_cast<ULONG*>(GetRequestBuffer(irp, sizeof(ULONG)));
            if (!version) return STATUS_INVALID_HANDLE;
            *version = QZ_INTERFACE_VERSION;
            return STATUS_SUCCESS;
        }
        case IOCTL_GET_SETTINGS:
            return GetSettingsRequest(irp);
        case IOCTL_SET_SETTINGS:
            return SetSettingsRequest(irp);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

int CDeviceCore::IsBusy() {
    // Busy is an open MIDI output cable, a MIDI input port with listeners or a started stream engine, and
    // only a high-speed device runs them. The MIDI engine reports its use here once it is part of the core.
    if (!highSpeed) return 0;
    return streamEngine.mode != 0 ? 1 : 0;
}

NTSTATUS CDeviceCore::GetHostControllerNameRequest(PVOID buffer) {
    if (!buffer) return STATUS_INVALID_HANDLE;
    auto* reply = static_cast<HostControllerName*>(buffer);
    PoolBuffer work;
    if (!work.Allocate(kControllerNameWorkBytes)) return STATUS_INSUFFICIENT_RESOURCES;
    auto* hubName = static_cast<PUSB_HUB_NAME>(work.buffer);
    NTSTATUS status = SendInternalRequest(
        IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, hubName,
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(HostControllerName::kMaxNameBytes)));
    auto* bytes = reinterpret_cast<UCHAR*>(reply->name);
    if (NT_SUCCESS(status)) {
        // The stack reports the whole name's length, even when it offered less room.
        ULONG length = hubName->ActualLength;
        if (length > HostControllerName::kMaxNameBytes) length = HostControllerName::kMaxNameBytes;
        RtlCopyMemory(bytes, hubName->HubName, length);
        bytes[length] = 0;
        bytes[length + 1] = 0;
        reply->nameLength = length;
    } else {
        RtlCopyMemory(bytes, kNoHostName, sizeof(kNoHostName));
        reply->nameLength = sizeof(kNoHostName) - sizeof(WCHAR);
    }
    work.Free();
    return STATUS_SUCCESS;
}

NTSTATUS CDeviceCore::GetInfoRequest(PVOID buffer) {
    if (!buffer) return STATUS_INVALID_HANDLE;
    auto* counts = static_cast<ChannelCounts*>(buffer);
    counts->one = 1;
    counts->outputChannels = 6;
    counts->inputChannels = 10;
    return STATUS_SUCCESS;
}
