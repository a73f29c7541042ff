// qm530lab: boots the simulated machine and runs the driver package on it, printing what happens in
// virtual time.
#include <wdm.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <filesystem>
#include <memory>

#include "core/device_context.h"
#include "core/driver_entry.h"
#include "core/kernel_utils.h"
#include "qm530/qm530.h"
#include "settings_probe.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/registry.h"
#include "sim/usb.h"

namespace {

// The device timer's machinery on its own: a context whose tick counts, as the device core's will.
struct TimerBench {
    CDeviceTimer<TimerBench> timer;
    uint64_t ticks = 0;
    // -1 marks that no tick has come yet; it cannot clash with a real tick, whose time is never
    // negative.
    sim::Time firstTick = -1, lastTick = -1;
    void OnDeviceTimerTick() {
        // Interrupt time and the machine's clock must share units and origin, because
        // RunTimerSecond subtracts m.Now() from these values.
        sim::Time now = static_cast<sim::Time>(KeQueryInterruptTime());
        if (firstTick < 0) firstTick = now;
        lastTick = now;
        ++ticks;
    }
};

// The cast comes before the division so that fractions survive: 156250 units of 100 ns print as
// 15.625 ms, not 15.
double Ms(sim::Time t) {
    return static_cast<double>(t) / sim::kMillisecond;
}

// Counts the ticks of a lone timer over one virtual second and returns that count. The resolution
// request is taken before Start and released after Stop, so it covers the whole measured run. Stop
// also comes before bench leaves scope, since the timer was given a pointer to it.
int RunTimerSecond(sim::Machine& m, const char* title, bool highResolution) {
    TimerResolutionRef resolution;
    if (highResolution) resolution.Acquire();
    TimerBench bench;
    bench.timer.InitMembers(&bench);
    sim::Time start = m.Now();
    bench.timer.Start();
    m.RunFor(sim::kSecond);
    bench.timer.Stop();
    if (highResolution) resolution.Release();
    std::printf("%s\n", title);
    // This is the expected tick picked by the flag, not a measurement: 10000 units are 1.000 ms,
    // 156250 are 15.625 ms.
    std::printf("  clock tick      %.3f ms\n", Ms(highResolution ? 10000 : 156250));
    std::printf("  device ticks    %llu in %.3f ms of virtual time\n",
                static_cast<unsigned long long>(bench.ticks), Ms(m.Now() - start));
    // n ticks span n - 1 intervals, so a mean needs at least two: ticks at 10, 20 and 30 ms give
    // (30 - 10) / 2 = 10 ms.
    if (bench.ticks > 1)
        std::printf("  first %.3f ms, last %.3f ms, every %.3f ms\n", Ms(bench.firstTick - start),
                    Ms(bench.lastTick - start),
                    Ms(bench.lastTick - bench.firstTick) / static_cast<double>(bench.ticks - 1));
    return static_cast<int>(bench.ticks);
}

constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Qzwm3517";
constexpr char kStateDir[] = "lab-state";
constexpr char kRegistryFile[] = "lab-state/registry.txt";

// Matches prefix anywhere in the name, not just at its start, so a leading path does not hide a
// match.
void PrintNames(sim::Pnp& pnp, const char* directory, const char* prefix) {
    for (auto& name : pnp.Names(directory))
        if (name.find(prefix) != std::string::npos) std::printf("  %s\n", name.c_str());
}

const char* StateName(int32_t state) {
    switch (state) {
        case DS_NOT_STARTED:
            return "DS_NOT_STARTED";
        case DS_RUNNING:
            return "DS_RUNNING";
        case DS_RESUMING:
            return "DS_RESUMING";
        case DS_SUSPENDED:
            return "DS_SUSPENDED";
        case DS_SURPRISE_REMOVED:
            return "DS_SURPRISE_REMOVED";
        case DS_STOPPED:
            return "DS_STOPPED";
        default:
            return "?";
    }
}

// Plugs a QM-530, shows what the driver made of it and what a settings tool reads from it, then unplugs it.
void RunDevice(sim::Machine& m) {
    sim::Pnp pnp(m);
    sim::Registry(m).CreateKey(kServiceKey);
    char hardwareId[40];
    std::snprintf(hardwareId, sizeof hardwareId, "USB\\VID_%04X&PID_%04X", qm530::kVendorId,
                  qm530::kProductId);
    pnp.AddService(sim::DriverService{"Qzwm3517", &DriverEntry, kServiceKey, {hardwareId}});

    qm530::Options options;
    options.rate = 48000;
    options.speed = sim::usb::Speed::High;
    auto device = std::make_shared<qm530::Device>(options);
    std::printf("plugging a high-speed QM-530 at %u Hz\n", options.rate);
    sim::usb::Attachment& port = sim::usb::Bus::Of(m).Plug(device);
    // Waits for the plug-and-play work that Plug sets off; the status, names and device stack
    // below are read after it has settled.
    pnp.WaitIdle();
    PDEVICE_OBJECT pdo = port.Pdo();
    std::printf("  start status      0x%08X\n", static_cast<unsigned>(pnp.StartStatus(pdo)));
    std::printf("control devices and links:\n");
    PrintNames(pnp, "\\Device", "Qzwm3517");
    PrintNames(pnp, "\\DosDevices", "Qzwm3517");
    CDeviceContext* context = ContextOf(pnp.Top(pdo));
    // The counter belongs to the machine and may already include earlier expirations, so the
    // difference is what describes these 100 ms.
    uint64_t before = m.TimerExpirations();
    m.RunFor(100 * sim::kMillisecond);
    if (context) {
        std::printf("  device state      %s\n", StateName(context->core.deviceState));
        std::printf("  timer ticks       %llu in 100 ms (clock tick %.3f ms)\n",
                    static_cast<unsigned long long>(m.TimerExpirations() - before), Ms(m.ClockIncrement()));
    }

    // A settings tool in a process of its own: it reads everything, then moves the buffer-size level on by
    // one, which the driver saves in the registry for the next run.
    sim::Process tool = sim::Win32(m).NewProcess("settings probe");
    lab::ProbeResult first, second;
    tool.Run([&] { first = lab::ProbeDevice(-1); });
    // Levels run from 0 to 8 and wrap: 3 becomes 4, 8 becomes (8 + 1) % 9 = 0. An unread level
    // stays -1, which makes the second probe read-only.
    int next = first.bufferLevel >= 0 ? (first.bufferLevel + 1) % 9 : -1;
    tool.Run([&] { second = lab::ProbeDevice(next); });
    std::printf("\nwhat a settings tool reads through \\\\.\\Qzwm3517001:\n");
    for (auto& line : first.lines) std::printf("  %s\n", line.c_str());
    // The write's outcome is the last line a probe adds, so the earlier readings are not printed
    // twice.
    if (!second.lines.empty()) std::printf("  %s\n", second.lines.back().c_str());
    tool.Terminate(0);

    std::printf("\nunplugging (surprise removal)\n");
    // Taken while the device is still plugged in, so the driver's live allocations are in this
    // figure; the second figure is read once the removal has settled.
    uint64_t poolBefore = m.PoolBytesInUse(0);
    port.Unplug();
    pnp.WaitIdle();
    std::printf("  untagged pool     %llu bytes before, %llu after\n",
                static_cast<unsigned long long>(poolBefore),
                static_cast<unsigned long long>(m.PoolBytesInUse(0)));
    std::printf("  control devices and links left:%s\n", pnp.Names("\\DosDevices").empty() ? " none" : "");
    PrintNames(pnp, "\\Device", "Qzwm3517");
    PrintNames(pnp, "\\DosDevices", "Qzwm3517");
    if (next >= 0)
        std::printf("  the next run starts with buffer-size level %d (kept in %s)\n", next, kRegistryFile);
}

}  // namespace

