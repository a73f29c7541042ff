// Settings persistence: the saved service key path, the first start, the load and save rules of the four
// settings values, the per-rate offsets and their fallback key, loads while another device streams, failures,
// and the INF path request.
#include <wdm.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/registry_settings.h"
#include "sim/registry.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// Written in a different case from the path the fixture saves (\Registry against \REGISTRY), so
// these tests work only while key names compare without regard to case.
const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Qzwm3517";
const std::string kCommon = kService + "\\Parameters\\Common";
const std::string kClsid = "HKCR\\CLSID\\{EDD14490-8865-4902-913E-3558551809D1}\\QZID0517";

// Each test starts with a saved service path, an initialised store and the rate table at its
// initial rows. Tests put values straight into the simulated registry, run the load or save code,
// then check the record, the table, the registry and the number of keys left open.
class RegistrySettings : public MachineTest {
  protected:
    RegistrySettings() {
        // The driver's rate table is global, so an offset loaded by one test would still be there
        // in the next without this reset.
        RateTable::Driver() = RateTable::Initial();
        reg.CreateKey(kService);
        // DriverEntry's path is counted, not terminated: what follows it must not be copied.
        path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Qzwm3517-not-part-of-it";
        UNICODE_STRING u;
        u.Buffer = reinterpret_cast<PWSTR>(path.data());
        // Length counts bytes, not characters. The tail "-not-part-of-it" has 15 characters, so
        // the counted part ends right after Qzwm3517 while MaximumLength still spans the tail.
        u.Length = static_cast<USHORT>((path.size() - 15) * 2);
        u.MaximumLength = static_cast<USHORT>(path.size() * 2);
        SaveRegistryPath(&u);
        store.Init();
    }
    // The first test ends with no path saved, so FreeRegistryPath must also cope with having
    // nothing to free.
    void TearDown() override {
        FreeRegistryPath();
        MachineTest::TearDown();
    }

    // Builds the record in the order a load relies on: zeroed, then defaults, then the registry on
    // top. A value the load doesn't find therefore shows up as its default, such as 5 for
    // BufSize2.
    SettingsRecord Loaded() {
        SettingsRecord r;
        std::memset(&r, 0, sizeof r);
        r.SetLatencyDefaults();
        r.SetDefaults();
        LoadSettingsFromRegistry(&r);
        return r;
    }
    // Searches the call log, so it reports an open from anywhere earlier in the test unless the
    // log is cleared first.
    bool ClsidKeyOpened() {
        for (auto& e : m().calls().Entries({"ZwOpenKey"}))
            if (e.find("QZID0517") != std::string::npos) return true;
        return false;
    }

    sim::Registry reg{m()};
    std::u16string path;
    CSettingsStore store;
};

TEST_F(RegistrySettings, SavedPathIsATerminatedCopyInNonPagedPool) {
    ASSERT_NE(SavedRegistryPath(), nullptr);
    EXPECT_EQ(simtest::Narrow(SavedRegistryPath()),
              "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Qzwm3517");
    // The counted path is 60 characters; with the terminating zero that makes 61 * 2 = 122 bytes.
    // Copying by MaximumLength would give a larger figure.
    EXPECT_EQ(m().PoolBytesInUse(0), (path.size() - 15 + 1) * 2);
    FreeRegistryPath();
    EXPECT_EQ(SavedRegistryPath(), nullptr);
    EXPECT_EQ(m().PoolBytesInUse(0), 0u);

    // Without a saved path nothing is read or written.
    m().faults().FailNth("ExAllocatePoolWithTag", 1);
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Qzwm3517");
    // The injected fault hits the allocation for the copy, so the save leaves the pointer null
    // instead of keeping a partial path.
    SaveRegistryPath(&u);
    EXPECT_EQ(SavedRegistryPath(), nullptr);
    reg.SetDword(kCommon, "BufSize2", 2);
    // The registry holds 2, so getting the default 5 shows the value was not read. Below, the 7
    // must likewise not replace the stored 2.
    EXPECT_EQ(Loaded().BufSize2, 5u);
    SettingsRecord r = Loaded();
    r.BufSize2 = 7;
    SaveSettingsToRegistry(r);
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 2u);
}

