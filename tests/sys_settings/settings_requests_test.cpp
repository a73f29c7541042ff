// The settings requests of the control device: GET, SET and the MidiInLite override, against a stand-in
// for the device they arrive at.
#include <wdm.h>

#include <cstring>
#include <vector>

#include "core/settings_requests.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// Records what the handlers ask of the device, in order.
struct FakeDevice {
    // One letter per call in the order made, so a test can compare both which calls happened and
    // their sequence.
    std::vector<char> calls;  // 'N'otify, 'S'ave, 'R'eevaluate
    // Nonzero lets the override request succeed; 0 makes it answer STATUS_INVALID_HANDLE.
    int reevaluateResult = 1;
    void NotifySettingsChanged() { calls.push_back('N'); }
    void SaveSettings() { calls.push_back('S'); }
    int ReevaluateMidiInLite() {
        calls.push_back('R');
        return reevaluateResult;
    }
};

class SettingsRequests : public MachineTest {
  protected:
    SettingsRequests() { store.Init(); }
    // Starts from Current, so a test changes only the fields it is about. The filler in Status
    // shows whether a handler wrote its answer, and the zeroing gives every byte a known value for
    // the memcmp below.
    SettingsRequest Request() {
        SettingsRequest r;
        std::memset(&r, 0, sizeof r);
        r.Record = store.Current;
        r.Status = 0xAAAAAAAA;
        return r;
    }
    // One buffer serves as input and output, so the status comes back in the caller's own record.
    NTSTATUS Set(SettingsRequest& r) { return SetSettings(device, &store, &r, sizeof r, sizeof r); }

    CSettingsStore store;
    FakeDevice device;
};

TEST_F(SettingsRequests, SetAnswersTheMaskAndReevaluatesOnlyWhenNothingWaits) {
    struct Case {
        const char* what;
        bool streaming;
        uint32_t bufSize2, use2ch;
        uint32_t status;
        std::vector<char> calls;
    };
    // When idle, a level change is applied at once, leaving mask 0 and a reevaluation. With a
    // stream it waits, and a Use2ch change needs a restart even when idle; each sets its own bit,
    // and any bit set drops the 'R'. Notify and save happen even for an equal record.
    const Case cases[] = {
        {"equal record, idle", false, 5, 1, 0, {'N', 'S', 'R'}},
        {"level change, idle", false, 3, 1, 0, {'N', 'S', 'R'}},
        {"level change, streaming", true, 3, 1, SETTINGS_CHANGE_PENDING, {'N', 'S'}},
        {"Use2ch change, idle", false, 5, 0, SETTINGS_CHANGE_RESTART, {'N', 'S'}},
        {"both, streaming", true, 3, 0, SETTINGS_CHANGE_PENDING | SETTINGS_CHANGE_RESTART, {'N', 'S'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the stream count and the staged values of the previous case.
        store.Init();
        device.calls.clear();
        if (c.streaming) store.AddStream();
        SettingsRequest r = Request();
        r.Record.BufSize2 = c.bufSize2;
        r.Record.Use2ch = c.use2ch;
        EXPECT_EQ(Set(r), STATUS_SUCCESS);
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Record.BufSize2, c.bufSize2);  // the output is the same record with the status
        EXPECT_EQ(device.calls, c.calls);
        EXPECT_EQ(store.Pending.BufSize2, c.bufSize2);
        // Holds in every case: a changed Use2ch reaches Pending but not Current.
        EXPECT_EQ(store.Current.Use2ch, 1u);
    }
}

TEST_F(SettingsRequests, GetAnswersThePendingRecordWithStatus1) {
    store.AddStream();
    SettingsRequest set = Request();
    set.Record.BufSize2 = 12;
    set.Record.MidiInLite = 1;
    ASSERT_EQ(Set(set), STATUS_SUCCESS);
    EXPECT_EQ(set.Status, static_cast<uint32_t>(SETTINGS_CHANGE_PENDING));
    // Filled from Current, where BufSize2 is still 5, so the 8 below can only have come from
    // Pending.
    SettingsRequest get = Request();
    EXPECT_EQ(GetSettings(&store, &get, sizeof get, sizeof get), STATUS_SUCCESS);
    EXPECT_EQ(get.Status, 1u);
    EXPECT_EQ(get.Record.BufSize2, 8u);  // 12 is staged as 8
    EXPECT_EQ(get.Record.MidiInLite, 1u);
    EXPECT_EQ(store.Current.BufSize2, 5u);
}

TEST_F(SettingsRequests, MissingOrShortBuffersChangeNothing) {
    struct Case {
        bool buffer;
        ULONG in, out;
    };
    const ULONG full = sizeof(SettingsRequest);
    // No buffer, input one byte short, output one byte short, and both empty. Each length is
    // checked separately.
    const Case cases[] = {{false, full, full}, {true, full - 1, full}, {true, full, full - 1}, {true, 0, 0}};
    for (const Case& c : cases) {
        SettingsRequest r = Request();
        r.Record.BufSize2 = 2;
        SettingsRequest untouched = r;
        PVOID b = c.buffer ? &r : nullptr;
        EXPECT_EQ(SetSettings(device, &store, b, c.in, c.out), STATUS_INVALID_HANDLE);
        EXPECT_EQ(GetSettings(&store, b, c.in, c.out), STATUS_INVALID_HANDLE);
        EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);
        int32_t v = 1;
        // The override takes a 4-byte value, so with a buffer present an input of 3 is the short
        // case.
        EXPECT_EQ(SetMidiInLiteOverride(device, &store, c.buffer ? &v : nullptr, c.buffer ? 3 : 4, 4),
                  STATUS_INVALID_HANDLE);
    }
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(store.Pending.BufSize2, 5u);
    EXPECT_EQ(store.Current.MidiInLiteOverride, 0u);
}

TEST_F(SettingsRequests, MidiInLiteOverride) {
    struct Case {
        int32_t value;
        int reevaluate;
        uint32_t override, overrideValue;
        NTSTATUS status;
    };
    // -1 turns the override off. The other values turn it on, with nonzero stored as 1: 5 and -2
    // both give 1, while 0 gives an active override of 0.
    const Case cases[] = {
        {5, 1, 1, 1, STATUS_SUCCESS},  {0, 1, 1, 0, STATUS_SUCCESS},        {-1, 1, 0, 0, STATUS_SUCCESS},
        {-2, 1, 1, 1, STATUS_SUCCESS}, {1, 0, 1, 1, STATUS_INVALID_HANDLE},  // the override stays as written
    };
    // The store is not reset between cases, so -1 meets an override that is switched on and has to
    // clear it.
    for (const Case& c : cases) {
        device.calls.clear();
        device.reevaluateResult = c.reevaluate;
        int32_t v = c.value;
        EXPECT_EQ(SetMidiInLiteOverride(device, &store, &v, sizeof v, sizeof v), c.status) << c.value;
        EXPECT_EQ(store.Current.MidiInLiteOverride, c.override) << c.value;
        EXPECT_EQ(store.Current.MidiInLiteOverrideValue, c.overrideValue) << c.value;
        // An override is neither announced nor saved, and below Pending stays without it: it lives
        // in Current alone.
        EXPECT_EQ(device.calls, std::vector<char>{'R'});
        EXPECT_EQ(store.Pending.MidiInLiteOverride, 0u);
    }
}

}  // namespace
