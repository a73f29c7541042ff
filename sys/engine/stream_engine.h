// The per-device audio streaming engine: the isochronous transfer rings, the router, the engine thread with
// its two command channels, start and stop with rollback, pacing of the output by the input, start-up
// alignment and error recovery.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "core/kernel_utils.h"
#include "core/transfer_pool.h"
#include "engine/router.h"
#include "engine/sample_accumulator.h"
#include "engine/stall_counter.h"

class CDeviceCore;
class CDeviceHost;
class CPipeBinder;
class CAudioPipeBinder;
class CStreamEngine;

// Channels and frame sizes of the two directions (32-bit samples).
inline constexpr int32_t kOutputChannels = 6;
inline constexpr int32_t kInputChannels = 10;
inline constexpr int32_t kOutputFrameBytes = kOutputChannels * 4;
inline constexpr int32_t kInputFrameBytes = kInputChannels * 4;

// The state both rings share; they differ in their pool and in what a completion does.
template <class Pool, bool IsInput>
class CTransferRing : public CTransferOwner {
  public:
    void Init(CStreamEngine* owner, CPipeBinder* pipeBinder);
    // Clears the stopping flag, initialises the lock, empties the pool (nothing is freed).
    void Reset();
    // Cancels what is in flight and waits until the last transfer has been given back.
    void Stop();
    NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, CTransferEntry* entry) override;
    // Takes a free entry, readies its IRP and makes this ring its owner; null when none is free.
    CIsoTransferEntry* TakeTransfer();

    volatile LONG stopping = 0;
    KEVENT stopEvent{};
    KSPIN_LOCK lock = 0;
    CStreamEngine* engine = nullptr;
    CPipeBinder* binder = nullptr;
    Pool pool;
};

class COutputTransferRing : public CTransferRing<OutputTransferPool, false> {
  public:
    int Submit(CIsoTransferEntry* entry);
};

class CInputTransferRing : public CTransferRing<InputTransferPool, true> {
  public:
    int Rearm();
    // One transfer of n packets instead of the entry's own count (the entry keeps its count).
    int RearmWithLength(int32_t packets);

    int32_t packetBytes = 0;
};

// URB builders of the isochronous transfers.
void InitIsoUrb(CIsoTransferEntry* entry);
ULONG LayoutOutputPackets(CIsoTransferEntry* entry, ULONG frames, ULONG packets);
ULONG LayoutInputPackets(CIsoTransferEntry* entry, ULONG packetBytes, ULONG packets);
void BuildVendorDeviceRequest(PURB urb, USHORT value, UCHAR request);

// Layer 1: transfers, routing and pacing.
class CStreamTransport {
  public:
    virtual void RequestRestart() {}
    virtual void OnTransferError() {}

    CDeviceHost* host = nullptr;
    CDeviceCore* core = nullptr;
    COutputTransferRing outputRing;
    CInputTransferRing inputRing;
    CRouter router;
    volatile LONG errorFlag = 0;
    StallCounter stallCounter;
    int32_t nominalFramesPerPacket = 44;
    int32_t silence[256] = {};
    SampleAccumulator accumulator{};
    int32_t alignmentPacketCount = 0;
    KEVENT inputSyncEvent{};

  protected:
    ~CStreamTransport() = default;
};

class CEngineThread : public CSystemThread {
  public:
    int32_t OnEvent0() override;  // lifecycle
    int32_t OnEvent1() override;  // stream
    int32_t OnEvent2() override;  // restart
    CStreamEngine* owner = nullptr;
};

// Layer 2: the engine thread and its commands.
class CStreamController : public CStreamTransport {
  public:
    virtual int32_t OnStreamCommand() = 0;
    virtual int32_t OnLifecycleCommand() = 0;
    virtual void OnRestartRequest() = 0;

