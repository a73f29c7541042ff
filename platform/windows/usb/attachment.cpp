// One plugged device as the bus driver sees it: the internal requests on its PDO, its configuration and
// pipes, the bus interface, and unplugging.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bus_internal.h"

namespace sim::usb::detail {

using sim::detail::K;

namespace {

// Offsets of the variable-length tails, not the sizes of the structs, because each struct already
// declares one trailing array element. The length checks below add the real number of entries to
// these headers, so an interface without endpoints needs no room for a pipe.
constexpr uint32_t kInterfaceInfoHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr uint32_t kSelectConfigurationHeader = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr uint32_t kSelectInterfaceHeader = offsetof(struct _URB_SELECT_INTERFACE, Interface);

// Bytes an interface entry must offer for this many pipes: with 0 pipes just the header, with 2
// pipes the header plus two pipe records.
uint32_t InterfaceInfoSize(uint32_t pipes) {
    return kInterfaceInfoHeader + pipes * sizeof(USBD_PIPE_INFORMATION);
}

// The status has to be in the IRP before it completes, and the IRP belongs to its owner again
// afterwards, so callers pass on their own copy of the status and leave the IRP alone.
void CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

AttachmentImpl::AttachmentImpl(BusImpl& bus, ControllerImpl& controller, std::shared_ptr<Device> device,
                               PlugOptions options, int portNumber)
    : bus_(bus),
      controller_(controller),
      device_(std::move(device)),
      options_(std::move(options)),
      port_(portNumber) {}

// ---- Attachment ----

_DEVICE_OBJECT* AttachmentImpl::Pdo() {
    // Once OnRemoved has set pdoDeleted the pointer is stale, so callers get null instead.
    Lock l = K().Acquire();
    return pdoDeleted ? nullptr : pdo;
}

// Follows the same rule as the port-status request in DispatchInternal, so a test and a driver
// read the same value.
uint32_t AttachmentImpl::PortStatus() const {
    Lock l = K().Acquire();
    return plugged_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : options_.portStatusAfterUnplug;
}

bool AttachmentImpl::Plugged() const {
    Lock l = K().Acquire();
    return plugged_;
}

size_t AttachmentImpl::Outstanding() const {
    Lock l = K().Acquire();
    return outstanding_;
}

int AttachmentImpl::InterfaceReferences() const {
    Lock l = K().Acquire();
    return interfaceRefs_;
}

int AttachmentImpl::Configuration() const {
    Lock l = K().Acquire();
    return configurationValue_;
}

int AttachmentImpl::AlternateSetting(uint8_t interfaceNumber) const {
    Lock l = K().Acquire();
    auto it = interfaces_.find(interfaceNumber);
    return it == interfaces_.end() ? -1 : it->second.alternate;
}

// Cuts the device off in one locked step and tells PnP afterwards. A second call, or one after
// OnRemoved, returns at the plugged_ check, so Detached runs once per device.
void AttachmentImpl::Unplug() {
    std::vector<Transfer*> failed;
    PDEVICE_OBJECT gone = nullptr;
    {
        Lock l = K().Acquire();
        if (!plugged_) return;
        // Cleared under the same lock that DispatchInternal holds while testing it, so a control
        // request either finishes before the unplug or gets the device-gone outcome.
        plugged_ = false;
        // Transfers on the pipes and ones still waiting for the device fail promptly.
        CloseAll(Outcome::Gone(), &failed);
        // CloseAll only collects the transfers; they are handed on here while the lock is still
        // held, after their pipes have left the table.
        DeferCompletion(l, failed);
        configurationValue_ = 0;
        configurationHandle_ = nullptr;
        device_->Detached();
        // Read under the lock and used after it is released. A PDO that is already deleted is not
        // announced.
        gone = pdoDeleted ? nullptr : pdo;
    }
    if (gone) sim::Pnp(bus_.machine()).Gone(gone);
}

// The PDO has been deleted. After an Unplug only the two flags change, since the pipes and the
// configuration are already gone; otherwise the same teardown runs here, without a report to PnP.
void AttachmentImpl::OnRemoved() {
    Lock l = K().Acquire();
    removed_ = true;
    pdoDeleted = true;
    if (plugged_) {
        // The PDO goes while the device is still there (shutdown): nothing can reach it any more.
        plugged_ = false;
        std::vector<Transfer*> failed;
        CloseAll(Outcome::Gone(), &failed);
        DeferCompletion(l, failed);
        configurationValue_ = 0;
        configurationHandle_ = nullptr;
        device_->Detached();
    }
}

// ---- Port ----

Time AttachmentImpl::Now() const {
    // Takes no lock, like ScheduleAt, Cancel and ReportViolation: a device model calls these from
    // inside bus calls, where the machine lock is already held. Only Locked acquires it.
    return K().now;
}

uint64_t AttachmentImpl::ScheduleAt(Time at, std::function<void()> fn) {
    return K().ScheduleAt(at, std::move(fn));
}

void AttachmentImpl::Cancel(uint64_t event) {
    K().CancelEvent(event);
}

void AttachmentImpl::ReportViolation(const std::string& message) {
    K().Fail("usb", "device on port " + std::to_string(port_) + ": " + message);
}

void AttachmentImpl::Locked(const std::function<void()>& fn) {
    // The lock is held for the whole of fn, so the state fn changes cannot be seen half updated by
    // a bus call.
    Lock l = K().Acquire();
    fn();
}

// Builds the ID from the device descriptor, asking the device directly, so neither fault injection
// nor the outstanding count is involved. It takes no lock of its own, so the caller must hold it
// for the device call.
std::string AttachmentImpl::HardwareId() {
    uint8_t d[18] = {};
    uint32_t n = 0;
    Setup s{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, sizeof d};
    char text[40] = "USB\\UNKNOWN";
    // The vendor ID is at bytes 8 and 9 and the product ID at 10 and 11, low byte first, so 12
    // bytes are enough. Bytes 34 12 78 56 (hex) give USB\VID_1234&PID_5678. A shorter answer or a
    // refusal leaves the unknown ID.
    if (device_->Control(s, d, &n) == Handshake::Ack && n >= 12)
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", d[8] | d[9] << 8, d[10] | d[11] << 8);
    return text;
}

// ---- requests ----

bool AttachmentImpl::Injected(Lock& l, Request request, Outcome* outcome, uint32_t tag, uint64_t size) {
    (void)l;
    // Asks the fault points whether this request fails. The Lock parameter is unused and only
    // shows that the caller holds the lock. On true the caller returns the outcome without
    // carrying out the request.
    std::string point = FaultPointName(request);
    if (!K().faults.ShouldFail(FaultCall{point, tag, size, device_.get(), {}})) return false;
    // Without a SetFailure for this kind the default Failure applies: STATUS_UNSUCCESSFUL for the
    // IRP and USBD_STATUS_REQUEST_FAILED for the URB.
    auto it = bus_.failures.find(request);
    Failure f = it == bus_.failures.end() ? Failure{} : it->second;
    *outcome = Outcome{f.irpStatus, f.urbStatus};
    return true;
}

// Turns the handshake of a control transfer into the IRP and URB status pair. NAK becomes a
// timeout because nothing here retries it. On a failure the length is zeroed, so callers copy no
// data back; on ACK the device's length is passed on unchecked and the callers clamp it.
Outcome AttachmentImpl::ControlTransfer(const Setup& setup, uint8_t* data, uint32_t* length) {
    Handshake h = device_->Control(setup, data, length);
    if (h == Handshake::Ack) return Outcome::Ok();
    *length = 0;
    return h == Handshake::Stall ? Outcome::Stalled() : Outcome{STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT};
}

// Completes a synchronous request either inside the caller's IofCallDriver or later on the DPC
// context. It must be called without the machine lock, which it acquires itself and which must not
// be held while completion routines run.
NTSTATUS AttachmentImpl::Finish(PIRP irp, NTSTATUS status, bool inlineCompletion) {
    if (inlineCompletion) {
        CompleteIrp(irp, status);
        return status;
    }
    // The device's answer arrives after the request left the caller: the request pends and completes on
    // the DPC context.
    IoMarkIrpPending(irp);
    // The real result travels in the IRP, while the caller of the driver sees only STATUS_PENDING.
    // It is stored before the work is queued, since afterwards the DPC may complete the IRP at any
    // moment.
    irp->IoStatus.Status = status;
    {
        Lock l = K().Acquire();
        // Raised under the same lock hold that queues the work, so the count covers the request
        // from the moment it pends.
        ++outstanding_;
        K().QueueDpcWork(
            l,
            [this, irp] {
                {
                    // Lowered before the completion, so a completion routine that reads
                    // Outstanding no longer finds this request in it. The inner scope drops the
                    // lock first, because that routine may call back into the bus.
                    Lock inner = K().Acquire();
                    --outstanding_;
                }
                IofCompleteRequest(irp, IO_NO_INCREMENT);
            },
            nullptr);
    }
    return STATUS_PENDING;
}

// Entry point for internal device controls on the PDO. Bulk and isochronous URBs go to
// SubmitTransfer, which takes over the IRP. The other known requests compute a status under the
// lock, release it at the end of their case block and meet at Finish.
NTSTATUS AttachmentImpl::DispatchInternal(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    bool inlineCompletion;
    NTSTATUS status;
    switch (code) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB: {
            auto* urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
            if (urb && (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER ||
                        urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER))
                return SubmitTransfer(irp, urb);
            Outcome o;
            {
                Lock l = K().Acquire();
                // Copied under the lock because the options can be changed while the device is
                // plugged in; Finish uses the copy after the lock is gone.
                inlineCompletion = options_.inlineCompletion;
                if (!urb) {
                    o = Outcome::Invalid();
                } else if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
                    // Only the common header is checked here. Each handler compares the length
                    // with its own structure before it reads further fields.
                    o = Outcome::Invalid();
                } else if (!plugged_) {
                    o = Outcome::Gone();
                } else {
                    // The handlers run with the lock held, as the device model expects, and return
                    // an outcome instead of completing the IRP.
                    switch (urb->UrbHeader.Function) {
                        case URB_FUNCTION_SELECT_CONFIGURATION:
                            o = SelectConfiguration(l, urb);
                            break;
                        case URB_FUNCTION_SELECT_INTERFACE:
                            o = SelectInterface(l, urb);
                            break;
                        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
                            o = GetDescriptor(l, urb);
                            break;
                        case URB_FUNCTION_RESET_PIPE:
                            o = ResetPipe(l, urb);
                            break;
                        case URB_FUNCTION_VENDOR_DEVICE:
                            o = VendorDevice(l, urb);
                            break;
                        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                            o = GetFrameNumber(l, urb);
                            break;
                        default:
                            o = Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION};
                    }
                }
                // The two statuses are reported separately: the URB gets its own code and the IRP
                // gets o.irp, which lets an injected failure set one without the other. A null URB
                // leaves only the IRP status.
                if (urb) urb->UrbHeader.Status = o.urb;
            }
            status = o.irp;
            break;
        }
        // There is no plugged_ test that refuses the request: after an unplug it still succeeds
        // and returns the configured status, which is how a driver can learn that the device has
        // gone.
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            auto* out = static_cast<PULONG>(sl->Parameters.Others.Argument1);
            Lock l = K().Acquire();
            inlineCompletion = options_.inlineCompletion;
            Outcome o;
            if (!out) {
                status = STATUS_INVALID_PARAMETER;
            } else if (Injected(l, Request::GetPortStatus, &o)) {
                status = o.irp;
            } else {
                *out = plugged_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : options_.portStatusAfterUnplug;
                status = STATUS_SUCCESS;
            }
            break;
        }
        case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
            auto* name = static_cast<PUSB_HUB_NAME>(sl->Parameters.Others.Argument1);
            ULONG offered = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(sl->Parameters.Others.Argument2));
            Lock l = K().Acquire();
            inlineCompletion = options_.inlineCompletion;
            Outcome o;
            if (!name) {
                status = STATUS_INVALID_PARAMETER;
            } else if (Injected(l, Request::GetControllerName, &o)) {
                status = o.irp;
            } else {
                const std::u16string& n = controller_.Name();
                ULONG bytes = static_cast<ULONG>(n.size() * sizeof(WCHAR));
                // The full length of the name without its terminator, even when less is copied, so
                // a caller can tell that the name was cut and ask again with more room.
                name->ActualLength = bytes;
                // Whole characters only; the terminator follows when the room offered allows it.
                ULONG copy = std::min(bytes, offered) & ~1u;
                // The default name has 16 characters, 32 bytes. An offer of 34 bytes gets the name
                // and its terminator, 33 gets the name without one, and 11 gets 10 bytes, which is
                // five characters.
                std::memcpy(name->HubName, n.data(), copy);
                if (copy == bytes && bytes + sizeof(WCHAR) <= offered)
                    name->HubName[bytes / sizeof(WCHAR)] = 0;
                status = STATUS_SUCCESS;
            }
            break;
        }
        default:
            // Unknown codes complete at once in the caller, whatever the inlineCompletion option
            // says.
            CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The case blocks have released their locks by now, which Finish relies on.
    return Finish(irp, status, inlineCompletion);
}

