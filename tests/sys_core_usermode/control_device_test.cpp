// A user process reaches the driver's control device through Win32, as the ASIO library and the settings
// program do: every device-level request and the settings requests, the copy-back rule, the Win32 errors, the
// link exchange refused to user mode, several handles at once, and a handle held across a surprise removal.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ioctl_codes.h"
#include "sim/process.h"
#include "sim/registry.h"
#include "sys_core/core_fixture.h"

namespace coretest {
namespace {

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// One DeviceIoControl as a user program sends it.
struct Answer {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
    std::vector<uint8_t> output;
};

// The programs' form: one buffer as input and output of the same length, unset bytes 0.
Answer Send(HANDLE h, DWORD code, std::vector<uint8_t> buffer) {
    Answer a;
    DWORD n = static_cast<DWORD>(buffer.size());
    a.ok = DeviceIoControl(h, code, n ? buffer.data() : nullptr, n, n ? buffer.data() : nullptr, n,
                           &a.returned, nullptr);
    a.error = GetLastError();
    a.output = std::move(buffer);
    return a;
}

// Separate buffers: the output prefilled with `fill` shows what the I/O manager copied back.
Answer SendApart(HANDLE h, DWORD code, const std::vector<uint8_t>& input, DWORD outputLength,
                 uint8_t fill = 0xEE) {
    Answer a;
    a.output.assign(outputLength, fill);
    std::vector<uint8_t> in = input;
    a.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                           outputLength ? a.output.data() : nullptr, outputLength, &a.returned, nullptr);
    a.error = GetLastError();
    return a;
}

class UserControl : public CoreTest {
  protected:
    sim::Win32 w{m()};
    sim::Process app = w.NewProcess("Qzdp3517.exe");

