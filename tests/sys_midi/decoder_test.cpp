// Received USB-MIDI event packets -> bytes in the queues of the listeners of their port.
#include <gtest/gtest.h>

#include "midi_test_support.h"
#include "support/sim_test.h"

namespace {

using miditest::Hex;
using miditest::InputRig;
using miditest::P;
using miditest::TestStream;

// Checks the decoder alone, with no pipe or queue. The top byte of each packet holds the cable
// number in its high half and the code index number in its low half; the other three bytes are
// MIDI. An empty list means that the whole packet is refused, not shortened.
TEST(MidiDecoder, DecodingTable) {
    struct Case {
        uint32_t packet;
        std::vector<uint8_t> bytes;
    };
    // Examples: 0x02F21000 yields nothing because F2 needs two data bytes and so belongs under
    // code 3. 0x02F18000 fails because 0x80 is not a data byte. 0x0CC51055 yields C5 10, since a
    // program change has one data byte and the last byte of the packet is not looked at.
    const Case cases[] = {
        // Reserved code index numbers.
        {0x00903C40, {}},
        {0x01903C40, {}},
        // Two- and three-byte system common.
        {0x02F13500, {0xF1, 0x35}},
        {0x02F30700, {0xF3, 0x07}},
        {0x02F21000, {}},
        {0x02F18000, {}},
        {0x02903C00, {}},
        {0x03F21020, {0xF2, 0x10, 0x20}},
        {0x03F21080, {}},
        {0x03F28020, {}},
        {0x03F31020, {}},
        // System exclusive passes unchecked.
        {0x04F07E7F, {0xF0, 0x7E, 0x7F}},
        {0x049080FF, {0x90, 0x80, 0xFF}},
        {0x05F70000, {0xF7}},
        {0x05F60000, {0xF6}},
        {0x053C1122, {0x3C}},
        {0x06F0F700, {0xF0, 0xF7}},
        {0x0611F755, {0x11, 0xF7}},
        {0x070901F7, {0x09, 0x01, 0xF7}},
        // Channel messages: the status must match the code and the data bytes must be data.
        {0x0883407F, {0x83, 0x40, 0x7F}},
        {0x09903C40, {0x90, 0x3C, 0x40}},
        {0x0AA23C10, {0xA2, 0x3C, 0x10}},
        {0x0BB10764, {0xB1, 0x07, 0x64}},
        {0x0EE00040, {0xE0, 0x00, 0x40}},
        {0x0B903C40, {}},
        {0x09903C80, {}},
        {0x09908040, {}},
        {0x09803C40, {}},
        {0x093C3C40, {}},
        {0x0CC51000, {0xC5, 0x10}},
        {0x0CC51055, {0xC5, 0x10}},
        {0x0CC59000, {}},
        {0x0CD51000, {}},
        {0x0DD35500, {0xD3, 0x55}},
        {0x0DC35500, {}},
        // Single bytes.
        {0x0FF80000, {0xF8}},
        {0x0FFF0000, {0xFF}},
        {0x0FFD0000, {0xFD}},
        {0x0FF60000, {0xF6}},
        {0x0F3C0000, {}},
        {0x0FF70000, {}},
        {0x0FF40000, {}},
        {0x0FF00000, {}},
        // The cable does not matter to the decoder.
        {0x19903C40, {0x90, 0x3C, 0x40}},
        {0xFFF80000, {0xF8}},
    };
    for (const Case& c : cases) {
        // The packet itself is printed on failure, because the decoded bytes alone would not tell
        // which row broke.
        EXPECT_EQ(Hex(miditest::Decode(P(c.packet))), Hex(c.bytes))
            << Hex(std::vector<MidiEventPacket>{P(c.packet)});
    }
}

// Each test gets its own simulated machine and an input pipe with ports 0 and 1. Tests open queues
// on a port, dispatch a transfer to the pipe and then read the queues. They close what they
// opened, so listener counts and timer references can be checked back down to zero.
class MidiInput : public simtest::MachineTest {
  protected:
    InputRig rig;
    MidiInputPort& port(int i) { return rig.pipe->ports[i]; }

