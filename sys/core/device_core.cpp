#include "core/device_core.h"

#include <wdm.h>

#include "core/settings_store.h"

CSettingsStore* g_settingsStore = nullptr;

namespace {

constexpr int32_t kDefaultSampleRate = 44100;

bool IsStartedState(int32_t state) {
    return state == DS_RUNNING || state == DS_RESUMING || state == DS_SUSPENDED;
}

}  // namespace

// ---- the host face ----

void CDeviceHost::NotifySettingsChanged() {
    if (owner) owner->NotifySettingsChanged();
}

// ---- construction, defaults and the first start stage ----

void CDeviceCore::InitMembers() {
    deviceState = DS_NOT_STARTED;
    timerResolution.count = 0;
    streamEngine.InitObjects();
    InitMidiMembers();
}

void CDeviceCore::InitMidiMembers() {
    InitializeEventMutex(&midiEngineMutex);
}

void CDeviceCore::SetDefaults() {
    settingsCallback.Function = CSettingsStore::Dispatch;
    settingsCallback.Context = g_settingsStore;
    settingsStore = g_settingsStore;
    sampleRate = kDefaultSampleRate;
    highSpeed = 0;
    owner = this;
}

int CDeviceCore::OpenUsb(PDEVICE_OBJECT lower) {
    SetDefaults();
    configurationHandle = nullptr;
    lowerDevice = lower;
    return Configure();
}

int CDeviceCore::Start(PDEVICE_OBJECT lower, int32_t index) {
    timerResolution.lock = 0;
    deviceIndex = index;
    LoadSettings();
    QueryBusInterface(lower);
    if (!SelectMidiInterface()) return 0;
    if (highSpeed && !BindPipes()) return 0;
    return 1;
}

int CDeviceCore::BindPipes() {
    return midiOutBinder.BindMidiOut(this) && midiInBinder.BindMidiIn(this) && BindStreamPipes();
}

int CDeviceCore::BindStreamPipes() {
    if (!highSpeed) return 1;
    if (streamSummary.outputPresent && !audioOutBinder.BindAudioOut(this)) return 0;
    if (streamSummary.inputPresent && !audioInBinder.BindAudioIn(this)) return 0;
    return 1;
}

// ---- the second start stage ----

int RunStartSteps(CDeviceCore* core, const StartSequenceArgs& args, const StartStep* steps) {
    for (const StartStep* step = steps; step->run; ++step) {
        if (step->highSpeedOnly && !core->highSpeed) continue;
        if (!step->run(core, args)) return 0;
    }
    return 1;
}

// The engine and filter steps, in this order, belong here as their engines become part of the core: the
// USB-MIDI engine's initialisation, the topology line maps, the stream engine's initialisation, the MIDI
// engine's start with the MIDI filters, the topology filter, and the stream engine's thread with the wave
// filters and their physical connections. All of them run only at high speed.
const StartStep kDeviceStartSteps[] = {
    {"InitStreamEngine", [](CDeviceCore* core, const StartSequenceArgs&) { return core->InitStreamEngine(); }, 1},
    {"StartStreamEngine", [](CDeviceCore* core, const StartSequenceArgs&) { return core->StartStreamEngine(); }, 1},
    {nullptr, nullptr, 0},
};

int CDeviceCore::StartSequence(int32_t index, PDEVICE_OBJECT deviceObject, PIRP irp,
                               IDeviceAdapter* adapter) {
    return StartSequence(StartSequenceArgs{index, deviceObject, irp, adapter}, kDeviceStartSteps);
}

int CDeviceCore::StartSequence(const StartSequenceArgs& args, const StartStep* steps) {
    // A failed step leaves what the earlier steps started in place for the teardown.
    if (!RunStartSteps(this, args, steps)) return 0;
    if (!IsStartedState(deviceState)) deviceState = DS_RUNNING;
    return 1;
}

// ---- settings and MIDI ----

void CDeviceCore::NotifySettingsChanged() {
    // At high speed the kernel ASIO state is told of the change, once the stream engine is part of the core.
}