// ---- configuration ----

const uint8_t* AttachmentImpl::FindInterfaceDescriptor(uint8_t number, uint8_t alternate) const {
    // Searches the bus driver's own copy of the configuration descriptor, which is empty while the
    // device is unconfigured. The result points into that copy and must not be kept once
    // configuration_ changes.
    if (configuration_.empty()) return nullptr;
    auto* config =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(configuration_.data()));
    return reinterpret_cast<const uint8_t*>(USBD_ParseConfigurationDescriptor(config, number, alternate));
}

// Handles of closed pipes are no longer in the map, so a stale handle gives null rather than
// another pipe.
Pipe* AttachmentImpl::FindPipe(USBD_PIPE_HANDLE handle) {
    auto it = pipes_.find(handle);
    return it == pipes_.end() ? nullptr : it->second.get();
}

// Closes one pipe and appends its queued transfers to failed; the caller passes them to
// DeferCompletion. An unknown handle is ignored.
void AttachmentImpl::ClosePipe(USBD_PIPE_HANDLE handle, Outcome outcome, std::vector<Transfer*>* failed) {
    auto it = pipes_.find(handle);
    if (it == pipes_.end()) return;
    // The queue is emptied first because erasing the map entry destroys the Pipe, which is still
    // needed for its endpoint address on the next line.
    FailQueue(it->second.get(), outcome, failed);
    bulkWaiting_.erase(it->second->endpoint);
    pipes_.erase(it);
}

