// Wave clients through the router, over a small endpoint of the test's own.
#include "engine/wave_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/router.h"
#include "support/sim_test.h"
#include "sys_engine/wave_test_endpoint.h"

namespace {

using simtest::MachineTest;

using TestEndpoint = TestWaveEndpoint;

class WaveClientTest : public MachineTest {
  protected:
    WaveClientTest() : router(std::make_unique<CRouter>()) { router->Init(&engine, nullptr); }

    // One period as the engine runs it: tick, one delivery per packet, mix, advance.
    std::vector<int32_t> Period(const std::vector<std::vector<uint32_t>>& packets, int renderFrames) {
        std::vector<int32_t> out(static_cast<size_t>(renderFrames) * 6);
        SpinLockHolder lock(&router->lock);
        lock.Acquire();
        router->Tick(0);
        int frames = 0;
        for (const auto& words : packets) {
            router->DistributeCapture(reinterpret_cast<const uint8_t*>(words.data()),
                                      static_cast<int>(words.size() / 10));
            frames += static_cast<int>(words.size() / 10);
        }
        router->MixRender(out.data(), renderFrames);
        router->Advance(renderFrames ? renderFrames : frames);
        lock.Release();
        return out;
    }

    // Device input frames: channel c of frame f carries the 16-bit value (f << 4 | c) in its top bits.
    static std::vector<uint32_t> Packet(int firstFrame, int frames) {
        std::vector<uint32_t> words;
        for (int f = firstFrame; f < firstFrame + frames; ++f) {
            for (uint32_t c = 0; c < 10; ++c)
                words.push_back(((static_cast<uint32_t>(f) << 4 | c) << 16) | 0xABCD);
        }
        return words;
    }

    uint16_t Sample16(const TestEndpoint& e, uint32_t frame, int channel) {
        const uint8_t* p = e.buffer.data() + frame * e.format.nBlockAlign + channel * 2;
        return static_cast<uint16_t>(p[0] | p[1] << 8);
    }

