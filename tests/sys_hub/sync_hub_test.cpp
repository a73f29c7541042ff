// The sync hub and the device-status records: the code tables, readiness, the agreement rule with several
// units and both kinds of slot, the slot table, the event references taken over and released under the hub
// lock at DISPATCH_LEVEL, the session values and the locks the codes take themselves, the millisecond clock
// across its 32-bit wrap, and a seeded race between period reports and buffer-event replacement.
#include "engine/sync_hub.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <string>

#include "engine/position_pair.h"
#include "sim/process.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// What the kernel ASIO state of one unit keeps for the hub: its block and the four fields, with the
// status record pointing at them.
struct FakeUnit {
    FakeUnit() {
        header.HeaderSize = 104;
        pair = CPositionPair::Callback(&header);
        record.positionPair = &pair;
        record.published = &published;
        record.tickPosition = &tickPosition;
        record.frameStamp = &frameStamp;
        record.syncState = &syncState;
    }
    AsioTransferHeader header{};
    CommandCallback pair{};
    PeriodStamp published{};
    int32_t tickPosition = 0;
    int32_t frameStamp = 0;
    int32_t syncState = 0;
    CDeviceStatusRecord record{};
};

int32_t Hub(CSyncHub& hub, uint32_t code, ULONG_PTR a = 0, ULONG_PTR b = 0, void* p = nullptr) {
    return CSyncHub::Dispatch(&hub, code, a, b, static_cast<uint32_t*>(p), nullptr);
}

// A hub as the driver entry leaves it.
struct EntryHub {
    EntryHub() {
        hub = CSyncHub();
        hub.Init();
        hub.resetFlags = 0;
        hub.rate = kHubSharedRateDefault;
    }
    CSyncHub hub;
};

class SyncHub : public MachineTest {
  protected:
    void Register(int slot, FakeUnit& u) {
        ASSERT_EQ(Hub(hub, HUB_REGISTER_SLOT, slot,
                      reinterpret_cast<ULONG_PTR>(&CDeviceStatusRecord::Dispatch), &u.record),
                  0);
    }
    void Lock() { old = KeAcquireSpinLockRaiseToDpc(&hub.lock); }
    void Unlock() { KeReleaseSpinLock(&hub.lock, old); }
    int32_t Report(FakeUnit& u) {
        return Hub(hub, HUB_REPORT_PERIOD, reinterpret_cast<ULONG_PTR>(&u.published));
    }
    // Whether the event was set since the last look (and clears it).
    static bool Fired(KEVENT& e) { return KeResetEvent(&e) != 0; }

    EntryHub entry;
    CSyncHub& hub = entry.hub;
    std::array<FakeUnit, kHubSlotCount> units;
    KIRQL old = PASSIVE_LEVEL;
};

