// The router's hot paths against memcpy of the same bytes: the four work-format sample routines per sample
// width, and one whole period of the data path (tick, capture delivery per packet, mix, advance) for the
// unit's 10 inputs and 6 outputs at 192 kHz with one and with three clients per channel. The ratios and the
// host CPU time per second of audio are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/router.h"
#include "engine/sample_io.h"
#include "engine/wave_client.h"
#include "sim/machine.h"
// The small wave endpoint the router's tests use.
#include "../tests/sys_engine/wave_test_endpoint.h"

namespace {

// 10 ms of one channel at 192 kHz per call, in a stereo ring of 100 ms so that calls wrap now and then.
constexpr int kSamples = 1920;
constexpr int kRingFrames = 19200;
constexpr int kCaptureStride = 40;

struct RoutineData {
    explicit RoutineData(uint32_t width)
        : step(2 * width),
          ring(static_cast<size_t>(kRingFrames) * 2 * width),
          capture(kSamples * 10),
          work(kSamples) {
        std::mt19937 rng(7);
        for (auto& b : ring) b = static_cast<uint8_t>(rng());
        for (auto& w : capture) w = static_cast<int32_t>(rng());
        for (auto& w : work) w = static_cast<int32_t>(rng() >> 9);
    }
    uint8_t* Start() { return ring.data(); }
    uint8_t* End() { return ring.data() + ring.size(); }
    // Moves the cursor on by one call's samples, as a client does from period to period.
    uint8_t* NextCursor() {
        at = (at + kSamples) % kRingFrames;
        return ring.data() + static_cast<size_t>(at) * step;
    }
    uint32_t step;
    std::vector<uint8_t> ring;
    std::vector<int32_t> capture;
    std::vector<int32_t> work;
    int at = 0;
};

enum class Routine { Write, Average, Read, Mix };

template <Routine R, uint32_t W>
void BM_Routine(benchmark::State& st) {
    RoutineData d(W);
    for (auto _ : st) {
        uint8_t* cursor = d.NextCursor();
        if constexpr (R == Routine::Write) {
            WriteWorkSamples(d.Start(), d.End(), &cursor, d.capture.data(), kSamples, d.step, W,
                             kCaptureStride);
        } else if constexpr (R == Routine::Average) {
            AverageWorkSamples(d.Start(), d.End(), &cursor, d.capture.data(), kSamples, d.step, W,
                               kCaptureStride);
        } else if constexpr (R == Routine::Read) {
            ReadWorkSamples(d.Start(), d.End(), cursor, d.work.data(), kSamples, d.step, W);
        } else {
            MixWorkSamples(d.Start(), d.End(), cursor, d.work.data(), kSamples, d.step, W);
        }
        benchmark::DoNotOptimize(d.ring.data());
        benchmark::DoNotOptimize(d.work.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kSamples * W);
}

// memcpy of n bytes between two buffers of the working set's size.
void BM_Memcpy(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint8_t> from(n, 1), to(n);
    for (auto _ : st) {
        memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

}  // namespace
BENCHMARK_TEMPLATE(BM_Routine, Routine::Write, 1)->Name("Write/1");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Write, 2)->Name("Write/2");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Write, 3)->Name("Write/3");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Write, 4)->Name("Write/4");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Average, 1)->Name("Average/1");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Average, 2)->Name("Average/2");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Average, 3)->Name("Average/3");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Average, 4)->Name("Average/4");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Read, 1)->Name("Read/1");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Read, 2)->Name("Read/2");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Read, 3)->Name("Read/3");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Read, 4)->Name("Read/4");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Mix, 1)->Name("Mix/1");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Mix, 2)->Name("Mix/2");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Mix, 3)->Name("Mix/3");
BENCHMARK_TEMPLATE(BM_Routine, Routine::Mix, 4)->Name("Mix/4");
BENCHMARK(BM_Memcpy)
    ->Name("memcpy")
    ->Arg(kSamples * 1)
    ->Arg(kSamples * 2)
    ->Arg(kSamples * 3)
    ->Arg(kSamples * 4);