TEST_F(RegistrySettings, FirstStartCreatesParametersCommonAndKeepsTheDefaults) {
    EXPECT_FALSE(reg.KeyExists(kService + "\\Parameters"));
    LoadStoreSettings(&store);
    EXPECT_TRUE(reg.KeyExists(kCommon));
    EXPECT_TRUE(reg.ValueNames(kCommon).empty());  // a load writes nothing of its own
    // No stream is counted, so the load reaches both records; with a stream running neither would
    // take the four values.
    for (const SettingsRecord* r : {&store.Current, &store.Pending}) {
        EXPECT_EQ(r->BufSize2, 5u);
        EXPECT_EQ(r->AsioSmaller, 0u);
        EXPECT_EQ(r->MidiInLite, 0u);
        EXPECT_EQ(r->Use2ch, 1u);
        EXPECT_EQ(r->Use32BitSamples, 1u);
    }
    RateTable initial = RateTable::Initial();
    EXPECT_EQ(std::memcmp(store.Pending.RateRows, initial.Rows, sizeof initial.Rows), 0);
    // Current receives the rows at the next commit.
    store.CommitPending();
    EXPECT_EQ(std::memcmp(store.Current.RateRows, initial.Rows, sizeof initial.Rows), 0);
    // Checked at the end of most tests: a handle that a load or save forgets to close shows up
    // here as a nonzero count.
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
}

TEST_F(RegistrySettings, ValuesLoadWithTheir16BitAndClampingRules) {
    // Each case stores a single value and lists all four results, so the three others must stay at
    // their defaults: 5, 0, 0 and 1 in field order.
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
        uint32_t bufSize2, asioSmaller, midiInLite, use2ch;
    };
    // Lays the number out low byte first, the way REG_DWORD data is stored.
    auto dword = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    // Only the low 16 bits count, and BufSize2 is then capped at 8: 12 gives 8, 0x00070005 gives
    // 5, and 0xFFFF gives 8, so it is not taken as negative. Use2ch 0x10000 becomes 0 for the same
    // reason. AsioSmaller is not reduced to 0 or 1 on load: 0x20003 gives 3.
    const Case cases[] = {
        {"BufSize2", REG_DWORD, dword(12), 8, 0, 0, 1},
        {"BufSize2", REG_DWORD, dword(0x00070005), 5, 0, 0, 1},  // the high 16 bits do not count
        {"BufSize2", REG_DWORD, dword(0x0000FFFF), 8, 0, 0, 1},
        {"BufSize2", REG_DWORD, dword(0), 0, 0, 0, 1},
        {"Use2ch", REG_DWORD, dword(0x10000), 5, 0, 0, 0},
        {"AsioSmaller", REG_DWORD, dword(0x20003), 5, 3, 0, 1},
        {"MidiInLite", REG_DWORD, dword(1), 5, 0, 1, 1},
        // Any type is read raw: "5" as REG_SZ is 0x35; one byte replaces only the default's low byte.
        {"BufSize2", REG_SZ, {'5', 0, 0, 0}, 8, 0, 0, 1},
        {"BufSize2", REG_BINARY, {2}, 2, 0, 0, 1},
        {"Use2ch", REG_BINARY, {0, 0}, 5, 0, 0, 0},
        // Too large for the query buffer: counts as absent.
        {"BufSize2", REG_BINARY, std::vector<uint8_t>(64, 1), 5, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " size " +
                     std::to_string(c.data.size()));
        // Removes the previous case's value, which would otherwise be loaded along with the new
        // one.
        reg.DeleteTree(kService + "\\Parameters");
        reg.SetValue(kCommon, c.name, c.type, c.data);
        SettingsRecord r = Loaded();
        EXPECT_EQ(r.BufSize2, c.bufSize2);
        EXPECT_EQ(r.AsioSmaller, c.asioSmaller);
        EXPECT_EQ(r.MidiInLite, c.midiInLite);
        EXPECT_EQ(r.Use2ch, c.use2ch);
    }
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
}

