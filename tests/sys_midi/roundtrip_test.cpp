// MIDI bytes -> encoder -> output ring -> bulk transfers -> dispatch -> input queue -> MIDI bytes: the same
// messages come out, and libasound's own MIDI parser agrees on what they are.
#include <gtest/gtest.h>

#include <random>

#include "alsa_oracle.h"
#include "midi_test_support.h"
#include "support/sim_test.h"

namespace {

using miditest::Hex;
using miditest::InputRig;
using miditest::OutputRig;
using Message = std::vector<uint8_t>;

std::string Show(const std::vector<Message>& events, size_t from = 0, size_t to = SIZE_MAX) {
    std::string s;
    for (size_t i = from; i < events.size() && i < to; ++i) s += "[" + Hex(events[i]) + "] ";
    return s;
}

// Equal message lists, or where they first part, with a few messages around it.
::testing::AssertionResult SameMessages(const std::vector<Message>& got, const std::vector<Message>& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return ::testing::AssertionSuccess();
    size_t from = i < 3 ? 0 : i - 3;
    return ::testing::AssertionFailure() << "message " << i << " of " << got.size() << " (expected "
                                         << want.size() << ") differs\n   got: ..." << Show(got, from, i + 4)
                                         << "\n  want: ..." << Show(want, from, i + 4);
}

// A well-formed stream and the messages in it, in the order they complete: a real-time byte inside another
// message completes before it.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<Message> events;
};

// All real-time bytes, and those MIDI 1.0 defines (F9 and FD are undefined; libasound drops
// them).
const std::vector<uint8_t> kAllRealTime = {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
const std::vector<uint8_t> kDefinedRealTime = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF};

Stream Generate(std::mt19937& rng, int messages, const std::vector<uint8_t>& realTime) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto data = [&] { return static_cast<uint8_t>(rng() & 0x7F); };
    auto anyRealTime = [&] { return realTime[rng() % realTime.size()]; };
    Stream out;
    uint8_t running = 0;
    for (int i = 0; i < messages; ++i) {
        Message msg;
        bool channel = false;
        int kind = pick(20);
        if (kind < 10) {
            static const uint8_t kThree[] = {0x80, 0x90, 0xA0, 0xB0, 0xE0};
            // Repeat the previous status often, so that running status is used.
            uint8_t status = (running >= 0x80 && running < 0xF0 && pick(2))
                                 ? running
                                 : uint8_t(kThree[pick(5)] | pick(16));
            if ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) {
                msg = {status, data()};
            } else {
                msg = {status, data(), data()};
            }
            channel = true;
        } else if (kind < 13) {
            msg = {uint8_t((pick(2) ? 0xC0 : 0xD0) | pick(16)), data()};
            channel = true;
        } else if (kind < 16) {
            msg.push_back(0xF0);
            int length = pick(4) == 0 ? pick(300) : pick(8);
            for (int j = 0; j < length; ++j) msg.push_back(data());
            msg.push_back(0xF7);
        } else if (kind < 19) {
            switch (pick(4)) {
                case 0:
                    msg = {0xF1, data()};
                    break;
                case 1:
                    msg = {0xF2, data(), data()};
                    break;
                case 2:
                    msg = {0xF3, data()};
                    break;
                default:
                    msg = {0xF6};
                    break;
            }
        } else {
            msg = {anyRealTime()};
        }
        std::vector<uint8_t> wire = msg;
        if (channel && msg[0] == running && pick(3)) wire.erase(wire.begin());
        if (msg[0] < 0xF8) running = channel ? msg[0] : 0;
        // Real time sprinkled in anywhere before the message's last byte.
        std::vector<uint8_t> withRealTime;
        for (size_t j = 0; j < wire.size(); ++j) {
            if (j + 1 < wire.size() || wire.size() == 1) {
                while (pick(12) == 0) {
                    uint8_t rt = anyRealTime();
                    withRealTime.push_back(rt);
                    out.events.push_back({rt});
                }
            }
            withRealTime.push_back(wire[j]);
        }
        out.bytes.insert(out.bytes.end(), withRealTime.begin(), withRealTime.end());
        out.events.push_back(msg);
    }
    return out;
}