namespace {

// --- One period of the data path -------------------------------------------------------------------------

// 1 ms periods at 192 kHz, high speed: 8 packets of 24 frames.
constexpr int kPacketsPerPeriod = 8;
constexpr int kFramesPerPacket = 24;
constexpr int kPeriodFrames = kPacketsPerPeriod * kFramesPerPacket;
constexpr int kPeriodsPerSecond = 1000;
// Device-side bytes of one period: 10 capture words and 6 render words per frame.
constexpr int kPeriodDeviceBytes = kPeriodFrames * (40 + 24);

void BM_RouterPeriod(benchmark::State& st) {
    const int clients = static_cast<int>(st.range(0));
    NullRouterEngine engine;
    auto router = std::make_unique<CRouter>();
    router->Init(&engine, nullptr);
    std::mt19937 rng(3);
    // Stereo endpoints with 100 ms rings of 32-bit samples: the unit's channels in pairs, as the wave filters
    // serve them.
    std::vector<std::unique_ptr<TestWaveEndpoint>> endpoints;
    for (int c = 0; c < clients; ++c) {
        for (int pair = 0; pair < 8; ++pair) {
            const bool render = pair >= 5;  // five capture pairs, three render pairs
            auto e = std::make_unique<TestWaveEndpoint>();
            e->Open(router.get(), render, 2, 8, 19200, 2 * (render ? pair - 5 : pair));
            for (auto& b : e->buffer) b = static_cast<uint8_t>(rng());
            router->Attach(&e->channelSet);
            e->Start(0);
            endpoints.push_back(std::move(e));
        }
    }
    std::vector<uint8_t> input(static_cast<size_t>(kPeriodFrames) * 40);
    for (auto& b : input) b = static_cast<uint8_t>(rng());
    std::vector<int32_t> output(static_cast<size_t>(kPeriodFrames) * 6);
    int32_t frame = 0;
    for (auto _ : st) {
        // As an input completion in the running state: everything under the router's lock.
        SpinLockHolder lock(&router->lock);
        lock.Acquire();
        router->Tick(frame++);
        for (int p = 0; p < kPacketsPerPeriod; ++p) {
            router->DistributeCapture(input.data() + p * kFramesPerPacket * 40, kFramesPerPacket);
        }
        router->MixRender(output.data(), kPeriodFrames);
        router->Advance(kPeriodFrames);
        lock.Release();
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kPeriodDeviceBytes * clients);
    for (auto& e : endpoints) router->Detach(&e->channelSet);
}

}  // namespace
BENCHMARK(BM_RouterPeriod)->Name("period/clients")->Arg(1)->Arg(3);
BENCHMARK(BM_Memcpy)->Name("memcpy/period")->Arg(kPeriodDeviceBytes)->Arg(kPeriodDeviceBytes * 3);

namespace {

// Keeps the best CPU time of each benchmark's repetitions: on a shared machine the fastest run is the one
// least disturbed by others.
class TimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0 || r.run_type == Run::RT_Aggregate) continue;
            double ns = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto [it, fresh] = cpuNs.emplace(r.run_name.str(), ns);
            if (!fresh && ns < it->second) it->second = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Ns(const std::string& name) const {
        auto it = cpuNs.find(name);
        return it == cpuNs.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> cpuNs;
};

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    // The router's lock and the engine mutex are the simulated kernel's: the benchmarks run on its thread.
    sim::Machine machine;
    // Five repetitions by default (the command line may say otherwise); the summary takes the best.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    args.insert(args.begin() + 1, repetitions);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nSample routines, %d samples of a stereo ring per call; CPU time as a multiple of memcpy of the "
        "ring-side bytes (samples x width):\n",
        kSamples);
    std::printf("  %-8s %10s %10s %10s %10s\n", "width", "Write", "Average", "Read", "Mix");
    for (int w = 1; w <= 4; ++w) {
        double copy = reporter.Ns("memcpy/" + std::to_string(kSamples * w));
        std::printf("  %-8d", w);
        for (const char* r : {"Write", "Average", "Read", "Mix"}) {
            std::printf(" %10.2f", Ratio(reporter.Ns(std::string(r) + "/" + std::to_string(w)), copy));
        }
        std::printf("\n");
    }
    std::printf("\nData path per 1 ms period at 192 kHz (10 inputs, 6 outputs, %d frames, %d packets):\n",
                kPeriodFrames, kPacketsPerPeriod);
    for (int clients : {1, 3}) {
        double ns = reporter.Ns("period/clients/" + std::to_string(clients));
        double copy = reporter.Ns("memcpy/period/" + std::to_string(kPeriodDeviceBytes * clients));
        std::printf(
            "  %d client%s per channel: %7.0f ns per period, %6.2f ms of host CPU per second of audio, "
            "%5.2f x memcpy of the same %d bytes\n",
            clients, clients == 1 ? " " : "s", ns, ns * kPeriodsPerSecond / 1e6, Ratio(ns, copy),
            kPeriodDeviceBytes * clients);
    }
    return 0;
}
