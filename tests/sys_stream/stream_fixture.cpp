/*
 * Renders a computable sample sequence, checks the words that come back against it, and runs the
 * steps a streaming test is made of. A test sets the level, plugs and starts a device, attaches a
 * TestClients set, and lets the machine's simulated time run. Rendering and capturing share no
 * state: each side derives its words from channel and frame number, so a captured word can be
 * judged alone. Detaching comes before ExpectNothingLeft, which looks at the engine's pools, the
 * bus and the call log that the fixture's constructor sets up.
 */
#include "sys_stream/stream_fixture.h"

#include <cstdio>
#include <cstring>

#include "sim/registry.h"

namespace streamtest {

namespace {
const std::string kCommon = std::string(coretest::kServiceKey) + "\\Parameters\\Common";

std::string Text(const char* format, uint64_t a, uint64_t b, uint64_t c) {
    char text[160];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return text;
}
}  // namespace

// Reading leaves next alone; only Advance moves it, so reading again before the period ends gives
// the same frames.
int RenderClient::ReadFromClient(int32_t* work, int frames) {
    for (int j = 0; j < frames; ++j) work[j] = RenderSample(channel, next + static_cast<uint64_t>(j));
    return 1;
}

void RenderClient::MixFromClient(int32_t* work, int frames) {
    for (int j = 0; j < frames; ++j) work[j] += RenderSample(channel, next + static_cast<uint64_t>(j));
}

// The continue statements below still run the loop's increments, so silent words count in received
// and it stays the index of the current word.
void CaptureClient::WriteToClient(const int32_t* data, int frames, uint32_t strideBytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    for (int j = 0; j < frames; ++j, p += strideBytes, ++received) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        switch (expect) {
            case Expect::Loopback: {
                // Example for source 2: frame 1 comes back as 0x22222300; shifted down and less
                // 0x222222 that is frame 1. After 16 leading zero words firstArrival is 16.
                if (firstArrival == ~0ull) {
                    if (w == 0) continue;
                    firstArrival = received;
                    // The render frame whose word this is.
                    firstRender = ((w >> 8) - static_cast<uint32_t>(source) * 0x111111u) & 0xFFFFFFu;
                    nextRender = firstRender;
                }
                if (w != RenderWord(source, nextRender) && mismatches++ == 0)
                    firstMismatch =
                        Text("capture %llu: word %llx, render frame %llu expected", received, w, nextRender);
                // Moves on after a wrong word too: one corrupted word costs one mismatch, while a
                // lost frame makes the following words mismatch as well.
                ++nextRender;
                break;
            }
            case Expect::Pattern: {
                // Silence ends the run, so the next non-zero word starts a new one and is not
                // compared with the frame before the gap.
                if (w == 0) {
                    ++silentWords;
                    havePattern = false;
                    continue;
                }
                // The device's pattern: (channel + 1) << 20 plus the frame, in bits 31..8.
                uint32_t frame = ((w >> 8) - (static_cast<uint32_t>(channel + 1) << 20)) & 0xFFFFFFu;
                // The mask lets frame 0 follow 0xFFFFFF without counting as a break.
                if (havePattern && frame != ((lastPattern + 1) & 0xFFFFFFu)) ++patternBreaks;
                lastPattern = frame;
                havePattern = true;
                break;
            }
            case Expect::Nothing:
                break;
        }
    }
}

void CaptureClient::Advance(int frames) {
    if (frames < minPeriodFrames) minPeriodFrames = frames;
    if (frames > maxPeriodFrames) maxPeriodFrames = frames;
}

// The mismatch and break counters are kept, so a caller compares them with values taken before.
void CaptureClient::Relock() {
    firstArrival = ~0ull;
    havePattern = false;
}

TestClients::TestClients() {
    set.Reset();
    for (int c = 0; c < 6; ++c) {
        render.push_back(std::make_unique<RenderClient>(c));
        set.render[c] = render.back().get();
    }
    for (int c = 0; c < 10; ++c) {
        auto e = c < 6 ? CaptureClient::Expect::Loopback : CaptureClient::Expect::Pattern;
        capture.push_back(std::make_unique<CaptureClient>(c, e, c));
        set.capture[c] = capture.back().get();
    }
}