int32_t CDeviceCore::GetEffectiveMidiInLite() const {
    const auto& current = settingsStore->Current;
    return current.MidiInLiteOverride ? static_cast<int32_t>(current.MidiInLiteOverrideValue)
                                      : static_cast<int32_t>(current.MidiInLite);
}

int CDeviceCore::ReevaluateMidiInLite() {
    // At full speed there is no MIDI engine.
    if (!highSpeed) return 1;
    EventMutexHolder holder(&midiEngineMutex);
    holder.Acquire();
    // Only a running device is switched: a suspended one is switched by its power-up, and one that is
    // removed or torn down has no interface to switch.
    if (deviceState == DS_RUNNING) {
        int32_t effective = GetEffectiveMidiInLite() ? 1 : 0;
        if (effective != midiAlternateSetting) RestartMidiEngine();
    }
    holder.Release();
    return 1;
}

int CDeviceCore::SwitchMidiAlternateSetting(int32_t alternateSetting) {
    if (alternateSetting == midiAlternateSetting) return 1;
    int ok = SetMidiAlternateSetting(alternateSetting);
    if (ok) {
        // The new setting has new pipe handles.
        midiOutBinder.TakePipe();
        midiInBinder.TakePipe();
    }
    return ok;
}

int CDeviceCore::RestartMidiEngine() {
    // A failed switch keeps the old setting and its pipe handles; the engine runs on them all the same.
    SwitchMidiAlternateSetting(GetEffectiveMidiInLite() ? 1 : 0);
    return 1;
}

int CDeviceCore::RestartMidiEngineLocked() {
    EventMutexHolder holder(&midiEngineMutex);
    holder.Acquire();
    int result = RestartMidiEngine();
    holder.Release();
    return result;
}

// ---- power ----

int CDeviceCore::PowerUp() {
    // A device that is not connected is left as it is; the timer then stays stopped.
    if (!IsPortConnected()) return 0;
    if (highSpeed) RestartMidiEngineLocked();
    ResumeAudio();
    if (deviceState == DS_RESUMING || deviceState == DS_SUSPENDED) deviceState = DS_RUNNING;
    return 1;
}

void CDeviceCore::Suspend() {
    SaveSettings();
    if (deviceState == DS_RUNNING || deviceState == DS_RESUMING) deviceState = DS_SUSPENDED;
    if (highSpeed) streamEngine.Suspend();
}

void CDeviceCore::OnSystemWorking() {
    if (deviceState == DS_SUSPENDED) deviceState = DS_RESUMING;
}

void CDeviceCore::PowerDown() {
    SaveSettings();
    if (deviceState != DS_NOT_STARTED) deviceState = DS_STOPPED;
    StopAudio();
}

// ---- stream engine ----

int CDeviceCore::InitStreamEngine() {
    streamEngine.Init(&audioOutBinder, &audioInBinder, this, &timerResolution, deviceIndex);
    streamEngine.core = this;
    return 1;
}

int CDeviceCore::StartStreamEngine() {
    // The thread's start is not checked: without it every posted command answers 0.
    streamEngine.StartThread();
    return 1;
}

void CDeviceCore::StopAudio() {
    if (highSpeed) streamEngine.Terminate();
}

int CDeviceCore::ResumeAudio() {
    if (!highSpeed) return 1;
    // A resume the engine cannot run (its thread is gone) leaves it suspended; the power-up goes on.
    if (!streamEngine.Resume()) streamEngine.Suspend();
    return 1;
}

// ---- the device timer tick ----

void CDeviceCore::OnTimerTick() {
    if (highSpeed) TickMidi();
    TickStream();
}

void CDeviceCore::TickMidi() {
    // The MIDI pipes' error ticks run here, in DS_RUNNING, once the USB-MIDI engine is part of the core.
}

void CDeviceCore::TickStream() {
    if (highSpeed && deviceState == DS_RUNNING) streamEngine.OnTimerTick();
}