void AttachmentImpl::CloseInterface(uint8_t interfaceNumber, Outcome outcome,
                                    std::vector<Transfer*>* failed) {
    auto it = interfaces_.find(interfaceNumber);
    if (it == interfaces_.end()) return;
    // ClosePipe changes pipes_ but not the handle list being walked, so the loop stays valid.
    for (USBD_PIPE_HANDLE h : it->second.pipes) ClosePipe(h, outcome, failed);
    interfaces_.erase(it);
    // Runs after the entry is erased, so it works from the interfaces that remain.
    UpdateStreaming();
}

void AttachmentImpl::CloseAll(Outcome outcome, std::vector<Transfer*>* failed) {
    // The numbers are copied first because CloseInterface erases from interfaces_, which would
    // invalidate an iterator over the map itself.
    std::vector<uint8_t> numbers;
    for (auto& [n, sel] : interfaces_) numbers.push_back(n);
    for (uint8_t n : numbers) CloseInterface(n, outcome, failed);
}

// Creates the pipes of one alternate setting and fills in the caller's interface entry. The
// endpoints are gathered and counted before anything is written, so a failure leaves the entry and
// both maps as they were. Any earlier setting of the interface should be closed already, since its
// selection would simply be overwritten.
Outcome AttachmentImpl::OpenInterface(Lock& l, PUSBD_INTERFACE_INFORMATION info, ULONG room) {
    (void)l;
    const uint8_t* d = FindInterfaceDescriptor(info->InterfaceNumber, info->AlternateSetting);
    if (!d) return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
    auto* id = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
    uint32_t n = id->bNumEndpoints;
    // Both limits matter: the entry must claim enough space for n pipes, and that claim must fit
    // in the room the caller really has.
    if (info->Length < InterfaceInfoSize(n) || info->Length > room)
        return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL};
    // The endpoints follow the interface descriptor, up to the next interface descriptor.
    std::vector<const uint8_t*> endpoints;
    const uint8_t* end = configuration_.data() + configuration_.size();
    // Each descriptor starts with its length and type, so two readable bytes are needed before
    // looking at it. With a 9-byte interface descriptor the walk starts at d + 9, steps over
    // class-specific descriptors by their length and stops after n endpoints.
    for (const uint8_t* p = d + d[0]; p + 2 <= end && endpoints.size() < n;) {
        // A zero length would keep the walk on the same spot for ever, and a length past the end
        // would read outside the copy.
        if (p[0] == 0 || p + p[0] > end) break;
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        // Longer endpoint descriptors are accepted too, as audio devices use them with extra bytes
        // at the end.
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(p);
        p += p[0];
    }
    // The interface descriptor promised more endpoints than were found, so the descriptor set
    // contradicts itself.
    if (endpoints.size() < n)
        return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR};

    InterfaceSelection sel;
    sel.alternate = info->AlternateSetting;
    // New handles on every open keep handles from an earlier selection from matching a new pipe.
    sel.handle = bus_.NewHandle();
    info->Class = id->bInterfaceClass;
    info->SubClass = id->bInterfaceSubClass;
    info->Protocol = id->bInterfaceProtocol;
    info->InterfaceHandle = sel.handle;
    info->NumberOfPipes = n;
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(endpoints[i]);
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = bus_.NewHandle();
        pipe->interfaceNumber = info->InterfaceNumber;
        pipe->endpoint = e->bEndpointAddress;
        // The low two bits hold the transfer type; the rest describe synchronisation and usage.
        // Attributes of 0x05 therefore give 1, isochronous.
        pipe->type = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->maxPacket = e->wMaxPacketSize;
        pipe->interval = e->bInterval;
        PUSBD_PIPE_INFORMATION p = &info->Pipes[i];
        p->MaximumPacketSize = pipe->maxPacket;
        p->EndpointAddress = pipe->endpoint;
        p->Interval = pipe->interval;
        p->PipeType = pipe->type;
        p->PipeHandle = pipe->handle;
        // The handle goes into the interface's list before the pipe moves into the map, because
        // the local pointer is empty after the move. CloseInterface finds the pipes through this
        // list.
        sel.pipes.push_back(pipe->handle);
        pipes_.emplace(pipe->handle, std::move(pipe));
    }
    interfaces_[info->InterfaceNumber] = std::move(sel);
    UpdateStreaming();
    return Outcome::Ok();
}

