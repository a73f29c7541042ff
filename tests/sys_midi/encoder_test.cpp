// MIDI bytes and messages -> USB-MIDI event packets in the output ring.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "midi_test_support.h"
#include "support/sim_test.h"

namespace {

using miditest::Hex;
using miditest::OutputRig;
using miditest::P;
using miditest::Wire;

// Writes an encoder state in one line: running status, the two waiting bytes, how many of them
// wait (phase), and the result. In this table result 0 means accepted, 1 refused for lack of room
// and 2 partly taken.
MidiOutputState S(UCHAR rs, UCHAR p1 = 0, UCHAR p2 = 0, UCHAR phase = 0, ULONG result = 0) {
    return MidiOutputState{rs, p1, p2, phase, result};
}

// Selects which of the three encoder calls a case makes, and with it which fields of the case are
// used.
enum class Kind { Short, Bytes, Reset };

// One row of the table: the state and input given to a single encoder call, and the packets, state
// and input position expected from it. Rows are built with the helpers below, which fill the
// fields their kind does not use with zeros or empty lists.
struct EncoderCase {
    const char* what;
    MidiOutputState initial;
    Kind kind;
    uint32_t message;            // Short: first byte in bits 0-7
    std::vector<uint8_t> bytes;  // Bytes
    ULONG cable;
    ULONG freeSlots;  // 0: an empty ring
    std::vector<uint32_t> packets;
    // Compared in full, including waiting bytes that no longer count. After a note the phase is 0,
    // but the first data byte is still there, as in S(0x90, 0x3E).
    MidiOutputState final;
    ULONG left;      // Bytes: count after the call
    ULONG cursorAt;  // Bytes: where the cursor points after the call
};

// The 32 packets of a reset: for each of the 16 channels, controller 64 (sustain) and controller
// 123 (all notes off), both with value 0. On cable 1, channel 2 the head is 0x1BB20000, which
// gives 0x1BB24000 and 0x1BB27B00. Channels and controllers must come in this order, as the
// comparison is exact.
std::vector<uint32_t> ResetPackets(ULONG cable) {
    std::vector<uint32_t> out;
    for (uint32_t ch = 0; ch < 16; ++ch) {
        uint32_t head = ((cable << 4 | 0xB) << 24) | ((0xB0 | ch) << 16);
        out.push_back(head | 64 << 8);
        out.push_back(head | 123 << 8);
    }
    return out;
}

// The message is packed with its first byte lowest, so 0x403C90 stands for 90 3C 40. The last two
// fields stay 0, because a short message has no count or cursor.
EncoderCase Short(const char* what, MidiOutputState initial, uint32_t message, std::vector<uint32_t> packets,
                  MidiOutputState final, ULONG cable = 0, ULONG freeSlots = 0) {
    return {what, initial, Kind::Short, message, {}, cable, freeSlots, std::move(packets), final, 0, 0};
}

// The defaults left = 0 and cursorAt = 0 describe a call that takes everything, since such a call
// leaves the cursor where it was. Only a partly taken stream has a cursor above 0.
EncoderCase Bytes(const char* what, MidiOutputState initial, std::vector<uint8_t> bytes,
                  std::vector<uint32_t> packets, MidiOutputState final, ULONG cable = 0, ULONG freeSlots = 0,
                  ULONG left = 0, ULONG cursorAt = 0) {
    return {what,  initial, Kind::Bytes, 0, std::move(bytes), cable, freeSlots, std::move(packets),
            final, left,    cursorAt};
}

// A reset is all or nothing: queued chooses between the full 32 packets and none.
EncoderCase Reset(const char* what, MidiOutputState initial, ULONG cable, ULONG freeSlots, bool queued,
                  MidiOutputState final) {
    return {what,
            initial,
            Kind::Reset,
            0,
            {},
            cable,
            freeSlots,
            queued ? ResetPackets(cable) : std::vector<uint32_t>{},
            final,
            0,
            0};
}

class MidiEncoder : public simtest::MachineTest {};

// Runs every case on a fresh output rig, so no state or packet passes from one row to the next. A
// row that continues earlier input gets its history only through its initial state.
TEST_F(MidiEncoder, EncodingTable) {
    const MidiOutputState none = S(0);
    // System exclusive example, F0 7E 7F 09 01 F7: F0 and 7E wait, and 7F completes 0x04F07E7F.
    // Then 09 and 01 wait, and F7 closes with 0x070901F7. The code tells how many bytes the last
    // packet uses: 5 for one, 6 for two, 7 for three. The final state has status 0 and phase 0,
    // with 09 and 01 left behind as unused values.
    const std::vector<EncoderCase> cases = {
        // Channel messages: every code index number of them.
        Short("note on", none, 0x403C90, {0x09903C40}, S(0x90)),
        Short("running status through a short message", S(0x90), 0x403C, {0x09903C40}, S(0x90)),
        Short("note off", none, 0x7F4083, {0x0883407F}, S(0x83)),
        Short("polyphonic pressure", none, 0x103CA2, {0x0AA23C10}, S(0xA2)),
        Short("control change", none, 0x6407B1, {0x0BB10764}, S(0xB1)),
        Short("pitch bend", none, 0x4000E0, {0x0EE00040}, S(0xE0)),
        Short("program change, third byte ignored", none, 0x7710C5, {0x0CC51000}, S(0xC5)),
        Short("channel pressure", none, 0x55D3, {0x0DD35500}, S(0xD3)),
        Short("bits 24-31 are ignored", none, 0xFF403C90, {0x09903C40}, S(0x90)),
        Short("a data byte of 0x80 or more clears the running status", S(0x80), 0xFF3C90, {}, S(0)),
        Short("a data byte first with no running status", none, 0x403C, {}, S(0)),
        Short("cable 1", none, 0x403C90, {0x19903C40}, S(0x90), 1),
        // System common and real time.
        Short("time-code quarter frame", S(0x90), 0x35F1, {0x02F13500}, S(0)),
        Short("song select", none, 0x07F3, {0x02F30700}, S(0)),
        Short("song position pointer", none, 0x2010F2, {0x03F21020}, S(0)),
        Short("song position with a bad data byte", none, 0x8010F2, {}, S(0)),
        Short("tune request", S(0x90), 0xF6, {0x05F60000}, S(0)),
        Short("real time leaves the state alone", S(0x90, 0x3C, 0, 1), 0xF8, {0x0FF80000},
              S(0x90, 0x3C, 0, 1)),
        Short("F4 is dropped and clears", S(0x90), 0x3CF4, {}, S(0)),
        Short("F5 is dropped and clears", S(0x90), 0xF5, {}, S(0)),
        Short("a stray F7 changes nothing", S(0x90), 0xF7, {}, S(0x90)),
        // A short message and an open system exclusive.
        Short("F0 ends the open message and opens another", S(0xF0, 0x01, 0x02, 2), 0xF0, {0x070102F7},
              S(0xF0, 0xF0, 0x02, 1)),
        Short("a data byte first ends the open message and opens another", S(0xF0, 0xF0, 0, 1), 0x1234,
              {0x06F0F700}, S(0xF0, 0xF0, 0, 1)),
        Short("a note ends the open message first", S(0xF0, 0x7E, 0, 1), 0x403C90, {0x067EF700, 0x09903C40},
              S(0x90, 0x7E)),
        Short("F7 as a short message closes", S(0xF0), 0xF7, {0x05F70000}, S(0)),

        // Byte streams: system exclusive of every length modulo 3, with its end packet.
        Bytes("F0 F7", none, {0xF0, 0xF7}, {0x06F0F700}, S(0, 0xF0)),
        Bytes("F0 01 F7", none, {0xF0, 0x01, 0xF7}, {0x07F001F7}, S(0, 0xF0, 0x01)),
        Bytes("F0 7E 7F F7", none, {0xF0, 0x7E, 0x7F, 0xF7}, {0x04F07E7F, 0x05F70000}, S(0, 0xF0, 0x7E)),
        Bytes("F0 01 02 03 F7", none, {0xF0, 1, 2, 3, 0xF7}, {0x04F00102, 0x0603F700}, S(0, 0x03, 0x01)),
        Bytes("F0 7E 7F 09 01 F7", none, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x04F07E7F, 0x070901F7},
              S(0, 0x09, 0x01)),
        Bytes("real time inside system exclusive goes first", none, {0xF0, 0x7E, 0xF8, 0x7F, 0xF7},
              {0x0FF80000, 0x04F07E7F, 0x05F70000}, S(0, 0xF0, 0x7E)),
        Bytes("a new status ends system exclusive with F7", none, {0xF0, 0x7E, 0x90, 0x3C, 0x40},
              {0x07F07EF7, 0x09903C40}, S(0x90, 0x3C, 0x7E)),
        Bytes("tune request after system exclusive: two packets in one step", S(0xF0, 0x05, 0, 1), {0xF6},
              {0x0605F700, 0x05F60000}, S(0, 0x05)),
        Bytes("continuing an open message from an earlier call", S(0xF0, 0xF0, 0x11, 2), {0x22, 0x33, 0xF7},
              {0x04F01122, 0x0633F700}, S(0, 0x33, 0x11)),
        // Byte streams: running status, system common, real time, malformed input.
        Bytes("running status kept", none, {0x90, 0x3C, 0x40, 0x3E, 0x40}, {0x09903C40, 0x09903E40},
              S(0x90, 0x3E)),
        Bytes("running status of program change", none, {0xC5, 0x10, 0x11}, {0x0CC51000, 0x0CC51100},
              S(0xC5)),
        Bytes("real time between status and data", none, {0x90, 0x3C, 0xFE, 0x40}, {0x0FFE0000, 0x09903C40},
              S(0x90, 0x3C)),
        Bytes("a lone data byte is dropped", none, {0x3C}, {}, S(0)),
        Bytes("song position clears running status", none, {0xF2, 0x10, 0x20, 0x10}, {0x03F21020},
              S(0, 0x10)),
        Bytes("quarter frame and song select", none, {0xF1, 0x35, 0xF3, 0x07}, {0x02F13500, 0x02F30700},
              S(0)),
        Bytes("tune request clears running status", S(0x90), {0xF6, 0x3C, 0x40}, {0x05F60000}, S(0)),
        Bytes("F4 and F5 clear running status", S(0x90), {0xF4, 0x3C, 0x40, 0x90, 0xF5, 0x3C, 0x40}, {},
              S(0)),
        Bytes("a stray F7 keeps running status", S(0x90), {0xF7, 0x3C, 0x40}, {0x09903C40}, S(0x90, 0x3C)),
        Bytes("a status waits for its data across calls", S(0x80, 0x3C, 0, 1), {0x00}, {0x08803C00},
              S(0x80, 0x3C)),
        Bytes(
            "every real-time byte passes", none, {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF},
            {0x0FF80000, 0x0FF90000, 0x0FFA0000, 0x0FFB0000, 0x0FFC0000, 0x0FFD0000, 0x0FFE0000, 0x0FFF0000},
            S(0)),
        Bytes("cable 3", none, {0x80, 0x3C, 0x00}, {0x38803C00}, S(0x80, 0x3C), 3),
        Bytes("an empty stream", S(0x90, 0, 0, 0, 2), {}, {}, S(0x90)),

        // Room: the ring must have more than 4 free slots for a step, more than 32 for a reset.
        Short("short message without room", S(0x90), 0x403C, {}, S(0x90, 0, 0, 0, 1), 0, 4),
        Short("short message with just room", S(0x90), 0x403C, {0x09903C40}, S(0x90), 0, 5),
        Bytes("byte stream without room takes nothing", S(0x90), {0x3C, 0x40}, {}, S(0x90, 0, 0, 0, 1), 0, 4,
              2),
        Bytes("still no room keeps partial", S(0x90, 0x3C, 0, 1, 2), {0x40}, {}, S(0x90, 0x3C, 0, 1, 2), 0, 3,
              1),
        Bytes("an empty stream without room", S(0x90), {}, {}, S(0x90, 0, 0, 0, 1), 0, 4),
        Bytes("partial stop", none, {0x90, 0x3C, 0x40, 0x3E, 0x40, 0x41, 0x42}, {0x09903C40, 0x09903E40},
              S(0x90, 0x3E, 0, 0, 2), 0, 6, 2, 5),
        Bytes("resume after a partial stop", S(0x90, 0x3E, 0, 0, 2), {0x41, 0x42}, {0x09904142},
              S(0x90, 0x41)),
        Reset("reset drops an open system exclusive", S(0xF0, 0x01, 0x02, 2, 2), 1, 0, true, S(0)),
        Reset("reset with just room", S(0x90), 0, 33, true, S(0)),
        Reset("reset without room", S(0xF0, 0x01, 0x02, 2), 0, 32, false, S(0xF0, 0x01, 0x02, 2, 1)),

        // A state from user mode is not trusted.
        Short("phase above 2 builds no end packet from stale bytes", S(0xF0, 0x01, 0x02, 7), 0x403C90,
              {0x05F70000, 0x09903C40}, S(0x90, 0x01, 0x02)),
        Bytes("phase above 2 in a byte stream", S(0xF0, 0x01, 0x02, 3), {0x11, 0xF7}, {0x0611F700},
              S(0, 0x11, 0x02)),
        Bytes("a status byte waiting as first byte is dropped", S(0xF0, 0x90, 0x7E, 2), {0xF7}, {0x05F70000},
              S(0, 0, 0x7E)),
        Bytes("a status byte waiting as second byte is dropped", S(0xF0, 0xF0, 0x85, 2), {0xF7}, {0x06F0F700},
              S(0, 0xF0)),
        Bytes("F0 waits only in an open system exclusive", S(0x90, 0xF0, 0, 1), {0x3C, 0x40}, {0x09903C40},
              S(0x90, 0x3C)),
        Bytes("nothing waits without a status", S(0, 0x10, 0x20, 2), {0x30}, {}, S(0, 0x10, 0x20)),
        Short("a status nothing waits on is cleared", S(0xF6), 0x1020, {}, S(0)),
        Bytes("a data byte as running status is cleared", S(0x45, 0x10, 0, 1), {0x20, 0x30}, {}, S(0, 0x10)),
        Bytes("real time as running status is cleared", S(0xFE), {0x20, 0x30}, {}, S(0)),
        Short("an unknown result is replaced", S(0, 0, 0, 0, 7), 0xF8, {0x0FF80000}, S(0)),
    };

    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.what);
        OutputRig rig;
        // The "partial stop" row leaves 6 slots. The first note brings them to 5, still more than
        // 4, so the second is encoded too. With 4 left the next step may not start, so 5 of the 7
        // bytes are taken and 2 remain.
        if (c.freeSlots) rig.LeaveFree(c.freeSlots);
        CMidiRingEncoder encoder(rig.pipe.get(), c.cable);
        MidiOutputState out{};
        const UCHAR* cursor = c.bytes.data();
        ULONG count = static_cast<ULONG>(c.bytes.size());
        switch (c.kind) {
            case Kind::Short:
                out = encoder.EncodeShortMessage(c.initial, c.message);
                break;
            case Kind::Bytes:
                // Both pointers are input and output: count comes back as the number of bytes not
                // taken.
                out = encoder.EncodeBytes(c.initial, &cursor, &count);
                EXPECT_EQ(count, c.left);
                EXPECT_EQ(cursor - c.bytes.data(), static_cast<ptrdiff_t>(c.cursorAt));
                break;
            case Kind::Reset:
                out = encoder.Reset(c.initial);
                break;
        }
        std::vector<MidiEventPacket> expected;
        for (uint32_t w : c.packets) expected.push_back(P(w));
        // The expected list holds no filler, so Drain must return just what the encoder queued, in
        // ring order.
        EXPECT_EQ(Hex(rig.Drain()), Hex(expected));
        // Checks all fields, result included, so a refused call that altered the rest of the state
        // would fail too.
        EXPECT_EQ(out, c.final);
    }
}

