// The QM-530's audio: a sample clock on the machine clock with a drift, isochronous IN packets carrying the
// frames the clock made in their micro-frame, and isochronous OUT packets played on the same clock through
// a small playout buffer, every OUT frame recorded for the tests and optionally looped back to the inputs.
#include <cmath>
#include <cstring>

#include "qm530/qm530.h"

namespace qm530 {

using sim::usb::Handshake;

namespace {

// Selects a slot in the ring of the last 65536 played frames; it must stay one less than the size
// the constructor gives played_ and playedIndex_.
constexpr uint64_t kPlayedMask = (1u << 16) - 1;
constexpr double kPi = 3.14159265358979323846;

// Keeps the low 24 bits in two's complement, so values wrap rather than clamp: -1 becomes
// 0xFFFFFF00 and 0x1000000 becomes 0.
uint32_t Word24(int64_t sample) {
    return (static_cast<uint32_t>(sample) & 0xFFFFFFu) << 8;
}

void PutWord(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w), p[1] = static_cast<uint8_t>(w >> 8), p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// The top byte is widened to unsigned before the shift, since a byte of 0x80 or more would reach
// the sign bit of an int.
uint32_t GetWord(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Rounds down from the absolute time, so callers take differences and no rounding error builds up.
// At 44100 Hz without drift, slots of 1250 units end at 5.51 and 11.03 frames, giving packets of 5
// and then 6. One second at 48000 Hz already makes a product of 4.8 x 10^20, too large for 64
// bits. The drift must stay above -10^9 ppb, or the unsigned cast goes wrong.
uint64_t Device::FramesAt(sim::Time t) const {
    if (t <= options_.clockOrigin) return 0;
    // Exact: frames = elapsed x rate x (1 + drift), elapsed in 100 ns units and drift in parts per 10^9.
    unsigned __int128 num = static_cast<unsigned __int128>(t - options_.clockOrigin) * options_.rate *
                            static_cast<uint64_t>(1000000000LL + driftPpb_);
    return static_cast<uint64_t>(num / (static_cast<unsigned __int128>(10000000) * 1000000000ULL));
}

// The channel is not checked here and must be below kInChannels.
uint32_t Device::InputWord(uint32_t channel, uint64_t frame) const {
    const InputSource& s = inputs_[channel];
    switch (s.kind) {
        case InputSource::Kind::Pattern:
            // Channel 2 at frame 5 gives 0x300005, sent as 0x30000500. From frame 0x100000 the
            // count carries into the channel digit: channel 0 then reads 0x200000, like channel 1
            // at frame 0.
            return Word24(((static_cast<int64_t>(channel) + 1) << 20) +
                          static_cast<int64_t>(frame & 0xFFFFFF));
        case InputSource::Kind::Silence:
            return 0;
        case InputSource::Kind::Ramp:
            return Word24(static_cast<int64_t>(frame) * s.step);
        case InputSource::Kind::Sine: {
            double v =
                s.amplitude * std::sin(2 * kPi * s.frequency * static_cast<double>(frame) / options_.rate);
            int64_t q = std::llround(v);
            // The amplitude may exceed 24 bits, and without the clamp Word24 would wrap a loud
            // peak to the opposite sign.
            q = q > 0x7FFFFF ? 0x7FFFFF : q < -0x800000 ? -0x800000 : q;
            return Word24(q);
        }
        case InputSource::Kind::Recorded:
            // With 3 samples, frame 7 takes samples[1]. The empty check also prevents a modulo by
            // zero.
            return s.samples.empty() ? 0 : Word24(s.samples[frame % s.samples.size()]);
        case InputSource::Kind::Loopback:
            // With a delay of 48, input frame 100 carries played frame 52. Earlier than the delay,
            // the unsigned subtraction would wrap.
            if (frame < loopbackDelay_ || s.outChannel >= kOutChannels) return 0;
            return PlayedFrame(frame - loopbackDelay_)[s.outChannel] & 0xFFFFFF00u;
    }
    return 0;
}

// The stored index tells which frame owns the slot. Frames 4464 and 70000 share slot 4464, so once
// 70000 has played, asking for 4464 yields zeros.
std::array<uint32_t, kOutChannels> Device::PlayedFrame(uint64_t frame) const {
    if (playedIndex_[frame & kPlayedMask] != frame) return {};
    return played_[frame & kPlayedMask];
}

void Device::SetInput(uint32_t channel, InputSource source) {
    Mutate([&] {
        if (channel < kInChannels) inputs_[channel] = std::move(source);
    });
}

void Device::SetLoopback(uint32_t delayFrames, std::vector<uint8_t> map) {
    Mutate([&] {
        loopbackDelay_ = delayFrames;
        // Entries past kInChannels are ignored, and an entry naming no existing OUT channel reads
        // as silence in InputWord.
        for (size_t i = 0; i < map.size() && i < kInChannels; ++i) {
            inputs_[i] = InputSource{};
            inputs_[i].kind = InputSource::Kind::Loopback;
            inputs_[i].outChannel = map[i];
        }
    });
}

void Device::SetInPacketFault(InPacketFault fault) {
    Mutate([&] { inFault_ = std::move(fault); });
}

void Device::SetLateStart(sim::Time delay) {
    Mutate([&] { lateStart_ = delay; });
}

Handshake Device::IsoIn(uint8_t endpointAddress, const sim::usb::Slot& slot, uint8_t* data, uint32_t capacity,
                        uint32_t* length) {
    *length = 0;
    if (endpointAddress != kAudioInEndpoint || AlternateSetting(kInputInterface) != 1 ||
        Halted(endpointAddress))
        return Handshake::Stall;
    uint64_t first = FramesAt(slot.start);
    uint64_t made = FramesAt(slot.start + slot.duration) - first;
    // Null data means that no packet took this slot. The clock runs on regardless, so its frames
    // count as lost.
    if (!data) {
        stats_.lostInFrames += made;
        return Handshake::Ack;
    }
    uint64_t n = std::min<uint64_t>(made, capacity / kInFrameBytes);
    if (lateStart_ && slot.start < inputSelectedAt_ + lateStart_) n = 0;
    // The fault sees the count after the capacity and late-start limits and can only lower it:
    // with n at 6, an answer of 9 still sends 6.
    if (inFault_)
        if (std::optional<uint32_t> v = inFault_(slot, static_cast<uint32_t>(n)))
            n = std::min<uint64_t>(n, *v);
    stats_.lostInFrames += made - n;
    // Frames are numbered by the clock, not by what was sent. If 6 were made and 4 sent, the next
    // packet starts 6 further on and the host sees a gap of two.
    for (uint64_t j = 0; j < n; ++j)
        for (uint32_t c = 0; c < kInChannels; ++c)
            PutWord(data + j * kInFrameBytes + c * 4, InputWord(c, first + j));
    ++stats_.inPackets;
    stats_.inFrames += n;
    *length = static_cast<uint32_t>(n * kInFrameBytes);
    return Handshake::Ack;
}

Handshake Device::IsoOut(uint8_t endpointAddress, const sim::usb::Slot& slot, const uint8_t* data,
                         uint32_t length) {
    if (endpointAddress != kAudioOutEndpoint || AlternateSetting(kOutputInterface) != 1 ||
        Halted(endpointAddress))
        return Handshake::Stall;
    uint32_t perPacket = FramesPerPacket(options_.rate);
    size_t capacity = options_.playoutCapacityFrames ? options_.playoutCapacityFrames : 8 * perPacket;
    if (!data) {
        ++stats_.underrunSlots;
    } else if (length % kOutFrameBytes != 0 || length > OutPacketSize(options_.rate)) {
        // A malformed packet is dropped whole, but Play below still runs, so the playout clock
        // keeps advancing.
        ++stats_.badOutPackets;
        if (port_)
            port_->ReportViolation("isochronous OUT packet of " + std::to_string(length) +
                                   " bytes (frames are 24 bytes, at most " +
                                   std::to_string(OutPacketSize(options_.rate)) + " a packet)");
    } else {
        ++stats_.outPackets;
        for (uint32_t j = 0; j < length / kOutFrameBytes; ++j) {
            OutFrame f{slot.frame, slot.microframe, slot.start, ~0ull, {}};
            for (uint32_t c = 0; c < kOutChannels; ++c)
                f.words[c] = GetWord(data + j * kOutFrameBytes + c * 4);
            ++stats_.outFrames;
            // The observer runs before the overrun check, so it also sees frames that are then
            // dropped, and playIndex is still ~0.
            if (outputObserver) outputObserver(f);
            size_t record = ~size_t{0};
            if (options_.recordOutput) {
                record = outFrames_.size();
                outFrames_.push_back(f);
            }
            // The newest frame is the one dropped. Its entry in outFrames_, if recorded, keeps a
            // playIndex of ~0.
            if (playout_.size() >= capacity) {
                ++stats_.overrunFrames;
                continue;
            }
            playout_.push_back(f.words);
            playoutRecords_.push_back(record);
        }
    }
    // Playing comes after queueing, so frames of this packet can already be heard in its own slot.
    uint64_t first = FramesAt(slot.start);
    Play(first, FramesAt(slot.start + slot.duration) - first);
    return Handshake::Ack;
}

void Device::Play(uint64_t first, uint64_t count) {
    size_t start = options_.playoutStartFrames ? options_.playoutStartFrames : FramesPerPacket(options_.rate);
    for (uint64_t j = 0; j < count; ++j) {
        uint64_t f = first + j;
        // The start level must not exceed the playout capacity, or the buffer could never reach it
        // and playing would never begin.
        if (!playing_ && playout_.size() >= start) playing_ = true;
        std::array<uint32_t, kOutChannels> w{};
        if (playing_ && !playout_.empty()) {
            w = playout_.front();
            playout_.pop_front();
            size_t record = playoutRecords_.front();
            playoutRecords_.pop_front();
            // An unrecorded frame carries ~0 here and fails this test.
            if (record < outFrames_.size()) outFrames_[record].playIndex = f;
        } else if (playing_) {
            // Ran dry: silence, and the buffer fills up again before playing resumes.
            ++stats_.underrunFrames;
            playing_ = false;
        }
        played_[f & kPlayedMask] = w;
        playedIndex_[f & kPlayedMask] = f;
    }
}

}  // namespace qm530