// Messages of a stream that has no running status (what the decoder writes), strictly: anything out of place
// shows as a message of its own that no stream contains.
std::vector<Message> ParseDecoded(const std::vector<uint8_t>& bytes) {
    const Message kOutOfPlace = {0x00, 0xEE};
    std::vector<Message> events;
    Message cur;
    size_t want = 0;
    bool sysex = false;
    for (uint8_t b : bytes) {
        if (b >= 0xF8) {
            events.push_back({b});
        } else if (sysex) {
            cur.push_back(b);
            if (b == 0xF7) {
                events.push_back(cur);
                cur.clear();
                sysex = false;
            } else if (b >= 0x80) {
                events.push_back(kOutOfPlace);
            }
        } else if (b == 0xF0) {
            if (!cur.empty()) events.push_back(kOutOfPlace);
            cur = {b};
            sysex = true;
        } else if (b >= 0x80) {
            if (!cur.empty()) events.push_back(kOutOfPlace);
            cur = {b};
            uint8_t hi = b & 0xF0;
            want = (hi == 0xC0 || hi == 0xD0 || b == 0xF1 || b == 0xF3) ? 2 : (b == 0xF6 ? 1 : 3);
            if (b == 0xF4 || b == 0xF5 || b == 0xF7) events.push_back(kOutOfPlace);
            if (want == 1) {
                events.push_back(cur);
                cur.clear();
            }
        } else {
            if (cur.empty()) {
                events.push_back(kOutOfPlace);
                continue;
            }
            cur.push_back(b);
            if (cur.size() == want) {
                events.push_back(cur);
                cur.clear();
            }
        }
    }
    if (!cur.empty()) events.push_back(kOutOfPlace);
    return events;
}

class MidiRoundTrip : public simtest::MachineTest {
  protected:
    // Encodes the stream in calls of random length (the state carried from call to call), sends the ring's
    // packets in transfers of at most 128 packets, dispatches each into a capture queue of port 0 and reads
    // the queue out.
    std::vector<uint8_t> Carry(const std::vector<uint8_t>& stream, std::mt19937& rng) {
        OutputRig out;
        InputRig in;
        miditest::TestStream capture;
        MidiInputQueue* queue = in.pipe->OpenQueue(0, &capture);
        EXPECT_NE(queue, nullptr);
        if (!queue) return {};
        queue->enabled = 1;
        std::vector<uint8_t> received;
        MidiOutputState state{};
        size_t at = 0;
        while (at < stream.size()) {
            ULONG chunk = 1 + rng() % 40;
            if (chunk > stream.size() - at) chunk = static_cast<ULONG>(stream.size() - at);
            const UCHAR* cursor = stream.data() + at;
            ULONG count = chunk;
            CMidiRingEncoder encoder(out.pipe.get(), 0);
            state = encoder.EncodeBytes(state, &cursor, &count);
            EXPECT_EQ(count, 0u);
            at += chunk;
            MidiEventPacket packets[128];
            while (ULONG n = out.pipe->PopPackets(packets, 1 + rng() % 128)) {
                std::vector<uint8_t> transfer(reinterpret_cast<uint8_t*>(packets),
                                              reinterpret_cast<uint8_t*>(packets) + 4 * n);
                EXPECT_EQ(in.Dispatch(transfer), n);
                auto bytes = InputRig::Take(queue);
                received.insert(received.end(), bytes.begin(), bytes.end());
            }
        }
        in.pipe->CloseQueue(0, queue);
        return received;
    }
};

TEST_F(MidiRoundTrip, WellFormedStreamsComeOutAsTheSameMessages) {
    for (uint32_t seed = 1; seed <= 25; ++seed) {
        std::mt19937 rng(seed);
        Stream s = Generate(rng, 400, kAllRealTime);
        std::vector<uint8_t> received = Carry(s.bytes, rng);
        ASSERT_TRUE(SameMessages(ParseDecoded(received), s.events)) << "seed " << seed;
    }
}