TEST_F(SyncHub, DriverEntryStateAndPlainCodes) {
    EXPECT_EQ(offsetof(CSyncHub, lock), 0u);
    EXPECT_EQ(Hub(hub, HUB_SET_RATE, 44100), 0) << "the entry's rate is 44100";
    EXPECT_EQ(Hub(hub, HUB_SET_RATE, 48000), 1);
    EXPECT_EQ(Hub(hub, HUB_GET_RATE), 48000);
    EXPECT_EQ(Hub(hub, HUB_SET_RATE, 48000), 0);
    const struct {
        uint32_t set, get;
        int32_t value;
    } pairs[] = {
        {HUB_SET_STARTED, HUB_IS_STARTED, 1},
        {HUB_SET_ALL_READY, HUB_IS_ALL_READY, 1},
        {HUB_SET_GROUP_STAMP, HUB_GET_GROUP_STAMP, -123456},
        {HUB_SET_STARTED, HUB_IS_STARTED, 0},
    };
    for (const auto& c : pairs) {
        EXPECT_EQ(Hub(hub, c.set, static_cast<uint32_t>(c.value)), 0);
        EXPECT_EQ(Hub(hub, c.get), c.value) << "code " << c.get;
    }
    CSyncHub* self = nullptr;
    EXPECT_EQ(Hub(hub, HUB_GET_SELF, reinterpret_cast<ULONG_PTR>(&self)), 0);
    EXPECT_EQ(self, &hub);
    EXPECT_EQ(reinterpret_cast<PKSPIN_LOCK>(self), &hub.lock)
        << "another driver locks the hub by its address";
    for (uint32_t code : {28u, 29u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(Hub(hub, code, 1, 1), -1) << code;
    EXPECT_EQ(CSyncHub::Dispatch(nullptr, HUB_IS_STARTED, 0, 0, nullptr, nullptr), -1);
    // Codes that store through an address refuse a null one instead of writing through it.
    for (uint32_t code : {HUB_GET_AGREED, HUB_FIND_RUNNING_UNIT, HUB_GET_RESET_EVENT, HUB_GET_SELF,
                          HUB_REPORT_PERIOD, HUB_SET_SESSION, HUB_GET_SESSION})
        EXPECT_EQ(Hub(hub, code), -1) << code;
    EXPECT_EQ(Hub(hub, HUB_SET_BUFFER_SIZES, 256, 0), -1);
}

TEST_F(SyncHub, StatusRecordAnswersFromTheUnitsFields) {
    FakeUnit u;
    u.tickPosition = 4096;
    u.frameStamp = -7;
    u.published = PeriodStamp{17, 0xFFFFFFF0u};
    u.syncState = 3;
    CommandCallback r = u.record.Callback();
    EXPECT_EQ(r.Call(DSR_GET_TICK_POSITION), 4096);
    EXPECT_EQ(r.Call(DSR_GET_FRAME_STAMP), -7);
    EXPECT_EQ(r.Call(DSR_GET_PERIOD_INDEX), 17);
    EXPECT_EQ(r.Call(DSR_GET_SYNC_STATE), 3);
    EXPECT_EQ(r.Call(DSR_IS_STOPPING), 0);
    u.header.StopAck = 1;
    EXPECT_EQ(r.Call(DSR_IS_STOPPING), 1) << "asked through the unit's position pair";
    u.header.StopAck = 0;
    u.header.Stopped = 1;
    EXPECT_EQ(r.Call(DSR_IS_STOPPING), 1);
    for (uint32_t code : {5u, 6u, 0xFFFFFFFFu}) EXPECT_EQ(r.Call(code), -1);
    u.record.Clear();
    for (uint32_t code = DSR_IS_STOPPING; code <= DSR_GET_SYNC_STATE; ++code)
        EXPECT_EQ(r.Call(code), -1) << "a cleared record reads nothing, code " << code;
    EXPECT_EQ(CDeviceStatusRecord::Dispatch(nullptr, DSR_GET_SYNC_STATE, 0, 0, nullptr, nullptr), -1);
}

TEST_F(SyncHub, AllReadyOnceEveryRegisteredUnitIsInState3Or4) {
    Lock();
    EXPECT_EQ(Hub(hub, HUB_CHECK_ALL_READY), 1) << "no unit registered";
    EXPECT_EQ(hub.allReady, 1);
    hub.allReady = 0;
    const struct {
        std::array<int32_t, 3> states;  // of slots 0, 2 and 5; -1 = not registered
        int32_t ready;
    } cases[] = {
        {{3, 4, 4}, 1}, {{4, -1, 3}, 1}, {{2, 4, 4}, 0}, {{4, 4, 1}, 0}, {{0, -1, -1}, 0}, {{-1, -1, 3}, 1},
    };
    const int slotOf[] = {0, 2, 5};
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            units[i].syncState = c.states[i];
            if (c.states[i] < 0) {
                Hub(hub, HUB_REGISTER_SLOT, slotOf[i], 0, nullptr);
            } else {
                Register(slotOf[i], units[i]);
            }
        }
        hub.allReady = 0;
        EXPECT_EQ(Hub(hub, HUB_CHECK_ALL_READY), c.ready) << c.states[0] << c.states[1] << c.states[2];
        EXPECT_EQ(Hub(hub, HUB_IS_ALL_READY), c.ready) << "a refusal leaves allReady as it was";
    }
    Unlock();
}