// Selects a configuration in stages: check the URB and every interface entry, ask the device,
// close the old pipes, then open the new ones. Until the device has accepted, a failure leaves the
// old configuration and its pipes in use.
Outcome AttachmentImpl::SelectConfiguration(Lock& l, PURB urb) {
    auto& sc = urb->UrbSelectConfiguration;
    if (urb->UrbHeader.Length < kSelectConfigurationHeader) return Outcome::Invalid();
    PUSB_CONFIGURATION_DESCRIPTOR cd = sc.ConfigurationDescriptor;
    Outcome o;
    if (Injected(l, Request::SelectConfiguration, &o, 0, cd ? cd->bConfigurationValue : 0)) return o;
    std::vector<Transfer*> failed;
    if (!cd) {
        // The null configuration: the device goes back to its unconfigured state and every pipe closes.
        CloseAll(Outcome::StalePipe(), &failed);
        DeferCompletion(l, failed);
        configuration_.clear();
        configurationValue_ = 0;
        configurationHandle_ = nullptr;
        sc.ConfigurationHandle = nullptr;
        uint32_t n = 0;
        // The host side is already unconfigured here, so a refusal by the device changes only the
        // status that is returned.
        return ControlTransfer(Setup{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, &n);
    }
    if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR};

    // Check every listed interface before anything changes.
    std::vector<uint8_t> copy(reinterpret_cast<uint8_t*>(cd),
                              reinterpret_cast<uint8_t*>(cd) + cd->wTotalLength);
    // FindInterfaceDescriptor reads configuration_, so the new descriptor is put in place for the
    // checks while copy keeps the old one. Each early exit below must call restore, or the open
    // pipes would be paired with the wrong descriptor.
    std::swap(copy, configuration_);
    auto restore = [&] { std::swap(copy, configuration_); };
    std::vector<PUSBD_INTERFACE_INFORMATION> infos;
    // The interface entries lie one after another behind the header, and each entry's Length gives
    // the step to the next.
    ULONG at = kSelectConfigurationHeader;
    for (uint32_t i = 0; i < cd->bNumInterfaces; ++i) {
        // The fixed part of the entry must lie inside the URB before its Length and interface
        // number can be read.
        if (at + kInterfaceInfoHeader > urb->UrbHeader.Length) {
            restore();
            return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL};
        }
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + at);
        const uint8_t* d = FindInterfaceDescriptor(info->InterfaceNumber, info->AlternateSetting);
        if (!d) {
            restore();
            return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
        }
        // Byte 4 of an interface descriptor is its endpoint count. For a setting with two
        // endpoints the entry needs room for two pipe records, and it may not run past the end of
        // the URB.
        if (info->Length < InterfaceInfoSize(d[4]) || at + info->Length > urb->UrbHeader.Length) {
            restore();
            return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL};
        }
        infos.push_back(info);
        at += info->Length;
    }
    uint32_t n = 0;
    o = ControlTransfer(Setup{0x00, USB_REQUEST_SET_CONFIGURATION, cd->bConfigurationValue, 0, 0}, nullptr,
                        &n);
    if (!NT_SUCCESS(o.irp)) {
        restore();
        return o;
    }
    // The old configuration's pipes are gone, whatever the new one holds.
    CloseAll(Outcome::StalePipe(), &failed);
    DeferCompletion(l, failed);
    configurationValue_ = cd->bConfigurationValue;
    configurationHandle_ = bus_.NewHandle();
    for (PUSBD_INTERFACE_INFORMATION info : infos) {
        // SET_CONFIGURATION already puts every interface in alternate setting 0, so only other
        // settings need a request of their own.
        if (info->AlternateSetting != 0) {
            o = ControlTransfer(
                Setup{0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0},
                nullptr, &n);
            if (!NT_SUCCESS(o.irp)) return o;
        }
        o = OpenInterface(l, info, info->Length);
        if (!NT_SUCCESS(o.irp)) return o;
    }
    // SelectInterface accepts only this handle, so one from an earlier configuration is refused
    // there.
    sc.ConfigurationHandle = configurationHandle_;
    return Outcome::Ok();
}

