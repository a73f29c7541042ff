// The device timer of a real device context: what a tick does in each state and at each speed, and that no
// tick runs once Stop has returned.
#include <gtest/gtest.h>

#include "sys_core/core_fixture.h"

namespace coretest {
namespace {

class DeviceTimer : public CoreTest {};

// Outside DS_RUNNING, and at full speed, a tick calls no engine: it re-arms and nothing else happens on the
// bus or in the pool.
TEST_F(DeviceTimer, TicksOutsideRunningOnlyRearm) {
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "high speed" : "full speed");
        Plugged p = Plug(high ? HighSpeed() : FullSpeed());
        CDeviceContext* c = Context(p);
        ASSERT_NE(c, nullptr);
        for (int32_t state :
             {DS_NOT_STARTED, DS_RUNNING, DS_RESUMING, DS_SUSPENDED, DS_SURPRISE_REMOVED, DS_STOPPED}) {
            c->core.deviceState = state;
            size_t requests = p.device->ControlLog().size();
            uint64_t pool = UntaggedPoolBytes();
            m().calls().Select({"IoBuildDeviceIoControlRequest", "IoAllocateIrp"});
            m().calls().Clear();
            uint64_t before = m().TimerExpirations();
            m().RunFor(500 * sim::kMillisecond);
            // One tick per 15.625 ms clock tick; the phase decides the last one.
            uint64_t ticks = m().TimerExpirations() - before;
            EXPECT_TRUE(ticks == 32 || ticks == 33) << "state " << state << ": " << ticks;
            EXPECT_EQ(c->timer.active, 1);
            EXPECT_EQ(p.device->ControlLog().size(), requests);
            EXPECT_EQ(UntaggedPoolBytes(), pool);
            EXPECT_TRUE(m().calls().Entries().empty());
        }
        c->core.deviceState = DS_RUNNING;
        Unplug(p);
    }
}

// Stop at seed-chosen moments on and between the 1 ms ticks: once it returns no tick follows, and a new Start
// resumes the ticks.
TEST(DeviceTimerRace, NoTickAfterStop) {
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        sim::MachineOptions o;
        o.seed = seed;
        sim::Machine m(o);
        sim::Pnp pnp(m);
        pnp.AddService(sim::DriverService{"Qzwm3517", &DriverEntry, kServiceKey, {"USB\\VID_0F17&PID_0530"}});
        auto device = std::make_shared<qm530::Device>(qm530::Options{});
        sim::usb::Attachment& port = sim::usb::Bus::Of(m).Plug(device);
        pnp.WaitIdle();
        CDeviceContext* c = ContextOf(pnp.Top(port.Pdo()));
        ASSERT_NE(c, nullptr);
        // 1 ms ticks, and a stop at a seed-chosen moment between and on them.
        ExSetTimerResolution(10000, TRUE);
        bool stopped = false;
        uint64_t atStop = 0;
        m.StartThread("stopper", [&] {
            LARGE_INTEGER delay;
            delay.QuadPart = -static_cast<LONGLONG>(37 * sim::kMillisecond + 1000 * (seed % 10));
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            c->timer.Stop();
            atStop = m.TimerExpirations();
            stopped = true;
        });
        ASSERT_TRUE(m.RunUntil([&] { return stopped; }, sim::kSecond)) << "seed " << seed;
        m.RunFor(50 * sim::kMillisecond);
        EXPECT_EQ(m.TimerExpirations(), atStop) << "seed " << seed << ": a tick ran after Stop";
        EXPECT_EQ(c->timer.active, 0);
        // Start again: the timer resumes.
        c->timer.Start();
        m.RunFor(10 * sim::kMillisecond);
        EXPECT_GT(m.TimerExpirations(), atStop);
        ExSetTimerResolution(0, FALSE);
        port.Unplug();
        pnp.WaitIdle();
        EXPECT_TRUE(m.TakeViolations().empty()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace coretest