TEST_F(RegistrySettings, SaveWritesTheFourValuesInOrder) {
    // Saving has its own conversions: AsioSmaller 5 is written as 1, although a load would keep a
    // 3, and MidiInLite 0x12345 is cut to its low 16 bits, 0x2345.
    SettingsRecord r = Loaded();
    r.BufSize2 = 3;
    r.AsioSmaller = 5;
    r.MidiInLite = 0x12345;
    r.Use2ch = 0x10001;
    r.LatencyAdjustA = {1, 7};  // not persisted
    m().calls().Select({"ZwSetValueKey"});
    SaveSettingsToRegistry(r);
    auto writes = m().calls().Entries();
    ASSERT_EQ(writes.size(), 4u);
    // The quotes are part of the search text, so each entry has to contain the complete value
    // name.
    const char* order[] = {"\"BufSize2\"", "\"AsioSmaller\"", "\"MidiInLite\"", "\"Use2ch\""};
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(writes[i].find(order[i]), std::string::npos) << writes[i];
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 3u);
    EXPECT_EQ(reg.GetDword(kCommon, "AsioSmaller"), 1u);
    EXPECT_EQ(reg.GetDword(kCommon, "MidiInLite"), 0x2345u);
    EXPECT_EQ(reg.GetDword(kCommon, "Use2ch"), 1u);
    EXPECT_EQ(reg.ValueNames(kCommon).size(), 4u);
    // SaveSettings saves Pending, committed or not.
    store.Pending.BufSize2 = 7;
    SaveStoreSettings(&store);
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 7u);
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
}

TEST_F(RegistrySettings, PerRateOffsetPrecedence) {
    // The expected times are derived from the samples and rounded down. For 100 samples at 44100
    // Hz that is 2.27 ms, so 2 whole milliseconds and 18 eighths (18.14); 120 samples give 2.72
    // ms, so 2 and 21.
    struct Case {
        const char* what;
        int common;  // -1: absent
        int clsid;   // -1: absent
        int32_t samples, ms, eighths;
        bool clsidOpened;
        int copied;  // "As44" in Parameters\Common afterwards, -1: absent
    };
    const Case cases[] = {
        {"Common only", 100, -1, 100, 2, 18, false, 100},
        {"fallback only, copied", -1, 100, 100, 2, 18, true, 100},
        {"both: Common wins", 120, 100, 120, 2, 21, false, 120},
        {"neither: the table keeps its row", -1, -1, 94, 2, 17, true, -1},
        {"zero is a value", 0, -1, 0, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the "neither" case would find the 120 left by the case before it instead of
        // the initial 94.
        RateTable::Driver() = RateTable::Initial();
        reg.DeleteTree(kService + "\\Parameters");
        reg.DeleteTree(kClsid);
        if (c.common >= 0) reg.SetDword(kCommon, "As44", c.common);
        if (c.clsid >= 0) reg.SetDword(kClsid, "As44", c.clsid);
        // ClsidKeyOpened reads the whole log, so an open of the fallback key in an earlier case
        // would count for this one.
        m().calls().Clear();
        m().calls().Select({"ZwOpenKey"});
        LoadRateOffset(44100, L"As44");
        const RateTableRow* row = RateTable::Driver().FindRow(44100);
        EXPECT_EQ(row->OffsetSamples, c.samples);
        EXPECT_EQ(row->OffsetMs, c.ms);
        EXPECT_EQ(row->OffsetEighthMs, c.eighths);
        EXPECT_EQ(ClsidKeyOpened(), c.clsidOpened);
        auto copied = reg.GetDword(kCommon, "As44");
        // An absent value maps to -1, which keeps it distinct from a stored 0. Zero is a valid
        // offset and must not trigger the fallback.
        EXPECT_EQ(copied ? static_cast<int>(*copied) : -1, c.copied);
        EXPECT_EQ(reg.OpenKeyCount(), 0u);
    }
    // Neither key: an earlier load's value stays.
    reg.DeleteTree(kService + "\\Parameters");
    RateTable::Driver().SetOffset(48000, 200);
    // Room for ten rows, of which seven rates fill indexes 0 to 6; the row after them has Rate 0.
    RateTableRow rows[10];
    LoadRateOffsets(rows);
    EXPECT_EQ(rows[2].Rate, 48000);
    EXPECT_EQ(rows[2].OffsetSamples, 200);
    EXPECT_EQ(rows[0].OffsetSamples, 90);
    EXPECT_EQ(rows[7].Rate, 0);
}

TEST_F(RegistrySettings, AllSevenRatesReadTheirNames) {
    const struct {
        const char* name;
        uint32_t rate;
    } names[] = {{"As32", 32000}, {"As44", 44100},   {"As48", 48000},  {"As88", 88200},
                 {"As96", 96000}, {"As176", 176400}, {"As192", 192000}};
    // Every rate gets its own value from 300 to 306, so two swapped names would be noticed. As32 =
    // 300 goes to Common, As44 = 301 to the fallback key, and so on in turn.
    uint32_t v = 300;
    for (auto& n : names) {
        reg.SetDword(v % 2 ? kClsid : kCommon, n.name, v);  // odd values only in the fallback key
        ++v;
    }
    RateTableRow rows[10];
    LoadRateOffsets(rows);
    v = 300;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(rows[i].Rate, static_cast<int32_t>(names[i].rate));
        EXPECT_EQ(rows[i].OffsetSamples, static_cast<int32_t>(v++)) << names[i].name;
        // After the load all seven values are in Common, because those found only in the fallback
        // key were copied there.
        EXPECT_EQ(reg.GetDword(kCommon, names[i].name), static_cast<uint32_t>(rows[i].OffsetSamples));
    }
}