// Switches one interface to another alternate setting. All checks and the device's own answer come
// before the old pipes close, so a refusal up to that point leaves them usable.
Outcome AttachmentImpl::SelectInterface(Lock& l, PURB urb) {
    auto& si = urb->UrbSelectInterface;
    if (urb->UrbHeader.Length < kSelectInterfaceHeader + kInterfaceInfoHeader) return Outcome::Invalid();
    PUSBD_INTERFACE_INFORMATION info = &si.Interface;
    Outcome o;
    if (Injected(l, Request::SelectInterface, &o, info->InterfaceNumber, info->AlternateSetting)) return o;
    if (!configurationHandle_ || si.ConfigurationHandle != configurationHandle_) return Outcome::Invalid();
    // Bytes from the interface entry to the end of the URB, the most that the entry's Length may
    // claim.
    ULONG room = urb->UrbHeader.Length - kSelectInterfaceHeader;
    const uint8_t* d = FindInterfaceDescriptor(info->InterfaceNumber, info->AlternateSetting);
    if (!d) return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
    if (info->Length < InterfaceInfoSize(d[4]) || info->Length > room)
        return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL};
    uint32_t n = 0;
    o = ControlTransfer(
        Setup{0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0}, nullptr,
        &n);
    if (!NT_SUCCESS(o.irp)) return o;
    // Selecting a setting, even the same one again, closes the interface's pipes: their handles go stale.
    std::vector<Transfer*> failed;
    CloseInterface(info->InterfaceNumber, Outcome::StalePipe(), &failed);
    DeferCompletion(l, failed);
    return OpenInterface(l, info, room);
}

