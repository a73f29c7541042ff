// Simulated clients of registered filters: open a pin by subdevice name through its port, step its states,
// close it, and read what the port recorded.
#include <string>

#include "kernel/io_internal.h"
#include "kernel/sched.h"
#include "ports_internal.h"
#include "sim/portcls.h"

using namespace sim::detail;

namespace sim {

namespace {

// Copies one value out of the pin while holding its spin lock, so a vector such as the rendered
// bytes is a consistent snapshot even while a service is appending to it. Without a pin the result
// is a value-initialised T: 0, null, an empty vector, or KSSTATE_STOP for a state.
template <class T, class F>
T Read(PortPin* pin, F get) {
    if (!pin) return T{};
    KIRQL old;
    KeAcquireSpinLock(&pin->lock, &old);
    T value = get(*pin);
    KeReleaseSpinLock(&pin->lock, old);
    return value;
}

}  // namespace

PinClient::~PinClient() {
    Close();
}

// A pin held from before is closed first, so a failing Open leaves the client with no pin rather
// than the old one. On success pin_ owns the reference that OpenPin took for its caller, and Close
// gives it back.
NTSTATUS PinClient::Open(PDEVICE_OBJECT fdo, std::string_view subdevice, ULONG pin,
                         const KSDATAFORMAT* format, const KSDATARANGE* clientRange, PUNKNOWN outer) {
    Close();
    // Widens byte by byte; ASCII names come through unchanged.
    std::u16string name(subdevice.begin(), subdevice.end());
    PUNKNOWN port = PcReferenceSubdevicePort(fdo, name);
    if (!port) return STATUS_OBJECT_NAME_NOT_FOUND;
    PPORTCLASSSUBDEVICE face = nullptr;
    NTSTATUS st = port->QueryInterface(IID_IPortClassPins, reinterpret_cast<PVOID*>(&face));
    // The interface just queried carries its own reference, so the port stays alive until face is
    // released.
    port->Release();
    if (!NT_SUCCESS(st) || !face) return STATUS_INVALID_DEVICE_REQUEST;
    st = static_cast<CPortBase*>(face)->OpenPin(pin, format, clientRange, outer, &pin_);
    face->Release();
    return st;
}

NTSTATUS PinClient::SetState(KSSTATE state) {
    return pin_ ? pin_->SetState(state) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS PinClient::SetFormat(const KSDATAFORMAT* format) {
    return pin_ ? pin_->SetFormat(format) : STATUS_INVALID_DEVICE_STATE;
}

// Clears pin_ before closing, so the getters answer defaults from here on and recorded data must
// be read first. When the port closes the pin itself, this client's reference keeps the records
// readable while IsOpen turns false.
void PinClient::Close() {
    if (!pin_) return;
    PortPin* p = pin_;
    pin_ = nullptr;
    p->Close();
    p->Release();
}

bool PinClient::IsOpen() const {
    return Read<bool>(pin_, [](PortPin& p) { return p.open && !p.closing; });
}
KSSTATE PinClient::State() const {
    return Read<KSSTATE>(pin_, [](PortPin& p) { return p.state; });
}
std::vector<uint8_t> PinClient::Format() const {
    return Read<std::vector<uint8_t>>(pin_, [](PortPin& p) { return p.format; });
}
ULONG PinClient::BufferSize() const {
    return Read<ULONG>(pin_, [](PortPin& p) { return p.bufferSize; });
}
PVOID PinClient::BufferAddress() const {
    return Read<PVOID>(pin_, [](PortPin& p) { return static_cast<PVOID>(p.buffer); });
}
ULONG PinClient::NotificationInterval() const {
    return Read<ULONG>(pin_, [](PortPin& p) { return p.interval; });
}
ULONG PinClient::FramingSize() const {
    return Read<ULONG>(pin_, [](PortPin& p) { return p.framing; });
}
void PinClient::Render(const void* data, size_t bytes) {
    if (pin_) pin_->Render(data, bytes);
}
uint64_t PinClient::Notifications() const {
    return Read<uint64_t>(pin_, [](PortPin& p) { return p.notifications; });
}
std::vector<ULONG> PinClient::Positions() const {
    return Read<std::vector<ULONG>>(pin_, [](PortPin& p) { return p.positions; });
}
std::vector<uint8_t> PinClient::Rendered() const {
    return Read<std::vector<uint8_t>>(pin_, [](PortPin& p) { return p.rendered; });
}
uint64_t PinClient::SilenceBytes() const {
    return Read<uint64_t>(pin_, [](PortPin& p) { return p.silence; });
}
std::vector<uint8_t> PinClient::Captured() const {
    return Read<std::vector<uint8_t>>(pin_, [](PortPin& p) { return p.captured; });
}
// The consumed front of pending stays in place until all of it is used, so 100 queued bytes with
// an offset of 30 give 70.
size_t PinClient::PendingBytes() const {
    return Read<size_t>(pin_, [](PortPin& p) { return p.pending.size() - p.pendingOffset; });
}

}  // namespace sim