TEST_F(RegistrySettings, ALoadWhileAnotherDeviceStreamsUpdatesOnlyTheRateRows) {
    reg.SetDword(kCommon, "BufSize2", 3);
    reg.SetDword(kCommon, "Use2ch", 0);
    reg.SetDword(kCommon, "As48", 200);
    // Set by hand so that the test can tell a load that leaves Current alone from one that resets
    // the override.
    store.Current.MidiInLiteOverride = 1;
    CSettingsStore::Dispatch(&store, SS_ADD_STREAM, 0, 0, nullptr, nullptr);
    // Taken after the stream is counted, so the byte comparison below sees only what the load
    // itself changes.
    SettingsRecord currentBefore = store.Current;
    LoadStoreSettings(&store);
    EXPECT_EQ(store.Current.BufSize2, 5u);
    EXPECT_EQ(store.Pending.BufSize2, 5u);
    EXPECT_EQ(store.Pending.Use2ch, 1u);
    EXPECT_EQ(std::memcmp(&store.Current, &currentBefore, sizeof currentBefore), 0);
    EXPECT_EQ(RateTable::Driver().FindRow(48000)->OffsetSamples, 200);
    // The rows go to the global table and to Pending, while Current keeps its old ones. 200
    // samples at 48000 Hz are 4.17 ms, hence 4 milliseconds and 33 eighths.
    EXPECT_EQ(store.Pending.RateRows[2].OffsetSamples, 200);
    EXPECT_EQ(store.Pending.RateRows[2].OffsetMs, 4);
    EXPECT_EQ(store.Pending.RateRows[2].OffsetEighthMs, 33);

    // Once idle, the next start applies everything and clears the 0x812 override.
    CSettingsStore::Dispatch(&store, SS_REMOVE_STREAM, 0, 0, nullptr, nullptr);
    LoadStoreSettings(&store);
    EXPECT_EQ(store.Current.BufSize2, 3u);
    EXPECT_EQ(store.Current.Use2ch, 0u);
    EXPECT_EQ(store.Current.MidiInLiteOverride, 0u);
    EXPECT_EQ(store.Pending.RateRows[2].OffsetSamples, 200);
}

TEST_F(RegistrySettings, FailuresLeaveTheDefaultsAndCloseWhatWasOpened) {
    reg.SetDword(kCommon, "BufSize2", 2);
    struct Case {
        const char* what;
        const char* point;
        // Chooses the calls to fail by their arguments, so one key or one allocation size can fail
        // while the rest succeed.
        std::function<bool(const sim::FaultCall&)> match;
        uint32_t bufSize2;
    };
    auto named = [](const char* part) {
        return [part](const sim::FaultCall& c) { return c.name.find(part) != std::string_view::npos; };
    };
    // The registry holds 2, so a result of 5 means the read was given up and 2 means it recovered.
    // The last case matches only the 60-byte allocation of the query buffer.
    const Case cases[] = {
        {"service key", "ZwOpenKey", named("Qzwm3517"), 5},
        {"Common neither opened nor created", "ZwOpenKey", named("Common"), 2},  // the create opens it
        {"query buffer", "ExAllocatePoolWithTag",
         [](const sim::FaultCall& c) { return c.size == 16 + 4 + 40; }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m().faults().Clear();
        m().faults().FailAll(c.point, c.match);
        EXPECT_EQ(Loaded().BufSize2, c.bufSize2);
        EXPECT_EQ(reg.OpenKeyCount(), 0u);
    }
    // Common can neither be opened nor created: nothing is read, Parameters is closed again.
    m().faults().Clear();
    m().faults().FailAll("ZwOpenKey", named("Common"));
    m().faults().FailAll("ZwCreateKey", named("Common"));
    EXPECT_EQ(Loaded().BufSize2, 5u);
    // This record comes from a failed load and holds defaults. Saving it with 4 must not reach the
    // registry, which keeps 2.
    SettingsRecord r = Loaded();
    r.BufSize2 = 4;
    SaveSettingsToRegistry(r);
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 2u);
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
    // The fallback key cannot be opened: the row stays.
    m().faults().Clear();
    // The fallback key does hold a value, so the unchanged 90 comes from the failed open and not
    // from a missing value.
    reg.SetDword(kClsid, "As32", 50);
    m().faults().FailAll("ZwOpenKey", named("QZID0517"));
    LoadRateOffset(32000, L"As32");
    EXPECT_EQ(RateTable::Driver().FindRow(32000)->OffsetSamples, 90);
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
}