// Reads a descriptor through a scratch buffer, so the device model never writes to the caller's
// memory directly. TransferBufferLength goes in as the room and comes back as the bytes delivered,
// 0 after a failed transfer.
Outcome AttachmentImpl::GetDescriptor(Lock& l, PURB urb) {
    auto& dr = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) return Outcome::Invalid();
    Outcome o;
    if (Injected(l, Request::GetDescriptor, &o, dr.Index, dr.DescriptorType)) {
        dr.TransferBufferLength = 0;
        return o;
    }
    if (dr.TransferBufferLength && !dr.TransferBuffer) return Outcome::Invalid();
    // A SETUP packet has a 16-bit length, so a larger buffer is asked to be filled only up to
    // 65535 bytes.
    uint32_t want = std::min<uint32_t>(dr.TransferBufferLength, 0xFFFF);
    std::vector<uint8_t> data(want);
    uint32_t got = 0;
    o = ControlTransfer(
        Setup{0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(dr.DescriptorType << 8 | dr.Index),
              dr.LanguageId, static_cast<uint16_t>(want)},
        data.data(), &got);
    // Guards both copies against a model that reports more bytes than it was asked for.
    got = std::min(got, want);
    if (got) std::memcpy(dr.TransferBuffer, data.data(), got);
    dr.TransferBufferLength = got;
    return o;
}

