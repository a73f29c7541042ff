/*
 * Runs a unit's isochronous audio streaming from start to teardown. An engine thread carries out
 * the start, stop, suspend, resume and restart commands posted to it. A start allocates the
 * transfers, selects the streaming settings, queues input, waits for it to align and then queues
 * silent output; from there each completion goes to the alignment and pacing work, which can
 * submit further transfers through the engine. mode and suspendState hold what was asked for,
 * while errorFlag and the stall counter let the timer tick request a restart when an error stands.
 */
#include "engine/stream_engine.h"

#include "engine/alignment.h"

#include "core/device_core.h"
#include "core/device_host.h"
#include "core/settings_store.h"
#include "core/usb_config.h"

namespace {

constexpr ULONG kIsoFlagsOut = USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kIsoFlagsIn = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
// The longest wait for the first aligned input completion at start. Every level's priming completes within
// 70 ms on a working device; a device that never delivers input must fail the start instead of holding the
// engine thread for ever.
constexpr LONGLONG kInputSyncTimeout = -2 * 10000000LL;

_URB_ISOCH_TRANSFER* IsoUrb(CIsoTransferEntry* entry) {
    return &entry->Urb()->UrbIsochronousTransfer;
}

}  // namespace

// ---- URB builders ----

void InitIsoUrb(CIsoTransferEntry* entry) {
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    // Zeroing the whole URB wipes the packet offsets, lengths and statuses of its last use, so the
    // layout, buffer and pipe handle have to be filled in after this call, and again for every
    // submission.
    RtlZeroMemory(urb, static_cast<SIZE_T>(entry->urbSize));
    urb->Hdr.Length = static_cast<USHORT>(entry->urbSize);
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->NumberOfPackets = static_cast<ULONG>(entry->packetCount);
    urb->TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
}

ULONG LayoutOutputPackets(CIsoTransferEntry* entry, ULONG frames, ULONG packets) {
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    ULONG b = static_cast<ULONG>(entry->frameBytes);
    for (ULONG i = 0; i < packets; ++i) {
        // Packet i starts at the rounded-down share i * frames / packets, so each packet ends
        // where the next begins and the lengths add up to exactly b * frames. With 44 frames over
        // 8 packets the bounds are 0, 5, 11, 16, 22, 27, 33, 38, 44, which gives packets of 5 and
        // 6 frames in turn. The product is formed in 64 bits and cannot wrap.
        ULONG offset = b * static_cast<ULONG>((static_cast<ULONGLONG>(i) * frames) / packets);
        ULONG end = b * static_cast<ULONG>((static_cast<ULONGLONG>(i + 1) * frames) / packets);
        urb->IsoPacket[i].Offset = offset;
        urb->IsoPacket[i].Length = end - offset;
    }
    return b * frames;
}

ULONG LayoutInputPackets(CIsoTransferEntry* entry, ULONG packetBytes, ULONG packets) {
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    // Input packets get fixed slots of the full packet size, as the device decides how much each
    // one carries. Only the offsets are set here; the USB stack writes each packet's received
    // length on completion, and the frame counting reads it from there.
    for (ULONG i = 0; i < packets; ++i) urb->IsoPacket[i].Offset = i * packetBytes;
    return packets * packetBytes;
}

void BuildVendorDeviceRequest(PURB urb, USHORT value, UCHAR request) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* r = &urb->UrbControlVendorClassRequest;
    r->Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    r->Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    // The request has no data stage: value and request code carry everything, so buffer and length
    // stay empty and the zero flags mean host to device.
    r->TransferFlags = 0;
    r->TransferBufferLength = 0;
    r->TransferBuffer = nullptr;
    r->TransferBufferMDL = nullptr;
    r->UrbLink = nullptr;
    r->RequestTypeReservedBits = 0;
    r->Request = request;
    r->Value = value;
    r->Index = 0;
}

// ---- rings ----

template <class Pool, bool IsInput>
void CTransferRing<Pool, IsInput>::Init(CStreamEngine* owner, CPipeBinder* pipeBinder) {
    engine = owner;
    binder = pipeBinder;
    if constexpr (IsInput)
        pool.InitInput(pipeBinder);
    else
        pool.InitOutput(pipeBinder);
}

