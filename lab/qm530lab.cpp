// qm530lab: boots the simulated machine and runs the driver package on it, printing what happens in
// virtual time.
#include <wdm.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/kernel_utils.h"
#include "sim/machine.h"

namespace {

// The device timer's machinery on its own: a context whose tick counts, as the device core's will.
struct TimerBench {
    CDeviceTimer<TimerBench> timer;
    uint64_t ticks = 0;
    sim::Time firstTick = -1, lastTick = -1;
    void OnDeviceTimerTick() {
        sim::Time now = static_cast<sim::Time>(KeQueryInterruptTime());
        if (firstTick < 0) firstTick = now;
        lastTick = now;
        ++ticks;
    }
};

double Ms(sim::Time t) { return static_cast<double>(t) / sim::kMillisecond; }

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
    std::printf("  clock tick      %.3f ms\n", Ms(highResolution ? 10000 : 156250));
    std::printf("  device ticks    %llu in %.3f ms of virtual time\n", static_cast<unsigned long long>(bench.ticks),
                Ms(m.Now() - start));
    if (bench.ticks > 1)
        std::printf("  first %.3f ms, last %.3f ms, every %.3f ms\n", Ms(bench.firstTick - start),
                    Ms(bench.lastTick - start),
                    Ms(bench.lastTick - bench.firstTick) / static_cast<double>(bench.ticks - 1));
    return static_cast<int>(bench.ticks);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    sim::Machine m;
    std::printf("qm530lab: simulated machine booted (seed %llu)\n\n", static_cast<unsigned long long>(m.Seed()));
    RunTimerSecond(m, "device timer, default resolution, one simulated second:", false);
    std::printf("\n");
    RunTimerSecond(m, "device timer while a 1 ms timer-resolution request is held, one simulated second:", true);
    auto calls = m.TimerResolutionCalls();
    std::printf("\ntimer-resolution calls:\n");
    for (auto& c : calls)
        std::printf("  at %.3f ms: ExSetTimerResolution(%u, %s) -> %u\n", Ms(c.at), c.desired, c.set ? "TRUE" : "FALSE",
                    c.result);
    auto violations = m.TakeViolations();
    for (auto& v : violations) std::printf("verifier: %s: %s\n", v.check.c_str(), v.message.c_str());
    std::printf("\nvirtual time at the end: %.3f ms\n", Ms(m.Now()));
    return violations.empty() ? 0 : 1;
}
