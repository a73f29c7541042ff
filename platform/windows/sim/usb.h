// The simulated USB: host controllers with their frame counters, the bus driver that owns each plugged
// device's physical device object, and the interface between the bus and a device model. Tests, the lab and
// the device models use this API; product code never does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machine.h"

struct _DEVICE_OBJECT;

namespace sim::usb {

enum class Speed : uint8_t { Full, High };

// A device's answer to one transaction.
enum class Handshake : uint8_t { Ack, Nak, Stall };

// The eight bytes of a SETUP packet.
struct Setup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool In() const { return (bmRequestType & 0x80) != 0; }
};

// One bus slot: a 125 us microframe at high speed, a 1 ms frame at full speed.
struct Slot {
    uint32_t frame = 0;      // the controller's frame number (wraps at 2^32)
    uint8_t microframe = 0;  // 0..7 at high speed, 0 at full speed
    uint64_t index = 0;      // slots since virtual time 0 at the device's speed (never wraps)
    Time start = 0;          // machine time at which the slot begins
    Time duration = 0;       // 1250 or 10000 (100 ns units)
};

inline constexpr Time kMicroframe = 1250;
inline constexpr Time kFrame = 10000;

// The bus side of a plugged device, as the device model sees it.
class Port {
  public:
    virtual ~Port() = default;
    virtual Time Now() const = 0;
    // The device has data (IN) or room (OUT) again on a bulk endpoint: a transfer it refused with NAK is
    // tried again at the next microframe boundary.
    virtual void Ready(uint8_t endpointAddress) = 0;
    // A timed event of the device: fn runs at `at` with the machine lock held, like the device's other calls.
    virtual uint64_t ScheduleAt(Time at, std::function<void()> fn) = 0;
    virtual void Cancel(uint64_t event) = 0;
    // A host behaviour the device cannot accept (a malformed packet): a verifier failure.
    virtual void ReportViolation(const std::string& message) = 0;
    // Runs fn with the machine lock held: for test controls that change state the bus also reaches. Called
    // from a simulated thread without the lock.
    virtual void Locked(const std::function<void()>& fn) = 0;
};

// A USB device model. The bus calls it with the machine's lock held, so it changes only its own state and
// never calls a kernel function; it reaches the bus only through its Port.
class Device {
  public:
    virtual ~Device() = default;
    virtual Speed GetSpeed() const = 0;
    // A control transfer on endpoint 0. For an IN request `data` has room for wLength bytes and *length
    // receives the bytes returned; for an OUT request `data` holds wLength bytes.
    virtual Handshake Control(const Setup& setup, uint8_t* data, uint32_t* length) = 0;
    // Isochronous traffic, once per slot for each isochronous endpoint of a selected alternate setting, in
    // slot order, the OUT endpoints of a slot before its IN endpoints. `data` is null (and length or
    // capacity 0) when no packet is scheduled for the endpoint in that slot.
    virtual Handshake IsoOut(uint8_t endpointAddress, const Slot& slot, const uint8_t* data, uint32_t length);
    // Writes at most `capacity` bytes and sets *length.
    virtual Handshake IsoIn(uint8_t endpointAddress, const Slot& slot, uint8_t* data, uint32_t capacity,
                            uint32_t* length);
    // Bulk: OUT offers `length` bytes (ACK takes them all); IN asks for at most `capacity` bytes. NAK: not
    // now (the device calls Port::Ready when that changes). STALL: the endpoint is halted.
    virtual Handshake BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length);
    virtual Handshake BulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t capacity, uint32_t* length);
    virtual void Attached(Port* port) { (void)port; }
    virtual void Detached() {}
};

// The requests of the bus driver, each a fault point "usb.<Name>" of m.faults() (see FaultPointName).
// FaultCall.object is the Device, .tag the interface number or endpoint address where there is one, .size
// the alternate setting or descriptor type where there is one.
enum class Request : uint8_t {
    GetDescriptor,
    SelectConfiguration,
    SelectInterface,
    ResetPipe,
    GetFrameNumber,
    VendorDevice,
    IsochTransfer,
    BulkTransfer,
    GetPortStatus,
    GetControllerName,
    QueryInterface,
};
std::string FaultPointName(Request request);