template <class Pool, bool IsInput>
void CTransferRing<Pool, IsInput>::Reset() {
    stopping = 0;
    // Setting the lock up anew is only allowed while nobody can hold it, and clearing the
    // in-flight count only while no transfer is outstanding, so this belongs before the first
    // submission.
    KeInitializeSpinLock(&lock);
    pool.inFlight = 0;
    pool.entryCount = 0;
    pool.maxInFlight = 0;
    pool.ResetEntries();
}

template <class Pool, bool IsInput>
CIsoTransferEntry* CTransferRing<Pool, IsInput>::TakeTransfer() {
    auto* entry = static_cast<CIsoTransferEntry*>(pool.TakeFreeEntryLocked());
    if (!entry) return nullptr;
    // An IRP that has completed once must be reinitialised before it can be sent down again.
    IoReuseIrp(entry->irp, STATUS_SUCCESS);
    entry->PrepareSubmit(this);
    return entry;
}

template <class Pool, bool IsInput>
NTSTATUS CTransferRing<Pool, IsInput>::OnTransferComplete(PDEVICE_OBJECT, PIRP irp,
                                                          CTransferEntry* transfer) {
    auto* entry = static_cast<CIsoTransferEntry*>(transfer);
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    // USBD status codes mark errors with the top bit, so a negative value is a failure. The IRP's
    // status is tested as well, and either one is enough to fail the transfer.
    int failed = static_cast<int32_t>(urb->Hdr.Status) < 0 || irp->IoStatus.Status != STATUS_SUCCESS;
    SpinLockHolder holder(&lock);
    if (failed)
        engine->OnTransferError();
    else
        holder.Acquire();
    if (!stopping) {
        if constexpr (IsInput)
            engine->OnInputComplete(entry, failed);
        else
            engine->OnOutputComplete(entry, failed);
    }
    // The entry goes back only after the handler has returned, because the handler still reads its
    // packets and buffer. A transfer submitted from inside the handler therefore needs another
    // free entry.
    pool.GiveBack(entry);
    // Read the flag again after the give-back, on both paths: a stop that began after the first read (the
    // failed path reads it without the lock) must still be woken by whoever leaves the pool idle.
    if (stopping && pool.IsIdle()) KeSetEvent(&stopEvent, IO_NO_INCREMENT, FALSE);
    holder.Release();
    // This status stops the I/O manager from completing the IRP any further, so the entry keeps it
    // for the next submission.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

template <class Pool, bool IsInput>
void CTransferRing<Pool, IsInput>::Stop() {
    // The event has to be ready before the flag goes up, because a completion may signal it as
    // soon as it sees the flag. Idleness is sampled under the lock: if the pool is idle, no
    // completion is left to set the event and a wait would never end.
    KeInitializeEvent(&stopEvent, NotificationEvent, FALSE);
    SpinLockHolder holder(&lock);
    holder.Acquire();
    InterlockedExchange(&stopping, 1);
    int idle = pool.IsIdle();
    holder.Release();
    if (!idle) {
        // Cancelling happens with the lock released, since a completion that runs during the
        // cancel may need it. The wait lasts until the final entry is given back, after which the
        // caller may change the pipe setting or free the buffers.
        pool.CancelEntries();
        KeWaitForSingleObject(&stopEvent, Executive, KernelMode, FALSE, nullptr);
    }
    InterlockedExchange(&stopping, 0);
}

// The ring's member functions are defined in this file, so these two instantiations are what other
// files link against.
template class CTransferRing<OutputTransferPool, false>;
template class CTransferRing<InputTransferPool, true>;

int COutputTransferRing::Submit(CIsoTransferEntry* entry) {
    IsoUrb(entry)->PipeHandle = binder->pipeHandle;
    return binder->SubmitTransfer(entry);
}

namespace {
// Builds and submits an input transfer of `packets` packets on an entry taken from the ring.
int SubmitInput(CInputTransferRing* ring, CIsoTransferEntry* entry, ULONG packets) {
    InitIsoUrb(entry);
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    // Never more packets than the entry's URB has room for.
    if (packets > static_cast<ULONG>(entry->packetCount)) packets = static_cast<ULONG>(entry->packetCount);
    urb->NumberOfPackets = packets;
    // InitIsoUrb leaves only the start-as-soon-as-possible flag; without the direction bit the
    // transfer would be taken for output.
    urb->TransferFlags = kIsoFlagsIn;
    ULONG total = LayoutInputPackets(entry, static_cast<ULONG>(ring->packetBytes), packets);
    urb->TransferBuffer = entry->GetBuffer();
    urb->TransferBufferLength = total;
    urb->PipeHandle = ring->binder->pipeHandle;
    return ring->binder->SubmitTransfer(entry);
}
}  // namespace

int CInputTransferRing::Rearm() {
    CIsoTransferEntry* entry = TakeTransfer();
    if (!entry) return 0;
    return SubmitInput(this, entry, static_cast<ULONG>(entry->packetCount));
}

int CInputTransferRing::RearmWithLength(int32_t packets) {
    CIsoTransferEntry* entry = TakeTransfer();
    if (!entry) return 0;
    return SubmitInput(this, entry, static_cast<ULONG>(packets));
}

// ---- engine thread ----

int32_t CEngineThread::OnEvent0() {
    // The three handlers serve the lifecycle channel, the stream channel and the restart request,
    // matching the numbers 0, 1 and 2 passed to thread.Request.
    return owner->OnLifecycleCommand();
}

int32_t CEngineThread::OnEvent1() {
    owner->OnStreamCommand();
    return 0;
}

int32_t CEngineThread::OnEvent2() {
    owner->OnRestartRequest();
    return 0;
}

// ---- construction and initialisation ----

CStreamEngine::CStreamEngine() {
    for (auto& list : router.renderLists) list = ClientList{};
    for (auto& list : router.captureLists) list = ClientList{};
}

void CStreamEngine::InitObjects() {
    outputRing.Reset();
    inputRing.Reset();
    KeInitializeEvent(&streamDone, NotificationEvent, FALSE);
    KeInitializeEvent(&lifecycleDone, NotificationEvent, FALSE);
    thread.InitEvents();
    thread.owner = nullptr;
    mode = 0;
    InitializeEventMutex(&engineMutex);
}

void CStreamEngine::Init(CAudioPipeBinder* outBinder, CAudioPipeBinder* inBinder, CDeviceHost* deviceHost,
                         TimerResolutionRef* resolution, int32_t unit) {
    // host comes first because OutputPresent and InputPresent read the stream summary through it.
    // With a null host both report absent and neither ring is bound to the engine.
    host = deviceHost;
    outputBinder = outBinder;
    inputBinder = inBinder;
    unitIndex = unit;
    // A provisional value, the whole frames per millisecond of 44100; each start replaces it
    // through UpdateNominalFrames.
    nominalFramesPerPacket = 44;
    RtlZeroMemory(silence, sizeof silence);
    errorFlag = 0;
    if (OutputPresent()) outputRing.Init(this, outBinder);
    if (InputPresent()) inputRing.Init(this, inBinder);
    router.Init(this, deviceHost);
    stallCounter.Init();
    KeInitializeEvent(&inputSyncEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&streamDone, NotificationEvent, FALSE);
    KeInitializeEvent(&lifecycleDone, NotificationEvent, FALSE);
    thread.InitEvents();
    thread.owner = nullptr;
    mode = 0;
    suspendState = 0;
    router.timerResolution = resolution;
}

int CStreamEngine::StartThread() {
    thread.owner = this;
    return thread.Start();
}

int32_t CStreamEngine::GetUnitIndex() const {
    return core ? unitIndex : 0;
}
int CStreamEngine::InputPresent() const {
    return host && host->streamSummary.inputPresent != 0;
}
int CStreamEngine::OutputPresent() const {
    return host && host->streamSummary.outputPresent != 0;
}
int CStreamEngine::HighSpeed() const {
    return host && host->highSpeed != 0;
}

int32_t CStreamEngine::Settings(uint32_t code, ULONG_PTR a, ULONG_PTR b) const {
    return host->settingsCallback.Call(code, a, b);
}

int32_t CStreamEngine::Sync(uint32_t code, ULONG_PTR value) {
    return Settings(code, static_cast<ULONG_PTR>(GetUnitIndex()), value);
}

// ---- command channels ----

int32_t CStreamEngine::PostStreamCommand(int32_t code) {
    // Without a running thread nobody would set streamDone, so the call gives up instead of
    // waiting for ever. There is one slot for the command and one for the result, so posts must
    // not overlap, and the engine thread itself must not post because it would wait for its own
    // answer.
    if (!thread.running) return 0;
    streamCommand = code;
    thread.Request(1);
    KeWaitForSingleObject(&streamDone, Executive, KernelMode, FALSE, nullptr);
    // streamDone is a notification event and stays set after the wait. Left set, it would let the
    // next post return at once with the previous result.
    KeResetEvent(&streamDone);
    return streamResult;
}

int32_t CStreamEngine::PostLifecycleCommand(int32_t code) {
    if (!thread.running) return 0;
    lifecycleCommand = code;
    thread.Request(0);
    KeWaitForSingleObject(&lifecycleDone, Executive, KernelMode, FALSE, nullptr);
    KeResetEvent(&lifecycleDone);
    return lifecycleResult;
}

void CStreamEngine::RequestRestart() {
    // Unlike the two command channels this does not wait, so the timer tick can call it without
    // being held up by the restart.
    thread.Request(2);
}

void CStreamEngine::Terminate() {
    EventMutexHolder holder(&engineMutex);
    holder.Acquire();
    PostLifecycleCommand(LIFECYCLE_END);
    // The answer to LIFECYCLE_END is signalled from inside the handler, while the thread is still
    // running. Only after the join can owner be cleared, because the handlers reach the engine
    // through it.
    thread.Join();
    thread.owner = nullptr;
    holder.Release();
}

int32_t CStreamEngine::Resume() {
    EventMutexHolder holder(&engineMutex);
    holder.Acquire();
    int32_t r = PostLifecycleCommand(LIFECYCLE_RESUME);
    holder.Release();
    return r;
}

int32_t CStreamEngine::Suspend() {
    EventMutexHolder holder(&engineMutex);
    holder.Acquire();
    int32_t r = PostLifecycleCommand(LIFECYCLE_SUSPEND);
    holder.Release();
    return r;
}

int32_t CStreamEngine::OnStreamCommand() {
    int32_t result;
    switch (streamCommand) {
        case STREAM_COMMAND_START:
            result = RunStartCommand();
            break;
        case STREAM_COMMAND_STOP:
            result = RunStopCommand();
            break;
        case STREAM_COMMAND_SYNC:
            // There is nothing to carry out; the answer alone tells the poster that the thread has
            // got as far as this command.
            result = 1;
            break;
        default:
            result = 0;
            break;
    }
    // The result is stored before the event is set, since the poster reads it as soon as it wakes.
    streamResult = result;
    KeSetEvent(&streamDone, IO_NO_INCREMENT, FALSE);
    return result;
}

int32_t CStreamEngine::OnLifecycleCommand() {
    int32_t result;
    switch (lifecycleCommand) {
        case LIFECYCLE_RESUME:
            RunResume();
            result = 1;
            break;
        case LIFECYCLE_SUSPEND:
            RunSuspend();
            result = 1;
            break;
        case LIFECYCLE_STOP_AND_HOLD:
            RunStopAndHold();
            result = 1;
            break;
        case LIFECYCLE_END:
            // State 2 means that an earlier stop-and-hold has already brought the streams down.
            if (suspendState != 2) RunStopAndHold();
            result = 0;
            break;
        default:
            result = 0;
            break;
    }
    lifecycleResult = result;
    KeSetEvent(&lifecycleDone, IO_NO_INCREMENT, FALSE);
    return result;
}

void CStreamEngine::OnRestartRequest() {
    RunRestart();
}

int32_t CStreamEngine::RunStartCommand() {
    // suspendState is 0 in normal operation, 1 while suspended and 2 once held. A held engine
    // refuses to start. A suspended one reports success without touching the device and only
    // records mode 1, which makes the later resume do the real start.
    if (suspendState != 0 && suspendState != 1) return 0;
    stallCounter.Reset();
    int32_t result = suspendState == 1 ? 1 : Start();
    mode = result ? 1 : 0;
    return result;
}

int32_t CStreamEngine::RunStopCommand() {
    mode = 0;
    // While suspended or held the streams are already down, so clearing mode is enough; it also
    // keeps a later resume from starting them.
    if (suspendState == 0) Stop();
    return 1;
}

// A start that fails during a resume or a restart leaves mode 1; the error flag stays set so that the stall
// watchdog asks for another restart 100 ticks later instead of leaving the unit silent.
void CStreamEngine::RunResume() {
    suspendState = 0;
    stallCounter.Reset();
    if (mode == 1 && !Start()) InterlockedExchange(&errorFlag, 1);
}

void CStreamEngine::RunSuspend() {
    suspendState = 1;
    // mode is left as it is, because RunResume decides by it whether to start the streams again.
    if (mode != 0) Stop();
    stallCounter.Reset();
}

void CStreamEngine::RunStopAndHold() {
    suspendState = 2;
    if (mode != 0) Stop();
    stallCounter.Reset();
}

void CStreamEngine::RunRestart() {
    // The request is asynchronous and may arrive after a stop or a suspend has been carried out;
    // restarting then would bring up streams that nobody asked for.
    if (suspendState != 0 || mode == 0) return;
    Stop();
    stallCounter.Reset();
    if (mode == 1 && !Start()) InterlockedExchange(&errorFlag, 1);
}

// ---- start and stop ----

void CStreamEngine::UpdateNominalFrames() {
    // 44100 gives 44 frames per packet at full speed and 44 / 8 = 5 at high speed. Half of that,
    // rounded down to 2, is the threshold for input, so a high-speed packet with 0 or 1 frames is
    // replaced by silence.
    uint32_t n = static_cast<uint32_t>(host->sampleRate) / 1000;
    if (HighSpeed()) n /= 8;
    nominalFramesPerPacket = static_cast<int32_t>(n);
}

void CStreamEngine::InitSampleAccumulator() {
    accumulator.Init(static_cast<uint32_t>(host->sampleRate), HighSpeed());
}

void CStreamEngine::ResetUnitSync() {
    Sync(SS_RESET_UNIT);
    Sync(SS_SET_SYNC_STATE, 0);
}

int CStreamEngine::Start() {
    UpdateNominalFrames();
    InitSampleAccumulator();
    // Cleared before any transfer is queued, so that a flag found set later in StartTransfers was
    // raised by this start.
    InterlockedExchange(&errorFlag, 0);
    ResetUnitSync();
    // The buffers are sized for this level; everything of this start uses the same figures.
    periodMs = Settings(SS_GET_PERIOD_MS);
    periodCount = Settings(SS_GET_PERIOD_COUNT);
    if (!AllocateTransfers()) return 0;
    if (InputPresent()) {
        int selected = inputBinder->SelectOnSetting();
        // A pipe handle is valid only for the alternate setting it was obtained with, so TakePipe
        // follows every change of setting here, before any transfer is submitted.
        inputBinder->TakePipe();
        if (!selected) {
            FreeTransfers();
            return 0;
        }
    }
    if (OutputPresent()) {
        int selected = outputBinder->SelectOnSetting();
        outputBinder->TakePipe();
        if (!selected) {
            if (InputPresent()) {
                // Input is undone in the same order as in Stop. No transfer has been queued yet,
                // so the ring is idle and its Stop returns without waiting.
                inputRing.Stop();
                inputBinder->SelectOffSetting();
                inputBinder->TakePipe();
            }
            FreeTransfers();
            return 0;
        }
    }
    if (!StartTransfers()) {
        // Some transfers may already be in flight at this point, so freeing the buffers is not
        // enough; the full stop drains the rings first.
        Stop();
        return 0;
    }
    return 1;
}

void CStreamEngine::Stop() {
    if (InputPresent()) {
        // The ring is drained before its setting is switched off, and both rings before
        // FreeTransfers, because an outstanding transfer still uses its pipe and its buffer.
        inputRing.Stop();
        inputBinder->SelectOffSetting();
        inputBinder->TakePipe();
    }
    if (OutputPresent()) {
        outputRing.Stop();
        outputBinder->SelectOffSetting();
        outputBinder->TakePipe();
    }
    // The unit's sync state is reset under the router's lock, which completion work can also take
    // through EngineUnit.
    KIRQL irql = LockRouter();
    Sync(SS_RESET_UNIT);
    UnlockRouter(irql);
    KeSetEvent(&inputSyncEvent, IO_NO_INCREMENT, FALSE);
    FreeTransfers();
    // A failed Start can pass through here too, which is why resume and restart raise the flag
    // again after a failure instead of relying on its earlier value.
    InterlockedExchange(&errorFlag, 0);
}

int CStreamEngine::AllocateTransfers() {
    int32_t p = periodMs;
    // High speed has 8 packets per millisecond, full speed one. A 4 ms period of 200-byte packets
    // at high speed needs 4 * 200 * 8 = 6400 bytes per transfer.
    int32_t k = HighSpeed() ? 8 : 1;
    int hs = HighSpeed();
    if (InputPresent()) {
        int32_t inPacket = host->streamSummary.inputPacketSize;
        inputRing.packetBytes = inPacket;
        for (auto& entry : inputRing.pool.entries) {
            if (!InitIsoTransfer(&entry, inputBinder, p, p * inPacket * k, hs, kInputChannels)) {
                // A failure part of the way through tears down the whole input pool, including the
                // entries set up before it, so Start can return without further cleanup.
                inputRing.pool.DestroyInputTransfers();
                return 0;
            }
        }
    }
    if (OutputPresent()) {
        int32_t outPacket = host->streamSummary.outputPacketSize;
        int32_t bytes = p * outPacket * k;
        if (!outputRing.pool.CreateOutputTransfers(p, bytes, hs, kOutputChannels)) {
            if (InputPresent()) inputRing.pool.DestroyInputTransfers();
            return 0;
        }
        // The buffer is rounded up to whole pages at high speed, but a packet above wMaxPacketSize is
        // refused: what bounds a transfer is its packets.
        outputPacketFrames = outPacket / kOutputFrameBytes;
    }
    return 1;
}

void CStreamEngine::FreeTransfers() {
    // Entries are destroyed whether or not they are in use, so the rings must be drained first.
    // After a failed restart the next one comes through here again, so Destroy also has to accept
    // entries that are already torn down.
    if (OutputPresent())
        for (auto& entry : outputRing.pool.entries) entry.Destroy();
    if (InputPresent())
        for (auto& entry : inputRing.pool.entries) entry.Destroy();
}

int CStreamEngine::PrimeInput() {
    // One transfer is queued per period, so the pool needs at least periodCount free entries. On
    // failure the earlier ones stay queued until Start calls Stop.
    for (int32_t i = 0; i < periodCount; ++i)
        if (!inputRing.Rearm()) return 0;
    return 1;
}

int CStreamEngine::PrimeOutput() {
    // Whole frames of one period, rounded down: 10 ms at 44100 gives 441, and 3 ms gives 132.
    int32_t frames = static_cast<int32_t>(static_cast<uint32_t>(periodMs) *
                                          static_cast<uint32_t>(host->sampleRate) / 1000);
    for (int32_t i = 0; i < periodCount; ++i)
        if (!SubmitSilenceTransfer(frames)) return 0;
    return 1;
}

int CStreamEngine::StartTransfers() {
    // Stop leaves this event signalled. Without the clear, the wait below could return at once and
    // output would be queued before input has aligned.
    KeClearEvent(&inputSyncEvent);
    if (InputPresent() && !PrimeInput()) return 0;
    if (InputPresent() && OutputPresent()) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kInputSyncTimeout;
        // The negative timeout is relative, in units of 100 ns, which makes it two seconds. The
        // event is set by SignalInputSync, which RaiseError also calls, so waking up does not by
        // itself mean that input is aligned.
        if (KeWaitForSingleObject(&inputSyncEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            return 0;
    }
    // An error during alignment still counts as a start, but no output is queued. mode becomes or
    // stays 1, so the timer tick can count the standing error and ask for a restart.
    if (errorFlag) return 1;
    if (OutputPresent()) return PrimeOutput();
    return 1;
}

// ---- per tick ----

void CStreamEngine::OnTimerTick() {
    CheckRecovery(mode != 0);
}

void CStreamEngine::CheckRecovery(int active) {
    // All three conditions have to hold on consecutive ticks; a single tick without one of them
    // starts the count over.
    if (active && router.HasClients() && errorFlag) {
        stallCounter.Increment();
        if (stallCounter.ReachedLimit()) RequestRestart();
    } else {
        stallCounter.Reset();
    }
}

void CStreamEngine::OnTransferError() {}

// ---- router services ----

void CStreamEngine::ReevaluateMidiInLite() {
    if (core) core->ReevaluateMidiInLite();
}

void CStreamEngine::AddStream() {
    Settings(SS_ADD_STREAM);
}
void CStreamEngine::RemoveStream() {
    Settings(SS_REMOVE_STREAM);
}
ULONG CStreamEngine::GetSettingsChangeMask() {
    return host->settingsStore ? host->settingsStore->GetChangeMask() : 0;
}

void CStreamEngine::SendVendorRequest(uint16_t value) {
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0));
    if (!urb) return;
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    BuildVendorDeviceRequest(urb, value, 2);
    // The call returns once the request has finished, so the URB can be freed right after it. The
    // result is not passed on, and a failed allocation drops the request silently.
    core->SubmitUrbSync(urb);
    ExFreePoolWithTag(urb, 0);
}

