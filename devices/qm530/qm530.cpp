/*
 * Answers the host's control requests for the simulated device and keeps the state they leave
 * behind: configuration value, alternate settings, halt clears and logs. Control lets a test's
 * stall hook decide first, passes other requests to Answer and logs the outcome either way.
 * Configuration values and alternate settings are checked against the configuration descriptor
 * bytes, so a replaced descriptor changes what is accepted. The host must set a configuration
 * before it can select an interface setting, and the audio endpoints stall until their interface
 * is at alternate 1.
 */
#include "qm530/qm530.h"

#include <algorithm>
#include <cstring>

namespace qm530 {

using sim::usb::Handshake;
using sim::usb::Setup;

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kClearFeature = 1;
constexpr uint16_t kEndpointHalt = 0;
constexpr uint8_t kVendorRequest = 2;

}  // namespace

Device::Device(Options options) : options_(std::move(options)) {
    // Drift is kept in whole parts per billion so that FramesAt can work in integers. The cast
    // truncates toward zero, so the signed half makes it round to nearest: 2.5 ppm gives 2500, and
    // -0.0006 ppm gives -1.
    driftPpb_ = static_cast<int64_t>(options_.driftPpm * 1000.0 + (options_.driftPpm < 0 ? -0.5 : 0.5));
    inputs_.resize(kInChannels);
    played_.resize(1u << 16);
    // ~0 marks a slot that has not been played into, for which PlayedFrame returns zeros.
    playedIndex_.assign(1u << 16, ~0ull);
    device_ = BuildDeviceDescriptor(options_.vendorId, options_.productId);
    if (!options_.configuration.empty()) {
        configuration_ = options_.configuration;
    } else {
        DescriptorOptions d = options_.descriptor;
        d.rate = options_.rate;
        configuration_ = BuildConfigurationDescriptor(d);
    }
}

// With port_ null, Now() returns 0 and Mutate runs its function directly. Halts, logs, statistics
// and recorded frames outlive the unplugging.
void Device::Detached() {
    port_ = nullptr;
    configurationValue_ = 0;
    alternates_.clear();
    playout_.clear();
    playoutRecords_.clear();
    playing_ = false;
}

// The setters pass lambdas that capture their arguments by reference, so fn must have finished
// when this returns.
void Device::Mutate(const std::function<void()>& fn) {
    if (port_)
        port_->Locked(fn);
    else
        fn();
}

// Bytes 2 and 3 hold wTotalLength, low byte first: 0x2C 0x01 is 300. A descriptor shorter than 4
// bytes gives a total of 0, so nothing is found.
bool Device::HasAlternate(uint8_t interfaceNumber, uint8_t alternate) const {
    // The device's own table is its descriptor: walk it the way the host would, by bLength.
    size_t total = configuration_.size() >= 4
                       ? std::min<size_t>(configuration_.size(), configuration_[2] | configuration_[3] << 8)
                       : 0;
    for (size_t at = 0; at + 2 <= total;) {
        uint8_t len = configuration_[at];
        // A zero length would never advance the walk, and a length past the total would let the
        // checks below read outside the table.
        if (len == 0 || at + len > total) break;
        if (configuration_[at + 1] == 4 && len >= 9 && configuration_[at + 2] == interfaceNumber &&
            configuration_[at + 3] == alternate)
            return true;
        at += len;
    }
    return false;
}

int Device::AlternateSetting(uint8_t interfaceNumber) const {
    auto it = alternates_.find(interfaceNumber);
    return configurationValue_ && it != alternates_.end() ? it->second : -1;
}

int Device::HaltClears(uint8_t endpointAddress) const {
    auto it = haltClears_.find(endpointAddress);
    return it == haltClears_.end() ? 0 : it->second;
}

Handshake Device::Control(const Setup& setup, uint8_t* data, uint32_t* length) {
    *length = 0;
    // A stall forced by the hook skips Answer, so the refused request changes no configuration,
    // setting or halt.
    Handshake h = stallControl && stallControl(setup) ? Handshake::Stall : Answer(setup, data, length);
    if (h != Handshake::Ack) *length = 0;
    controlLog_.push_back(ControlRecord{setup, h, Now()});
    return h;
}