    NullRouterEngine engine;
    std::unique_ptr<CRouter> router;
};

TEST_F(WaveClientTest, CaptureSkipsThePrerollThenFollowsTheFramesWritten) {
    TestEndpoint e;
    e.Open(router.get(), false, 2, 4, 8, 2);  // 16-bit stereo on device inputs 2 and 3, 8 frames
    ASSERT_EQ(router->Attach(&e.channelSet), 1);
    e.Start(2);

    Period({Packet(0, 2), Packet(2, 2), Packet(4, 2)}, 0);
    EXPECT_EQ(e.prerollCount, 0u);
    EXPECT_EQ(e.framesThisPeriod, 2u) << "only the packet after the pre-roll counts";
    EXPECT_EQ(e.position, 8u);
    EXPECT_EQ(e.notifications, 1);
    EXPECT_EQ(Sample16(e, 0, 0), (4 << 4 | 2)) << "the first packet written is the third delivered";
    EXPECT_EQ(Sample16(e, 0, 1), (4 << 4 | 3));
    EXPECT_EQ(Sample16(e, 1, 0), (5 << 4 | 2));
    EXPECT_EQ(Sample16(e, 2, 0), 0xCCCC) << "nothing past the frames delivered";

    // Six frames from frame 2 end exactly at the buffer's end: the position wraps to 0.
    Period({Packet(6, 2), Packet(8, 2), Packet(10, 2)}, 0);
    EXPECT_EQ(e.framesThisPeriod, 6u);
    EXPECT_EQ(e.position, 0u);
    for (uint32_t f = 2; f < 8; ++f) {
        EXPECT_EQ(Sample16(e, f, 0), ((f + 4) << 4 | 2)) << "frame " << f;
        EXPECT_EQ(Sample16(e, f, 1), ((f + 4) << 4 | 3)) << "frame " << f;
    }
    EXPECT_EQ(e.buffer[e.BufferSize()], 0xCC) << "the guard after the buffer is intact";

    // Two more frames go to the start again.
    Period({Packet(12, 2)}, 0);
    EXPECT_EQ(Sample16(e, 0, 0), (12 << 4 | 2));
    EXPECT_EQ(e.position, 8u);

    // Stopped: nothing is written and the position stays, though the frames are still counted.
    e.runFlag.ClearRunning();
    Period({Packet(20, 2)}, 0);
    EXPECT_EQ(Sample16(e, 2, 0), (6 << 4 | 2));
    EXPECT_EQ(e.position, 8u);
    EXPECT_EQ(e.framesThisPeriod, 2u);
    router->Detach(&e.channelSet);
}

TEST_F(WaveClientTest, RenderReadsFromThePositionAndAdvancesByThePeriod) {
    TestEndpoint e;
    e.Open(router.get(), true, 2, 6, 6, 4);  // 24-bit stereo on device outputs 4 and 5, 6 frames
    for (uint32_t f = 0; f < 6; ++f) {
        for (int c = 0; c < 2; ++c) {
            int32_t v = (c ? -1 : 1) * static_cast<int32_t>(0x10000 * (f + 1) + f);
            uint8_t* p = e.buffer.data() + f * 6 + c * 3;
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p[2] = static_cast<uint8_t>(v >> 16);
        }
    }
    ASSERT_EQ(router->Attach(&e.channelSet), 1);
    std::vector<int32_t> out = Period({}, 4);
    EXPECT_EQ(out[4], 0) << "not running: silence";
    EXPECT_EQ(e.position, 0u);

    e.Start(0);
    e.position = 4 * 6;
    out = Period({}, 4);  // frames 4, 5, 0, 1
    const uint32_t frames[4] = {4, 5, 0, 1};
    for (int j = 0; j < 4; ++j) {
        int32_t v = static_cast<int32_t>(0x10000 * (frames[j] + 1) + frames[j]);
        EXPECT_EQ(out[j * 6 + 4], static_cast<int32_t>(static_cast<uint32_t>(v) << 8)) << j;
        EXPECT_EQ(out[j * 6 + 5], static_cast<int32_t>(static_cast<uint32_t>(-v) << 8)) << j;
        EXPECT_EQ(out[j * 6 + 0], 0);
    }
    EXPECT_EQ(e.position, 2u * 6) << "the position moves by the period's frames and wraps";
    out = Period({}, 4);  // frames 2..5: exactly to the end
    EXPECT_EQ(e.position, 0u);
    EXPECT_EQ(e.notifications, 2);
    router->Detach(&e.channelSet);
}

TEST_F(WaveClientTest, FormatsTheRoutinesCannotReadGiveSilence) {
    // Three channels in a block of one byte, and no channels at all: no width the routines take. The
    // router must play silence, not what its scratch still holds from the channel before.
    TestEndpoint loud;
    loud.Open(router.get(), true, 1, 4, 4, 0);
    for (size_t i = 0; i < 16; ++i) loud.buffer[i] = 0x40;
    TestEndpoint odd;
    odd.Open(router.get(), true, 1, 4, 4, 1);
    ASSERT_EQ(router->Attach(&loud.channelSet), 1);
    ASSERT_EQ(router->Attach(&odd.channelSet), 1);
    loud.Start(0);
    odd.Start(0);
    for (uint16_t channels : {uint16_t{3}, uint16_t{0}}) {
        SpinLockHolder lock(&router->lock);
        lock.Acquire();
        odd.format.nChannels = channels;
        odd.format.nBlockAlign = 1;
        lock.Release();
        std::vector<int32_t> out = Period({}, 2);
        EXPECT_EQ(out[0], 0x40404040 >> 8 << 8) << channels;
        EXPECT_EQ(out[1], 0) << channels << " channels";
    }
    router->Detach(&odd.channelSet);
    router->Detach(&loud.channelSet);
}

}  // namespace