// Returns 0 when the verifier recorded nothing and 1 otherwise, so a script can use the exit
// status.
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    sim::Machine m;
    std::printf("qm530lab: simulated machine booted (seed %llu)\n\n",
                static_cast<unsigned long long>(m.Seed()));
    // The machine's registry survives between runs, as it survives a reboot.
    std::filesystem::create_directories(kStateDir);
    // A missing file is normal on a first run. A load failure is reported but does not stop the
    // run.
    if (std::filesystem::exists(kRegistryFile)) {
        std::string error;
        if (!sim::Registry(m).LoadFromFile(kRegistryFile, &error))
            std::printf("registry file %s not read: %s\n", kRegistryFile, error.c_str());
    }
    RunTimerSecond(m, "device timer, default resolution, one simulated second:", false);
    std::printf("\n");
    RunTimerSecond(m,
                   "device timer while a 1 ms timer-resolution request is held, one simulated second:", true);
    std::printf("\n");
    RunDevice(m);
    // Saved after RunDevice, because the second probe may change the level there; an earlier save
    // would miss it.
    sim::Registry(m).SaveToFile(kRegistryFile);
    auto calls = m.TimerResolutionCalls();
    std::printf("\ntimer-resolution calls:\n");
    for (auto& c : calls)
        std::printf("  at %.3f ms: ExSetTimerResolution(%u, %s) -> %u\n", Ms(c.at), c.desired,
                    c.set ? "TRUE" : "FALSE", c.result);
    auto violations = m.TakeViolations();
    for (auto& v : violations) std::printf("verifier: %s: %s\n", v.check.c_str(), v.message.c_str());
    std::printf("\nvirtual time at the end: %.3f ms\n", Ms(m.Now()));
    return violations.empty() ? 0 : 1;
}
