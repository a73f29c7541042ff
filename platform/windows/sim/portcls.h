// The port-class library's records of adapter devices, for tests and the lab. Product code never uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../include/portcls.h"
#include "../include/ksmedia.h"
#include "machine.h"

namespace sim {

struct PhysicalConnection {
    const void* from;  // the ports' unknowns as registered
    ULONG fromPin;
    const void* to;
    ULONG toPin;
};

class PortClass {
  public:
    explicit PortClass(Machine& machine) : machine_(machine) {}

    // True for an FDO that PcAddAdapterDevice created and that is not removed.
    bool IsAdapterDevice(PDEVICE_OBJECT device) const;
    ULONG MaxObjects(PDEVICE_OBJECT fdo) const;
    // Subdevice names in registration order.
    std::vector<std::string> Subdevices(PDEVICE_OBJECT fdo) const;
    std::vector<PhysicalConnection> Connections(PDEVICE_OBJECT fdo) const;
    bool HasPowerManagement(PDEVICE_OBJECT fdo) const;
    // The device power state the library last gave the adapter (PowerDeviceUnspecified before the start).
    DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT fdo) const;
    // Times the adapter's start routine ran on this device.
    int Starts(PDEVICE_OBJECT fdo) const;

  private:
    Machine& machine_;
};

namespace detail {
class PortPin;
}

// A client of a registered filter, as the system's audio and MIDI stacks are: it opens one pin through the
// filter's port, which drives the miniport's stream the way the system does. Calls come from a simulated
// thread at PASSIVE_LEVEL; the port's service (position reads, buffer copies, MIDI reads) runs on the DPC
// context whenever the stream's service group is notified. Everything the port sees is recorded. A client
// is destroyed (or closed) before its machine.
class PinClient {
  public:
    PinClient() = default;
    ~PinClient();  // closes the pin
    PinClient(const PinClient&) = delete;
    PinClient& operator=(const PinClient&) = delete;

    // Opens pin `pin` of the filter registered as `subdevice` on the adapter device. With a format the port
    // hands it to NewStream as it is; without one the port first intersects `clientRange` (null: the pin's
    // first data range) with the pin's data ranges. `outer` is the outer unknown NewStream gets.
    NTSTATUS Open(PDEVICE_OBJECT fdo, std::string_view subdevice, ULONG pin,
                  const KSDATAFORMAT* format = nullptr, const KSDATARANGE* clientRange = nullptr,
                  PUNKNOWN outer = nullptr);
    // Steps through the KS states to `state`, one SetState per step; stops at the first failing step.
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS SetFormat(const KSDATAFORMAT* format);
    // Back to STOP, then the stream, DMA channel and service-group references go.
    void Close();

    // False before Open, after Close and after the port-class closed the pin (stop or removal).
    bool IsOpen() const;
    KSSTATE State() const;
    // The data format the stream was created with (the intersection's result when the port intersected).
    std::vector<uint8_t> Format() const;

    // Wave pins: what the port read after NewStream.
    ULONG BufferSize() const;
    PVOID BufferAddress() const;
    ULONG NotificationInterval() const;  // SetNotificationFreq's answer
    ULONG FramingSize() const;

    // Application data: a render pin plays these bytes (silence once they run out); a MIDI render pin
    // writes them to the stream while it runs.
    void Render(const void* data, size_t bytes);
    // Services of the group that reached this pin while it was open.
    uint64_t Notifications() const;
    // Positions GetPosition answered while running, in order.
    std::vector<ULONG> Positions() const;
    // Bytes of application data given to the stream (CopyTo or Write), in order.
    std::vector<uint8_t> Rendered() const;
    // Bytes of silence the port wrote for want of application data.
    uint64_t SilenceBytes() const;
    // Bytes the port took from the stream (CopyFrom or Read), in order.
    std::vector<uint8_t> Captured() const;
    // Render bytes not yet taken by a MIDI stream.
    size_t PendingBytes() const;

  private:
    detail::PortPin* pin_ = nullptr;
};

}  // namespace sim