StreamTest::StreamTest() {
    RateTable::Driver() = RateTable::Initial();
    // Must precede the driver's first allocation, or IrpsNotFreed would see frees without their
    // allocations.
    m().calls().Select({"IoAllocateIrp", "IoFreeIrp"});
}

int64_t IrpsNotFreed(sim::Machine& m) {
    int64_t n = 0;
    for (const auto& e : m.calls().Entries()) {
        // A logged allocation that returned NULL has no matching free and is not counted.
        if (e.rfind("IoAllocateIrp", 0) == 0 && e.find("NULL") == std::string::npos) ++n;
        if (e.rfind("IoFreeIrp", 0) == 0) --n;
    }
    return n;
}

void StreamTest::SetLevel(uint32_t level) {
    sim::Registry(m()).SetDword(kCommon, "BufSize2", level);
}

qm530::Options StreamTest::Device(uint32_t rate, double driftPpm) {
    qm530::Options o = HighSpeed(rate);
    o.driftPpm = driftPpm;
    return o;
}

Plugged StreamTest::PlugStarted(qm530::Options options, sim::usb::Controller* controller) {
    Plugged p = Plug(options, controller);
    EXPECT_EQ(StartStatus(p), STATUS_SUCCESS);
    return p;
}

int StreamTest::Attach(const Plugged& p, ChannelSet* set) {
    // Stands for "not returned yet"; the wait below ends when the thread overwrites it.
    int result = -1;
    CRouter* router = &Engine(p).router;
    m().StartThread("attach", [&result, router, set] { result = router->Attach(set); });
    EXPECT_TRUE(m().RunUntil([&] { return result != -1; }, 5 * sim::kSecond)) << "the attach never returned";
    return result;
}

void StreamTest::Detach(const Plugged& p, ChannelSet* set) {
    bool done = false;
    CRouter* router = &Engine(p).router;
    m().StartThread("detach", [&done, router, set] {
        router->Detach(set);
        done = true;
    });
    EXPECT_TRUE(m().RunUntil([&] { return done; }, 5 * sim::kSecond)) << "the detach never returned";
}

size_t StreamTest::DriverIrpsInFlight() {
    size_t n = 0;
    for (const auto& irp : pnp().OutstandingIrps())
        if (irp.driver.find("Qzwm3517") != std::string::npos) ++n;
    return n;
}

namespace {
template <class Pool, class F>
void ForEachEntry(Pool& pool, F f) {
    for (auto& e : pool.entries) f(e);
}
}  // namespace

int StreamTest::EntriesHolding(CStreamEngine& e) {
    int n = 0;
    // An entry counts once however many of the three it holds.
    auto add = [&](CIsoTransferEntry& x) { n += (x.irp || x.HasUrb() || x.HasBuffer()) ? 1 : 0; };
    ForEachEntry(e.outputRing.pool, add);
    ForEachEntry(e.inputRing.pool, add);
    return n;
}

int StreamTest::EntriesBusy(CStreamEngine& e) {
    int n = 0;
    auto add = [&](CIsoTransferEntry& x) { n += x.busy ? 1 : 0; };
    ForEachEntry(e.outputRing.pool, add);
    ForEachEntry(e.inputRing.pool, add);
    // A transfer can show up both as a busy entry and in inFlight, so the sum is meant for
    // comparison with zero.
    return n + e.outputRing.pool.inFlight + e.inputRing.pool.inFlight;
}

void StreamTest::ExpectNothingLeft(const Plugged& p, const std::string& when) {
    CStreamEngine& e = Engine(p);
    EXPECT_EQ(EntriesHolding(e), 0) << when << ": entries still hold an IRP, a URB or a buffer";
    EXPECT_EQ(EntriesBusy(e), 0) << when << ": transfers still counted in flight";
    EXPECT_EQ(DriverIrpsInFlight(), 0u) << when << ": IRPs of the driver still in flight";
    EXPECT_EQ(IrpsNotFreed(), 0) << when << ": IRPs allocated and not freed";
    EXPECT_EQ(p.port->Outstanding(), 0u) << when << ": the bus still has requests of the device";
    EXPECT_EQ(p.port->AlternateSetting(0), 0) << when;
    EXPECT_EQ(p.port->AlternateSetting(1), 0) << when;
}

}  // namespace streamtest