ULONG CStreamEngine::GetCurrentFrameNumber() {
    auto* urb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_GET_CURRENT_FRAME_NUMBER), 0));
    if (!urb) return 0;
    RtlZeroMemory(urb, sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
    urb->UrbGetCurrentFrameNumber.Hdr.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    NTSTATUS status = core->SubmitUrbSync(urb);
    // A failure also yields 0, so callers cannot tell it from a real frame number 0.
    ULONG frame = NT_SUCCESS(status) ? urb->UrbGetCurrentFrameNumber.FrameNumber : 0;
    ExFreePoolWithTag(urb, 0);
    return frame;
}

// ---- completion work ----

KIRQL CStreamEngine::LockRouter() {
    return KeAcquireSpinLockRaiseToDpc(&router.lock);
}
void CStreamEngine::UnlockRouter(KIRQL irql) {
    KeReleaseSpinLock(&router.lock, irql);
}
void CStreamEngine::SignalInputSync() {
    KeSetEvent(&inputSyncEvent, IO_NO_INCREMENT, FALSE);
}

namespace {
// Output frames for a transfer of `packets` packets, bounded by what the packets can carry (and so by the
// entry's buffer, which holds its own packet count's worth).
int32_t BoundFrames(int32_t frames, int32_t packets, int32_t packetFrames) {
    // A negative count would become a huge unsigned one in the packet layout.
    if (frames < 0) return 0;
    int32_t most = packets * packetFrames;
    return frames > most ? most : frames;
}

// One output transfer carrying the mix of the render clients, or silence. A shortened transfer (packets > 0,
// below the entry's own count) keeps `packets` packets and the frames of a whole transfer scaled to them.
int SubmitOutput(CStreamEngine& e, int32_t frames, int32_t packets, bool mix) {
    CIsoTransferEntry* entry = e.outputRing.TakeTransfer();
    if (!entry) return 0;
    InitIsoUrb(entry);
    const int32_t own = entry->packetCount;
    if (packets <= 0 || packets > own) packets = own;
    // Scaling keeps the rate when the transfer is shortened: 441 frames for 10 packets become 441
    // * 4 / 10 = 176 for 4 packets. A whole transfer skips this and keeps its count unchanged.
    if (packets != own)
        frames = static_cast<int32_t>(static_cast<uint32_t>(frames) * static_cast<uint32_t>(packets) /
                                      static_cast<uint32_t>(own));
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    urb->NumberOfPackets = static_cast<ULONG>(packets);
    auto* buffer = static_cast<int32_t*>(entry->GetBuffer());
    int32_t bounded = BoundFrames(frames, packets, e.outputPacketFrames);
    // The packets are laid out for the count the router returns, not the one asked for, so the
    // transfer length follows what the router reports.
    int32_t n = mix ? e.router.MixRender(buffer, bounded) : e.router.WriteSilence(buffer, bounded);
    urb->TransferBuffer = buffer;
    urb->TransferBufferLength =
        LayoutOutputPackets(entry, static_cast<ULONG>(n), static_cast<ULONG>(packets));
    return e.outputRing.Submit(entry);
}

}  // namespace

