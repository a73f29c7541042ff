// The settings through the whole machine: a device start reads them from the registry, a SET while a
// stream is counted waits and is saved, the INF path request, and the settings surviving in the registry's
// file form across a restart of the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ioctl_codes.h"
#include "core/settings_store.h"
#include "sim/registry.h"
#include "sys_core/core_fixture.h"

namespace coretest {
namespace {

const std::string kCommon = std::string(kServiceKey) + "\\Parameters\\Common";
const std::string kClsid = "HKCR\\CLSID\\{EDD14490-8865-4902-913E-3558551809D1}\\QZID0517";

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::vector<uint8_t> Bytes(const SettingsRequest& r) {
    std::vector<uint8_t> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

class SettingsMachine : public CoreTest {
  protected:
    SettingsMachine() {
        RateTable::Driver() = RateTable::Initial();
        reg.CreateKey(kServiceKey);
    }
    SettingsRequest Get(PDEVICE_OBJECT control) {
        Reply r = Ioctl(control, IOCTL_GET_SETTINGS, sizeof(SettingsRequest), sizeof(SettingsRequest));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        SettingsRequest out;
        std::memcpy(&out, r.output.data(), sizeof out);
        return out;
    }
    sim::Registry reg{m()};
};

TEST_F(SettingsMachine, StartReadsTheRegistryAndASetWhileStreamingWaitsAndIsSaved) {
    reg.SetDword(kCommon, "BufSize2", 3);
    reg.SetDword(kCommon, "MidiInLite", 0);
    reg.SetDword(kClsid, "As48", 200);
    Plugged p = Plug(HighSpeed());
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    PDEVICE_OBJECT control = ControlDevice(1);
    CSettingsStore* store = Context(p)->core.settingsStore;

    SettingsRequest got = Get(control);
    EXPECT_EQ(got.Status, 1u);
    EXPECT_EQ(got.Record.BufSize2, 3u);
    EXPECT_EQ(got.Record.Use2ch, 1u);
    EXPECT_EQ(got.Record.RateRows[2].Rate, 48000);
    EXPECT_EQ(got.Record.RateRows[2].OffsetSamples, 200);
    EXPECT_EQ(reg.GetDword(kCommon, "As48"), 200u);  // copied from the fallback key
    EXPECT_EQ(store->Current.BufSize2, 3u);

    // A stream is counted (the router's code 6); a new level waits for it.
    store->Callback().Call(SS_ADD_STREAM);
    SettingsRequest set = got;
    set.Record.BufSize2 = 6;
    set.Record.AsioSmaller = 9;
    Reply r = Ioctl(control, IOCTL_SET_SETTINGS, sizeof set, sizeof set, Bytes(set));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof set);
    EXPECT_EQ(U32(r.output, 332), static_cast<uint32_t>(SETTINGS_CHANGE_PENDING));
    EXPECT_EQ(store->Current.BufSize2, 3u);
    EXPECT_EQ(Get(control).Record.BufSize2, 6u);
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 6u);
    EXPECT_EQ(reg.GetDword(kCommon, "AsioSmaller"), 1u);
    EXPECT_EQ(reg.GetDword(kCommon, "Use2ch"), 1u);

    store->Callback().Call(SS_REMOVE_STREAM);
    EXPECT_EQ(store->Current.BufSize2, 6u);
    Unplug(p);
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 6u);
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
}

TEST_F(SettingsMachine, InfPathOfTheDevicesDriverKey) {
    Plugged p = Plug(HighSpeed());
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    PDEVICE_OBJECT control = ControlDevice(1);
    // No driver key for this device yet.
    EXPECT_EQ(Ioctl(control, IOCTL_GET_INF_PATH, 64, 64).status, STATUS_INVALID_HANDLE);
    std::string key = reg.AssignDriverKey(p.pdo);
    reg.SetString(key, "InfPath", "oem7.inf");
    Reply r = Ioctl(control, IOCTL_GET_INF_PATH, 4 + 18, 4 + 18);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(U32(r.output, 0), 0xABABABABu);  // not written
    EXPECT_EQ(simtest::Narrow(reinterpret_cast<const wchar_t*>(r.output.data() + 4)), "oem7.inf");
    EXPECT_EQ(Ioctl(control, IOCTL_GET_INF_PATH, 4 + 17, 4 + 17).status, STATUS_INVALID_HANDLE);
    Unplug(p);
}

// The lab keeps the registry in a file: a setting written in one run is what the next run's device start
// reads.
TEST(SettingsAcrossRuns, TheRegistryFileCarriesTheSettings) {
    const std::string file = ::testing::TempDir() + "qm530_settings_across_runs.txt";
    {
        sim::Machine m;
        sim::Registry reg(m);
        reg.CreateKey(kCommon);
        reg.SetDword(kCommon, "BufSize2", 2);
        reg.SetDword(kCommon, "As96", 150);
        std::string error;
        ASSERT_TRUE(reg.SaveToFile(file, &error)) << error;
    }
    sim::Machine m;
    sim::Registry reg(m);
    std::string error;
    ASSERT_TRUE(reg.LoadFromFile(file, &error)) << error;
    std::remove(file.c_str());
    EXPECT_EQ(reg.GetDword(kCommon, "BufSize2"), 2u);
    EXPECT_EQ(reg.GetDword(kCommon, "As96"), 150u);
    EXPECT_TRUE(m.TakeViolations().empty());
}

}  // namespace
}  // namespace coretest
