// A small wave endpoint for the router's tests and benchmarks: it keeps its buffer, position, pre-roll and
// per-period counts the way the kernel-streaming endpoint does, and a do-nothing engine for the router.
#pragma once

#include <vector>

#include "engine/router.h"
#include "engine/wave_client.h"

struct TestWaveEndpoint {
    struct {
        uint16_t nChannels;
        uint16_t nBlockAlign;
    } format{};
    RunFlag runFlag;
    int32_t isRender = 0;
    uint32_t prerollCount = 0;
    uint32_t framesThisPeriod = 0;
    uint32_t position = 0;
    std::vector<uint8_t> buffer;  // the ring, then 16 guard bytes
    CWaveClient<TestWaveEndpoint> clients[kRouterChannelSlots];
    ChannelSet channelSet{};
    int notifications = 0;

    static constexpr size_t kGuardBytes = 16;

    // A buffer of `frames` frames filled with 0xCC; channels from slot firstChannel on in the render or
    // capture half of the channel set.
    void Open(CRouter* router, bool render, uint16_t channels, uint16_t blockAlign, uint32_t frames,
              int firstChannel) {
        runFlag.Bind(&router->lock);
        format.nChannels = channels;
        format.nBlockAlign = blockAlign;
        isRender = render;
        buffer.assign(static_cast<size_t>(frames) * blockAlign + kGuardBytes, 0xCC);
        channelSet.Reset();
        for (int i = 0; i < channels; ++i) {
            clients[i].Setup(this, i);
            uint32_t offset = static_cast<uint32_t>(i) * (blockAlign / channels);
            clients[i].start = buffer.data() + offset;
            clients[i].end = buffer.data() + BufferSize() + offset;
            (render ? channelSet.render : channelSet.capture)[firstChannel + i] = &clients[i];
        }
    }
    uint32_t BufferSize() const { return static_cast<uint32_t>(buffer.size() - kGuardBytes); }
    void Start(uint32_t latency) {
        position = 0;
        prerollCount = isRender ? 0 : latency;
        runFlag.SetRunning();
    }
    uint8_t* ChannelAddress(int32_t channel) {
        return buffer.data() + position +
               static_cast<uint32_t>(channel) * WaveSampleBytes(format.nBlockAlign, format.nChannels);
    }
    void Advance(int frames) {
        if (!runFlag.running) return;
        if (!isRender) {
            if (framesThisPeriod == 0) return;
            frames = static_cast<int>(framesThisPeriod);
        }
        position += static_cast<uint32_t>(frames) * format.nBlockAlign;
        if (position >= BufferSize()) position -= BufferSize();
        notifications += 1;
    }
};

// An engine that starts and stops at once and has no settings change pending.
class NullRouterEngine : public IRouterEngine {
  public:
    NullRouterEngine() { InitializeEventMutex(&mutex); }
    PKEVENT EngineMutex() override { return &mutex; }
    int32_t PostStreamCommand(int32_t) override { return 1; }
    void ReevaluateMidiInLite() override {}
    void SendVendorRequest(uint16_t) override {}
    ULONG GetCurrentFrameNumber() override { return 0; }
    void AddStream() override {}
    void RemoveStream() override {}
    ULONG GetSettingsChangeMask() override { return 1; }
    KEVENT mutex;
};