int CStreamEngine::SubmitOutputTransfer(int32_t frames) {
    // Zero frames count as success and use up no entry, so callers do not mistake an empty period
    // for a failed submission.
    return frames == 0 ? 1 : SubmitOutput(*this, frames, 0, true);
}

int CStreamEngine::SubmitSilenceTransfer(int32_t frames) {
    return frames == 0 ? 1 : SubmitOutput(*this, frames, 0, false);
}

int CStreamEngine::SubmitShortenedSilence(int32_t frames, int32_t packets) {
    return frames == 0 ? 1 : SubmitOutput(*this, frames, packets, false);
}

namespace {
// Frames of captured device audio that the engine's silence buffer holds.
constexpr uint32_t kSilenceFrames = sizeof(CStreamTransport::silence) / kCaptureFrameBytes;
}  // namespace

int32_t CStreamEngine::DeliverInputTransfer(CIsoTransferEntry* entry) {
    const uint8_t* silent = reinterpret_cast<const uint8_t*>(silence);
    // Short packets are handed on as pointers into the shared silence buffer, which kSilenceFrames
    // keeps them from overrunning. Each of them also advances the accumulator, so a transfer
    // should be either delivered or counted, not both.
    return static_cast<int32_t>(
        WalkInputPackets(IsoUrb(entry), static_cast<uint32_t>(nominalFramesPerPacket), &accumulator,
                         kSilenceFrames, [&](const uint8_t* data, uint32_t frames) {
                             router.DistributeCapture(data ? data : silent, static_cast<int>(frames));
                         }));
}

