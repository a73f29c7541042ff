// The QM-530 as a USB device: descriptors, configuration and alternate settings, endpoint halts, the
// vendor request, and fault controls. Plugged into the simulated bus with sim::usb::Bus::Plug.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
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

    // The sample clock: rate x (1 + drift) against the machine clock, frame 0 at `clockOrigin`. Devices with
    // the same rate, drift and origin share one clock.
    double driftPpm = 0;
    sim::Time clockOrigin = 0;
    // Playout: the device starts playing once this many OUT frames are buffered (0: one packet's worth) and
    // drops frames beyond the capacity (0: eight packets' worth).
    uint32_t playoutStartFrames = 0;
    uint32_t playoutCapacityFrames = 0;
    // Keep every OUT frame received (see OutFrames); tests of long runs may check on the fly instead.
    bool recordOutput = true;

    // MIDI: transmit FIFO bytes per port, and the receive queue in event packets.
    uint32_t midiTxFifoBytes = 64;
    uint32_t midiRxQueuePackets = 256;
};

// Where an input channel's samples come from. Samples are 24-bit; the wire word is sample << 8.
struct InputSource {
    enum class Kind { Pattern, Silence, Ramp, Sine, Recorded, Loopback };
    Kind kind = Kind::Pattern;
    int32_t step = 1;              // Ramp: added per frame, wrapping in 24 bits
    int32_t amplitude = 0x400000;  // Sine
    double frequency = 1000;       // Sine, Hz
    std::vector<int32_t> samples;  // Recorded: repeated
    uint8_t outChannel = 0;        // Loopback: the OUT channel it carries
};

// One OUT frame as the device received it.
struct OutFrame {
    uint32_t frame;  // bus frame number of its packet
    uint8_t microframe;
    sim::Time at;        // start of its packet's slot
    uint64_t playIndex;  // the device clock frame at which it is played (~0 before it plays)
    std::array<uint32_t, kOutChannels> words;
    int32_t Sample(size_t channel) const { return static_cast<int32_t>(words[channel]) >> 8; }
};

struct AudioStats {
    uint64_t inPackets = 0;
    uint64_t inFrames = 0;      // frames delivered in IN packets
    uint64_t lostInFrames = 0;  // frames the clock made that no IN packet took
    uint64_t outPackets = 0;
    uint64_t outFrames = 0;       // frames received in OUT packets
    uint64_t underrunSlots = 0;   // OUT slots (micro-frames) without a packet while streaming
    uint64_t underrunFrames = 0;  // frames played as silence for want of data
    uint64_t overrunFrames = 0;   // frames dropped because the playout buffer was full
    uint64_t badOutPackets = 0;
};

struct MidiPacket {
    std::array<uint8_t, 4> bytes;
    sim::Time at;
};

struct MidiWireByte {
    uint8_t port;
    uint8_t byte;
    sim::Time at;  // when its last bit left
};

