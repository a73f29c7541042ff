// Streaming across the device's life: stops and new starts, a suspend and resume with the power of the
// device, and teardown while streaming, each leaving no IRP, URB, buffer or reference behind. (At a teardown
// the references an attached channel set holds, the timer resolution and the settings store's stream
// count, are its owner's to give back: the wave pins close and the ASIO unit is forced to stop.)
#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "sys_stream/stream_fixture.h"

namespace streamtest {
namespace {

class Lifecycle : public StreamTest {
  protected:
    void SetUp() override {
        SetLevel(5);
        p = PlugStarted(Device(48000));
        p.device->SetLoopback(0);
        idlePool = UntaggedPoolBytes();
        idleIrps = IrpsNotFreed();
    }
    // The clients are fed and the loopback comes back in order.
    void ExpectStreaming(TestClients& t, const std::string& when, sim::Time span = 60 * sim::kMillisecond) {
        for (auto& c : t.capture) c->Relock();
        uint64_t before = t.capture[0]->received;
        m().RunFor(span);
        EXPECT_GT(t.capture[0]->received - before, static_cast<uint64_t>(span / sim::kMillisecond * 30))
            << when;
        EXPECT_NE(t.capture[0]->firstArrival, ~0ull) << when;
        EXPECT_EQ(t.capture[0]->mismatches, 0u) << when << ": " << t.capture[0]->firstMismatch;
    }
    // What the unit holds once nothing streams: the start's transfers are gone and so are the references a
    // stream takes (the timer resolution, the settings store's stream count).
    void ExpectIdle(const std::string& when) {
        ExpectNothingLeft(p, when);
        EXPECT_EQ(UntaggedPoolBytes(), idlePool) << when;
        EXPECT_EQ(IrpsNotFreed(), idleIrps) << when;
        EXPECT_EQ(Core(p).timerResolution.count, 0) << when;
        EXPECT_LE(g_settingsStore->ActiveStreams, 0) << when;
    }