    static HANDLE OpenUnit(const wchar_t* path = L"\\\\.\\Qzwm3517001") {
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
};

TEST_F(UserControl, DeviceLevelRequestsAnswerAUserProcess) {
    Plugged p = Plug(HighSpeed());
    ASSERT_EQ(StartStatus(p), STATUS_SUCCESS);
    sim::Registry reg(m());
    std::string driverKey = reg.DriverKeyOf(p.pdo).value_or(reg.AssignDriverKey(p.pdo));
    reg.SetString(driverKey, "InfPath", "oem7.inf");  // 18 bytes with the NUL
    // The kernel's own answer is the oracle for the host controller name.
    Reply kernelName = Ioctl(ControlDevice(1), IOCTL_GET_HOST_CONTROLLER_NAME, 2056, 2056, {}, 0);
    ASSERT_EQ(kernelName.status, STATUS_SUCCESS);
    sim::ActAs as(app);
    HANDLE h = OpenUnit(L"\\\\.\\qzwm3517001");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    Answer busy = Send(h, IOCTL_GET_BUSY, std::vector<uint8_t>(4, 0x77));
    EXPECT_TRUE(busy.ok);
    EXPECT_EQ(busy.returned, 4u);
    EXPECT_EQ(U32(busy.output, 0), 0u);

    Answer name = Send(h, IOCTL_GET_HOST_CONTROLLER_NAME, std::vector<uint8_t>(2056, 0));
    EXPECT_TRUE(name.ok);
    EXPECT_EQ(name.returned, 2056u);
    EXPECT_EQ(name.output, kernelName.output);
    EXPECT_EQ(U32(name.output, 4), 32u);  // "\Device\USBFDO-0"

    Answer counts = Send(h, IOCTL_GET_CHANNEL_COUNTS, std::vector<uint8_t>(8, 0x5A));
    EXPECT_TRUE(counts.ok);
    EXPECT_EQ(U32(counts.output, 0), 1u);
    EXPECT_EQ(counts.output[4], 6);
    EXPECT_EQ(counts.output[5], 10);
    EXPECT_EQ(counts.output[6], 0x5A);  // not written: what the caller sent
    EXPECT_EQ(counts.output[7], 0x5A);

    Answer speed = Send(h, IOCTL_GET_HIGH_SPEED, std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(speed.ok);
    EXPECT_EQ(U32(speed.output, 0), 1u);
    Answer version = Send(h, IOCTL_GET_INTERFACE_VERSION, std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(U32(version.output, 0), 0x02000000u);

    Answer inf = Send(h, IOCTL_GET_INF_PATH, std::vector<uint8_t>(4 + 18, 0));
    EXPECT_TRUE(inf.ok) << inf.error;
    std::u16string expected = u"oem7.inf";
    EXPECT_EQ(std::memcmp(inf.output.data() + 4, expected.c_str(), 18), 0);
    Answer shortInf = Send(h, IOCTL_GET_INF_PATH, std::vector<uint8_t>(4 + 17, 0));
    EXPECT_FALSE(shortInf.ok);
    EXPECT_EQ(shortInf.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));

    for (uint32_t function = 0x88c; function <= 0x890; ++function) {
        Answer started = Send(h, QzPrivateCode(function, 0), {});
        EXPECT_TRUE(started.ok) << std::hex << function;
        EXPECT_EQ(started.error, static_cast<DWORD>(ERROR_SUCCESS));
    }
    std::vector<uint8_t> override(4, 0);
    Put32(override, 0, 1);
    EXPECT_TRUE(Send(h, IOCTL_SET_MIDI_IN_LITE_OVERRIDE, override).ok);
    EXPECT_EQ(Context(p)->core.settingsStore->Current.MidiInLiteOverride, 1u);
    Put32(override, 0, 0xFFFFFFFFu);
    EXPECT_TRUE(Send(h, IOCTL_SET_MIDI_IN_LITE_OVERRIDE, override).ok);
    EXPECT_EQ(Context(p)->core.settingsStore->Current.MidiInLiteOverride, 0u);
    CloseHandle(h);
}

TEST_F(UserControl, SettingsGetAndSetThroughAUserProcess) {
    Plugged p = Plug(HighSpeed());
    sim::ActAs as(app);
    HANDLE h = OpenUnit();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Answer get = Send(h, IOCTL_GET_SETTINGS, std::vector<uint8_t>(336, 0));
    ASSERT_TRUE(get.ok);
    EXPECT_EQ(get.returned, 336u);
    EXPECT_EQ(U32(get.output, 332), 1u);  // Status of a GET
    EXPECT_EQ(U32(get.output, 288), 5u);  // BufSize2 default
    EXPECT_EQ(U32(get.output, 292), 1u);  // Use32BitSamples default
    EXPECT_EQ(U32(get.output, 316), 1u);  // Use2ch default
    // A latency change with no stream active takes effect at once: status 0.
    std::vector<uint8_t> record = get.output;
    Put32(record, 288, 3);
    Put32(record, 332, 0x99);  // the driver does not read the status it is sent
    Answer set = Send(h, IOCTL_SET_SETTINGS, record);
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(U32(set.output, 332), 0u);
    EXPECT_EQ(U32(Send(h, IOCTL_GET_SETTINGS, std::vector<uint8_t>(336, 0)).output, 288), 3u);
    // A two-channel change waits for a restart: status 2.
    Put32(record, 316, 0);
    set = Send(h, IOCTL_SET_SETTINGS, record);
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(U32(set.output, 332), 2u);
    Answer again = Send(h, IOCTL_GET_SETTINGS, std::vector<uint8_t>(336, 0));
    EXPECT_EQ(U32(again.output, 316), 0u);  // the pending record: the last one written
    EXPECT_EQ(U32(again.output, 332), 1u);
    CloseHandle(h);
}

// Nothing comes back for an error status; for a success the whole output does, and the part beyond the input
// holds what the driver wrote and zeros, never what the I/O manager's buffer held.
TEST_F(UserControl, CopyBackRuleAndWin32Errors) {
    Plugged p = Plug(HighSpeed());
    sim::ActAs as(app);
    HANDLE h = OpenUnit();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        const char* what;
        DWORD code;
        DWORD in, out;
        BOOL ok;
        DWORD error;
        DWORD returned;
    };
    const Case cases[] = {
        {"busy, output beyond input", IOCTL_GET_BUSY, 4, 64, TRUE, ERROR_SUCCESS, 64},
        {"version with no input", IOCTL_GET_INTERFACE_VERSION, 0, 16, FALSE, ERROR_INVALID_HANDLE, 0},
        {"short output", IOCTL_GET_HIGH_SPEED, 4, 2, FALSE, ERROR_INVALID_HANDLE, 0},
        {"no buffers", IOCTL_GET_CHANNEL_COUNTS, 0, 0, FALSE, ERROR_INVALID_HANDLE, 0},
        {"unknown function", QzPrivateCode(0x8f0, 0), 8, 8, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"known function, other method", QzPrivateCode(0x811, 3), 4, 4, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"expansion driver's request", IOCTL_NOTIFY_SETTINGS_WRITE, 8, 8, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"MIDI no-op", IOCTL_MIDI_OUT_NOP, 2, 16, TRUE, ERROR_SUCCESS, 16},
    };
    for (const Case& c : cases) {
        Answer a = SendApart(h, c.code, std::vector<uint8_t>(c.in, 0x5A), c.out);
        EXPECT_EQ(a.ok, c.ok) << c.what;
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(a.returned, c.returned) << c.what;
        for (DWORD i = 0; i < c.out; ++i) {
            uint8_t expected = !c.ok ? 0xEE : i < c.in ? a.output[i] : 0;
            if (c.ok && i < c.in) continue;  // the answer itself
            ASSERT_EQ(a.output[i], expected) << c.what << " byte " << i;
        }
    }
    CloseHandle(h);
}

TEST_F(UserControl, TheLinkExchangeIsRefusedToUserMode) {
    Plugged p = Plug(HighSpeed());
    sim::ActAs as(app);
    HANDLE h = OpenUnit();
    Answer a = SendApart(h, IOCTL_ASIO_LINK_EXCHANGE, std::vector<uint8_t>(72, 0), 72);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(a.output, std::vector<uint8_t>(72, 0xEE));
    CloseHandle(h);
}

// The library's probe while it holds the unit, and the settings program while a host runs: several handles
// from several processes at once, each close taking only its own reference.
TEST_F(UserControl, SeveralHandlesFromSeveralProcessesAtOnce) {
    Plugged p = Plug(HighSpeed());
    CDeviceContext* c = Context(p);
    sim::Process host = w.NewProcess("host");
    HANDLE held = INVALID_HANDLE_VALUE;
    host.Run([&] { held = OpenUnit(); });
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(c->referenceCount, 2);
    app.Run([&] {
        for (int i = 0; i < 3; ++i) {
            HANDLE h = OpenUnit();
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(c->referenceCount, 3);
            EXPECT_TRUE(Send(h, IOCTL_GET_HIGH_SPEED, std::vector<uint8_t>(4, 0)).ok);
            CloseHandle(h);
            EXPECT_EQ(c->referenceCount, 2);
        }
        EXPECT_EQ(OpenUnit(L"\\\\.\\Qzwm3517002"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    });
    host.Run([&] {
        EXPECT_TRUE(Send(held, IOCTL_GET_BUSY, std::vector<uint8_t>(4, 0)).ok);
        CloseHandle(held);
    });
    EXPECT_EQ(c->referenceCount, 1);
}

// A handle held across a surprise removal keeps the context; only the requests that unwind still work on it,
// a new open is refused, and its close is the last release.
TEST_F(UserControl, AHandleHeldAcrossASurpriseRemoval) {
    Plugged p = Plug(HighSpeed());
    auto as = std::make_unique<sim::ActAs>(app);
    HANDLE h = OpenUnit();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CDeviceContext* c = Context(p);
    Unplug(p);
    EXPECT_EQ(c->referenceCount, 1);
    EXPECT_EQ(c->core.deviceState, DS_STOPPED);
    Answer name = SendApart(h, IOCTL_GET_HOST_CONTROLLER_NAME, std::vector<uint8_t>(2056, 0), 2056);
    EXPECT_FALSE(name.ok);
    EXPECT_EQ(name.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(name.output, std::vector<uint8_t>(2056, 0xEE));
    EXPECT_EQ(Send(h, IOCTL_GET_SETTINGS, std::vector<uint8_t>(336, 0)).error,
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Answer close = Send(h, IOCTL_MIDI_OUT_CLOSE, std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(close.ok);
    EXPECT_EQ(OpenUnit(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(pnp().NameExists(LinkName(1)));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(pnp().NameExists(DeviceName(1)));
    EXPECT_FALSE(pnp().NameExists(LinkName(1)));
    as.reset();
    EXPECT_TRUE(ShutDown().empty());
}

// The settings program opens a device afresh for every request and closes it at once; a full-speed device has
// no DOS link, so user mode cannot open it.
TEST_F(UserControl, ASettingsProgramRunAsItsOwnProcess) {
    Plugged high = Plug(HighSpeed());
    Plugged full = Plug(FullSpeed());
    std::vector<std::string> seen;
    w.RegisterProgram("Qzdp3517.exe", [&](const std::string&) {
        for (int n = 1; n <= 4; ++n) {
            wchar_t path[32];
            _snwprintf(path, 32, L"\\\\.\\%s00%d", L"Qzwm3517", n);
            HANDLE h = OpenUnit(path);
            if (h == INVALID_HANDLE_VALUE) {
                seen.push_back(std::to_string(n) + " absent " + std::to_string(GetLastError()));
                continue;
            }
            Answer v = Send(h, IOCTL_GET_INTERFACE_VERSION, std::vector<uint8_t>(4, 0));
            CloseHandle(h);
            seen.push_back(std::to_string(n) + " version " + std::to_string(U32(v.output, 0) >> 24));
        }
        return 0u;
    });
    EXPECT_GT(WinExec("Qzdp3517.exe DrvConfig 0", SW_SHOW), 31u);
    for (auto& proc : w.Processes())
        if (proc.Name() == "Qzdp3517.exe" && !(proc == app)) {
            EXPECT_TRUE(proc.WaitForExit(sim::kSecond));
        }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 version 2", "2 absent 2", "3 absent 2", "4 absent 2"}));
}

}  // namespace
}  // namespace coretest
