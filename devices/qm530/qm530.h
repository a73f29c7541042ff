// The QM-530 as a USB device: descriptors, configuration and alternate settings, endpoint halts, the
// vendor request, and fault controls. Plugged into the simulated bus with sim::usb::Bus::Plug.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "qm530/descriptors.h"
#include "sim/usb.h"

namespace qm530 {

struct Options {
    uint32_t rate = 48000;
    sim::usb::Speed speed = sim::usb::Speed::High;
    uint16_t vendorId = kVendorId;
    uint16_t productId = kProductId;
    // Descriptor variants; `rate` above overrides descriptor.rate.
    DescriptorOptions descriptor;
    // A raw replacement of the configuration descriptor (used as it stands when not empty).
    std::vector<uint8_t> configuration;
};

// One control transfer as the device saw it.
struct ControlRecord {
    sim::usb::Setup setup;
    sim::usb::Handshake answer;
    sim::Time at;
};

struct VendorRecord {
    uint16_t value;
    sim::Time at;
};

class Device : public sim::usb::Device {
  public:
    explicit Device(Options options = {});

    sim::usb::Speed GetSpeed() const override { return options_.speed; }
    sim::usb::Handshake Control(const sim::usb::Setup& setup, uint8_t* data, uint32_t* length) override;
    void Attached(sim::usb::Port* port) override { port_ = port; }
    void Detached() override;

    const Options& options() const { return options_; }
    uint32_t Rate() const { return options_.rate; }
    const std::vector<uint8_t>& DeviceDescriptor() const { return device_; }
    const std::vector<uint8_t>& ConfigurationDescriptor() const { return configuration_; }

    // Device state as the host left it: configuration value (0 unconfigured), alternate setting per
    // interface (-1 when the interface does not exist or the device is unconfigured).
    uint8_t Configuration() const { return configurationValue_; }
    int AlternateSetting(uint8_t interfaceNumber) const;
    // True when the configuration descriptor has that interface at that alternate setting.
    bool HasAlternate(uint8_t interfaceNumber, uint8_t alternate) const;

    // Halts: a halted endpoint stalls every transaction until the host clears the halt (RESET_PIPE).
    void Halt(uint8_t endpointAddress) { halted_.insert(endpointAddress); }
    bool Halted(uint8_t endpointAddress) const { return halted_.count(endpointAddress) != 0; }
    // How many times the host cleared an endpoint's halt (a reset also resets its data toggle).
    int HaltClears(uint8_t endpointAddress) const;

    // Control requests for which this returns true are stalled (in addition to the ones the device
    // refuses anyway).
    std::function<bool(const sim::usb::Setup&)> stallControl;

    const std::vector<ControlRecord>& ControlLog() const { return controlLog_; }
    const std::vector<VendorRecord>& VendorRequests() const { return vendor_; }

  protected:
    sim::Time Now() const { return port_ ? port_->Now() : 0; }
    sim::usb::Port* port() const { return port_; }

  private:
    sim::usb::Handshake Answer(const sim::usb::Setup& setup, uint8_t* data, uint32_t* length);

    Options options_;
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configuration_;
    sim::usb::Port* port_ = nullptr;
    uint8_t configurationValue_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::set<uint8_t> halted_;
    std::map<uint8_t, int> haltClears_;
    std::vector<ControlRecord> controlLog_;
    std::vector<VendorRecord> vendor_;
};

}  // namespace qm530
