// The QM-530's MIDI ports: event packets from the bulk OUT endpoint leave each port's wire at 31 250 baud
// from a transmit FIFO; bytes arriving on a wire are packed into USB-MIDI event packets for the bulk IN
// endpoint.
#include <algorithm>
#include <cstring>

#include "qm530/qm530.h"

namespace qm530 {

using sim::usb::Handshake;

namespace {

// One byte on the wire: a start bit, eight data bits and a stop bit at 31 250 baud.
constexpr sim::Time kByteTime = 320 * sim::kMicrosecond;
constexpr uint32_t kMaxPacketsPerTransfer = kMidiPacketSize / 4;

// MIDI bytes an event packet carries, by its code index number.
uint32_t CinBytes(uint8_t cin) {
    // The mask lets callers pass a packet's whole first byte, cable number included: 0x19 looks up
    // entry 9 and gives 3. An entry of 0 means that the packet puts nothing on the wire.
    static constexpr uint8_t kBytes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    return kBytes[cin & 0xF];
}

// Data bytes that follow a status byte.
uint32_t DataBytes(uint8_t status) {
    // Channel messages are told apart by the high nibble, system messages by the whole byte; those
    // with no data give 0, and WireIn sends them at once.
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0:
            return 1;
        case 0xF0:
            return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
        default:
            return 2;
    }
}

}  // namespace

// Counts the bytes of port p still unsent at time t, after discarding those that have left by
// then. The departure times in the queue ascend, so looking at the front is enough. A byte leaving
// exactly at t counts as gone, which lets a wake-up set for that moment find the room.
uint32_t Device::TxOccupancy(uint8_t p, sim::Time t) {
    auto& q = txDepartures_[p];
    while (!q.empty() && q.front() <= t) q.pop_front();
    return static_cast<uint32_t>(q.size());
}

void Device::HoldMidiOut(bool hold) {
    Mutate([&] {
        midiHold_ = hold;
        // Transfers were answered with Nak during the hold, so its end has to be announced.
        if (!hold && port_) port_->Ready(kMidiOutEndpoint);
    });
}

// Takes a transfer whole or not at all: both ports are checked for room before any packet is
// recorded, so a transfer that got Nak can be repeated without sending bytes twice.
Handshake Device::BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) {
    if (endpointAddress != kMidiOutEndpoint || Halted(endpointAddress)) return Handshake::Stall;
    if (midiHold_) return Handshake::Nak;
    if (length < 4 || length > kMidiPacketSize || length % 4 != 0) {
        if (port_)
            port_->ReportViolation("MIDI bulk OUT transfer of " + std::to_string(length) +
                                   " bytes (whole 4-byte packets, 4 to 512 bytes)");
        return Handshake::Stall;
    }
    sim::Time now = Now();
    uint32_t need[2] = {0, 0};
    // Packets for cables 2 and up need no room, since they are dropped below.
    for (uint32_t i = 0; i + 4 <= length; i += 4)
        if ((data[i] >> 4) < 2) need[data[i] >> 4] += CinBytes(data[i]);
    for (uint8_t p = 0; p < 2; ++p) {
        uint32_t used = TxOccupancy(p, now);
        // A transfer waits until its bytes fit; one larger than the whole FIFO goes once the FIFO is empty.
        if (need[p] && used && used + need[p] > options_.midiTxFifoBytes) {
            // Picks the byte whose departure makes enough room. With 10 bytes waiting, 8 needed
            // and a FIFO of 16, two must leave, so index 1 is taken; if 20 are needed, the index
            // is limited to the last byte, 9.
            sim::Time free =
                txDepartures_[p][std::min<size_t>(used - 1, used + need[p] - options_.midiTxFifoBytes - 1)];
            if (port_) {
                // Keeps one wake-up pending at most, replaced by the time worked out now.
                if (txReadyEvent_) port_->Cancel(txReadyEvent_);
                txReadyEvent_ = port_->ScheduleAt(free, [this] {
                    txReadyEvent_ = 0;
                    if (port_) port_->Ready(kMidiOutEndpoint);
                });
            }
            return Handshake::Nak;
        }
    }
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        MidiPacket packet{{data[i], data[i + 1], data[i + 2], data[i + 3]}, now};
        midiOut_.push_back(packet);
        uint8_t cable = data[i] >> 4;
        // The packet is still acknowledged and stays in the midiOut_ record.
        if (cable >= 2) {
            midiDropped_.push_back(packet);
            continue;
        }
        sim::Time last = now;
        for (uint32_t b = 0; b < CinBytes(data[i]); ++b) {
            // A byte starts when the previous one has left, or now if the wire is idle: three
            // bytes on an idle wire leave 320, 640 and 960 microseconds from now.
            last = std::max(now, txLastDeparture_[cable]) + kByteTime;
            txLastDeparture_[cable] = last;
            txDepartures_[cable].push_back(last);
            midiWire_.push_back(MidiWireByte{cable, data[i + 1 + b], last});
        }
        // The packet comes back, cable number unchanged, when its last byte has left the wire.
        if (midiLoopback_ && port_ && CinBytes(data[i])) {
            std::array<uint8_t, 4> back = packet.bytes;
            port_->ScheduleAt(last, [this, back] { QueueMidiIn(back); });
        }
    }
    return Handshake::Ack;
}