// Encodes the stream in one call into an empty ring.
std::vector<MidiEventPacket> EncodeWhole(const std::vector<uint8_t>& bytes) {
    OutputRig rig;
    CMidiRingEncoder encoder(rig.pipe.get(), 0);
    const UCHAR* cursor = bytes.data();
    ULONG count = static_cast<ULONG>(bytes.size());
    MidiOutputState s = encoder.EncodeBytes(MidiOutputState{}, &cursor, &count);
    EXPECT_EQ(s.Result, MIDI_RESULT_ACCEPTED);
    EXPECT_EQ(count, 0u);
    return rig.Drain();
}

// A long stream into a nearly full ring: every call takes what fits, a call without any room keeps the
// partial result and takes nothing, and the pieces add up to the stream encoded in one go.
TEST_F(MidiEncoder, PartialWritesResumeWhereTheyStopped) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < 10; ++i) {
        // Each round makes four packets: a note, two for the system exclusive, and a controller
        // change. Ten rounds give 110 bytes and 40 packets, and the round length puts stops at
        // different places in the pattern.
        for (uint8_t b : {0x90, 0x3C, 0x40, 0xF0, 0x01, 0x02, 0x03, 0xF7, 0xB0, 0x07, 0x00})
            stream.push_back(b);
    }
    ASSERT_EQ(stream.size(), 110u);
    const std::vector<MidiEventPacket> whole = EncodeWhole(stream);

    OutputRig rig;
    std::vector<MidiEventPacket> pieces;
    MidiOutputState state{};
    const UCHAR* cursor = stream.data();
    ULONG count = static_cast<ULONG>(stream.size());
    int calls = 0;
    // The limit of 200 calls ends the loop if the encoder stops making progress.
    while (count > 0 && calls < 200) {
        ++calls;
        // Three packets bring 7 free slots down to 4, where no further step may start. A call thus
        // queues at most three of the 40 packets, which takes 14 calls, comfortably above the 10
        // asked for at the end.
        rig.LeaveFree(7);
        // A new encoder for every call shows that nothing is remembered in the object; all that
        // carries over is in the state, cursor and count.
        CMidiRingEncoder encoder(rig.pipe.get(), 0);
        const UCHAR* before = cursor;
        ULONG countBefore = count;
        state = encoder.EncodeBytes(state, &cursor, &count);
        if (count > 0) {
            ASSERT_EQ(state.Result, MIDI_RESULT_PARTIAL);
            ASSERT_EQ(cursor, before + (countBefore - count))
                << "the cursor points at the first byte not taken";
            // Seven free slots are always enough for at least one step, so every call must take
            // something.
            ASSERT_LT(count, countBefore);
            // No room at all now: the state stays partial and nothing is taken.
            CMidiRingEncoder full(rig.pipe.get(), 0);
            MidiOutputState again = full.EncodeBytes(state, &cursor, &count);
            if (rig.pipe->ring.FreeSlots() <= kMidiStepMargin) {
                EXPECT_EQ(again, state);
                EXPECT_EQ(cursor, before + (countBefore - count));
            }
            // Going on from the state of the refused call proves that a caller may retry as often
            // as it likes without losing its place.
            state = again;
        } else {
            EXPECT_EQ(state.Result, MIDI_RESULT_ACCEPTED);
            EXPECT_EQ(cursor, before) << "a complete call leaves the cursor as given";
        }
        // Emptying the ring makes room for the next pass and keeps the pieces in the order they
        // were sent.
        for (const auto& p : rig.Drain()) pieces.push_back(p);
    }
    EXPECT_GT(calls, 10);
    // The packets must match one by one, so a stop in the middle of a message may neither repeat
    // nor drop a byte.
    EXPECT_EQ(Hex(pieces), Hex(whole));
}