// The agreed period moves only when every unit in state 4 has published the reported index, with the time of
// the report that completed it; every report sets the buffer event.
TEST_F(SyncHub, AgreementNeedsEveryRunningUnitAtTheSameIndex) {
    KEVENT buffer;
    KeInitializeEvent(&buffer, NotificationEvent, FALSE);
    hub.bufferEvent = &buffer;  // set directly: this event is no object with references
    for (int i : {1, 6}) {
        units[i].syncState = 4;
        Register(i, units[i]);
    }
    Lock();
    Hub(hub, HUB_SET_AGREED, 0, 1000);
    units[1].published = PeriodStamp{5, 2000};
    units[6].published = PeriodStamp{4, 2001};
    Report(units[1]);
    EXPECT_TRUE(Fired(buffer));
    Report(units[6]);
    EXPECT_TRUE(Fired(buffer)) << "set at every report, agreed or not";
    EXPECT_EQ(hub.agreed.index, 0);
    EXPECT_EQ(hub.agreed.ms, 1000u);
    units[6].published = PeriodStamp{5, 2003};
    Report(units[6]);
    EXPECT_TRUE(Fired(buffer));
    EXPECT_EQ(hub.agreed.index, 5);
    EXPECT_EQ(hub.agreed.ms, 2003u) << "the time of the report that completed the agreement";
    units[1].published.ms = 2010;
    Report(units[1]);
    EXPECT_EQ(hub.agreed.ms, 2003u) << "an equal index leaves the time";
    EXPECT_TRUE(Fired(buffer));
    // A unit below state 4 does not take part, whatever it has published.
    units[3].syncState = 3;
    units[3].published = PeriodStamp{60, 0};
    Register(3, units[3]);
    units[1].published = PeriodStamp{6, 2020};
    units[6].published = PeriodStamp{6, 2021};
    Report(units[6]);
    EXPECT_EQ(hub.agreed.index, 6);
    EXPECT_EQ(hub.agreed.ms, 2021u);
    hub.bufferEvent = nullptr;
    Unlock();
}

// Several units of both drivers at once: a table of published indexes and states against the agreed result.
TEST_F(SyncHub, SeveralUnitsPublishingTheSameIndex) {
    const struct {
        std::array<int32_t, 8> state;
        std::array<int32_t, 8> index;
        int32_t reported;
        bool agrees;
    } cases[] = {
        {{4, 4, 4, 4, 4, 4, 4, 4}, {9, 9, 9, 9, 9, 9, 9, 9}, 9, true},
        {{4, 4, 4, 4, 4, 4, 4, 4}, {9, 9, 9, 9, 9, 9, 9, 8}, 9, false},  // the last expansion slot lags
        {{4, 0, 0, 0, 4, 0, 0, 0}, {9, 1, 1, 1, 9, 1, 1, 1}, 9, true},
        {{4, 2, 3, 1, 4, 0, 2, 3}, {0, 7, 7, 7, 0, 7, 7, 7}, 0, true},  // index 0 after a wrap
        {{-1, -1, -1, -1, -1, -1, -1, 4}, {0, 0, 0, 0, 0, 0, 0, 63}, 63, true},
        {{4, 4, -1, -1, -1, -1, -1, -1}, {63, 0, 0, 0, 0, 0, 0, 0}, 0, false},  // 63 and 0 are not one period
    };
    for (const auto& c : cases) {
        Lock();
        for (int i = 0; i < kHubSlotCount; ++i) {
            units[i].syncState = c.state[i];
            units[i].published = PeriodStamp{c.index[i], 500u + i};
            if (c.state[i] < 0) {
                Hub(hub, HUB_REGISTER_SLOT, i, 0, nullptr);
            } else {
                Register(i, units[i]);
            }
        }
        Hub(hub, HUB_SET_AGREED, 40, 1);
        PeriodStamp report{c.reported, 777};
        EXPECT_EQ(Hub(hub, HUB_REPORT_PERIOD, reinterpret_cast<ULONG_PTR>(&report)), 0);
        Unlock();
        EXPECT_EQ(hub.agreed.index, c.agrees ? c.reported : 40) << "reported " << c.reported;
        EXPECT_EQ(hub.agreed.ms, c.agrees ? 777u : 1u);
    }
}

