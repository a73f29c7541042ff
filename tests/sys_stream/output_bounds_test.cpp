// The output submissions keep every packet within wMaxPacketSize whatever frame count they are handed:
// the count comes from the input side, and an output buffer rounded up to whole pages holds more frames
// than its packets can carry.
#include <gtest/gtest.h>

#include "qm530/descriptors.h"
#include "sys_stream/stream_fixture.h"

namespace streamtest {
namespace {

struct Case {
    uint32_t rate;
    uint32_t level;
};

class OutputBounds : public StreamTest, public ::testing::WithParamInterface<Case> {};

TEST_P(OutputBounds, EverySubmissionStaysWithinItsPackets) {
    const Case c = GetParam();
    SetLevel(c.level);
    Plugged p = PlugStarted(Device(c.rate));
    TestClients clients;
    ASSERT_EQ(Attach(p, &clients.set), 1);
    m().RunFor(30 * sim::kMillisecond);
    CStreamEngine& e = Engine(p);
    const int32_t packets = e.periodMs * 8;
    const int32_t packetFrames = qm530::OutPacketSize(c.rate) / 24;

    // As the completion work calls them: at DISPATCH_LEVEL under the router lock.
    KIRQL irql;
    KeAcquireSpinLock(&e.router.lock, &irql);
    EXPECT_EQ(e.SubmitOutputTransfer(100000), 1);
    EXPECT_EQ(e.SubmitSilenceTransfer(100000), 1);
    EXPECT_EQ(e.SubmitShortenedSilence(100000, 8), 1);
    KeReleaseSpinLock(&e.router.lock, irql);
    // The three transfers are the latest three taken: each carries as many frames as its packets hold.
    int full = 0, shortened = 0;
    for (auto& entry : e.outputRing.pool.entries) {
        if (!entry.busy) continue;
        const _URB_ISOCH_TRANSFER& urb = entry.Urb()->UrbIsochronousTransfer;
        for (ULONG i = 0; i < urb.NumberOfPackets; ++i)
            ASSERT_LE(urb.IsoPacket[i].Length, qm530::OutPacketSize(c.rate)) << "packet " << i;
        if (urb.TransferBufferLength == static_cast<ULONG>(packets * packetFrames * 24)) ++full;
        if (urb.NumberOfPackets == 8 && urb.TransferBufferLength == static_cast<ULONG>(8 * packetFrames * 24))
            ++shortened;
    }
    EXPECT_EQ(full, packets == 8 ? 3 : 2);
    EXPECT_EQ(shortened, packets == 8 ? 3 : 1);
    m().RunFor(30 * sim::kMillisecond);
    EXPECT_EQ(p.device->Stats().badOutPackets, 0u);
    Detach(p, &clients.set);
    ExpectNothingLeft(p, "after the detach");
}

INSTANTIATE_TEST_SUITE_P(Levels, OutputBounds,
                         ::testing::Values(Case{48000, 0}, Case{48000, 5}, Case{192000, 0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.rate) + "Hz_Level" +
                                    std::to_string(info.param.level);
                         });

}  // namespace
}  // namespace streamtest