    Plugged p;
    uint64_t idlePool = 0;
    int64_t idleIrps = 0;
};

TEST_F(Lifecycle, StopAndStartAgainLeaveNothingBehind) {
    TestClients t;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_EQ(Attach(p, &t.set), 1);
        EXPECT_EQ(Engine(p).mode, 1);
        EXPECT_EQ(Core(p).timerResolution.count, 1);
        ExpectStreaming(t, "streaming");
        Detach(p, &t.set);
        EXPECT_EQ(Engine(p).mode, 0);
        ExpectIdle("after the stop");
    }
    // The system's timer resolution was asked for and withdrawn once per stream.
    int set = 0, cleared = 0;
    for (const sim::TimerResolutionCall& c : m().TimerResolutionCalls()) (c.set ? set : cleared) += 1;
    EXPECT_EQ(set, 3);
    EXPECT_EQ(cleared, 3);
}

TEST_F(Lifecycle, SuspendStopsTheStreamsAndResumeStartsThemAgain) {
    TestClients t;
    ASSERT_EQ(Attach(p, &t.set), 1);
    ExpectStreaming(t, "before the suspend");
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    CStreamEngine& e = Engine(p);
    EXPECT_EQ(e.suspendState, 1);
    EXPECT_EQ(e.mode, 1) << "what to restore";
    ExpectNothingLeft(p, "while suspended");
    uint64_t frozen = t.capture[0]->received;
    m().RunFor(50 * sim::kMillisecond);
    EXPECT_EQ(t.capture[0]->received, frozen) << "nothing streams while suspended";

    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(e.suspendState, 0);
    ExpectStreaming(t, "after the resume");
    Detach(p, &t.set);
    ExpectIdle("after the stop");
}

// A resume whose start fails leaves mode 1 and the error raised, so that the watchdog restarts the streams
// a hundred ticks later.
TEST_F(Lifecycle, FailedResumeIsRetriedByTheWatchdog) {
    TestClients t;
    ASSERT_EQ(Attach(p, &t.set), 1);
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    bus().FailNth(sim::usb::Request::SelectInterface, 1, {}, p.device.get());
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    CStreamEngine& e = Engine(p);
    EXPECT_EQ(e.mode, 1);
    EXPECT_EQ(e.errorFlag, 1);
    ExpectNothingLeft(p, "after the failed resume");
    ASSERT_TRUE(m().RunUntil([&] { return p.port->AlternateSetting(1) == 1; }, 200 * sim::kMillisecond));
    ExpectStreaming(t, "after the restart");
    Detach(p, &t.set);
    ExpectIdle("after the stop");
}

// The two USB services: the controller's frame number, and the vendor request the device records; neither
// sends anything when its URB cannot be allocated.
TEST_F(Lifecycle, FrameNumberAndVendorRequest) {
    CStreamEngine& e = Engine(p);
    m().RunFor(20 * sim::kMillisecond);
    ULONG frame = 0, failed = 1, asked = 0;
    bool done = false;
    m().StartThread("services", [&] {
        asked = p.port->controller().FrameNumber();
        frame = e.GetCurrentFrameNumber();
        e.SendVendorRequest(0x1234);
        m().faults().FailNth("ExAllocatePoolWithTag", 1);
        failed = e.GetCurrentFrameNumber();
        m().faults().FailNth("ExAllocatePoolWithTag", 1);
        e.SendVendorRequest(0x5678);
        done = true;
    });
    ASSERT_TRUE(m().RunUntil([&] { return done; }, sim::kSecond));
    EXPECT_GE(asked, 20u);
    EXPECT_EQ(frame, asked);
    EXPECT_EQ(failed, 0u);
    ASSERT_EQ(p.device->VendorRequests().size(), 1u);
    EXPECT_EQ(p.device->VendorRequests()[0].value, 0x1234);
    ExpectIdle("after the requests");
}

// A latency level committed during a start (as a linked unit's settings change can) is not the one the start
// allocated its transfers for: the start primes and aligns with the period it allocated, and the new level
// takes effect at the next start.
TEST_F(Lifecycle, LevelCommittedDuringAStartTakesEffectAtTheNextStart) {
    TestClients t;
    CStreamEngine& e = Engine(p);
    int attached = -1;
    CRouter* router = &e.router;
    m().StartThread("attach", [&] { attached = router->Attach(&t.set); });
    // The input is primed and the start waits for it to align: the level changes now.
    ASSERT_TRUE(m().RunUntil([&] { return e.inputRing.pool.inFlight > 0; }, sim::kSecond));
    g_settingsStore->Current.BufSize2 = 8;
    g_settingsStore->Pending.BufSize2 = 8;
    ASSERT_EQ(g_settingsStore->Callback().Call(SS_GET_PERIOD_MS), 10);
    ASSERT_TRUE(m().RunUntil([&] { return attached != -1; }, sim::kSecond));
    ASSERT_EQ(attached, 1);
    m().RunFor(100 * sim::kMillisecond);
    EXPECT_EQ(e.periodMs, 3);
    EXPECT_EQ(e.periodCount, 4);
    EXPECT_EQ(e.errorFlag, 0);
    EXPECT_EQ(p.device->Stats().underrunFrames, 0u);
    // The round trip of the level the start allocated for: 4 primed periods of 144 frames and one
    // microframe.
    const CaptureClient& c = *t.capture[0];
    EXPECT_EQ(c.firstRender, 1u);
    EXPECT_NEAR(static_cast<double>(c.firstArrival), 4 * 144 + 6, 3);
    EXPECT_EQ(c.mismatches, 0u) << c.firstMismatch;
    Detach(p, &t.set);

    ASSERT_EQ(Attach(p, &t.set), 1);
    EXPECT_EQ(e.periodMs, 10);
    EXPECT_EQ(e.periodCount, 7);
    EXPECT_EQ(e.inputRing.pool.entries[0].packetCount, 80);
    ExpectStreaming(t, "at the new level", 150 * sim::kMillisecond);
    Detach(p, &t.set);
    ExpectIdle("after the stop");
}

TEST_F(Lifecycle, DetachWhileSuspendedAndResumeStartsNothing) {
    TestClients t;
    ASSERT_EQ(Attach(p, &t.set), 1);
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
    Detach(p, &t.set);
    EXPECT_EQ(Engine(p).mode, 0);
    ASSERT_EQ(pnp().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
    m().RunFor(20 * sim::kMillisecond);
    EXPECT_EQ(p.port->AlternateSetting(1), 0) << "no stream to resume";
    ExpectIdle("after the resume");
}

TEST_F(Lifecycle, SurpriseRemovalWhileStreamingEndsEveryTransfer) {
    TestClients t;
    ASSERT_EQ(Attach(p, &t.set), 1);
    ExpectStreaming(t, "before the removal");
    EXPECT_GT(EntriesBusy(Engine(p)), 0);
    const uint64_t poolStreaming = UntaggedPoolBytes();
    const sim::Time before = m().Now();
    p.port->Unplug();
    // Every transfer in flight completes at once with the device gone, none is submitted again, and the
    // removal that follows ends the engine and frees the context with its transfers.
    ASSERT_TRUE(m().RunUntil([&] { return p.port->Outstanding() == 0; }, sim::kMillisecond));
    EXPECT_LE(m().Now() - before, sim::kMillisecond);
    pnp().WaitIdle();
    EXPECT_EQ(pnp().Top(p.pdo), nullptr) << "the device is gone";
    EXPECT_EQ(DriverIrpsInFlight(), 0u);
    EXPECT_EQ(IrpsNotFreed(), 0) << "every IRP of the driver was freed";
    EXPECT_LT(UntaggedPoolBytes(), poolStreaming);
}

TEST_F(Lifecycle, TeardownWhileStreamingStopsAndFreesEverything) {
    TestClients t;
    ASSERT_EQ(Attach(p, &t.set), 1);
    ExpectStreaming(t, "before the teardown");
    // A PnP stop while the client is still attached: the teardown ends the engine thread, whose end stops
    // the streams, and frees the device context with the engine in it.
    EXPECT_GT(EntriesBusy(Engine(p)), 0);
    ASSERT_EQ(pnp().Stop(p.pdo), STATUS_SUCCESS);
    EXPECT_EQ(ContextOf(Fdo(p)), nullptr);
    EXPECT_EQ(p.port->Outstanding(), 0u);
    EXPECT_EQ(DriverIrpsInFlight(), 0u);
    EXPECT_EQ(IrpsNotFreed(), 0) << "every IRP of the driver was freed";
    EXPECT_LT(UntaggedPoolBytes(), idlePool) << "the transfers went with the context";
}

}  // namespace
}  // namespace streamtest

