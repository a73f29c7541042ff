/*
 * Builds the device and configuration descriptors as byte vectors, appending the fields in wire
 * order through a small writer. The configuration is put together interface by interface, with the
 * options choosing the alternate settings and rates it lists, and its total length is filled in
 * last, once the size is known. No state is kept between calls, so a caller may edit the vector it
 * gets.
 */
#include "qm530/descriptors.h"

namespace qm530 {

namespace {

class Writer {
  public:
    void U8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    // Multi-byte fields go low byte first, as USB requires: U24(48000) appends 80 BB 00.
    void U16(uint32_t v) {
        U8(v & 0xFF);
        U8((v >> 8) & 0xFF);
    }
    void U24(uint32_t v) {
        U16(v & 0xFFFF);
        U8((v >> 16) & 0xFF);
    }
    void Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass) {
        // The comma operator runs the calls from left to right, which fixes the byte order.
        U8(9), U8(4), U8(number), U8(alternate), U8(endpoints), U8(1 /* audio */), U8(subclass), U8(0), U8(0);
    }
    // Endpoints carry the audio-class form (9 bytes with bRefresh and bSynchAddress).
    void Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
        U8(9), U8(5), U8(address), U8(attributes), U16(maxPacket), U8(interval), U8(0), U8(0);
    }
    // The class-specific streaming general descriptor and the Type I format descriptor.
    void StreamFormat(uint8_t terminalLink, uint8_t channels, const DescriptorOptions& o) {
        U8(7), U8(0x24), U8(1), U8(terminalLink), U8(1 /* bDelay */), U16(1 /* PCM */);
        bool two = o.secondRate != 0;
        // The length is 8 bytes plus 3 per rate, so it must change together with the rate count
        // and the U24 calls below.
        U8(two ? 14 : 11), U8(0x24), U8(2), U8(1 /* Type I */), U8(channels), U8(4), U8(o.bitResolution);
        U8(two ? 2 : 1);
        U24(o.rate);
        if (two) U24(o.secondRate);
    }
    std::vector<uint8_t> bytes;
};

constexpr uint8_t kAudioStreaming = 2;
constexpr uint8_t kMidiStreaming = 3;
constexpr uint8_t kIsochronousAsync = 0x05;
constexpr uint8_t kBulk = 0x02;

}  // namespace

std::vector<uint8_t> BuildDeviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t release) {
    Writer w;
    w.U8(18), w.U8(1), w.U16(0x0200), w.U8(0), w.U8(0), w.U8(0), w.U8(64);
    w.U16(vendorId), w.U16(productId), w.U16(release);
    w.U8(0), w.U8(0), w.U8(0), w.U8(1);
    return w.bytes;
}

std::vector<uint8_t> BuildConfigurationDescriptor(const DescriptorOptions& o) {
    Writer w;
    w.U8(9), w.U8(2), w.U16(0 /* patched below */), w.U8(3), w.U8(1), w.U8(0), w.U8(0x80), w.U8(250);

    w.Interface(kOutputInterface, 0, 0, kAudioStreaming);
    if (o.outputStreaming) {
        w.Interface(kOutputInterface, 1, 1, kAudioStreaming);
        w.StreamFormat(1, 6, o);
        w.Endpoint(kAudioOutEndpoint, kIsochronousAsync, OutPacketSize(o.rate), 1);
    }
    w.Interface(kInputInterface, 0, 0, kAudioStreaming);
    w.Interface(kInputInterface, 1, 1, kAudioStreaming);
    w.StreamFormat(2, 10, o);
    w.Endpoint(kAudioInEndpoint, kIsochronousAsync, InPacketSize(o.rate), 1);

    for (uint8_t alternate = 0; alternate < (o.midiAlternate1 ? 2 : 1); ++alternate) {
        w.Interface(kMidiInterface, alternate, 2, kMidiStreaming);
        w.Endpoint(kMidiOutEndpoint, kBulk, kMidiPacketSize, 0);
        w.Endpoint(kMidiInEndpoint, kBulk, kMidiPacketSize, 0);
    }
    // By default 9 + 45 + 45 + 54 = 153 bytes, stored as 99 00; without the second MIDI alternate
    // 27 bytes fewer, 126.
    uint16_t total = static_cast<uint16_t>(w.bytes.size());
    w.bytes[2] = static_cast<uint8_t>(total & 0xFF);
    w.bytes[3] = static_cast<uint8_t>(total >> 8);
    return w.bytes;
}

}  // namespace qm530