// A fault on chosen IN packets: the frames to deliver instead of the nominal count (0 for an empty packet).
using InPacketFault = std::function<std::optional<uint32_t>(const sim::usb::Slot& slot, uint32_t nominal)>;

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
    sim::usb::Handshake IsoOut(uint8_t endpointAddress, const sim::usb::Slot& slot, const uint8_t* data,
                               uint32_t length) override;
    sim::usb::Handshake IsoIn(uint8_t endpointAddress, const sim::usb::Slot& slot, uint8_t* data,
                              uint32_t capacity, uint32_t* length) override;
    sim::usb::Handshake BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) override;
    sim::usb::Handshake BulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t capacity,
                               uint32_t* length) override;
    void Attached(sim::usb::Port* port) override { port_ = port; }
    void Detached() override;

    // ---- audio ----
    // Frames the sample clock has made by machine time t.
    uint64_t FramesAt(sim::Time t) const;
    // The word an input channel carries in input frame f (before any packet fault).
    uint32_t InputWord(uint32_t channel, uint64_t frame) const;
    void SetInput(uint32_t channel, InputSource source);
    // Loops OUT channel map[i] back to IN channel i for i < map.size(), `delayFrames` frames later; the other
    // inputs keep their sources.
    void SetLoopback(uint32_t delayFrames, std::vector<uint8_t> map = {0, 1, 2, 3, 4, 5});
    void SetInPacketFault(InPacketFault fault);
    // IN packets stay empty for this long after the host selects the input's streaming setting.
    void SetLateStart(sim::Time delay);
    const std::vector<OutFrame>& OutFrames() const { return outFrames_; }
    void ClearOutFrames() { outFrames_.clear(); }
    std::function<void(const OutFrame&)> outputObserver;
    const AudioStats& Stats() const { return stats_; }
    // What the device played at clock frame f (zeros when nothing was played there or it is long gone).
    std::array<uint32_t, kOutChannels> PlayedFrame(uint64_t frame) const;

    // ---- MIDI ----
    // Packets the host sent on the bulk OUT endpoint, and the ones of cables 2..15 it dropped.
    const std::vector<MidiPacket>& MidiOutPackets() const { return midiOut_; }
    const std::vector<MidiPacket>& DroppedMidiPackets() const { return midiDropped_; }
    // Bytes as they left each port's wire at 31 250 baud.
    const std::vector<MidiWireByte>& MidiWire() const { return midiWire_; }
    // While held, the OUT endpoint NAKs (packets pile up in the host's next transfer).
    void HoldMidiOut(bool hold);
    // OUT packets of cable n come back on the IN endpoint as cable n once their bytes have crossed the wire.
    void SetMidiLoopback(bool on) { midiLoopback_ = on; }
    // Raw event packets for the IN endpoint, available at once (malformed ones and cables 2..15 included).
    void InjectMidiPackets(const std::vector<std::array<uint8_t, 4>>& packets);
    // MIDI bytes arriving on a port's wire at 31 250 baud, packed into event packets as they complete.
    void InjectMidiBytes(uint8_t port, const std::vector<uint8_t>& bytes);
    // Faults on the next IN completions: zero-length, odd-length (one packet and two stray bytes), error.
    void FailNextMidiIn(int zeroLength, int oddLength, int errors);
    uint64_t MidiRxOverflows() const { return midiOverflow_; }
    size_t MidiInQueued() const { return midiIn_.size(); }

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
    // Runs a test control under the bus's lock when the device is plugged.
    void Mutate(const std::function<void()>& fn);

  private:
    sim::usb::Handshake Answer(const sim::usb::Setup& setup, uint8_t* data, uint32_t* length);
    void Play(uint64_t first, uint64_t count);
    // MIDI wire side.
    void QueueMidiIn(const std::array<uint8_t, 4>& packet);
    void WireIn(uint8_t port, uint8_t byte);
    uint32_t TxOccupancy(uint8_t port, sim::Time t);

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

    // audio
    int64_t driftPpb_ = 0;
    std::vector<InputSource> inputs_;
    uint32_t loopbackDelay_ = 0;
    InPacketFault inFault_;
    sim::Time lateStart_ = 0;
    sim::Time inputSelectedAt_ = 0;
    std::deque<std::array<uint32_t, kOutChannels>> playout_;
    std::deque<size_t> playoutRecords_;  // index in outFrames_ of each buffered frame (or ~0)
    bool playing_ = false;
    std::vector<std::array<uint32_t, kOutChannels>> played_;
    std::vector<uint64_t> playedIndex_;
    std::vector<OutFrame> outFrames_;
    AudioStats stats_;

    // MIDI
    bool midiHold_ = false;
    bool midiLoopback_ = false;
    std::vector<MidiPacket> midiOut_;
    std::vector<MidiPacket> midiDropped_;
    std::vector<MidiWireByte> midiWire_;
    std::array<sim::Time, 2> txLastDeparture_{};
    std::array<std::deque<sim::Time>, 2> txDepartures_;
    uint64_t txReadyEvent_ = 0;
    std::deque<std::array<uint8_t, 4>> midiIn_;
    uint64_t midiOverflow_ = 0;
    int zeroLengthIn_ = 0, oddLengthIn_ = 0, errorIn_ = 0;
    // Receive parser per port: running status, the message so far, SysEx state.
    struct RxParser {
        uint8_t status = 0;
        std::vector<uint8_t> message;
        bool sysex = false;
        std::vector<uint8_t> sysexChunk;
        sim::Time wireFree = 0;
    };
    std::array<RxParser, 2> rx_;
};

}  // namespace qm530