TEST_F(SyncHub, SlotsFindTheFirstRunningUnitAndRefuseBadRegistrations) {
    Lock();
    CommandCallback* found = reinterpret_cast<CommandCallback*>(1);
    EXPECT_EQ(Hub(hub, HUB_FIND_RUNNING_UNIT, reinterpret_cast<ULONG_PTR>(&found)), 0);
    EXPECT_EQ(found, nullptr);
    units[2].syncState = 3;
    units[5].syncState = 4;
    units[7].syncState = 4;
    for (int i : {2, 5, 7}) Register(i, units[i]);
    Hub(hub, HUB_FIND_RUNNING_UNIT, reinterpret_cast<ULONG_PTR>(&found));
    ASSERT_EQ(found, &hub.slots[5]);
    EXPECT_EQ(found->Context, &units[5].record);
    units[2].syncState = 4;
    Hub(hub, HUB_FIND_RUNNING_UNIT, reinterpret_cast<ULONG_PTR>(&found));
    EXPECT_EQ(found, &hub.slots[2]) << "slot order";
    // Out-of-range slots, a negative one included, change nothing.
    CommandCallback before[kHubSlotCount];
    std::memcpy(before, hub.slots, sizeof before);
    for (ULONG_PTR slot : {ULONG_PTR{8}, ULONG_PTR{100}, static_cast<ULONG_PTR>(-1)})
        EXPECT_EQ(Hub(hub, HUB_REGISTER_SLOT, slot,
                      reinterpret_cast<ULONG_PTR>(&CDeviceStatusRecord::Dispatch), &units[0].record),
                  -1);
    EXPECT_EQ(std::memcmp(before, hub.slots, sizeof before), 0);
    // A slot given a context without a function would be called through null: it is stored empty.
    EXPECT_EQ(Hub(hub, HUB_REGISTER_SLOT, 2, 0, &units[2].record), 0);
    EXPECT_EQ(hub.slots[2].Context, nullptr);
    Hub(hub, HUB_FIND_RUNNING_UNIT, reinterpret_cast<ULONG_PTR>(&found));
    EXPECT_EQ(found, &hub.slots[5]);
    units[5].syncState = 0;
    EXPECT_EQ(Hub(hub, HUB_CHECK_ALL_READY), 0);
    Hub(hub, HUB_REGISTER_SLOT, 5, 0, nullptr);
    EXPECT_EQ(Hub(hub, HUB_CHECK_ALL_READY), 1);
    Unlock();
}

// Events that user-mode clients created, referenced from their handles as the request handlers do. The hub
// keeps one reference each, takes over the caller's and releases the replaced one under its lock at
// DISPATCH_LEVEL; an event whose handles are closed lives exactly as long as the hub keeps it.
class HubEvents : public SyncHub {
  protected:
    PKEVENT NewEvent(const wchar_t* name) {
        PKEVENT object = nullptr;
        p.Run([&] {
            HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name);
            EXPECT_EQ(ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                reinterpret_cast<PVOID*>(&object), nullptr),
                      STATUS_SUCCESS);
            CloseHandle(h);
        });
        return object;
    }
    bool Alive(const wchar_t* name) {
        bool alive = false;
        p.Run([&] {
            HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
            alive = h != nullptr;
            if (h) CloseHandle(h);
        });
        return alive;
    }
    sim::Win32 w{m()};
    sim::Process p = w.NewProcess("asio-host");
};

TEST_F(HubEvents, ReferencesAreTakenOverAndReleasedUnderTheLock) {
    PKEVENT first = NewEvent(L"Hub.Buffer1");
    PKEVENT second = NewEvent(L"Hub.Buffer2");
    PKEVENT reset = NewEvent(L"Hub.Reset");
    units[0].syncState = 4;
    Register(0, units[0]);
    Lock();
    ASSERT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    Hub(hub, HUB_SET_BUFFER_EVENT, reinterpret_cast<ULONG_PTR>(first));
    Hub(hub, HUB_SET_RESET_EVENT, reinterpret_cast<ULONG_PTR>(reset));
    EXPECT_EQ(Hub(hub, HUB_HAS_RESET_EVENT), 1);
    PKEVENT got = nullptr;
    Hub(hub, HUB_GET_RESET_EVENT, reinterpret_cast<ULONG_PTR>(&got));
    EXPECT_EQ(got, reset);
    Report(units[0]);
    EXPECT_EQ(KeReadStateEvent(first), 1) << "the report set the only reference's event";
    Unlock();
    EXPECT_TRUE(Alive(L"Hub.Buffer1")) << "the hub's reference keeps the closed event";

    Lock();
    Hub(hub, HUB_SET_BUFFER_EVENT, reinterpret_cast<ULONG_PTR>(second));
    Unlock();
    EXPECT_FALSE(Alive(L"Hub.Buffer1")) << "the replaced event's reference was released";
    EXPECT_TRUE(Alive(L"Hub.Buffer2"));

    // The same event handed over again: the caller's new reference replaces the hub's old one.
    ObReferenceObject(second);
    Lock();
    Hub(hub, HUB_SET_BUFFER_EVENT, reinterpret_cast<ULONG_PTR>(second));
    Hub(hub, HUB_DROP_BUFFER_EVENT);
    Unlock();
    EXPECT_EQ(hub.bufferEvent, second) << "a registered slot keeps the buffer event";
    EXPECT_TRUE(Alive(L"Hub.Buffer2"));
    Lock();
    Hub(hub, HUB_REGISTER_SLOT, 0, 0, nullptr);
    Hub(hub, HUB_DROP_BUFFER_EVENT);
    Unlock();
    EXPECT_EQ(hub.bufferEvent, nullptr);
    EXPECT_FALSE(Alive(L"Hub.Buffer2")) << "exactly one reference was left";

    Lock();
    Hub(hub, HUB_SET_RESET_EVENT, 0);
    Unlock();
    EXPECT_EQ(Hub(hub, HUB_HAS_RESET_EVENT), 0);
    EXPECT_FALSE(Alive(L"Hub.Reset"));
}

