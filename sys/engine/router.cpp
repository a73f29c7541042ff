/*
 * Joins stream clients to a unit's interleaved 32-bit device frames, one client list per channel
 * and direction. Attach and Detach take the engine mutex around their Locked forms, which edit the
 * lists under the spin lock and post stream commands only after dropping it. The first set to
 * arrive starts the engine and the last to leave stops it. The data path walks the same lists
 * under the spin lock its caller holds, so it takes no lock itself. Init must come before all of
 * this, since it sets up the lists, the counts and the lock.
 */
#include "engine/router.h"

#include <wdm.h>

#include "engine/sample_io.h"

namespace {

inline constexpr int kUnitRenderChannels = 6;
inline constexpr int kUnitCaptureChannels = 10;

// Keeps every later index inside mixScratch and silence; a negative count becomes 0, so the loops
// do nothing.
inline int BoundFrames(int frameCount) {
    if (frameCount < 0) return 0;
    return frameCount > kMixScratchFrames ? kMixScratchFrames : frameCount;
}

// A work sample as the device plays it: clipped to 24 bits, in bits 31..8 of its output word.
inline int32_t DeviceWord(int32_t sample) {
    // Clipping comes before the shift, or the high bits of a loud mix would be lost and its sign
    // could flip. The shift is done unsigned to stay defined for negative samples: 1 becomes 256
    // and -1 becomes 0xFFFFFF00.
    if (sample > kWorkSampleMax) sample = kWorkSampleMax;
    if (sample < kWorkSampleMin) sample = kWorkSampleMin;
    return static_cast<int32_t>(static_cast<uint32_t>(sample) << 8);
}

// Clipped work samples (or zeros when work is null) into one channel's slots of interleaved device frames;
// a fixed frame stride lets the compiler vectorise the clipping.
template <int Stride>
void StoreDeviceWords(int32_t* __restrict out, const int32_t* __restrict work, int frames, int stride) {
    // A Stride of 0 selects the run-time stride; otherwise the last argument is ignored.
    const int step = Stride ? Stride : stride;
    if (!work) {
        for (int j = 0; j < frames; ++j) out[j * step] = 0;
        return;
    }
    for (int j = 0; j < frames; ++j) out[j * step] = DeviceWord(work[j]);
}

}  // namespace

void CRouter::Init(IRouterEngine* owner, CDeviceHost* deviceHost) {
    renderChannels = kUnitRenderChannels;
    captureChannels = kUnitCaptureChannels;
    // Each channel has one 4-byte word per frame, which makes 24 bytes for 6 render channels and
    // 40 for 10 capture channels.
    renderFrameBytes = renderChannels * 4;
    captureFrameBytes = captureChannels * 4;
    for (int i = 0; i < kRouterChannelSlots; ++i) {
        renderLists[i].Clear();
        captureLists[i].Clear();
    }
    RtlZeroMemory(silence, sizeof(silence));
    frameNumber = 0;
    engine = owner;
    host = deviceHost;
    timerResolution = nullptr;
    lock = 0;
    clientCount = 0;
    setCount = 0;
    midiReevaluationDue = 0;
}

int CRouter::Attach(ChannelSet* set) {
    EventMutexHolder mutex(engine->EngineMutex());
    mutex.Acquire();
    int attached = AttachLocked(set);
    // Taken before the mutex is released, because the flag is guarded by it. An attach can make it
    // due as well, when a failed start goes through DetachLocked.
    int reevaluate = TakeMidiReevaluation();
    mutex.Release();
    if (reevaluate) ReevaluateMidiInLite();
    return attached;
}

void CRouter::Detach(ChannelSet* set) {
    EventMutexHolder mutex(engine->EngineMutex());
    mutex.Acquire();
    DetachLocked(set);
    int reevaluate = TakeMidiReevaluation();
    mutex.Release();
    // The re-evaluation takes the USB-MIDI engine mutex, which is never held together with the engine mutex.
    if (reevaluate) ReevaluateMidiInLite();
}

int CRouter::AttachLocked(ChannelSet* set) {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    // A second attach must not list the clients or count the set twice.
    if (set->attached) {
        holder.Release();
        return 0;
    }
    int first = setCount == 0;
    for (int i = 0; i < renderChannels; ++i) {
        // A slot may be empty, and only a client that Append accepts is counted, matching the
        // decrement after Unlink in DetachLocked.
        if (set->render[i] && renderLists[i].Append(set->render[i])) clientCount += 1;
    }
    for (int i = 0; i < captureChannels; ++i) {
        if (set->capture[i] && captureLists[i].Append(set->capture[i])) clientCount += 1;
    }
    set->attached = 1;
    setCount += 1;
    engine->AddStream();
    // PostStreamCommand waits for its result, which is not possible with a spin lock held. The
    // engine mutex still keeps other attaches and detaches out.
    holder.Release();
    if (!first) return 1;

    AcquireTimerResolution();
    SyncEngine();
    // Here 0 means failure, which includes an engine thread that is not running. DetachLocked then
    // undoes the whole attach: lists, counts, timer resolution and the AddStream.
    if (StartEngine() != 0) return 1;
    DetachLocked(set);
    return 0;
}