// The value exists in Common, so the load gets as far as reading it before the missing row
// matters; the keys must be closed on that way out too, with the table unchanged byte for byte.
TEST_F(RegistrySettings, ARateWithoutARowClosesItsKeys) {
    reg.SetDword(kCommon, "As22", 5);
    LoadRateOffset(22050, L"As22");
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
    RateTable initial = RateTable::Initial();
    EXPECT_EQ(std::memcmp(&RateTable::Driver(), &initial, sizeof initial), 0);
}

TEST_F(RegistrySettings, InfPathRequest) {
    // Only the address of this int matters: it ties the driver key to the device, and the same
    // address is passed as the device object below.
    int pdo = 0;
    std::string key = reg.AssignDriverKey(&pdo);
    // Fills alternating letter and zero bytes without a terminator, so odd lengths like 243 are
    // possible and the request has to go by the stored size, not by a string end.
    auto text = [](size_t bytes) {
        std::vector<uint8_t> v(bytes);
        for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i % 2 ? 0 : 'a' + i % 26);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> value;  // empty: no value
        bool withBuffer;
        ULONG length;
        NTSTATUS status;
    };
    // Eight characters and a terminator, two bytes each: 18 bytes.
    const std::vector<uint8_t> oem7 = {'o', 0, 'e', 0, 'm', 0, '7', 0, '.', 0, 'i', 0, 'n', 0, 'f', 0, 0, 0};
    // The path starts at byte 4, so the buffer needs 4 plus the value size: 22 bytes for oem7.inf,
    // with 21 refused. The value itself is limited to 243 bytes; 244 fail even though 300 bytes of
    // buffer would hold them.
    const Case cases[] = {
        {"oem7.inf", oem7, true, 4 + 18, STATUS_SUCCESS},
        {"one byte short", oem7, true, 4 + 17, STATUS_INVALID_HANDLE},
        {"243 bytes fit", text(243), true, 300, STATUS_SUCCESS},
        {"243 bytes, exact buffer", text(243), true, 247, STATUS_SUCCESS},
        {"244 bytes do not", text(244), true, 300, STATUS_INVALID_HANDLE},
        {"no value", {}, true, 300, STATUS_INVALID_HANDLE},
        {"no buffer", oem7, false, 300, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reg.DeleteValue(key, "InfPath");
        if (!c.value.empty()) reg.SetValue(key, "InfPath", REG_SZ, c.value);
        // Always 300 bytes, whatever length is passed, so a write past the stated length lands in
        // the 0xEE fill where it can be seen.
        std::vector<uint8_t> buffer(300, 0xEE);
        NTSTATUS st = GetInfPath(reinterpret_cast<_DEVICE_OBJECT*>(&pdo),
                                 c.withBuffer ? buffer.data() : nullptr, c.length, c.length);
        EXPECT_EQ(st, c.status);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], 0xEE);  // bytes 0..3 are not written
        if (st == STATUS_SUCCESS) {
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 4, buffer.begin() + 4 + c.value.size()), c.value);
            // The byte after the value is still fill: nothing is appended, not even a terminator.
            EXPECT_EQ(buffer[4 + c.value.size()], 0xEE);
        } else {
            EXPECT_EQ(buffer[4], 0xEE);
        }
        EXPECT_EQ(reg.OpenKeyCount(), 0u);
    }
    // A device object without a driver key.
    int other = 0;
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(GetInfPath(reinterpret_cast<_DEVICE_OBJECT*>(&other), buffer.data(), 64, 64),
              STATUS_INVALID_HANDLE);
    // Input shorter than the layout is refused as well.
    reg.SetValue(key, "InfPath", REG_SZ, oem7);
    // The output length of 64 would be enough for the 22 bytes needed, so the input length of 8
    // alone causes the refusal.
    EXPECT_EQ(GetInfPath(reinterpret_cast<_DEVICE_OBJECT*>(&pdo), buffer.data(), 8, 64),
              STATUS_INVALID_HANDLE);
}

}  // namespace
