// USB-MIDI codec throughput in MIDI bytes per second of one stream: encoding into event packets, decoding
// the packets into an input queue, and libasound's MIDI parser reading the same stream; the ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "midi/midi_encoder.h"
#include "midi/midi_input.h"
#include "sim/machine.h"

#ifdef QM_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

// A typical mix: channel messages with running status, program changes, system exclusive of random
// length, system common, and clock bytes sprinkled in.
std::vector<uint8_t> MakeStream(size_t target) {
    std::mt19937 rng(5);
    std::vector<uint8_t> out;
    uint8_t running = 0;
    auto data = [&] { return static_cast<uint8_t>(rng() & 0x7F); };
    while (out.size() < target) {
        unsigned kind = rng() % 20;
        if (kind < 12) {
            uint8_t status = static_cast<uint8_t>((0x80 + 0x10 * (rng() % 4)) | (rng() % 16));
            if (running == status || (rng() % 2 && running >= 0x80 && running < 0xC0)) {
                status = running;
            } else {
                out.push_back(status);
            }
            out.push_back(data());
            out.push_back(data());
            running = status;
        } else if (kind < 15) {
            running = static_cast<uint8_t>(0xC0 | (rng() % 16));
            out.push_back(running);
            out.push_back(data());
        } else if (kind < 17) {
            out.push_back(0xF0);
            for (unsigned n = rng() % 64; n > 0; --n) out.push_back(data());
            out.push_back(0xF7);
            running = 0;
        } else if (kind < 18) {
            out.push_back(0xF2);
            out.push_back(data());
            out.push_back(data());
            running = 0;
        } else {
            out.push_back(0xF8);
        }
    }
    return out;
}

const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> stream = MakeStream(64 * 1024);
    return stream;
}

// The codec alone: the product's encoder with its lock taken away. (The driver builds without RTTI, so the
// benchmarks use its classes as they are rather than derive their own.)
CMidiRingEncoder Unlocked(CMidiOutputPipe* pipe) {
    CMidiRingEncoder encoder(pipe, 0);
    encoder.lock = nullptr;
    return encoder;
}

// Encodes the stream in writes of 256 bytes, emptying the ring after each the way a transfer would.
template <class MakeEncoder>
size_t EncodeStream(CMidiOutputPipe* pipe, MakeEncoder make, std::vector<MidiEventPacket>* keep) {
    const std::vector<uint8_t>& s = Stream();
    MidiOutputState state{};
    size_t packets = 0;
    MidiEventPacket sent[512];
    for (size_t at = 0; at < s.size(); at += 256) {
        const UCHAR* cursor = s.data() + at;
        ULONG count = static_cast<ULONG>(std::min<size_t>(256, s.size() - at));
        auto encoder = make();
        state = encoder.EncodeBytes(state, &cursor, &count);
        ULONG n = pipe->PopPackets(sent, 512);
        if (keep) keep->insert(keep->end(), sent, sent + n);
        packets += n;
    }
    return packets;
}

std::unique_ptr<CMidiOutputPipe> NewOutputPipe() {
    auto pipe = std::make_unique<CMidiOutputPipe>();
    pipe->ring.Clear();
    pipe->InitCables();
    return pipe;
}

const std::vector<MidiEventPacket>& Packets() {
    static const std::vector<MidiEventPacket> packets = [] {
        auto pipe = NewOutputPipe();
        std::vector<MidiEventPacket> out;
        EncodeStream(
            pipe.get(), [&] { return Unlocked(pipe.get()); }, &out);
        return out;
    }();
    return packets;
}

void BM_EncodeCodec(benchmark::State& st) {
    auto pipe = NewOutputPipe();
    for (auto _ : st) {
        benchmark::DoNotOptimize(EncodeStream(
            pipe.get(), [&] { return Unlocked(pipe.get()); }, nullptr));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Stream().size()));
}
BENCHMARK(BM_EncodeCodec);

// As the product runs it: every step under the simulated pipe lock.
void BM_EncodeLockedRing(benchmark::State& st) {
    auto pipe = NewOutputPipe();
    for (auto _ : st) {
        benchmark::DoNotOptimize(EncodeStream(
            pipe.get(), [&] { return CMidiRingEncoder(pipe.get(), 0); }, nullptr));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Stream().size()));
}
BENCHMARK(BM_EncodeLockedRing);