Outcome AttachmentImpl::ResetPipe(Lock& l, PURB urb) {
    auto& pr = urb->UrbPipeRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) return Outcome::Invalid();
    Pipe* p = FindPipe(pr.PipeHandle);
    Outcome o;
    // The fault point is asked before the handle is judged, so an unknown pipe still counts as a
    // request, with tag 0.
    if (Injected(l, Request::ResetPipe, &o, p ? p->endpoint : 0)) return o;
    if (!p) return Outcome::StalePipe();
    uint32_t n = 0;
    o = ControlTransfer(Setup{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, p->endpoint, 0},
                        nullptr, &n);
    // Host and device must agree on the halt, so the pipe stays halted when the device refuses to
    // clear its own side.
    if (NT_SUCCESS(o.irp)) p->halted = false;
    return o;
}

Outcome AttachmentImpl::VendorDevice(Lock& l, PURB urb) {
    auto& vr = urb->UrbControlVendorClassRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
        return Outcome::Invalid();
    Outcome o;
    if (Injected(l, Request::VendorDevice, &o, vr.Request, vr.Value)) return o;
    // Oversized lengths are refused here, whereas GetDescriptor shortens them: cutting a vendor
    // request would change what the device is told.
    if ((vr.TransferBufferLength && !vr.TransferBuffer) || vr.TransferBufferLength > 0xFFFF)
        return Outcome::Invalid();
    bool in = (vr.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // 0x40 marks a vendor request to the device and 0x80 the IN direction. With no reserved bits
    // set, an IN request has type 0xC0 and an OUT request 0x40.
    Setup s{static_cast<uint8_t>(0x40 | (in ? 0x80 : 0) | vr.RequestTypeReservedBits), vr.Request, vr.Value,
            vr.Index, static_cast<uint16_t>(vr.TransferBufferLength)};
    std::vector<uint8_t> data(vr.TransferBufferLength);
    // OUT data must be in the scratch buffer before the transfer; IN data is copied back after it,
    // cut to the caller's room. An OUT request keeps its length field as it was.
    if (!in && !data.empty()) std::memcpy(data.data(), vr.TransferBuffer, data.size());
    uint32_t got = 0;
    o = ControlTransfer(s, data.data(), &got);
    if (in) {
        got = std::min<uint32_t>(got, vr.TransferBufferLength);
        if (got) std::memcpy(vr.TransferBuffer, data.data(), got);
        vr.TransferBufferLength = got;
    }
    return o;
}

Outcome AttachmentImpl::GetFrameNumber(Lock& l, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) return Outcome::Invalid();
    Outcome o;
    if (Injected(l, Request::GetFrameNumber, &o)) return o;
    // Worked out from the virtual time under the lock that is already held, so the number belongs
    // to the moment the request is handled, not to its later completion.
    urb->UrbGetCurrentFrameNumber.FrameNumber = controller_.FrameAt(K().now);
    return Outcome::Ok();
}

// ---- PnP: capabilities and the bus interface ----

void AttachmentImpl::FillCapabilities(PDEVICE_CAPABILITIES caps) {
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 1;
    // The port number serves as the address, which tells apart devices with equal hardware IDs on
    // different ports.
    caps->Address = static_cast<ULONG>(port_);
    caps->UINumber = static_cast<ULONG>(port_);
}

