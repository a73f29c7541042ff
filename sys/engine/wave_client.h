// The router's client for one channel of a wave endpoint: it moves that channel's samples between the
// endpoint's cyclic buffer and the router's work samples. An endpoint owns one per channel; the client of
// channel 0 also keeps the endpoint's per-period counts and moves its position.
//
// The endpoint type provides: `format` with nBlockAlign and nChannels; `runFlag` (RunFlag); `isRender`;
// `prerollCount` (capture packets still to skip after a start) and `framesThisPeriod` (capture frames
// written since the period began); `ChannelAddress(channel)`, the channel's sample at the current position;
// and `Advance(frames)`, the end of a period.
#pragma once

#include <wdm.h>

#include "engine/sample_io.h"
#include "engine/stream_client.h"

class CWaveEndpoint;

// Bytes of one channel's sample in frames of blockAlign bytes; 0 (which the sample routines refuse) for a
// format without channels. Asked once per packet and channel, so the usual mono and stereo skip the divide.
inline uint32_t WaveSampleBytes(uint32_t blockAlign, uint32_t channels) {
    if (channels == 2) return blockAlign >> 1;
    if (channels == 1) return blockAlign;
    // A format change to no channels keeps the endpoint's clients attached; they must not divide by it.
    return channels ? blockAlign / channels : 0;
}

template <class Endpoint = CWaveEndpoint>
class CWaveClient : public CStreamClient {
  public:
    // Owner and channel; the ring bounds come with the endpoint's open and format changes.
    void Setup(Endpoint* owner, int32_t channel) {
        endpoint = owner;
        isFirstChannel = channel == 0;
        index = channel;
        start = end = current = nullptr;
    }

    void BeginPeriod() override {
        current = endpoint->ChannelAddress(index);
        if (isFirstChannel && !endpoint->isRender) endpoint->framesThisPeriod = 0;
    }

    // The pre-roll counts calls, one per packet, that is bus intervals.
    void WriteToClient(const int32_t* data, int frames, uint32_t strideBytes) override {
        if (isFirstChannel) {
            if (endpoint->prerollCount != 0) {
                endpoint->prerollCount -= 1;
            } else {
                endpoint->framesThisPeriod += static_cast<uint32_t>(frames);
            }
        }
        if (!endpoint->runFlag.running || endpoint->prerollCount != 0 || endpoint->framesThisPeriod == 0)
            return;
        WriteWorkSamples(start, end, &current, data, frames, Step(), Width(), strideBytes);
    }

    // Reads from the endpoint's position, not from `current`: render rings move only at the period's end.
    // A format the sample routines cannot read gives nothing, so the router plays silence rather than
    // whatever its scratch held.
    int ReadFromClient(int32_t* work, int frames) override {
        if (!endpoint->runFlag.running) return 0;
        return ReadWorkSamples(start, end, endpoint->ChannelAddress(index), work, frames, Step(), Width());
    }

    void MixFromClient(int32_t* work, int frames) override {
        if (!endpoint->runFlag.running) return;
        MixWorkSamples(start, end, endpoint->ChannelAddress(index), work, frames, Step(), Width());
    }

    void Advance(int frames) override {
        if (isFirstChannel) endpoint->Advance(frames);
    }

    Endpoint* endpoint = nullptr;
    int32_t isFirstChannel = 0;
    int32_t index = 0;
    uint8_t* start = nullptr;    // the channel's first sample: buffer + index x bytes per sample
    uint8_t* end = nullptr;      // the wrap bound: buffer end + index x bytes per sample
    uint8_t* current = nullptr;  // where the next captured sample goes

  private:
    uint32_t Step() const { return endpoint->format.nBlockAlign; }
    uint32_t Width() const {
        return WaveSampleBytes(endpoint->format.nBlockAlign, endpoint->format.nChannels);
    }
};