// Several writers share one ring (two filters' render streams and the requests). Each step's room test and
// pushes form one section under the pipe lock, so however the writers interleave, none spends a margin
// another has already counted on: no packet is lost or overwritten, and each cable's packets stay in order.
TEST(MidiEncoderWriters, RoomTestAndPushesAreOneSection) {
    const int kWriters = 4;
    const int kPairs = 40;  // F0 F6: the F6 ends the system exclusive and queues the tune request
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        sim::MachineOptions o;
        o.seed = seed;
        sim::Machine m(o);
        OutputRig rig;
        // Nine free slots are five above the margin of 4, so the writers reach the limit almost at
        // once. If the test and the pushes were separate, four writers could all see 5 free slots
        // and then push two packets each, 8 in all.
        rig.LeaveFree(9);
        std::vector<uint8_t> stream;
        for (int i = 0; i < kPairs; ++i) {
            stream.push_back(0xF0);
            stream.push_back(0xF6);
        }
        int done = 0;
        bool stop = false;
        std::vector<std::vector<MidiEventPacket>> byCable(kWriters);
        std::vector<int> tuneRequestsTaken(kWriters, 0);
        for (int w = 0; w < kWriters; ++w) {
            // w is captured by value, because the loop changes it while the threads are still
            // running. Everything else is shared by reference and outlives the threads' work.
            m.StartThread("writer", [&, w] {
                // Each writer keeps its own state, cursor and count, so only the ring is shared
                // between them.
                MidiOutputState state{};
                const UCHAR* cursor = stream.data();
                ULONG count = static_cast<ULONG>(stream.size());
                while (count > 0 && !stop) {
                    CMidiRingEncoder encoder(rig.pipe.get(), static_cast<ULONG>(w));
                    ULONG before = count;
                    state = encoder.EncodeBytes(state, &cursor, &count);
                    // The bytes taken by this call are the ones from size - before up to size -
                    // count. With 80 bytes, before = 80 and count = 76, these are indexes 0 to 3,
                    // which hold two F6.
                    for (ULONG i = stream.size() - before; i < stream.size() - count; ++i) {
                        if (stream[i] == 0xF6) ++tuneRequestsTaken[w];
                    }
                    LARGE_INTEGER wait;
                    // A negative value is a delay relative to now. The pause lets the other
                    // writers and the drain thread run between two calls.
                    wait.QuadPart = -2 * sim::kMillisecond;
                    KeDelayExecutionThread(KernelMode, FALSE, &wait);
                }
                ++done;
            });
        }
        m.StartThread("drain", [&] {
            while (done < kWriters) {
                SpinLockHolder holder(&rig.pipe->pipeLock);
                // The encoder pushes under this same lock, so the drain never sees a step half
                // done, such as an end packet without its tune request.
                holder.Acquire();
                MidiEventPacket p;
                // Takes a few packets at a time, the way one bulk transfer would.
                for (int i = 0; i < 3 && rig.pipe->PopPackets(&p, 1) == 1; ++i) {
                    if (p.bytes[0] == 0xEE) continue;  // a filler
                    byCable[p.Cable()].push_back(p);
                }
                // The lock has to be released before the delay, as a thread may not wait while
                // holding a spin lock.
                holder.Release();
                LARGE_INTEGER wait;
                wait.QuadPart = -1 * sim::kMillisecond;
                KeDelayExecutionThread(KernelMode, FALSE, &wait);
            }
        });
        // The limit is in simulated time; it turns writers that never get room into a failure
        // instead of an endless run.
        bool finished = m.RunUntil([&] { return done == kWriters; }, 60 * sim::kSecond);
        // Set before the assertion, so that a writer still in its loop after a timeout leaves it
        // at its next check.
        stop = true;
        ASSERT_TRUE(finished) << "seed " << seed;
        // Gives the drain thread, which sleeps for 1 ms at a time, the chance to notice that the
        // writers are done and end. After that the ring can be read below without the lock.
        m.RunFor(10 * sim::kMillisecond);
        MidiEventPacket p;
        while (rig.pipe->PopPackets(&p, 1) == 1) {
            if (p.bytes[0] != 0xEE) byCable[p.Cable()].push_back(p);
        }
        for (int w = 0; w < kWriters; ++w) {
            EXPECT_EQ(tuneRequestsTaken[w], kPairs) << "seed " << seed;
            std::vector<MidiEventPacket> expected;
            for (int i = 0; i < tuneRequestsTaken[w]; ++i) {
                // The cable number goes into the top four bits: on cable 2 the pair is 0x26F0F700
                // and 0x25F60000. The end packet must come directly before its tune request among
                // the packets of that cable.
                expected.push_back(P(0x06F0F700 | uint32_t(w) << 28));
                expected.push_back(P(0x05F60000 | uint32_t(w) << 28));
            }
            EXPECT_EQ(Hex(byCable[w]), Hex(expected)) << "seed " << seed << " cable " << w;
        }
        EXPECT_TRUE(m.TakeViolations().empty()) << "seed " << seed;
    }
}