Handshake Device::BulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t capacity, uint32_t* length) {
    *length = 0;
    if (endpointAddress != kMidiInEndpoint || Halted(endpointAddress)) return Handshake::Stall;
    // Injected faults come before the queue check, so they take effect with no data waiting. An
    // error also halts the endpoint, and further errors are used up only once the halt is gone.
    if (errorIn_ > 0) {
        --errorIn_;
        Halt(endpointAddress);
        return Handshake::Stall;
    }
    if (zeroLengthIn_ > 0) {
        --zeroLengthIn_;
        return Handshake::Ack;
    }
    if (midiIn_.empty()) return Handshake::Nak;
    // One real packet and two zero bytes, a length that is not a multiple of 4. It waits for a
    // queued packet and a buffer of at least 6 bytes.
    if (oddLengthIn_ > 0 && capacity >= 6) {
        --oddLengthIn_;
        std::memcpy(data, midiIn_.front().data(), 4);
        data[4] = data[5] = 0;
        midiIn_.pop_front();
        *length = 6;
        return Handshake::Ack;
    }
    // With 200 packets queued and a 512-byte buffer, 128 go now and 72 stay for later reads.
    uint32_t n =
        std::min<uint32_t>({static_cast<uint32_t>(midiIn_.size()), capacity / 4, kMaxPacketsPerTransfer});
    for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(data + 4 * i, midiIn_.front().data(), 4);
        midiIn_.pop_front();
    }
    *length = 4 * n;
    return Handshake::Ack;
}

void Device::FailNextMidiIn(int zeroLength, int oddLength, int errors) {
    Mutate([&] {
        zeroLengthIn_ += zeroLength;
        oddLengthIn_ += oddLength;
        errorIn_ += errors;
        // Lets a read that is waiting on an empty queue meet the fault.
        if (port_) port_->Ready(kMidiInEndpoint);
    });
}

// When the queue is full the new packet is lost and counted, and the older ones stay.
void Device::QueueMidiIn(const std::array<uint8_t, 4>& packet) {
    if (midiIn_.size() >= options_.midiRxQueuePackets) {
        ++midiOverflow_;
        return;
    }
    midiIn_.push_back(packet);
    if (port_) port_->Ready(kMidiInEndpoint);
}

void Device::InjectMidiPackets(const std::vector<std::array<uint8_t, 4>>& packets) {
    Mutate([&] {
        for (const auto& p : packets) QueueMidiIn(p);
    });
}

// Plays bytes into port p at wire speed, unlike InjectMidiPackets, which skips the wire and the
// parser. wireFree carries over between calls, so a second call's bytes follow the first's. Does
// nothing without a port or for p above 1.
void Device::InjectMidiBytes(uint8_t p, const std::vector<uint8_t>& bytes) {
    Mutate([&] {
        if (!port_ || p > 1) return;
        for (uint8_t b : bytes) {
            sim::Time at = std::max(Now(), rx_[p].wireFree) + kByteTime;
            rx_[p].wireFree = at;
            port_->ScheduleAt(at, [this, p, b] { WireIn(p, b); });
        }
    });
}

// Parses one received byte, keeping the state per port. message holds the message being gathered,
// status the running status (0 for none), and sysexChunk up to two SysEx bytes not yet sent.
void Device::WireIn(uint8_t p, uint8_t byte) {
    RxParser& r = rx_[p];
    uint8_t cable = static_cast<uint8_t>(p << 4);
    auto emit = [&](uint8_t cin, const std::vector<uint8_t>& m) {
        std::array<uint8_t, 4> packet{static_cast<uint8_t>(cable | cin), 0, 0, 0};
        for (size_t i = 0; i < m.size() && i < 3; ++i) packet[1 + i] = m[i];
        QueueMidiIn(packet);
    };
    if (byte >= 0xF8) {  // real-time bytes go out at once, even inside another message
        emit(0xF, {byte});
        return;
    }
    if (byte == 0xF0) {
        r.sysex = true;
        r.status = 0;
        r.message.clear();
        r.sysexChunk = {byte};
        return;
    }
    if (r.sysex) {
        // F0 01 02 03 F7 goes out as F0 01 02 with code 4, then 03 F7 with code 6.
        if (byte == 0xF7) {
            r.sysexChunk.push_back(byte);
            emit(static_cast<uint8_t>(0x4 + r.sysexChunk.size()), r.sysexChunk);  // 5, 6 or 7 by what remains
            r.sysexChunk.clear();
            r.sysex = false;
            return;
        }
        if (byte < 0x80) {
            r.sysexChunk.push_back(byte);
            if (r.sysexChunk.size() == 3) {
                emit(0x4, r.sysexChunk);
                r.sysexChunk.clear();
            }
            return;
        }
        // A status byte ends an unterminated SysEx; what was gathered is dropped.
        r.sysex = false;
        r.sysexChunk.clear();
    }
    if (byte >= 0x80) {
        r.message = {byte};
        // Only channel messages set a running status; system common bytes clear it.
        r.status = byte < 0xF0 ? byte : 0;
        if (DataBytes(byte) == 0) {
            emit(0x5, r.message);
            r.message.clear();
        }
        return;
    }
    // Running status: after 90 3C 40, the bytes 3E 41 are completed to 90 3E 41.
    if (r.message.empty()) {
        if (!r.status) return;  // a stray data byte
        r.message = {r.status};
    }
    r.message.push_back(byte);
    uint8_t status = r.message[0];
    if (r.message.size() < 1 + DataBytes(status)) return;
    // Channel messages use their high nibble, so 0x93 gives 9; system common messages give 2 or 3
    // by length.
    uint8_t cin = status < 0xF0 ? static_cast<uint8_t>(status >> 4)
                                : static_cast<uint8_t>(r.message.size() == 2 ? 2 : 3);
    emit(cin, r.message);
    r.message.clear();
}

}  // namespace qm530