    // Queues start out disabled, so the flag is set here unless a test wants to see the disabled
    // state. A null stream makes a user-mode queue.
    MidiInputQueue* Open(int portIndex, IMidiCaptureNotify* stream, bool enable = true) {
        MidiInputQueue* q = rig.pipe->OpenQueue(portIndex, stream);
        EXPECT_NE(q, nullptr);
        // EXPECT_NE does not stop the test, so a failed open must not be dereferenced here.
        if (q && enable) q->enabled = 1;
        return q;
    }
    // A user-mode queue: one without a capture stream.
    MidiInputQueue* OpenUser(int portIndex) { return Open(portIndex, nullptr); }
    void Close(int portIndex, MidiInputQueue* q) { rig.pipe->CloseQueue(portIndex, q); }
    // Walks the port's linked list from its head, which gives the queues in delivery order. The
    // pointers are valid only until the queue is closed.
    std::vector<MidiInputQueue*> List(int portIndex) {
        std::vector<MidiInputQueue*> out;
        for (MidiInputQueue* q = port(portIndex).queues; q; q = q->next) out.push_back(q);
        return out;
    }
};

// Lays the packets out as they arrive on the wire, four bytes each with the cable and code byte
// first. The tail is added raw, so a test can make a transfer whose length is not a multiple of
// four.
std::vector<uint8_t> Transfer(std::initializer_list<uint32_t> packets, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> out;
    for (uint32_t w : packets) {
        MidiEventPacket p = P(w);
        out.insert(out.end(), p.bytes, p.bytes + 4);
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST_F(MidiInput, PacketsGoToThePortOfTheirCable) {
    TestStream s0, s1;
    MidiInputQueue* q0 = Open(0, &s0);
    MidiInputQueue* q1 = Open(1, &s1);
    // The return value counts the whole packets examined, including those that reach no queue, so
    // all seven count here although only three are delivered.
    ULONG looked = rig.Dispatch(Transfer({
        0x09903C40,  // cable 0
        0x19913D41,  // cable 1
        0x29923E42,  // cable 2: no port
        0xF9933F43,  // cable 15: no port
        0x00903C40,  // reserved CIN 0
        0x11903C40,  // reserved CIN 1 on cable 1
        0x0FF80000,  // cable 0
    }));
    EXPECT_EQ(looked, 7u);
    EXPECT_EQ(Hex(InputRig::Take(q0)), "90 3C 40 F8");
    EXPECT_EQ(Hex(InputRig::Take(q1)), "91 3D 41");
    EXPECT_EQ(s0.notified, 2) << "once per packet delivered to the queue";
    // The reserved code 1 packet on cable 1 decodes to nothing and must not wake the stream.
    EXPECT_EQ(s1.notified, 1);
    Close(0, q0);
    Close(1, q1);
}

TEST_F(MidiInput, ATrailingPartOfAPacketIsIgnored) {
    TestStream s;
    MidiInputQueue* q = Open(0, &s);
    const std::vector<uint8_t> start = {0x09, 0x90, 0x3C};
    // One to three extra bytes make transfers of 5, 6 and 7 bytes, each with one whole packet. The
    // leftover must not be kept and joined to the next transfer either, or the next Take would
    // show different bytes.
    for (size_t extra = 1; extra <= 3; ++extra) {
        std::vector<uint8_t> tail(start.begin(), start.begin() + extra);
        EXPECT_EQ(rig.Dispatch(Transfer({0x09903C40}, tail)), 1u) << int(extra);
        EXPECT_EQ(Hex(InputRig::Take(q)), "90 3C 40") << int(extra);
    }
    EXPECT_EQ(rig.Dispatch({}), 0u) << "an empty transfer carries no packet";
    EXPECT_EQ(rig.Dispatch({0x09, 0x90, 0x3C}), 0u);
    EXPECT_TRUE(q->IsEmpty());
    // One notification for each pass of the loop; the two transfers without a whole packet add
    // none.
    EXPECT_EQ(s.notified, 3);
    Close(0, q);
}

// Every listener of a port gets every packet, in the order the queues were opened; disabled and full
// queues get nothing while the others still do; only capture streams are notified, also when their queue
// was full.
TEST_F(MidiInput, EveryListenerOfAPortReceives) {
    TestStream a, b, disabledStream;
    MidiInputQueue* qa = Open(0, &a);
    MidiInputQueue* user = OpenUser(0);
    MidiInputQueue* qb = Open(0, &b);
    MidiInputQueue* off = Open(0, &disabledStream, /*enable=*/false);
    EXPECT_EQ(List(0), (std::vector<MidiInputQueue*>{qa, user, qb, off}));
    EXPECT_EQ(port(0).listenerCount, 4);

    // qb is full but for three bytes.
    for (ULONG i = 0; i < MidiInputQueue::kBytes - 3; ++i) qb->PutByte(static_cast<UCHAR>(i & 0x7F));
    ASSERT_EQ(qb->FreeBytes(), 3u);

    rig.Dispatch(Transfer({0x09903C40, 0x0FF80000}));
    EXPECT_EQ(Hex(InputRig::Take(qa)), "90 3C 40 F8");
    EXPECT_EQ(Hex(InputRig::Take(user)), "90 3C 40 F8");
    EXPECT_EQ(qb->FreeBytes(), 3u) << "three free bytes are not room for a packet, not even a one-byte one";
    EXPECT_TRUE(off->IsEmpty());
    EXPECT_EQ(a.notified, 2);
    EXPECT_EQ(b.notified, 2) << "a full queue's stream is told all the same";
    EXPECT_EQ(disabledStream.notified, 0);

    // With four free bytes the packet fits, and the ring then holds all it can.
    qb->PopByte();
    rig.Dispatch(Transfer({0x09913D41}));
    EXPECT_EQ(Hex(InputRig::Take(qa)), "91 3D 41");
    EXPECT_EQ(qb->FreeBytes(), 1u);
    std::vector<uint8_t> rest = InputRig::Take(qb);
    ASSERT_EQ(rest.size(), MidiInputQueue::kBytes - 1);
    EXPECT_EQ(Hex(std::vector<uint8_t>(rest.end() - 3, rest.end())), "91 3D 41");
    EXPECT_EQ(rest[0], 1) << "the oldest byte still comes first after the wrap";

    // Enabling is a plain flag; disabling stops delivery at once.
    off->enabled = 1;
    qa->enabled = 0;
    rig.Dispatch(Transfer({0x0CC51000}));
    EXPECT_EQ(Hex(InputRig::Take(off)), "C5 10");
    EXPECT_TRUE(qa->IsEmpty());
    // The count goes from 0 to 1, so the packets dispatched while the queue was disabled were not
    // made up for later.
    EXPECT_EQ(disabledStream.notified, 1);

    for (MidiInputQueue* q : {qa, user, qb, off}) Close(0, q);
    EXPECT_EQ(port(0).listenerCount, 0);
}

// Sends 5000 numbered notes through one queue and reads them back in small portions, so the read
// and write positions pass the end of the ring while data is waiting.
TEST_F(MidiInput, TheQueueRingWrapsWithoutLosingBytes) {
    TestStream s;
    MidiInputQueue* q = Open(0, &s);
    std::vector<uint8_t> got;
    for (int i = 0; i < 5000; ++i) {
        // The two data bytes hold i in base 128. For i = 300 they are 300 % 128 = 44 and 300 / 128
        // = 2, giving packet 0x09902C02. The pair repeats only after 16384 notes, so a lost,
        // doubled or swapped note shows up.
        rig.Dispatch(Transfer({0x09900000u | uint32_t(i % 128) << 8 | uint32_t((i / 128) % 128)}));
        // Draining after every seventh packet takes 21 bytes at a time, which keeps the queue from
        // filling up and refusing packets.
        if (i % 7 == 6) {
            auto part = InputRig::Take(q);
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    // 5000 is 714 * 7 + 2, so two notes, or six bytes, are still waiting after the loop.
    auto part = InputRig::Take(q);
    got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(got.size(), 15000u);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(got[3 * i], 0x90);
        ASSERT_EQ(got[3 * i + 1], i % 128);
        ASSERT_EQ(got[3 * i + 2], (i / 128) % 128);
    }
    Close(0, q);
}

TEST_F(MidiInput, QueuesAreCreatedDisabledAndListedInOrder) {
    TestStream s;
    MidiInputQueue* q1 = Open(1, &s, false);
    MidiInputQueue* q2 = Open(1, nullptr, false);
    ASSERT_NE(q1, nullptr);
    EXPECT_EQ(q1->enabled, 0);
    EXPECT_TRUE(q1->IsEmpty());
    EXPECT_EQ(q1->userEvent, nullptr);
    EXPECT_EQ(q1->captureStream, &s);
    EXPECT_EQ(q2->captureStream, nullptr);
    EXPECT_EQ(List(1), (std::vector<MidiInputQueue*>{q1, q2}));
    EXPECT_TRUE(List(0).empty());
    // Cable 1 leads to the port of both queues, so only the enabled flag can keep the packet out.
    rig.Dispatch(Transfer({0x19903C40}));
    EXPECT_TRUE(q1->IsEmpty() && q2->IsEmpty());
    EXPECT_EQ(s.notified, 0);

    // Only user-mode queues are found by handle, and only on their own port.
    EXPECT_EQ(port(1).FindQueue(MidiQueueHandle(q2)), q2);
    EXPECT_EQ(port(1).FindQueue(MidiQueueHandle(q1)), nullptr) << "a capture stream's queue has no handle";
    EXPECT_EQ(port(0).FindQueue(MidiQueueHandle(q2)), nullptr);
    // Handle 0 must not match the capture queues, although they have no handle of their own.
    EXPECT_EQ(port(1).FindQueue(0), nullptr);

    // Unlinking from the middle keeps the order; the stream's helpers use the port's own index.
    MidiInputQueue* q3 = port(1).OpenStreamQueue(&s);
    ASSERT_NE(q3, nullptr);
    EXPECT_EQ(List(1), (std::vector<MidiInputQueue*>{q1, q2, q3}));
    Close(1, q2);
    EXPECT_EQ(List(1), (std::vector<MidiInputQueue*>{q1, q3}));
    // Closing through the port itself must do the same unlinking and counting as closing through
    // the pipe.
    port(1).CloseStreamQueue(q1);
    port(1).CloseStreamQueue(q3);
    EXPECT_TRUE(List(1).empty());
    EXPECT_EQ(port(1).listenerCount, 0);
}

// Four listeners fit on a port, and every one holds a reference on the shared timer resolution.
// The clock goes back to its default only when the last listener of both ports is gone.
TEST_F(MidiInput, ListenersAreLimitedAndEachHoldsTheTimerResolution) {
    TestStream s;
    const uint32_t kHigh = 10000, kDefault = 156250;
    std::vector<MidiInputQueue*> queues;
    for (int i = 0; i < 4; ++i) queues.push_back(Open(0, &s));
    EXPECT_EQ(rig.timer.count, 4);
    EXPECT_EQ(m().ClockIncrement(), kHigh);
    // The refused open must take neither a listener slot nor a timer reference, so both counts are
    // still 4 below.
    EXPECT_EQ(rig.pipe->OpenQueue(0, &s), nullptr) << "a fifth listener";
    EXPECT_EQ(port(0).listenerCount, 4);
    EXPECT_EQ(rig.timer.count, 4);
    EXPECT_EQ(rig.pipe->OpenQueue(2, &s), nullptr);
    EXPECT_EQ(rig.pipe->OpenQueue(-1, &s), nullptr);
    MidiInputQueue* other = Open(1, &s);
    EXPECT_EQ(port(1).listenerCount, 1) << "the other port counts on its own";

    // A queue no longer on the list (or on another port's) is neither freed nor counted.
    Close(1, queues[0]);
    EXPECT_EQ(port(0).listenerCount, 4);
    Close(0, nullptr);
    for (MidiInputQueue* q : queues) Close(0, q);
    Close(1, other);
    EXPECT_EQ(port(0).listenerCount, 0);
    EXPECT_EQ(rig.timer.count, 0);
    EXPECT_EQ(m().ClockIncrement(), kDefault);
    EXPECT_TRUE(m().PoolInUse().empty()) << "every queue is freed";

    // Removing a listener that was never added leaves 0 and gives back no reference.
    size_t calls = m().TimerResolutionCalls().size();
    port(0).RemoveListener();
    EXPECT_EQ(port(0).listenerCount, 0);
    EXPECT_EQ(rig.timer.count, 0);
    EXPECT_EQ(m().TimerResolutionCalls().size(), calls);
    // Changing the timer resolution is not allowed while a spin lock is held, because the lock
    // raises the IRQL to DISPATCH_LEVEL. Every open and close must therefore make the call outside
    // its lock.
    for (const auto& c : m().TimerResolutionCalls()) EXPECT_EQ(c.irql, PASSIVE_LEVEL);
}

// A failed open must undo everything: a slot kept by mistake would lower the port's limit for
// good, and a timer reference kept would hold the clock at its high rate.
TEST_F(MidiInput, NoMemoryForAQueueGivesTheListenerSlotBack) {
    TestStream s;
    m().faults().FailNth("ExAllocatePoolWithTag", 1);
    EXPECT_EQ(rig.pipe->OpenQueue(0, &s), nullptr);
    EXPECT_EQ(port(0).listenerCount, 0);
    EXPECT_EQ(rig.timer.count, 0);
    EXPECT_EQ(m().ClockIncrement(), 156250u);
    EXPECT_TRUE(List(0).empty());
    // Only the first allocation fails, so this open succeeds and the count of 1 proves that
    // nothing was left over.
    MidiInputQueue* q = Open(0, &s);
    EXPECT_EQ(port(0).listenerCount, 1);
    Close(0, q);
}

TEST_F(MidiInput, OutputCablesAreLimitedAndEachOpenHoldsTheTimerResolution) {
    miditest::OutputRig out;
    MidiOutputCable& cable = out.pipe->cables[1];
    EXPECT_EQ(out.pipe->cables[0].cableNumber, 0u);
    EXPECT_EQ(cable.cableNumber, 1u);
    CMidiOutputPipe* pipe = nullptr;
    // 99 is no cable of this pipe, so the 1 read back must have been written by the call.
    ULONG number = 99;
    EXPECT_EQ(cable.OpenForStream(&pipe, &number), 1);
    EXPECT_EQ(pipe, out.pipe.get());
    EXPECT_EQ(number, 1u);
    // Opens for a stream and plain opens share one count: one plus three reaches the limit of
    // four.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cable.Open(), 1);
    // Cleared so that the refused open can be seen to leave the caller's pointer untouched.
    pipe = nullptr;
    EXPECT_EQ(cable.OpenForStream(&pipe, &number), 0) << "a fifth open";
    EXPECT_EQ(pipe, nullptr);
    EXPECT_EQ(cable.openCount, 4);
    EXPECT_EQ(out.pipe->cables[0].openCount, 0);
    EXPECT_EQ(out.timer.count, 4);
    cable.CloseForStream();
    for (int i = 0; i < 3; ++i) cable.Close();
    EXPECT_EQ(cable.openCount, 0);
    EXPECT_EQ(out.timer.count, 0);
    size_t calls = m().TimerResolutionCalls().size();
    // One close too many must not take the count below 0 or release the timer again.
    cable.Close();
    EXPECT_EQ(cable.openCount, 0);
    EXPECT_EQ(m().TimerResolutionCalls().size(), calls);
    EXPECT_EQ(m().ClockIncrement(), 156250u);
}

}  // namespace