// A packet that a receiver takes whole: its code index number admits its bytes, the bytes it does not use
// are 0, and status bytes stand only where the event has them.
::testing::AssertionResult WellFormed(MidiEventPacket p, ULONG cable) {
    auto fail = [&] {
        return ::testing::AssertionFailure() << "packet " << Hex(std::vector<MidiEventPacket>{p});
    };
    if (p.Cable() != cable) return fail() << " on the wrong cable";
    std::vector<uint8_t> bytes = miditest::Decode(p);
    if (bytes.empty()) return fail() << " is refused by the decoder";
    // The decoder ignores these bytes, so they are checked here. 0x0CC51055 decodes to C5 10 and
    // would pass as input, but as output its 55 is an error.
    for (size_t i = bytes.size(); i < 3; ++i)
        if (p.bytes[1 + i] != 0) return fail() << " has a non-zero unused byte";
    auto data = [](uint8_t b) { return b < 0x80; };
    uint8_t b1 = p.bytes[1], b2 = p.bytes[2], b3 = p.bytes[3];
    // The decoder passes codes 4 to 7 unchecked, so their status bytes are tested here. F0 may
    // stand only in the first place, and F7 only in the last place used.
    switch (p.Cin()) {
        case 0x4:
            if (!(data(b1) || b1 == 0xF0) || !data(b2) || !data(b3))
                return fail() << " has a status in sysex data";
            break;
        case 0x5:
            // F6 is allowed because the encoder sends a tune request under code 5, not only the
            // lone F7 that closes a message.
            if (b1 != 0xF7 && b1 != 0xF6) return fail();
            break;
        case 0x6:
            if (!(data(b1) || b1 == 0xF0) || b2 != 0xF7) return fail();
            break;
        case 0x7:
            if (!(data(b1) || b1 == 0xF0) || !data(b2) || b3 != 0xF7) return fail();
            break;
        // For the other codes the decoder has already matched the status with the code and checked
        // the data bytes.
        default:
            break;
    }
    return ::testing::AssertionSuccess();
}