TEST_F(HubEvents, ResetSignalsRecordWhyAndAreTakenOnce) {
    Lock();
    Hub(hub, HUB_SIGNAL_RESET_A);  // no event yet: only the flag
    Unlock();
    PKEVENT reset = NewEvent(L"Hub.Reset");
    Lock();
    Hub(hub, HUB_SET_RESET_EVENT, reinterpret_cast<ULONG_PTR>(reset));
    EXPECT_EQ(Hub(hub, HUB_TAKE_RESET_FLAGS), 1);
    EXPECT_EQ(Hub(hub, HUB_TAKE_RESET_FLAGS), 0);
    Hub(hub, HUB_SIGNAL_RESET_B);
    EXPECT_EQ(KeReadStateEvent(reset), 1);
    Hub(hub, HUB_SIGNAL_RESET_A);
    EXPECT_EQ(Hub(hub, HUB_TAKE_RESET_FLAGS), 3);
    Unlock();
    hub.ReleaseEvents();
    EXPECT_EQ(hub.resetEvent, nullptr);
    EXPECT_FALSE(Alive(L"Hub.Reset")) << "the unload's release gives the reference back";
}

TEST_F(SyncHub, SessionAndBufferSizesTakeTheHubLockThemselves) {
    AsioSessionInfo in{0xDEADBEEF, 3, 96000, 0, {}};
    EXPECT_EQ(Hub(hub, HUB_SET_SESSION, reinterpret_cast<ULONG_PTR>(&in)), 0);
    AsioBufferSizes sizes{64, 2048, 256, 32};
    EXPECT_EQ(Hub(hub, HUB_SET_BUFFER_SIZES, 256, reinterpret_cast<ULONG_PTR>(&sizes)), 0);
    AsioSessionInfo out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(Hub(hub, HUB_GET_SESSION, reinterpret_cast<ULONG_PTR>(&out)), 0);
    EXPECT_EQ(out.Reserved, 0x5A5A5A5Au) << "the first four bytes stay as the caller wrote them";
    EXPECT_EQ(out.UnitCount, 3u);
    EXPECT_EQ(out.SampleRate, 96000u);
    EXPECT_EQ(out.PeriodFrames, 256u);
    EXPECT_EQ(std::memcmp(&out.BufferSizes, &sizes, sizeof sizes), 0);
    EXPECT_EQ(Hub(hub, HUB_CLEAR_BUFFER_SIZES), 0);
    Hub(hub, HUB_GET_SESSION, reinterpret_cast<ULONG_PTR>(&out));
    EXPECT_EQ(out.UnitCount, 3u) << "code 19 keeps the session values";
    EXPECT_EQ(out.PeriodFrames, 0u);
    EXPECT_EQ(out.BufferSizes.Max, 0);
    Hub(hub, HUB_SET_BUFFER_SIZES, 128, reinterpret_cast<ULONG_PTR>(&sizes));
    EXPECT_EQ(Hub(hub, HUB_CLEAR_SESSION), 0);
    Hub(hub, HUB_GET_SESSION, reinterpret_cast<ULONG_PTR>(&out));
    EXPECT_EQ(out.UnitCount, 0u);
    EXPECT_EQ(out.SampleRate, 0u);
    EXPECT_EQ(out.PeriodFrames, 0u);
    EXPECT_EQ(out.BufferSizes.Preferred, 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Called with the hub lock held, they would take it a second time: the verifier says so.
    Lock();
    Hub(hub, HUB_CLEAR_BUFFER_SIZES);
    Unlock();
    EXPECT_TRUE(Reported("spinlock"));
}

// The agreed time is the unit's 32-bit millisecond clock and passes the wrap unchanged; the hub never
// compares times.
TEST_F(SyncHub, AgreedTimeIsTheKernelMillisecondClockCutTo32Bits) {
    const sim::Time wrap = static_cast<sim::Time>(1ull << 32) * sim::kMillisecond;
    m().RunFor(wrap - 3 * sim::kMillisecond - m().Now());
    const uint32_t before = KernelTimeMs();
    EXPECT_EQ(before, 0xFFFFFFFDu);
    m().RunFor(5 * sim::kMillisecond);
    const uint32_t after = KernelTimeMs();
    EXPECT_EQ(after, 2u);
    EXPECT_EQ(after - before, 5u) << "differences stay right across the wrap";
    units[0].syncState = 4;
    Register(0, units[0]);
    Lock();
    units[0].published = PeriodStamp{1, before};
    Report(units[0]);
    EXPECT_EQ(hub.agreed.ms, 0xFFFFFFFDu);
    units[0].published = PeriodStamp{2, after};
    Report(units[0]);
    EXPECT_EQ(hub.agreed.ms, 2u);
    Hub(hub, HUB_SET_AGREED, 3, 0x0000000100000007ull);  // a 64-bit value is cut to its low half
    PeriodStamp* agreed = nullptr;
    Hub(hub, HUB_GET_AGREED, reinterpret_cast<ULONG_PTR>(&agreed));
    Unlock();
    ASSERT_EQ(agreed, &hub.agreed);
    EXPECT_EQ(agreed->index, 3);
    EXPECT_EQ(agreed->ms, 7u);
}

// The engine's DPC reports periods while a request thread keeps handing the hub new buffer events whose
// handles it closes at once, and the master's stop finally clears it. In every interleaving each event is
// signalled only while the hub holds it (a use after free would stop the sanitizer run) and is freed once
// replaced.
TEST(SyncHubRace, ReportsNeverSignalAReleasedBufferEvent) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        sim::MachineOptions o;
        o.seed = seed;
        sim::Machine m(o);
        {
            sim::Win32 w{m};
            sim::Process p = w.NewProcess("asio-host");
            EntryHub entry;
            CSyncHub& hub = entry.hub;
            FakeUnit unit;
            unit.syncState = 4;
            hub.slots[0] = unit.record.Callback();
            constexpr int kEvents = 6;
            int reports = 0;
            bool handedOver = false;
            m.StartThread("engine", [&] {
                for (int i = 0; i < 40; ++i) {
                    KIRQL x = KeAcquireSpinLockRaiseToDpc(&hub.lock);
                    unit.published.index = (unit.published.index + 1) % 64;
                    CSyncHub::Dispatch(&hub, HUB_REPORT_PERIOD, reinterpret_cast<ULONG_PTR>(&unit.published),
                                       0, nullptr, nullptr);
                    ++reports;
                    KeReleaseSpinLock(&hub.lock, x);
                }
            });
            p.StartThread("requests", [&] {
                for (int i = 0; i < kEvents; ++i) {
                    std::u16string name = u"Race." + std::u16string(1, static_cast<char16_t>(u'0' + i));
                    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
                    PVOID object = nullptr;
                    ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                              nullptr);
                    CloseHandle(h);
                    KIRQL x = KeAcquireSpinLockRaiseToDpc(&hub.lock);
                    CSyncHub::Dispatch(&hub, HUB_SET_BUFFER_EVENT, reinterpret_cast<ULONG_PTR>(object), 0,
                                       nullptr, nullptr);
                    KeReleaseSpinLock(&hub.lock, x);
                }
                KIRQL x = KeAcquireSpinLockRaiseToDpc(&hub.lock);
                CSyncHub::Dispatch(&hub, HUB_SET_BUFFER_EVENT, 0, 0, nullptr, nullptr);
                KeReleaseSpinLock(&hub.lock, x);
                handedOver = true;
            });
            ASSERT_TRUE(m.RunUntil([&] { return reports == 40 && handedOver; }, sim::kSecond))
                << "seed " << seed;
            EXPECT_EQ(hub.bufferEvent, nullptr);
            p.Run([&] {
                for (int i = 0; i < kEvents; ++i) {
                    std::u16string name = u"Race." + std::u16string(1, static_cast<char16_t>(u'0' + i));
                    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(name.c_str())),
                              nullptr)
                        << "seed " << seed << " event " << i << " still referenced";
                }
            });
        }
        EXPECT_TRUE(m.TakeViolations().empty()) << "seed " << seed;
    }
}

}  // namespace
