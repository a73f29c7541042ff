// The driver-wide hub and status records through the driver's own entry and unload: built once per load
// with the shared rate at 44100, emptied at unload with the hub's event references given back, and built
// afresh by the next load.
#include <gtest/gtest.h>
#include <windows.h>

#include "engine/sync_hub.h"
#include "sim/process.h"
#include "sys_core/core_fixture.h"

namespace {

class DriverHub : public coretest::CoreTest {
  protected:
    bool ResetEventAlive() {
        bool alive = false;
        p.Run([&] {
            HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, L"DriverHub.Reset");
            alive = h != nullptr;
            if (h) CloseHandle(h);
        });
        return alive;
    }
    sim::Win32 w{m()};
    sim::Process p = w.NewProcess("asio-host");
};

TEST_F(DriverHub, EntryBuildsUnloadDropsAndTheNextLoadStartsFresh) {
    ASSERT_EQ(pnp().LoadDriver("Qzwm3517"), STATUS_SUCCESS);
    ASSERT_NE(g_syncHub, nullptr);
    ASSERT_NE(g_deviceStatusRecords, nullptr);
    CSyncHub* hub = g_syncHub;
    CDeviceStatusRecord* records = g_deviceStatusRecords;
    CommandCallback h = hub->Callback();
    EXPECT_EQ(h.Call(HUB_SET_RATE, 44100), 0) << "the entry sets the shared rate";
    EXPECT_EQ(h.Call(HUB_SET_RATE, 48000), 1);
    EXPECT_EQ(h.Call(HUB_GET_RATE), 48000);

    // What a running group leaves behind: a slot, a filled record, the group stamp and a reset event whose
    // library never unregistered it.
    PeriodStamp published{3, 0};
    int32_t state = 4;
    records[4].published = &published;
    records[4].syncState = &state;
    PKEVENT reset = nullptr;
    p.Run([&] {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"DriverHub.Reset");
        ObReferenceObjectByHandle(e, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                  reinterpret_cast<PVOID*>(&reset), nullptr);
        CloseHandle(e);
    });
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&hub->lock);
    h.Call(HUB_REGISTER_SLOT, 4, reinterpret_cast<ULONG_PTR>(&CDeviceStatusRecord::Dispatch),
           reinterpret_cast<uint32_t*>(&records[4]));
    h.Call(HUB_SET_GROUP_STAMP, 77);
    h.Call(HUB_SET_RESET_EVENT, reinterpret_cast<ULONG_PTR>(reset));
    KeReleaseSpinLock(&hub->lock, old);
    ASSERT_TRUE(ResetEventAlive());

    pnp().UnloadDriver("Qzwm3517");
    EXPECT_EQ(g_syncHub, nullptr);
    EXPECT_EQ(g_deviceStatusRecords, nullptr);
    EXPECT_EQ(records[4].published, nullptr);
    EXPECT_EQ(records[4].syncState, nullptr);
    EXPECT_FALSE(ResetEventAlive()) << "the unload gives back the hub's reference";

    ASSERT_EQ(pnp().LoadDriver("Qzwm3517"), STATUS_SUCCESS);
    ASSERT_EQ(g_syncHub, hub) << "the same static hub, built again";
    EXPECT_EQ(h.Call(HUB_GET_RATE), 44100);
    EXPECT_EQ(h.Call(HUB_GET_GROUP_STAMP), 0);
    EXPECT_EQ(h.Call(HUB_HAS_RESET_EVENT), 0);
    CommandCallback* running = reinterpret_cast<CommandCallback*>(1);
    h.Call(HUB_FIND_RUNNING_UNIT, reinterpret_cast<ULONG_PTR>(&running));
    EXPECT_EQ(running, nullptr);
    EXPECT_EQ(h.Call(HUB_CHECK_ALL_READY), 1) << "no slot survives a reload";
}

}  // namespace
