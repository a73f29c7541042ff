// The central object of one device: its USB state, device state and power sequences, the start sequence of
// its engines and filters, and the device-level private requests.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "core/device_host.h"
#include "core/kernel_utils.h"
#include "core/usb_config.h"
#include "engine/stream_engine.h"

class IDeviceAdapter;
class CSettingsStore;
struct RateTableRow;

// The driver-wide settings store every device uses, set up by the driver entry; null outside
// DriverEntry .. DriverUnload.
extern CSettingsStore* g_settingsStore;

// Device states. The timer tick does its work only in DS_RUNNING.
enum DeviceState : int32_t {
    DS_NOT_STARTED = 0,       // constructed; the start sequence has not finished
    DS_RUNNING = 1,           // started, or powered up to D0 again
    DS_RESUMING = 2,          // the system is working again after a suspend; device D0 still to come
    DS_SUSPENDED = 3,         // device power D1, D2 or D3
    DS_SURPRISE_REMOVED = 4,  // the device was surprise-removed
    DS_STOPPED = 5,           // powered down at teardown
};

// What every step of the start sequence is given.
struct StartSequenceArgs {
    int32_t deviceIndex;
    PDEVICE_OBJECT deviceObject;
    PIRP irp;
    IDeviceAdapter* adapter;
};

// One step of the start sequence. A high-speed step runs only when the device runs at high speed and counts
// as done otherwise. A table of steps ends with an entry whose run is null.
struct StartStep {
    const char* name;
    int (*run)(CDeviceCore* core, const StartSequenceArgs& args);
    int highSpeedOnly;
};

// Runs the steps in order; the first step that fails ends the run with 0 and the later steps do not run.
int RunStartSteps(CDeviceCore* core, const StartSequenceArgs& args, const StartStep* steps);

class CDeviceCore : public CDeviceHost {
  public:
    // The core is constructed in place inside its device context.
    static void* operator new(size_t, void* where) { return where; }
    static void operator delete(void*, void*) {}

    CDeviceCore() = default;

    // ---- construction, defaults and the first start stage ----
    void InitMembers();
    void InitMidiMembers();
    void SetDefaults();
    // Defaults, then reads the descriptors and selects the configuration.
    int OpenUsb(PDEVICE_OBJECT lower);
    // Device index, settings, high-speed query and, at high speed, the MIDI interface and the pipes.
    int Start(PDEVICE_OBJECT lower, int32_t index);
    int BindPipes();
    int BindStreamPipes();

    // ---- second start stage ----
    // Runs the engine and filter steps; on success the device becomes DS_RUNNING unless it is already
    // running, resuming or suspended. A failure leaves the state and every piece already started alone.
    int StartSequence(int32_t index, PDEVICE_OBJECT deviceObject, PIRP irp, IDeviceAdapter* adapter);
    int StartSequence(const StartSequenceArgs& args, const StartStep* steps);

    // ---- settings and MIDI ----
    void NotifySettingsChanged();
    int32_t GetEffectiveMidiInLite() const;
    // Moves the MIDI interface to the alternate setting the effective MidiInLite option names; acts only at
    // high speed on a running device. Returns 1.
    int ReevaluateMidiInLite();
    int SwitchMidiAlternateSetting(int32_t alternateSetting);
    // With the MIDI engine mutex held.
    int RestartMidiEngine();
    int RestartMidiEngineLocked();

    // ---- stream engine (high speed only) ----
    int InitStreamEngine();
    int StartStreamEngine();
    void StopAudio();
    int ResumeAudio();

    // ---- power ----
    // D0: returns 0 and changes nothing when the port does not report the device connected.
    int PowerUp();
    void Suspend();  // D1 to D3
    void OnSystemWorking();
    void PowerDown();  // teardown

    // ---- device timer tick (DISPATCH_LEVEL) ----
    void OnTimerTick();
    void TickMidi();
    void TickStream();

    // ---- USB configuration ----
    int Configure();
    void Unconfigure();
    int ReadDeviceDescriptor();
    int ReadConfigurationDescriptor();
    int SelectConfiguration();
    void Deconfigure();
    void FreeDescriptors();
    int SelectInterface(int interfaceNumber, int alternateSetting);
    NTSTATUS SubmitUrbSync(PURB urb);
    void QueryBusInterface(PDEVICE_OBJECT pdo);
    int IsPortConnected();
    void ParseStreamDescriptors();
    static int32_t ReadDeviceSampleRate(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length);
    int SelectMidiInterface();
    int SetMidiAlternateSetting(int32_t alternateSetting);

    // ---- device-level private requests ----
    NTSTATUS HandleDeviceRequest(PIRP irp);
    int IsBusy();
    NTSTATUS GetHostControllerNameRequest(PVOID buffer);
    NTSTATUS GetInfoRequest(PVOID buffer);
    // The request's system buffer when it exists and both lengths hold `layoutBytes`, else null: every
    // device-level handler refuses a missing or short buffer with STATUS_INVALID_HANDLE before it touches it.
    static PVOID GetRequestBuffer(PIRP irp, ULONG layoutBytes);

    // ---- settings persistence and the settings requests (device_core_settings.cpp) ----
    void LoadSettings();
    void SaveSettings();
    void LoadRateOffsets(RateTableRow* rows);
    void LoadRateOffset(uint32_t sampleRate, PCWSTR valueName);
    NTSTATUS GetInfPathRequest(PIRP irp);
    NTSTATUS GetSettingsRequest(PIRP irp);
    NTSTATUS SetSettingsRequest(PIRP irp);
    NTSTATUS SetMidiInLiteOverrideRequest(PIRP irp);

    // ---- fields ----
    int32_t deviceIndex = 0;
    // The driver's copy of the last selected alternate setting's interface information, per interface.
    PUSBD_INTERFACE_INFORMATION interfaceInfo[kMaxInterfaces]{};
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor = nullptr;
    ULONG configurationLength = 0;
    PUSB_CONFIGURATION_DESCRIPTOR selectedConfiguration = nullptr;
    ULONG selectedConfigurationLength = 0;
    PDEVICE_OBJECT lowerDevice = nullptr;  // the PDO: every URB and internal request goes there
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    int32_t midiAlternateSetting = 0;
    CFirstPipeBinder midiOutBinder;
    CSecondPipeBinder midiInBinder;
    CAudioPipeBinder audioOutBinder;
    CAudioPipeBinder audioInBinder;
    // Written at PASSIVE_LEVEL by the power and PnP paths, read by the timer DPC and the creates.
    volatile int32_t deviceState = DS_NOT_STARTED;
    TimerResolutionRef timerResolution;
    // Serialises every start, stop and restart of the MIDI engine, and every switch of the MIDI interface's
    // alternate setting. Not recursive; taken inside the request mutex or alone, never from the timer DPC.
    KEVENT midiEngineMutex{};
    CStreamEngine streamEngine;

  private:
    // An internal request with no buffers to the lower device, waited for when it pends.
    NTSTATUS SendInternalRequest(ULONG ioControlCode, PVOID argument1, PVOID argument2);
    // Submits a URB; 1 only when both the request and the URB succeeded.
    int SubmitUrbChecked(PURB urb);
    int ReadDescriptor(UCHAR descriptorType, PVOID buffer, ULONG length);
};

// The start sequence of a device, high-speed steps marked, ended by a null step.
extern const StartStep kDeviceStartSteps[];