void CRouter::DetachLocked(ChannelSet* set) {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    // Makes a repeated detach harmless to the counts, so setCount reaches 0 only when the last
    // attached set leaves.
    if (!set->attached) {
        holder.Release();
        return;
    }
    set->attached = 0;
    for (int i = 0; i < renderChannels; ++i) {
        if (set->render[i] && renderLists[i].Unlink(set->render[i])) clientCount -= 1;
    }
    for (int i = 0; i < captureChannels; ++i) {
        if (set->capture[i] && captureLists[i].Unlink(set->capture[i])) clientCount -= 1;
    }
    setCount -= 1;
    int last = setCount == 0;
    holder.Release();

    if (last) {
        ReleaseTimerResolution();
        StopEngine();
    }
    // Without the lock: the settings store may commit its pending record here.
    engine->RemoveStream();
    // Read after RemoveStream, because that call may commit the pending change and so clear the
    // mask.
    if (engine->GetSettingsChangeMask() == 0) midiReevaluationDue = 1;
}

// Reading also clears, so several detaches under one hold of the mutex lead to a single
// re-evaluation.
int CRouter::TakeMidiReevaluation() {
    int due = midiReevaluationDue;
    midiReevaluationDue = 0;
    return due;
}

void CRouter::Tick(int32_t usbFrameNumber) {
    frameNumber = usbFrameNumber;
    for (int i = 0; i < captureChannels; ++i) {
        for (CStreamClient* c = captureLists[i].head; c; c = c->next) c->BeginPeriod();
    }
    for (int i = 0; i < renderChannels; ++i) {
        for (CStreamClient* c = renderLists[i].head; c; c = c->next) c->BeginPeriod();
    }
}

void CRouter::DistributeCapture(const uint8_t* frames, int frameCount) {
    if (frameCount <= 0) return;
    for (int i = 0; i < captureChannels; ++i) {
        // Points at the channel's first word; the client then steps a whole frame at a time.
        // Channel 3 starts at byte 12 and, with 40-byte frames, has its next sample at byte 52.
        const int32_t* data = reinterpret_cast<const int32_t*>(frames + 4 * i);
        for (CStreamClient* c = captureLists[i].head; c; c = c->next) {
            c->WriteToClient(data, frameCount, static_cast<uint32_t>(captureFrameBytes));
        }
    }
}

int CRouter::MixRender(int32_t* out, int frameCount) {
    int frames = BoundFrames(frameCount);
    for (int i = 0; i < renderChannels; ++i) MixChannel(i, out, frames);
    return frames;
}

void CRouter::MixChannel(int channel, int32_t* out, int frames) {
    int wrote = 0;
    for (CStreamClient* c = renderLists[channel].head; c; c = c->next) {
        if (!wrote) {
            // The first client that delivers fills the scratch and later ones are mixed into it.
            // One that answers 0 leaves wrote at 0, so the next client reads instead of mixing
            // into stale samples, and the scratch needs no zeroing between channels.
            wrote = c->ReadFromClient(mixScratch, frames);
        } else {
            c->MixFromClient(mixScratch, frames);
        }
    }
    // Nobody gave samples: the channel is silent (what clipping a zeroed scratch would store).
    if (renderChannels == kUnitRenderChannels) {
        // Clipping happens once here, on the finished sum, so loud clients can still cancel each
        // other out while mixing.
        StoreDeviceWords<kUnitRenderChannels>(out + channel, wrote ? mixScratch : nullptr, frames, 0);
    } else {
        StoreDeviceWords<0>(out + channel, wrote ? mixScratch : nullptr, frames, renderChannels);
    }
}

int CRouter::WriteSilence(int32_t* out, int frameCount) {
    int frames = BoundFrames(frameCount);
    const int stride = renderChannels;
    for (int j = 0; j < frames; ++j) {
        int32_t word = DeviceWord(silence[j]);
        for (int i = 0; i < stride; ++i) out[j * stride + i] = word;
    }
    return frames;
}

void CRouter::Advance(int frameCount) {
    for (int i = 0; i < captureChannels; ++i) {
        for (CStreamClient* c = captureLists[i].head; c; c = c->next) c->Advance(frameCount);
    }
    for (int i = 0; i < renderChannels; ++i) {
        for (CStreamClient* c = renderLists[i].head; c; c = c->next) c->Advance(frameCount);
    }
}

int32_t CRouter::SyncEngine() {
    return engine->PostStreamCommand(STREAM_COMMAND_SYNC);
}

int32_t CRouter::StartEngine() {
    return engine->PostStreamCommand(STREAM_COMMAND_START);
}

int32_t CRouter::StopEngine() {
    return engine->PostStreamCommand(STREAM_COMMAND_STOP);
}

void CRouter::SendVendorRequest(uint16_t value) {
    engine->SendVendorRequest(value);
}

ULONG CRouter::GetCurrentFrameNumber() {
    return engine->GetCurrentFrameNumber();
}

void CRouter::AcquireTimerResolution() {
    // Null until the stream engine sets it, and then skipped. Only the first attach and the last
    // detach call this pair, which keeps the reference balanced.
    if (timerResolution) timerResolution->Acquire();
}

void CRouter::ReleaseTimerResolution() {
    if (timerResolution) timerResolution->Release();
}

void CRouter::ReevaluateMidiInLite() {
    engine->ReevaluateMidiInLite();
}
