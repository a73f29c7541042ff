// Streaming through the whole machine: the driver installed, QM-530 devices plugged at a chosen rate and
// latency level, and test clients attached to a device's router that render a known sequence and check
// what comes back through the device's loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/device_context.h"
#include "engine/stream_engine.h"
#include "sys_core/core_fixture.h"

namespace streamtest {

using coretest::Plugged;

// The 24-bit work sample render channel c gives at its frame k (k counts from 1; never 0 for k < 2^23).
inline int32_t RenderSample(int channel, uint64_t k) {
    uint32_t v = static_cast<uint32_t>(k + static_cast<uint64_t>(channel) * 0x111111u) & 0xFFFFFFu;
    return static_cast<int32_t>(v << 8) >> 8;
}
inline uint32_t RenderWord(int channel, uint64_t k) {
    return static_cast<uint32_t>(RenderSample(channel, k)) << 8;
}

// One render channel: frame k of the channel's sequence at each position, k moving on by what the router
// says each period moved.
class RenderClient : public CStreamClient {
  public:
    explicit RenderClient(int c) : channel(c) {}
    int ReadFromClient(int32_t* work, int frames) override;
    void MixFromClient(int32_t* work, int frames) override;
    void Advance(int frames) override { next += static_cast<uint64_t>(frames); }

    int channel;
    uint64_t next = 1;  // the frame the next period starts with
};

// One capture channel: counts the words it receives and checks them as they come. A loopback channel
// sees zeros until the render sequence arrives, then exactly frame 1, 2, 3, ... of render channel `source`;
// a pattern channel sees the device's input frames one after the other.
class CaptureClient : public CStreamClient {
  public:
    enum class Expect { Loopback, Pattern, Nothing };
    CaptureClient(int c, Expect e, int src = 0) : channel(c), expect(e), source(src) {}
    void WriteToClient(const int32_t* data, int frames, uint32_t strideBytes) override;
    void BeginPeriod() override { ++periods; }
    void Advance(int frames) override;
    // Checks from the next non-zero word on again, as after a restart: the loopback locks onto whatever
    // render frame comes back first.
    void Relock();

    int channel;
    Expect expect;
    int source;
    uint64_t received = 0;
    uint64_t periods = 0;
    // Loopback: the capture index of the first non-zero word (~0 until then), the render frame it was, and
    // the render frame expected next.
    uint64_t firstArrival = ~0ull;
    uint64_t firstRender = 0;
    uint64_t nextRender = 0;
    // Pattern: the previous device frame (low 24 bits), valid once `havePattern`.
    uint32_t lastPattern = 0;
    bool havePattern = false;
    uint64_t patternBreaks = 0;  // frames that did not follow the one before
    uint64_t silentWords = 0;    // pattern channels: zero words (silence standing in for a short packet)
    // The smallest and largest frame count one period moved.
    int minPeriodFrames = 1 << 30;
    int maxPeriodFrames = 0;
    uint64_t mismatches = 0;
    std::string firstMismatch;
};

// Six render and ten capture clients in one channel set: capture channel i < 6 loops back render channel
// i, channels 6..9 carry the device's pattern.
struct TestClients {
    TestClients();
    std::vector<std::unique_ptr<RenderClient>> render;
    std::vector<std::unique_ptr<CaptureClient>> capture;
    ChannelSet set{};
};

// IRPs allocated less IRPs freed while the machine's call log selected IoAllocateIrp and IoFreeIrp.
int64_t IrpsNotFreed(sim::Machine& m);

class StreamTest : public coretest::CoreTest {
  protected:
    StreamTest();

    // The latency level (BufSize2) the next plugged device starts with.
    void SetLevel(uint32_t level);
    static qm530::Options Device(uint32_t rate, double driftPpm = 0);
    Plugged PlugStarted(qm530::Options options, sim::usb::Controller* controller = nullptr);

    CDeviceCore& Core(const Plugged& p) { return Context(p)->core; }
    CStreamEngine& Engine(const Plugged& p) { return Core(p).streamEngine; }

    // Attaches from a worker thread as a client of the device would (PASSIVE_LEVEL); returns Attach's
    // result.
    int Attach(const Plugged& p, ChannelSet* set);
    void Detach(const Plugged& p, ChannelSet* set);

    // IRPs the driver sent that have not completed yet.
    size_t DriverIrpsInFlight();
    int64_t IrpsNotFreed() { return streamtest::IrpsNotFreed(m()); }
    // Entries with an IRP, a URB or a buffer; entries busy.
    static int EntriesHolding(CStreamEngine& e);
    static int EntriesBusy(CStreamEngine& e);
    // Nothing of a start is left: no entry holds anything or is busy, the bus has nothing outstanding and
    // both audio interfaces are at alternate setting 0.
    void ExpectNothingLeft(const Plugged& p, const std::string& when);
};

}  // namespace streamtest