// Queues come raw from pool in the driver; Init builds every member in place.
MidiInputQueue* NewQueue() {
    alignas(MidiInputQueue) static unsigned char storage[sizeof(MidiInputQueue)];
    auto* queue = reinterpret_cast<MidiInputQueue*>(storage);
    queue->Init();
    queue->enabled = 1;
    return queue;
}

// The decoder alone, into a queue's sink, read out every 128 packets.
void BM_DecodePackets(benchmark::State& st) {
    const auto& packets = Packets();
    MidiInputQueue* queue = NewQueue();
    uint64_t sum = 0;
    for (auto _ : st) {
        for (size_t at = 0; at < packets.size(); ++at) {
            DecodeMidiPacket(&queue->byteSink, packets[at]);
            if (at % 128 == 127)
                while (!queue->IsEmpty()) sum += queue->PopByte();
        }
        while (!queue->IsEmpty()) sum += queue->PopByte();
        benchmark::DoNotOptimize(sum);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Stream().size()));
}
BENCHMARK(BM_DecodePackets);

// The receive path: transfers of 128 packets dispatched to one listening queue, read out after each.
void BM_DispatchToQueue(benchmark::State& st) {
    const auto& packets = Packets();
    auto pipe = std::make_unique<CMidiInputPipe>();
    pipe->InitPorts();
    MidiInputQueue* queue = NewQueue();
    pipe->ports[0].AppendQueue(queue);
    const UCHAR* wire = reinterpret_cast<const UCHAR*>(packets.data());
    uint64_t sum = 0;
    for (auto _ : st) {
        for (size_t at = 0; at < packets.size(); at += 128) {
            size_t n = std::min<size_t>(128, packets.size() - at);
            CMidiInputPipe::DispatchPackets(pipe->ports, wire + 4 * at, static_cast<ULONG>(4 * n));
            while (!queue->IsEmpty()) sum += queue->PopByte();
        }
        benchmark::DoNotOptimize(sum);
    }
    pipe->ports[0].UnlinkQueue(queue);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Stream().size()));
}
BENCHMARK(BM_DispatchToQueue);

#ifdef QM_HAVE_ALSA
void BM_AlsaParse(benchmark::State& st) {
    const std::vector<uint8_t>& s = Stream();
    snd_midi_event_t* parser = nullptr;
    if (snd_midi_event_new(4096, &parser) < 0) {
        st.SkipWithError("snd_midi_event_new failed");
        return;
    }
    uint64_t events = 0;
    for (auto _ : st) {
        snd_midi_event_reset_encode(parser);
        for (uint8_t b : s) {
            snd_seq_event_t ev;
            ev.flags = 0;
            events += snd_midi_event_encode_byte(parser, b, &ev) == 1;
        }
        benchmark::DoNotOptimize(events);
    }
    snd_midi_event_free(parser);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_AlsaParse);
#endif

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (!r.error_occurred && it != r.counters.end()) rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // The encoder's pipe lock and the pool are the simulated kernel's: the benchmarks run on its thread.
    sim::Machine machine;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto rate = [&](const char* name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    std::printf("\nMIDI bytes per second of one %zu-byte stream (%zu packets):\n", Stream().size(),
                Packets().size());
    for (const auto& [name, r] : reporter.rates) std::printf("  %-22s %8.1f MB/s\n", name.c_str(), r / 1e6);
    if (double alsa = rate("BM_AlsaParse"); alsa > 0) {
        std::printf(
            "ratios to libasound's parser: encode %.2f, encode under the pipe lock %.2f, decode %.2f, "
            "dispatch to a queue %.2f\n",
            rate("BM_EncodeCodec") / alsa, rate("BM_EncodeLockedRing") / alsa,
            rate("BM_DecodePackets") / alsa, rate("BM_DispatchToQueue") / alsa);
    } else {
        std::printf("libasound is not installed: no reference ratio\n");
    }
    return 0;
}
