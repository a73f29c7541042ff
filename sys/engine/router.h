// The router: the meeting point between a unit's transfer rings and its stream clients. Every period it
// hands each captured device channel to that channel's capture clients and mixes each device output channel
// from its render clients; it starts the stream engine when the first channel set arrives and stops it when
// the last one leaves.
#pragma once

#include <wdm.h>

#include "core/kernel_utils.h"
#include "engine/stream_client.h"

class CDeviceHost;

// Frames the mix scratch and the silence buffer hold: the most one MixRender or WriteSilence can produce.
inline constexpr int kMixScratchFrames = 23040;

// Stream commands of the engine's command channel that the router posts.
enum : int32_t {
    STREAM_COMMAND_START = 0,
    STREAM_COMMAND_STOP = 1,
    STREAM_COMMAND_SYNC = 2,
};

// What the router needs of the unit it belongs to: the stream engine's mutex and command channel, the
// services it forwards, and the device host's settings store. The stream engine implements it.
class IRouterEngine {
  public:
    // The engine mutex (a synchronization event used through EventMutexHolder).
    virtual PKEVENT EngineMutex() = 0;
    // Posts a stream command and waits for its result; 0 at once when the engine thread is not running. The
    // caller holds the engine mutex.
    virtual int32_t PostStreamCommand(int32_t code) = 0;
    // The device core's re-evaluation of the MIDI-input light-load option; takes the USB-MIDI engine mutex,
    // so it is never called with the engine mutex held.
    virtual void ReevaluateMidiInLite() = 0;
    virtual void SendVendorRequest(uint16_t value) = 0;
    virtual ULONG GetCurrentFrameNumber() = 0;
    // The settings store's stream count, through the host's settings callback. AddStream is called with the
    // router's lock held (the store's lock nests inside it), RemoveStream without.
    virtual void AddStream() = 0;
    virtual void RemoveStream() = 0;
    // The settings store's change mask: 0 when no settings change is pending.
    virtual ULONG GetSettingsChangeMask() = 0;

  protected:
    ~IRouterEngine() = default;
};

class CRouter {
  public:
    // 6 render and 10 capture channels, empty lists, zeroed silence, no clients.
    void Init(IRouterEngine* owner, CDeviceHost* deviceHost);

    // At PASSIVE_LEVEL, with no spin lock held. Attach returns 1 when the set was attached, 0 when it was
    // already attached or the engine did not start (then the set is detached again).
    int Attach(ChannelSet* set);
    void Detach(ChannelSet* set);
    // The same, for callers that hold the engine mutex. A MIDI-input re-evaluation that a detach makes due
    // is left pending for whoever releases the mutex (TakeMidiReevaluation).
    int AttachLocked(ChannelSet* set);
    void DetachLocked(ChannelSet* set);
    // 1 (and cleared) when a detach asked for the MIDI-input re-evaluation; read under the engine mutex.
    int TakeMidiReevaluation();

    // Data path: called by the stream engine at DISPATCH_LEVEL with `lock` held.
    void Tick(int32_t usbFrameNumber);
    // Hands frameCount captured device frames (captureFrameBytes apart) to the capture clients.
    void DistributeCapture(const uint8_t* frames, int frameCount);
    // Mixes every render channel into device output frames at out; returns the frames written, which is
    // frameCount bounded to 0 .. kMixScratchFrames.
    int MixRender(int32_t* out, int frameCount);
    // Silent device output frames; bounded and returned as MixRender's.
    int WriteSilence(int32_t* out, int frameCount);
    void Advance(int frameCount);
    int HasClients() const { return clientCount != 0; }

    // Facade over the engine.
    int32_t SyncEngine();
    int32_t StartEngine();
    int32_t StopEngine();
    void SendVendorRequest(uint16_t value);
    ULONG GetCurrentFrameNumber();
    void AcquireTimerResolution();
    void ReleaseTimerResolution();
    void ReevaluateMidiInLite();

    ClientList renderLists[kRouterChannelSlots];
    ClientList captureLists[kRouterChannelSlots];
    int32_t mixScratch[kMixScratchFrames];
    int32_t silence[kMixScratchFrames];
    int32_t renderChannels;
    int32_t captureChannels;
    int32_t renderFrameBytes;
    int32_t captureFrameBytes;
    int32_t frameNumber;  // the USB frame number of the latest Tick
    IRouterEngine* engine;
    CDeviceHost* host;
    // Guards the lists, clientCount, setCount, every ChannelSet::attached and every RunFlag bound to it; the
    // stream engine holds it while it drives the data path.
    KSPIN_LOCK lock;
    int32_t clientCount;  // clients listed by the attached sets
    // The unit's reference of the 1 ms timer resolution; set by the stream engine after Init.
    TimerResolutionRef* timerResolution;
    // Attached sets. The engine runs while one is attached: counting sets rather than clients keeps a set
    // without clients in range from starting a running engine again or stopping it under another set.
    int32_t setCount;
    int32_t midiReevaluationDue;  // guarded by the engine mutex

  private:
    void MixChannel(int channel, int32_t* out, int frames);
};
