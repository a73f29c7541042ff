// Full-duplex streaming through the whole simulated machine: the driver loaded, a QM-530 at 48 000 Hz on
// latency level 5 (3 ms periods), six render and ten capture clients attached to its router, the device
// looping its outputs back. The figure is simulated seconds of streaming per host second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/device_context.h"
#include "core/driver_entry.h"
#include "qm530/qm530.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry.h"
#include "sim/usb.h"

namespace {

// Rig creates this key, puts the driver's parameters below it and hands the same path to the
// service, so the three uses have to agree.
constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Qzwm3517";

// A render channel giving a ramp, and a capture channel adding up what it receives (so that the data is
// read).
class Ramp : public CStreamClient {
  public:
    // Leaves next alone, so a second read before Advance gives the same samples. The mask keeps
    // them between 0 and 0x7FFFFF, after which the ramp starts again at 0.
    int ReadFromClient(int32_t* work, int frames) override {
        for (int j = 0; j < frames; ++j)
            work[j] = static_cast<int32_t>((next + static_cast<uint32_t>(j)) & 0x7FFFFF);
        return 1;
    }
    // Adds the samples ReadFromClient would give to what work already holds.
    void MixFromClient(int32_t* work, int frames) override {
        for (int j = 0; j < frames; ++j)
            work[j] += static_cast<int32_t>((next + static_cast<uint32_t>(j)) & 0x7FFFFF);
    }
    // The ramp moves on only here. The counter may wrap at 32 bits without a jump, since the mask
    // turns 0xFFFFFFFF into 0x7FFFFF and the next value is 0.
    void Advance(int frames) override { next += static_cast<uint32_t>(frames); }
    uint32_t next = 0;
};

class Sum : public CStreamClient {
  public:
    void WriteToClient(const int32_t* data, int frames, uint32_t strideBytes) override {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
        // The samples lie strideBytes apart, so the pointer steps in bytes: a stride of 40 reads
        // the words at offsets 0, 40 and 80.
        for (int j = 0; j < frames; ++j, p += strideBytes) {
            int32_t w;
            __builtin_memcpy(&w, p, 4);
            sum += static_cast<uint32_t>(w);
        }
        received += static_cast<uint64_t>(frames);
    }
    uint32_t sum = 0;
    uint64_t received = 0;
};

// One machine with the driver and a streaming device.
struct Rig {
    Rig() {
        machine.emplace();
        // Only the first violation is printed; the count makes the benchmark report an error at
        // its end.
        machine->SetViolationHandler([this](const sim::Violation& v) {
            if (violations++ == 0)
                std::fprintf(stderr, "verifier: %s: %s\n", v.check.c_str(), v.message.c_str());
        });
        pnp.emplace(*machine);
        sim::Registry registry(*machine);
        registry.CreateKey(kServiceKey);
        // Written before the device is plugged in, so that the value is there when the driver
        // starts.
        registry.SetDword(std::string(kServiceKey) + "\\Parameters\\Common", "BufSize2", 5);
        char id[40];
        // Gives USB\VID_0F17&PID_0530, the hardware ID that ties the service to the device.
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", qm530::kVendorId, qm530::kProductId);
        pnp->AddService(sim::DriverService{"Qzwm3517", &DriverEntry, kServiceKey, {id}});
        qm530::Options o;
        o.rate = 48000;
        o.speed = sim::usb::Speed::High;
        o.recordOutput = false;
        device = std::make_shared<qm530::Device>(o);
        port = &sim::usb::Bus::Of(*machine).Plug(device);
        pnp->WaitIdle();
        device->SetLoopback(0);
        set.Reset();
        for (int c = 0; c < 6; ++c) set.render[c] = &render[c];
        for (int c = 0; c < 10; ++c) set.capture[c] = &capture[c];
        CRouter* router = &ContextOf(pnp->Top(port->Pdo()))->core.streamEngine.router;
        // Attach runs on a simulated thread and -1 means it has not returned. If a simulated
        // second passes first, ok stays false.
        int attached = -1;
        machine->StartThread("attach", [&] { attached = router->Attach(&set); });
        machine->RunUntil([&] { return attached != -1; }, sim::kSecond);
        ok = attached == 1;
    }
    // Detaches before unplugging, because the router lives in the device's context and goes away
    // with it.
    ~Rig() {
        CRouter* router = &ContextOf(pnp->Top(port->Pdo()))->core.streamEngine.router;
        bool done = false;
        machine->StartThread("detach", [&] {
            router->Detach(&set);
            done = true;
        });
        machine->RunUntil([&] { return done; }, sim::kSecond);
        port->Unplug();
        pnp->WaitIdle();
        // Reset by hand, pnp before the machine it was built on, while the clients, the set and
        // the violation counter, all declared later, still exist.
        pnp.reset();
        machine.reset();
    }

    std::optional<sim::Machine> machine;
    std::optional<sim::Pnp> pnp;
    std::shared_ptr<qm530::Device> device;
    sim::usb::Attachment* port = nullptr;
    Ramp render[6];
    Sum capture[10];
    ChannelSet set{};
    bool ok = false;
    int violations = 0;
};

// Each iteration streams 100 ms of virtual time.
void BM_FullDuplex48kLevel5(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("the stream did not start");
        return;
    }
    // Frames received while the rig was set up are not counted.
    const uint64_t before = rig.capture[0].received;
    for (auto _ : state) rig.machine->RunFor(100 * sim::kMillisecond);
    // Ten iterations make one simulated second; the rate counter divides this by the elapsed time.
    const double simulated = 0.1 * static_cast<double>(state.iterations());
    state.counters["sim_s_per_host_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(rig.capture[0].received - before);
    if (rig.violations) state.SkipWithError("verifier violations");
}
// Wall time is the measure because the simulated threads run on host threads of their own, whose
// CPU time the benchmark's thread would not show.
BENCHMARK(BM_FullDuplex48kLevel5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