// Whatever arrives (any bytes, any messages, any state a user-mode caller makes up), the encoder queues only
// packets that a receiver accepts whole, returns a state it could have made itself, and never queues past
// the ring's free slots nor over a packet that has not been sent.
TEST_F(MidiEncoder, GarbageYieldsOnlyWellFormedPacketsAndSaneStates) {
    // The fixed seed makes a failing round come back at the same number in the next run.
    std::mt19937 rng(20240611);
    auto byte = [&] { return static_cast<UCHAR>(rng() & 0xFF); };
    // A marker the encoder cannot produce: code E needs a pitch bend status as its next byte, and
    // 01 is not one. Any change to a waiting slot is therefore visible.
    const MidiEventPacket kUnsent = P(0xEE0102FF);
    OutputRig rig;
    MidiPacketRing& ring = rig.pipe->ring;
    for (auto& slot : ring.slots) slot = kUnsent;
    int emitted = 0;
    for (int round = 0; round < 4000; ++round) {
        // Somewhere in the ring, with 1 to 40 free slots.
        ULONG free = 1 + rng() % 40;
        ring.readPos = rng() % MidiPacketRing::kSlots;
        // Places the writer kSlots - free slots ahead of the reader, so that many packets are
        // waiting. Adding kSlots before subtracting free keeps the unsigned value from going below
        // 0 when readPos is small.
        ring.writePos = (ring.readPos + MidiPacketRing::kSlots - free) % MidiPacketRing::kSlots;
        MidiOutputState s{byte(), byte(), byte(), byte(), static_cast<ULONG>(rng() % 4)};
        // A random byte is rarely a valid phase, so every second round is limited to 0 to 3. This
        // reaches the valid phases often and still includes the invalid 3.
        if (round % 2 == 0) s.Phase &= 3;
        // These rounds are also even, so they combine an open system exclusive with a phase near
        // the valid range, a state that chance alone would seldom give.
        if (round % 4 == 0) s.RunningStatus = 0xF0;
        ULONG cable = rng() & 0xF;
        CMidiRingEncoder encoder(rig.pipe.get(), cable);
        std::vector<uint8_t> bytes(rng() % 24);
        for (auto& b : bytes) b = byte();
        const UCHAR* cursor = bytes.data();
        ULONG count = static_cast<ULONG>(bytes.size());
        MidiOutputState out;
        // Values 1 and 2 both fall to the default, so about half the rounds encode byte streams
        // and a quarter each go to short messages and resets.
        switch (rng() % 4) {
            case 0:
                out = encoder.EncodeShortMessage(s, static_cast<ULONG>(rng()));
                break;
            case 3:
                out = encoder.Reset(s);
                break;
            default:
                out = encoder.EncodeBytes(s, &cursor, &count);
                ASSERT_LE(count, bytes.size());
                // The cursor moves only on a partial result. For accepted and refused calls it
                // must still point at the first byte.
                ASSERT_EQ(cursor - bytes.data(),
                          out.Result == MIDI_RESULT_PARTIAL ? bytes.size() - count : 0);
                break;
        }
        // kSlots - free packets were waiting before the call, so whatever the ring holds beyond
        // that is new.
        ULONG queued = ring.Count() - (MidiPacketRing::kSlots - free);
        ASSERT_LT(queued, free) << "one slot always stays free";
        // Writing past the free slots would first hit the oldest waiting packets at readPos, so
        // looking at the first eight is enough to notice a step that overran.
        for (ULONG i = 0; i < 8; ++i) {
            ASSERT_EQ(Wire(ring.slots[(ring.readPos + i) % MidiPacketRing::kSlots]), Wire(kUnsent))
                << "round " << round << ": an unsent packet was overwritten";
        }
        // Short messages and resets leave count alone, so for them any result other than accepted
        // means refused. For byte streams, a partial result counts as refused only if not one byte
        // was taken.
        bool tookNothing = out.Result != MIDI_RESULT_ACCEPTED && count == bytes.size();
        if (tookNothing) {
            // Refused whole: the caller's state comes back with only the result changed.
            MidiOutputState refused = s;
            // The result is copied, not fixed to one value, because a call without room reports
            // partial again if the state came in as partial.
            refused.Result = out.Result;
            ASSERT_EQ(out, refused);
            ASSERT_EQ(queued, 0u) << "a refused write queues nothing";
        } else {
            ASSERT_LE(out.Phase, 2);
            // Real-time bytes and F4 to F7 never become the running status. The values up to F3
            // include system common messages that are still waiting for their data.
            ASSERT_TRUE(out.RunningStatus == 0 || (out.RunningStatus >= 0x80 && out.RunningStatus <= 0xF3))
                << miditest::Describe(out);
            if (out.Phase >= 1) {
                ASSERT_NE(out.RunningStatus, 0) << "nothing waits without a status";
                // Only data bytes may wait, with one exception: F0 itself is the first waiting
                // byte of a system exclusive that has just begun.
                ASSERT_TRUE(out.Pending1 < 0x80 || (out.RunningStatus == 0xF0 && out.Pending1 == 0xF0))
                    << miditest::Describe(out);
            }
            if (out.Phase == 2) {
                ASSERT_LT(out.Pending2, 0x80) << miditest::Describe(out);
            }
        }
        for (ULONG i = 0; i < queued; ++i) {
            // The new packets end just before writePos. With queued = 3 and i = 0 this is the slot
            // three before it, so they are checked from oldest to newest.
            ULONG slot = (ring.writePos + MidiPacketRing::kSlots - queued + i) % MidiPacketRing::kSlots;
            ASSERT_TRUE(WellFormed(ring.slots[slot], cable))
                << "round " << round << " " << miditest::Describe(s);
            // Later rounds may start anywhere in the ring, so a packet left here would look like
            // an overwritten marker.
            ring.slots[slot] = kUnsent;
            ++emitted;
        }
    }
    // Guards against a test that passes because nearly every call was refused: on average more
    // than one packet per round must have been checked.
    EXPECT_GT(emitted, 4000);
}

}  // namespace