namespace {

// The context is the AttachmentImpl that QueryInterface stored in BusContext, so these callbacks
// work only while that object exists.
AttachmentImpl* FromContext(PVOID context) {
    return static_cast<AttachmentImpl*>(context);
}

void BusInterfaceReference(PVOID context) {
    FromContext(context)->InterfaceReference();
}
void BusInterfaceDereference(PVOID context) {
    FromContext(context)->InterfaceDereference();
}

// Either pointer may be null, and only the answers asked for are written. 0x0200 is USB 2.0 in
// binary-coded decimal.
void BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION info, PULONG capabilities) {
    if (info) {
        info->USBDI_Version = USBDI_VERSION;
        info->Supported_USB_Version = 0x0200;
    }
    if (capabilities) *capabilities = 0;
}

NTSTATUS BusQueryBusTime(PVOID context, PULONG frame) {
    if (!frame) return STATUS_INVALID_PARAMETER;
    *frame = FromContext(context)->controllerImpl().FrameNumber();
    return STATUS_SUCCESS;
}

// Present so that the table has a callable entry; isochronous data goes through SubmitTransfer
// instead.
NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) {
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN BusIsDeviceHighSpeed(PVOID context) {
    AttachmentImpl* a = FromContext(context);
    Lock l = K().Acquire();
    return a->highSpeed() ? TRUE : FALSE;
}

}  // namespace

void AttachmentImpl::InterfaceReference() {
    Lock l = K().Acquire();
    ++interfaceRefs_;
}

void AttachmentImpl::InterfaceDereference() {
    Lock l = K().Acquire();
    // Checked before the decrement, so a surplus release is reported as a failure and the count
    // stays at zero or above.
    if (interfaceRefs_ <= 0) {
        K().Fail("reference", "USB bus interface of port " + std::to_string(port_) +
                                  " dereferenced more often than referenced");
        return;
    }
    --interfaceRefs_;
}

// Hands out the bus interface table. A wrong GUID, an injected failure or a buffer too small for
// version 0 all give STATUS_NOT_SUPPORTED with nothing written.
NTSTATUS AttachmentImpl::QueryInterface(PIO_STACK_LOCATION stack) {
    auto& q = stack->Parameters.QueryInterface;
    if (!q.InterfaceType || !(*q.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID) || !q.Interface)
        return STATUS_NOT_SUPPORTED;
    {
        Lock l = K().Acquire();
        Outcome o;
        if (Injected(l, Request::QueryInterface, &o)) return STATUS_NOT_SUPPORTED;
    }
    if (q.Size < sizeof(USB_BUS_INTERFACE_USBDI_V0)) return STATUS_NOT_SUPPORTED;
    // Version 1 needs both the requested version and the room. A caller that asks for version 1
    // with a buffer of version 0 size gets version 0, and the Size and Version fields say so.
    bool v1 = q.Version >= USB_BUSIF_USBDI_VERSION_1 && q.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1);
    // Version 1 begins with the fields of version 0, so one pointer type serves both as long as
    // the extra member is left alone for version 0.
    auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bi->Size = v1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1) : sizeof(USB_BUS_INTERFACE_USBDI_V0);
    bi->Version = v1 ? USB_BUSIF_USBDI_VERSION_1 : USB_BUSIF_USBDI_VERSION_0;
    bi->BusContext = this;
    bi->InterfaceReference = BusInterfaceReference;
    bi->InterfaceDereference = BusInterfaceDereference;
    bi->GetUSBDIVersion = BusGetUsbdiVersion;
    bi->QueryBusTime = BusQueryBusTime;
    bi->SubmitIsoOutUrb = BusSubmitIsoOutUrb;
    bi->QueryBusInformation = BusQueryBusInformation;
    // This member lies beyond a version 0 buffer, so writing it without the test would overrun the
    // caller's memory.
    if (v1) bi->IsDeviceHighSpeed = BusIsDeviceHighSpeed;
    // The reference is taken for the caller, who has to give it back through InterfaceDereference.
    // It acquires the lock itself, which is why the fault check above has its own scope.
    InterfaceReference();
    return STATUS_SUCCESS;
}

}  // namespace sim::usb::detail