// The outcome of an injected failure: the IRP status and, for URB requests, the URB status, set
// independently (a URB error with IRP success is possible, and the reverse). The request is not carried
// out. A failed bus-interface query leaves the IRP's status as it was (STATUS_NOT_SUPPORTED).
struct Failure {
    int32_t irpStatus = static_cast<int32_t>(0xC0000001);  // STATUS_UNSUCCESSFUL
    int32_t urbStatus = static_cast<int32_t>(0x80000500);  // USBD_STATUS_REQUEST_FAILED
    // Bulk and isochronous transfers: refused at submission (completed inside IofCallDriver with the
    // failure) instead of accepted and completed with it when its time comes.
    bool atSubmission = false;
};

struct ControllerOptions {
    std::u16string name = u"\\Device\\USBFDO-0";
    // The frame number at virtual time 0 (near 2^32 to test the wrap).
    uint32_t frameBase = 0;
    // Frames ahead of the current one at which an ASAP transfer on an idle pipe starts (1 or 2).
    uint32_t asapLatency = 2;
};

struct PlugOptions {
    // Port status after an unplug: 1 (enabled only) or 0.
    uint32_t portStatusAfterUnplug = 1;
    // Synchronous requests (descriptors, configuration, interface, reset, vendor, frame number, port
    // status, controller name) complete inside IofCallDriver instead of pending.
    bool inlineCompletion = false;
    // A cancelled transfer completes inside IoCancelIrp instead of on the DPC context.
    bool inlineCancel = false;
    // Bulk endpoints whose successful completions run inside IofCallDriver (never a bulk IN without data).
    std::set<uint8_t> inlineBulkEndpoints;
};

class Controller;
class Attachment;

// The USB of one machine: its host controllers and plugged devices.
class Bus {
  public:
    static Bus& Of(Machine& m);

    Controller& AddController(ControllerOptions options = {});
    // The first controller (created with default options when there is none).
    Controller& DefaultController();

    // Plugs a device into a new port of the controller: the bus creates its physical device object and
    // announces it to the PnP manager.
    Attachment& Plug(std::shared_ptr<Device> device, Controller* controller = nullptr,
                     PlugOptions options = {});
    std::vector<Attachment*> Attachments() const;

    // Sets the outcome of the next injected failures of that request kind.
    void SetFailure(Request request, Failure failure);
    Failure GetFailure(Request request) const;
    // SetFailure, then fails the nth request of that kind (on that device, when given).
    void FailNth(Request request, int nth, Failure failure = {}, const Device* device = nullptr);
    void FailAll(Request request, Failure failure = {}, const Device* device = nullptr);

  protected:
    Bus() = default;
    ~Bus() = default;
};

class Controller {
  public:
    virtual ~Controller() = default;
    virtual const std::u16string& Name() const = 0;
    virtual void SetName(std::u16string name) = 0;
    // The 32-bit frame number now (1 ms frames at both speeds).
    virtual uint32_t FrameNumber() const = 0;
    virtual const ControllerOptions& Options() const = 0;
};

// A plugged device and its port.
class Attachment {
  public:
    virtual ~Attachment() = default;
    virtual Device& device() = 0;
    virtual Controller& controller() = 0;
    // The physical device object (null once it is deleted after the removal).
    virtual _DEVICE_OBJECT* Pdo() = 0;
    virtual uint32_t PortStatus() const = 0;
    virtual bool Plugged() const = 0;
    virtual PlugOptions& Options() = 0;
    // Surprise removal: the port status drops, pending transfers fail promptly with the device-gone status,
    // new requests fail at submission, and the PnP manager is told.
    virtual void Unplug() = 0;
    // Requests that reached the bus and have not completed yet (transfers queued on pipes included).
    virtual size_t Outstanding() const = 0;
    // Outstanding references on the bus interfaces handed out by IRP_MN_QUERY_INTERFACE.
    virtual int InterfaceReferences() const = 0;
    // The configuration the host selected (0: unconfigured) and the alternate setting of an interface (-1:
    // not selected).
    virtual int Configuration() const = 0;
    virtual int AlternateSetting(uint8_t interfaceNumber) const = 0;
};

}  // namespace sim::usb
