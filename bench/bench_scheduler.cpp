// The deterministic scheduler's switch cost: two simulated threads hand a synchronization event back and
// forth, each hand-over a switch between host threads.
#include <benchmark/benchmark.h>
#include <wdm.h>

#include "sim/machine.h"

namespace {

void BM_EventPingPong(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        sim::Machine m;
        KEVENT ping, pong;
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
        m.StartThread("pong", [&] {
            for (int i = 0; i < rounds; ++i) {
                KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                KeSetEvent(&pong, 0, FALSE);
            }
        });
        for (int i = 0; i < rounds; ++i) {
            KeSetEvent(&ping, 0, FALSE);
            KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        }
        m.Settle();
    }
    state.SetItemsProcessed(state.iterations() * rounds * 2);
    state.counters["switches/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rounds * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventPingPong)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hand-over without a switch: one thread sets and consumes its own event (the floor of a primitive).
void BM_EventSelf(benchmark::State& state) {
    sim::Machine m;
    KEVENT ev;
    KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        KeSetEvent(&ev, 0, FALSE);
        KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventSelf);

}  // namespace

BENCHMARK_MAIN();