int32_t CStreamEngine::CountInputFrames(CIsoTransferEntry* entry) {
    // The leading :: is needed because the member of the same name would otherwise hide the free
    // function.
    return static_cast<int32_t>(::CountInputFrames(
        IsoUrb(entry), static_cast<uint32_t>(nominalFramesPerPacket), &accumulator, kSilenceFrames));
}

namespace {

// One completed transfer as the alignment and pacing work sees the engine.
struct EngineUnit {
    CStreamEngine& e;
    CIsoTransferEntry* entry;
    CUnitSyncCodes table;
    // The interrupt level saved by LockRouter is kept here until UnlockRouter; as every completion
    // has its own EngineUnit, they cannot overwrite each other's value.
    KIRQL routerIrql = PASSIVE_LEVEL;

    EngineUnit(CStreamEngine& engine, CIsoTransferEntry* transfer)
        : e(engine), entry(transfer), table(&engine.host->settingsCallback) {}

    CUnitSyncCodes& Sync() { return table; }
    int32_t UnitIndex() const { return e.GetUnitIndex(); }
    ULONG PeriodMs() const { return static_cast<ULONG>(e.periodMs); }
    ULONG PacketsPerMs() const { return e.host->highSpeed ? 8 : 1; }
    int ErrorRaised() const { return e.errorFlag != 0; }
    void RaiseError() {
        // The flag goes up before the event, because StartTransfers tests it right after waking.
        // In the opposite order it could miss the error and queue output.
        InterlockedExchange(&e.errorFlag, 1);
        e.SignalInputSync();
    }
    void ResetStall() { e.stallCounter.Reset(); }
    void LockRouter() { routerIrql = e.LockRouter(); }
    void UnlockRouter() { e.UnlockRouter(routerIrql); }
    int Rearm() { return e.inputRing.Rearm(); }
    int RearmWithLength(ULONG packets) { return e.inputRing.RearmWithLength(static_cast<int32_t>(packets)); }
    void SignalInputSync() { e.SignalInputSync(); }
    ULONG AlignmentPacketCount() const { return static_cast<ULONG>(e.alignmentPacketCount); }
    void SetAlignmentPacketCount(ULONG n) { e.alignmentPacketCount = static_cast<int32_t>(n); }
    ULONG CountInputFrames() { return static_cast<ULONG>(e.CountInputFrames(entry)); }
    int SubmitSilenceTransfer(ULONG frames) { return e.SubmitSilenceTransfer(static_cast<int32_t>(frames)); }
    int SubmitShortenedSilence(ULONG frames, ULONG packets) {
        return e.SubmitShortenedSilence(static_cast<int32_t>(frames), static_cast<int32_t>(packets));
    }
    void Tick(ULONG frame) { e.router.Tick(static_cast<int32_t>(frame)); }
    ULONG DeliverInputTransfer() { return static_cast<ULONG>(e.DeliverInputTransfer(entry)); }
    int SubmitOutputTransfer(ULONG frames) { return e.SubmitOutputTransfer(static_cast<int32_t>(frames)); }
    void Advance(ULONG frames) { e.router.Advance(static_cast<int>(frames)); }
};

TransferCompletion CompletionOf(CIsoTransferEntry* entry, int failed) {
    _URB_ISOCH_TRANSFER* urb = IsoUrb(entry);
    // With the as-soon-as-possible flag the USB stack picks the start frame and writes it into the
    // URB. The packet count is the submitted one, so a shortened transfer reports its reduced
    // number.
    return TransferCompletion{failed, urb->StartFrame, urb->NumberOfPackets};
}

}  // namespace

void CStreamEngine::OnInputComplete(CIsoTransferEntry* entry, int failed) {
    // On success this runs with the ring's lock held, on failure without it. The adapter lives on
    // the stack for this one completion, so nothing may keep a reference to it afterwards.
    EngineUnit unit(*this, entry);
    RunInputCompletion(unit, CompletionOf(entry, failed));
}

void CStreamEngine::OnOutputComplete(CIsoTransferEntry* entry, int failed) {
    EngineUnit unit(*this, entry);
    RunOutputCompletion(unit, CompletionOf(entry, failed));
}