TEST_F(MidiRoundTrip, LibasoundParsesTheSameMessages) {
    if (!alsaoracle::Available()) GTEST_SKIP() << "libasound (libasound2-dev) is not installed: no oracle";
    // The parser's own reading of a known stream first, so that a broken oracle cannot pass for agreement.
    const std::vector<uint8_t> known = {0x90, 0x3C, 0x40, 0x3E, 0xF8, 0x00, 0xF0,
                                        0x7E, 0x7F, 0xF7, 0xF2, 0x10, 0x20};
    EXPECT_EQ(
        Show(alsaoracle::Parse(known)),
        Show({{0x90, 0x3C, 0x40}, {0xF8}, {0x90, 0x3E, 0x00}, {0xF0, 0x7E, 0x7F, 0xF7}, {0xF2, 0x10, 0x20}}));
    for (uint32_t seed = 101; seed <= 125; ++seed) {
        std::mt19937 rng(seed);
        Stream s = Generate(rng, 400, kDefinedRealTime);
        std::vector<uint8_t> received = Carry(s.bytes, rng);
        ASSERT_TRUE(SameMessages(ParseDecoded(received), alsaoracle::Parse(s.bytes))) << "seed " << seed;
    }
}

// Random transfers into queues with little room left: nothing is written past a queue's free bytes, no
// unread byte is overwritten, and each packet adds at most three bytes.
TEST_F(MidiRoundTrip, GarbageNeverOverrunsAQueue) {
    std::mt19937 rng(77);
    InputRig in;
    miditest::TestStream s0, s1;
    MidiInputQueue* queues[2] = {in.pipe->OpenQueue(0, &s0), in.pipe->OpenQueue(1, &s1)};
    ASSERT_NE(queues[0], nullptr);
    ASSERT_NE(queues[1], nullptr);
    const UCHAR kUnread = 0xA5;
    for (MidiInputQueue* q : queues) {
        q->enabled = 1;
        for (auto& b : q->bytes) b = kUnread;
    }
    ULONG delivered = 0;
    for (int round = 0; round < 3000; ++round) {
        ULONG free[2];
        for (int i = 0; i < 2; ++i) {
            free[i] = 1 + rng() % 12;
            queues[i]->readPos = rng() % MidiInputQueue::kBytes;
            queues[i]->writePos =
                (queues[i]->readPos + MidiInputQueue::kBytes - free[i]) % MidiInputQueue::kBytes;
        }
        std::vector<uint8_t> transfer(rng() % 64);
        for (auto& b : transfer) b = static_cast<uint8_t>(rng());
        // Mostly cables 0 and 1, so that the packets reach the queues.
        for (size_t i = 0; i + 3 < transfer.size(); i += 4) transfer[i] &= (rng() % 4) ? 0x1F : 0xFF;
        in.Dispatch(transfer);
        for (int i = 0; i < 2; ++i) {
            MidiInputQueue* q = queues[i];
            ULONG added = q->Count() - (MidiInputQueue::kBytes - free[i]);
            ASSERT_LT(added, free[i]) << "one byte always stays free";
            ASSERT_LE(added, 3 * (transfer.size() / 4));
            for (ULONG j = 0; j < 4; ++j)
                ASSERT_EQ(q->bytes[(q->readPos + j) % MidiInputQueue::kBytes], kUnread) << "round " << round;
            for (ULONG j = 0; j < added; ++j)
                q->bytes[(q->writePos + MidiInputQueue::kBytes - 1 - j) % MidiInputQueue::kBytes] = kUnread;
            delivered += added;
        }
    }
    EXPECT_GT(delivered, 1000u);
    for (int i = 0; i < 2; ++i) in.pipe->CloseQueue(i, queues[i]);
}

}  // namespace
