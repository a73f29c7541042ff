// The simulated USB bus driver: host controllers, ports and the physical device object of each plugged
// device, answering the client driver's internal requests (URBs, port status, controller name) and the PnP
// requests that reach the PDO (capabilities, the USBDI bus interface, removal).
#include <algorithm>
#include <cstring>

#include "bus_internal.h"

namespace sim::usb {

using detail::AttachmentImpl;
using detail::BusImpl;
using detail::ControllerImpl;
using detail::Outcome;
using sim::detail::K;
using sim::detail::Lock;

namespace {

const char* RequestName(Request r) {
    switch (r) {
        case Request::GetDescriptor:
            return "GetDescriptor";
        case Request::SelectConfiguration:
            return "SelectConfiguration";
        case Request::SelectInterface:
            return "SelectInterface";
        case Request::ResetPipe:
            return "ResetPipe";
        case Request::GetFrameNumber:
            return "GetFrameNumber";
        case Request::VendorDevice:
            return "VendorDevice";
        case Request::IsochTransfer:
            return "IsochTransfer";
        case Request::BulkTransfer:
            return "BulkTransfer";
        case Request::GetPortStatus:
            return "GetPortStatus";
        case Request::GetControllerName:
            return "GetControllerName";
        case Request::QueryInterface:
            return "QueryInterface";
    }
    // Reached only for a value that none of the cases lists; its fault point would then be named
    // "usb.?".
    return "?";
}

// Matches by address alone and never dereferences the captured pointer. A null device gives an
// empty matcher, so no device comparison takes place.
Faults::Match OnDevice(const Device* device) {
    if (!device) return {};
    return [device](const FaultCall& c) { return c.object == device; };
}

}  // namespace

// Both FailNth and FailAll build their key here, for example "usb.BulkTransfer", so code that
// raises a fault point must use exactly the same spelling.
std::string FaultPointName(Request request) {
    return std::string("usb.") + RequestName(request);
}

// ---- Bus ----

Bus& Bus::Of(Machine& m) {
    return m.Ext<BusImpl>();
}

Controller& Bus::AddController(ControllerOptions options) {
    auto* self = static_cast<BusImpl*>(this);
    Lock l = K().Acquire();
    // The index is the count before the insertion, so the first controller gets 0. The vector
    // holds unique_ptrs, which keeps the returned reference valid when later additions make it
    // grow.
    int index = static_cast<int>(self->controllers.size());
    self->controllers.push_back(std::make_unique<ControllerImpl>(*self, std::move(options), index));
    return *self->controllers.back();
}

Controller& Bus::DefaultController() {
    auto* self = static_cast<BusImpl*>(this);
    {
        // The inner scope releases the lock before AddController, which acquires it itself.
        Lock l = K().Acquire();
        if (!self->controllers.empty()) return *self->controllers.front();
    }
    return AddController();
}

std::vector<Attachment*> Bus::Attachments() const {
    auto* self = static_cast<const BusImpl*>(this);
    Lock l = K().Acquire();
    std::vector<Attachment*> out;
    for (auto& a : self->attachments) out.push_back(a.get());
    return out;
}

void Bus::SetFailure(Request request, Failure failure) {
    Lock l = K().Acquire();
    static_cast<BusImpl*>(this)->failures[request] = failure;
}

Failure Bus::GetFailure(Request request) const {
    Lock l = K().Acquire();
    auto& f = static_cast<const BusImpl*>(this)->failures;
    // A lookup with find leaves the map unchanged; a request with no stored failure yields a
    // default Failure.
    auto it = f.find(request);
    return it == f.end() ? Failure{} : it->second;
}

// The failure is stored per request, while the match is per device. Arming the same request for a
// second device therefore replaces the failure recorded for the first. It is stored before the
// fault is armed, and outside this function's lock because SetFailure takes the lock itself.
void Bus::FailNth(Request request, int nth, Failure failure, const Device* device) {
    SetFailure(request, failure);
    Lock l = K().Acquire();
    K().faults.FailNth(FaultPointName(request), nth, OnDevice(device));
}

void Bus::FailAll(Request request, Failure failure, const Device* device) {
    SetFailure(request, failure);
    Lock l = K().Acquire();
    K().faults.FailAll(FaultPointName(request), OnDevice(device));
}

namespace detail {

BusImpl& TheBus() {
    return Machine::Current()->Ext<BusImpl>();
}

// ---- Controller ----

void ControllerImpl::SetName(std::u16string name) {
    Lock l = K().Acquire();
    options_.name = std::move(name);
}

uint32_t ControllerImpl::FrameNumber() const {
    Lock l = K().Acquire();
    // Whole frames elapsed are added to the controller's base: with a base of 100 and 2.5 frames
    // of simulated time, the result is 102.
    return FrameAt(K().now);
}

// ---- the hub's answers on the PDOs ----

namespace {

struct PdoExtension {
    AttachmentImpl* attachment;
};

}  // namespace

// Returns null when the PDO or its extension is missing, so each handler below checks the result
// before using it.
AttachmentImpl* AttachmentOf(PDEVICE_OBJECT pdo) {
    if (!pdo || !pdo->DeviceExtension) return nullptr;
    return static_cast<PdoExtension*>(pdo->DeviceExtension)->attachment;
}

NTSTATUS HubDriver::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
    AttachmentImpl* a = AttachmentOf(pdo);
    if (!a) {
        // With no attachment to take the IRP over, it is completed here. The status goes into the
        // IRP first, since the IRP must not be touched after completion.
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    return a->DispatchInternal(irp);
}

void HubDriver::FillCapabilities(PDEVICE_OBJECT pdo, PDEVICE_CAPABILITIES caps) {
    // The base class fills the structure first so that the attachment's values are the ones that
    // last.
    sim::BusDriver::FillCapabilities(pdo, caps);
    if (AttachmentImpl* a = AttachmentOf(pdo)) a->FillCapabilities(caps);
}

NTSTATUS HubDriver::QueryInterface(PDEVICE_OBJECT pdo, PIO_STACK_LOCATION stack) {
    AttachmentImpl* a = AttachmentOf(pdo);
    return a ? a->QueryInterface(stack) : STATUS_NOT_SUPPORTED;
}

void HubDriver::OnRemoved(PDEVICE_OBJECT pdo) {
    if (AttachmentImpl* a = AttachmentOf(pdo)) a->OnRemoved();
}

BusImpl::~BusImpl() = default;

void BusImpl::OnShutdown() {
    // Every device leaves as if unplugged: pending transfers fail, the PnP manager removes the stacks.
    std::vector<AttachmentImpl*> live;
    PDRIVER_OBJECT hubObject;
    {
        // Pointers are copied under the lock and used after its release, because unplugging leads
        // to I/O manager calls that must not be made with it held.
        Lock l = K().Acquire();
        for (auto& a : attachments) live.push_back(a.get());
        hubObject = this->hubObject;
    }
    for (AttachmentImpl* a : live) a->Unplug();
    // Removal has to finish before the PDO check below, or a stack still being torn down would
    // keep the driver object loaded.
    sim::Pnp(machine_).WaitIdle();
    // The hub's driver object goes with its last PDO.
    bool pdosLeft = false;
    for (AttachmentImpl* a : live) pdosLeft = pdosLeft || a->Pdo() != nullptr;
    if (hubObject && !pdosLeft && sim::detail::IoIsPlatformDriver(hubObject))
        sim::detail::IoUnloadDriver(hubObject);
}

void BusImpl::CheckLeaks() {
    for (auto& a : attachments) {
        // Testing for nonzero also reports a negative count, meaning more dereferences than
        // references.
        if (a->InterfaceReferences() != 0)
            machine_.Fail("reference", "USB bus interface of port " + std::to_string(a->portNumber()) +
                                           " still has " + std::to_string(a->InterfaceReferences()) +
                                           " reference(s) at shutdown");
    }
}

}  // namespace detail

Attachment& Bus::Plug(std::shared_ptr<Device> device, Controller* controller, PlugOptions options) {
    auto* self = static_cast<BusImpl*>(this);
    auto* c = static_cast<ControllerImpl*>(controller ? controller : &DefaultController());
    AttachmentImpl* a;
    std::string hardwareId;
    {
        Lock l = K().Acquire();
        // Ports are numbered from 1 across the whole bus, not per controller: with two attachments
        // present, the next gets port 3 whichever controller it uses.
        int port = static_cast<int>(self->attachments.size()) + 1;
        self->attachments.push_back(
            std::make_unique<AttachmentImpl>(*self, *c, device, std::move(options), port));
        a = self->attachments.back().get();
        device->Attached(a);
        hardwareId = a->HardwareId();
    }
    sim::Pnp pnp(self->machine());
    PDEVICE_OBJECT pdo = pnp.CreatePdo(self->hub, "usbhub", hardwareId, sizeof(detail::PdoExtension));
    if (!pdo) {
        self->machine().Fail("usb", "the PDO of a plugged device could not be created");
        return *a;
    }
    // This link must exist before Arrive, since requests to the PDO find their attachment through
    // it; without it, internal requests would end with STATUS_NO_SUCH_DEVICE.
    static_cast<detail::PdoExtension*>(pdo->DeviceExtension)->attachment = a;
    {
        Lock l = K().Acquire();
        a->pdo = pdo;
        // Kept so that OnShutdown can unload the driver object once no PDO remains.
        self->hubObject = pdo->DriverObject;
    }
    pnp.Arrive(pdo);
    return *a;
}

}  // namespace sim::usb