    CEngineThread thread;
    KEVENT engineMutex{};
    KEVENT streamDone{};
    KEVENT lifecycleDone{};
    int32_t streamCommand = 0;
    int32_t streamResult = 0;
    int32_t lifecycleCommand = 0;
    int32_t lifecycleResult = 0;
    int32_t mode = 0;          // 0 stopped, 1 started
    int32_t suspendState = 0;  // 0 running, 1 suspended, 2 stopped and held

  protected:
    ~CStreamController() = default;
};

// Lifecycle and stream command codes.
enum : int32_t {
    LIFECYCLE_RESUME = 0,
    LIFECYCLE_SUSPEND = 1,
    LIFECYCLE_STOP_AND_HOLD = 2,
    LIFECYCLE_END = 3,
};

// Layer 3: the engine as the device core sees it.
class CStreamEngine final : public CStreamController, public IRouterEngine {
  public:
    CStreamEngine();

    void RequestRestart() override;
    void OnTransferError() override;
    int32_t OnStreamCommand() override;
    int32_t OnLifecycleCommand() override;
    void OnRestartRequest() override;

    // Device core entries.
    void InitObjects();
    void Init(CAudioPipeBinder* outBinder, CAudioPipeBinder* inBinder, CDeviceHost* deviceHost,
              TimerResolutionRef* resolution, int32_t unit);
    int StartThread();
    void Terminate();
    int32_t Resume();
    int32_t Suspend();
    void OnTimerTick();
    int32_t GetUnitIndex() const;

    // Command channels; the caller holds the engine mutex.
    int32_t PostStreamCommand(int32_t code) override;
    int32_t PostLifecycleCommand(int32_t code);

    // IRouterEngine
    PKEVENT EngineMutex() override { return &engineMutex; }
    void ReevaluateMidiInLite() override;
    void SendVendorRequest(uint16_t value) override;
    ULONG GetCurrentFrameNumber() override;
    void AddStream() override;
    void RemoveStream() override;
    ULONG GetSettingsChangeMask() override;

    // Start and stop (engine thread).
    int Start();
    void Stop();
    int AllocateTransfers();
    void FreeTransfers();
    int PrimeInput();
    int PrimeOutput();
    int StartTransfers();
    void UpdateNominalFrames();
    void InitSampleAccumulator();
    void CheckRecovery(int active);

    // Completion work (DISPATCH_LEVEL, under the completing ring's lock when the transfer succeeded).
    void OnInputComplete(CIsoTransferEntry* entry, int failed);
    void OnOutputComplete(CIsoTransferEntry* entry, int failed);
    int SubmitOutputTransfer(int32_t frames);
    int SubmitSilenceTransfer(int32_t frames);
    int SubmitShortenedSilence(int32_t frames, int32_t packets);
    int32_t DeliverInputTransfer(CIsoTransferEntry* entry);
    int32_t CountInputFrames(CIsoTransferEntry* entry);

    // Unit sync table access for this unit, through the settings dispatcher (which linked units share).
    int32_t Sync(uint32_t code, ULONG_PTR value = 0);
    KIRQL LockRouter();
    void UnlockRouter(KIRQL irql);
    void SignalInputSync();

    CAudioPipeBinder* outputBinder = nullptr;
    CAudioPipeBinder* inputBinder = nullptr;
    int32_t unitIndex = 0;
    // The period length and count of the latency level this start allocated for; a level committed while
    // streaming takes effect at the next start.
    int32_t periodMs = 1;
    int32_t periodCount = 2;
    // Frames one output packet carries at most (wMaxPacketSize / 24): every output submission keeps its
    // frames within its packets, whatever count the input side hands it.
    int32_t outputPacketFrames = 0;

  private:
    int InputPresent() const;
    int OutputPresent() const;
    int HighSpeed() const;
    int32_t Settings(uint32_t code, ULONG_PTR a = 0, ULONG_PTR b = 0) const;
    int32_t RunStartCommand();
    int32_t RunStopCommand();
    void RunResume();
    void RunSuspend();
    void RunStopAndHold();
    void RunRestart();
    void ResetUnitSync();
};