namespace streamtest {
namespace {

// The streaming side's spin locks nest in one order: a ring's lock, then the router's, then a pool's, the
// settings store's or the unit sync table's. The whole path of a stream, its start and its stop keep it.
TEST_F(Lifecycle, StreamingKeepsTheLockOrder) {
    CStreamEngine& e = Engine(p);
    m().NameLock(&e.outputRing.lock, "output ring");
    m().NameLock(&e.inputRing.lock, "input ring");
    m().NameLock(&e.router.lock, "router");
    m().NameLock(&e.outputRing.pool.lock, "output pool");
    m().NameLock(&e.inputRing.pool.lock, "input pool");
    m().NameLock(&g_settingsStore->Lock, "settings store");
    m().NameLock(&g_settingsStore->UnitSync.Lock, "unit sync");
    for (const char* ring : {"output ring", "input ring"})
        for (const char* inner : {"output pool", "input pool", "settings store", "unit sync"})
            m().DeclareLockOrder({ring, "router", inner});
    m().DeclareLockOrder({"settings store", "unit sync"});
    m().DeclareExclusiveLocks("output ring", "input ring");
    TestClients t;
    ASSERT_EQ(Attach(p, &t.set), 1);
    ExpectStreaming(t, "streaming");
    Detach(p, &t.set);
    ExpectIdle("after the stop");
    EXPECT_TRUE(TakeViolations().empty());
}

}  // namespace
}  // namespace streamtest
