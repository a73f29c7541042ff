// The QM-530's USB descriptors: device, and the configuration with two audio streaming interfaces and the
// MIDI interface. Variants for tests are built from the options or by editing the bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace qm530 {

inline constexpr uint16_t kVendorId = 0x0F17;
inline constexpr uint16_t kProductId = 0x0530;
inline constexpr uint16_t kDeviceRelease = 0x0100;

inline constexpr uint8_t kOutputInterface = 0;
inline constexpr uint8_t kInputInterface = 1;
inline constexpr uint8_t kMidiInterface = 2;
inline constexpr uint8_t kAudioOutEndpoint = 0x01;
inline constexpr uint8_t kAudioInEndpoint = 0x82;
inline constexpr uint8_t kMidiOutEndpoint = 0x03;
inline constexpr uint8_t kMidiInEndpoint = 0x84;
inline constexpr uint16_t kMidiPacketSize = 512;

// The wire carries 6 output and 10 input channels of 32-bit words, whatever the descriptors say.
inline constexpr uint32_t kOutChannels = 6;
inline constexpr uint32_t kInChannels = 10;
inline constexpr uint32_t kOutFrameBytes = kOutChannels * 4;
inline constexpr uint32_t kInFrameBytes = kInChannels * 4;

inline constexpr uint32_t kSupportedRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Frames one microframe's packet may carry: one more than a microframe's share of the rate, rounded up.
constexpr uint32_t FramesPerPacket(uint32_t rate) {
    return (rate + 7999) / 8000 + 1;
}
constexpr uint16_t InPacketSize(uint32_t rate) {
    return static_cast<uint16_t>(kInFrameBytes * FramesPerPacket(rate));
}
constexpr uint16_t OutPacketSize(uint32_t rate) {
    return static_cast<uint16_t>(kOutFrameBytes * FramesPerPacket(rate));
}

struct DescriptorOptions {
    // The single discrete rate of both format descriptors (24-bit tSamFreq).
    uint32_t rate = 48000;
    // Interface 0 has its streaming alternate setting 1.
    bool outputStreaming = true;
    // Interface 2 has alternate setting 1 besides 0 (without it wTotalLength is 126).
    bool midiAlternate1 = true;
    // Non-zero: the format descriptors are 14 bytes long and list two discrete rates, `rate` first.
    uint32_t secondRate = 0;
    uint8_t bitResolution = 24;
};

std::vector<uint8_t> BuildDeviceDescriptor(uint16_t vendorId = kVendorId, uint16_t productId = kProductId,
                                           uint16_t release = kDeviceRelease);
std::vector<uint8_t> BuildConfigurationDescriptor(const DescriptorOptions& options = {});

}  // namespace qm530
