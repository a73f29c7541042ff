/*
 * Sets up output and input pipes that tests drive directly, and renders bytes, packets and encoder
 * state as text for failure messages. On the output side, LeaveFree numbers its packets through
 * the fillers count, and Drain uses the same count to tell them from the packets a test queued. On
 * the input side, Dispatch feeds raw transfer bytes to the ports, and Take then empties a queue.
 */
#include "midi_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

void PrintTo(const MidiOutputState& s, std::ostream* os) {
    *os << miditest::Describe(s);
}

namespace miditest {

namespace {

// The index is split into two 7-bit halves, so 16384 fillers in a row stay distinct: 200 gives EE
// 48 01 55.
MidiEventPacket Filler(ULONG i) {
    return MidiEventPacket{{0xEE, static_cast<UCHAR>(i & 0x7F), static_cast<UCHAR>((i >> 7) & 0x7F), 0x55}};
}

}  // namespace

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

std::string Hex(const std::vector<MidiEventPacket>& packets) {
    std::string s;
    for (const auto& p : packets) {
        if (!s.empty()) s += " | ";
        s += Hex(std::vector<uint8_t>(p.bytes, p.bytes + 4));
    }
    return s;
}

std::string Describe(const MidiOutputState& s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "{status %02X, pending %02X %02X, phase %u, result %u}", s.RunningStatus,
                  s.Pending1, s.Pending2, s.Phase, s.Result);
    return buf;
}

OutputRig::OutputRig() {
    pipe->ring.Clear();
    pipe->InitCables();
    pipe->timerResolution = &timer;
    pipe->state = OUT_RUNNING;
}

void OutputRig::LeaveFree(ULONG free) {
    // Slots are only used up here, so a ring that starts with fewer than the wanted number skips
    // the loop and fails the check below.
    while (pipe->ring.FreeSlots() > free) {
        EXPECT_TRUE(pipe->ring.Push(Filler(fillers)));
        ++fillers;
    }
    EXPECT_EQ(pipe->ring.FreeSlots(), free);
}

std::vector<MidiEventPacket> OutputRig::Drain() {
    std::vector<MidiEventPacket> out;
    MidiEventPacket p;
    ULONG seen = 0;
    while (pipe->PopPackets(&p, 1) == 1) {
        // Fillers are recognised by position alone, so LeaveFree has to run before the test queues
        // its own packets.
        if (seen < fillers) {
            EXPECT_EQ(Wire(p), Wire(Filler(seen))) << "filler " << seen << " was overwritten";
            ++seen;
        } else {
            out.push_back(p);
        }
    }
    EXPECT_EQ(seen, fillers);
    // Each Drain counts from zero, so the next LeaveFree must number from zero too.
    fillers = 0;
    return out;
}

InputRig::InputRig() {
    pipe->InitPorts();
    pipe->timerResolution = &timer;
}

ULONG InputRig::Dispatch(const std::vector<uint8_t>& transfer) {
    SpinLockHolder holder(&pipe->pipeLock);
    holder.Acquire();
    ULONG looked =
        CMidiInputPipe::DispatchPackets(pipe->ports, transfer.data(), static_cast<ULONG>(transfer.size()));
    holder.Release();
    return looked;
}

std::vector<uint8_t> InputRig::Take(MidiInputQueue* queue) {
    std::vector<uint8_t> out;
    while (!queue->IsEmpty()) out.push_back(queue->PopByte());
    return out;
}

std::vector<uint8_t> Decode(MidiEventPacket packet) {
    VectorSink sink;
    DecodeMidiPacket(&sink, packet);
    return sink.bytes;
}

}  // namespace miditest