Handshake Device::Answer(const Setup& setup, uint8_t* data, uint32_t* length) {
    switch (setup.bmRequestType) {
        case 0x80:  // standard, device, IN
            if (setup.bRequest == kGetDescriptor && setup.wIndex == 0) {
                // A wValue of 0x0200 is type 2, index 0: the configuration descriptor. Types other
                // than 1 and 2 leave d null and stall.
                uint8_t type = setup.wValue >> 8, index = setup.wValue & 0xFF;
                const std::vector<uint8_t>* d = nullptr;
                size_t available = 0;
                if (type == 1 && index == 0) {
                    d = &device_;
                    available = device_.size();
                } else if (type == 2 && index == 0) {
                    d = &configuration_;
                    // A configuration read returns wTotalLength bytes at most, whatever is asked.
                    available = configuration_.size();
                    if (configuration_.size() >= 4)
                        available = std::min<size_t>(available, configuration_[2] | configuration_[3] << 8);
                }
                if (!d) return Handshake::Stall;
                *length = static_cast<uint32_t>(std::min<size_t>(setup.wLength, available));
                // The caller's buffer must have room for this many bytes. A wLength of 9 copies
                // just the configuration header, which is enough for a host to learn the total
                // length.
                std::memcpy(data, d->data(), *length);
                return Handshake::Ack;
            }
            return Handshake::Stall;
        case 0x00:  // standard, device, OUT
            if (setup.bRequest == kSetConfiguration && setup.wIndex == 0 && setup.wLength == 0) {
                if (setup.wValue == 0) {
                    configurationValue_ = 0;
                    alternates_.clear();
                    return Handshake::Ack;
                }
                // Byte 5 is bConfigurationValue. The size check keeps a short replacement
                // descriptor from being read past its end.
                if (configuration_.size() < 9 || setup.wValue != configuration_[5]) return Handshake::Stall;
                configurationValue_ = static_cast<uint8_t>(setup.wValue);
                alternates_.clear();
                for (uint8_t i = 0; i < 8; ++i)
                    if (HasAlternate(i, 0)) alternates_[i] = 0;
                return Handshake::Ack;
            }
            return Handshake::Stall;
        case 0x01:  // standard, interface, OUT
            // The range checks come before the casts, which would otherwise turn a wValue of 256
            // into alternate 0.
            if (setup.bRequest == kSetInterface && setup.wLength == 0 && configurationValue_ &&
                setup.wIndex < 256 && setup.wValue < 256 &&
                HasAlternate(static_cast<uint8_t>(setup.wIndex), static_cast<uint8_t>(setup.wValue))) {
                uint8_t iface = static_cast<uint8_t>(setup.wIndex);
                alternates_[iface] = static_cast<uint8_t>(setup.wValue);
                // IsoIn measures the late start from this moment, so selecting the setting again
                // restarts the delay.
                if (iface == kInputInterface && setup.wValue == 1) inputSelectedAt_ = Now();
                if (iface == kOutputInterface) {
                    // Leaving (or re-entering) the streaming setting empties the playout buffer.
                    playout_.clear();
                    playoutRecords_.clear();
                    playing_ = false;
                }
                return Handshake::Ack;
            }
            return Handshake::Stall;
        case 0x02:  // standard, endpoint, OUT
            if (setup.bRequest == kClearFeature && setup.wValue == kEndpointHalt && setup.wLength == 0) {
                uint8_t ep = static_cast<uint8_t>(setup.wIndex);
                if (ep != kAudioOutEndpoint && ep != kAudioInEndpoint && ep != kMidiOutEndpoint &&
                    ep != kMidiInEndpoint)
                    return Handshake::Stall;
                // The clear is counted even if the endpoint was not halted, so HaltClears reports
                // requests rather than recovered stalls.
                halted_.erase(ep);
                ++haltClears_[ep];
                return Handshake::Ack;
            }
            return Handshake::Stall;
        case 0x40:  // vendor, device, OUT
            if (setup.bRequest == kVendorRequest && setup.wIndex == 0 && setup.wLength == 0) {
                vendor_.push_back(VendorRecord{setup.wValue, Now()});
                return Handshake::Ack;
            }
            return Handshake::Stall;
        default:
            return Handshake::Stall;
    }
}

}  // namespace qm530
