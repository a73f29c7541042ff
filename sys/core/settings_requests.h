// The settings requests of a device's control device: GET (0x87a), SET (0x87b) and the MidiInLite
// override (0x812). Each refuses a missing buffer, or one whose input or output length is below its layout,
// with STATUS_INVALID_HANDLE before it reads or changes anything.
//
// Device is the device the request arrived at; it provides NotifySettingsChanged(), SaveSettings() and
// ReevaluateMidiInLite() (the device core, or a stand-in in tests).
#pragma once

#include <wdm.h>

#include "core/settings_store.h"

inline bool SettingsBufferFits(PVOID buffer, ULONG inputLength, ULONG outputLength, ULONG layoutBytes) {
    return buffer && inputLength >= layoutBytes && outputLength >= layoutBytes;
}

// Answers the pending record, the last one written, with Status 1.
inline NTSTATUS GetSettings(CSettingsStore* store, PVOID buffer, ULONG inputLength, ULONG outputLength) {
    if (!SettingsBufferFits(buffer, inputLength, outputLength, sizeof(SettingsRequest)))
        return STATUS_INVALID_HANDLE;
    auto* request = static_cast<SettingsRequest*>(buffer);
    SettingsRecord pending;
    store->ReadPending(&pending);
    request->Record = pending;
    request->Status = 1;
    return STATUS_SUCCESS;
}

// Stages the record, tells the device, answers the change mask, saves, and re-evaluates the MIDI interface's
// alternate setting only when nothing waits and no restart is needed.
template <class Device>
NTSTATUS SetSettings(Device& device, CSettingsStore* store, PVOID buffer, ULONG inputLength,
                     ULONG outputLength) {
    if (!SettingsBufferFits(buffer, inputLength, outputLength, sizeof(SettingsRequest)))
        return STATUS_INVALID_HANDLE;
    auto* request = static_cast<SettingsRequest*>(buffer);
    const SettingsRecord record = request->Record;
    const uint32_t mask = store->StagePending(record);
    device.NotifySettingsChanged();
    request->Status = mask;
    device.SaveSettings();
    if (request->Status == 0) (void)device.ReevaluateMidiInLite();
    return STATUS_SUCCESS;
}

// -1 clears the override; any other value sets it to 1 (non-zero) or 0. Nothing of it is saved.
template <class Device>
NTSTATUS SetMidiInLiteOverride(Device& device, CSettingsStore* store, PVOID buffer, ULONG inputLength,
                               ULONG outputLength) {
    if (!SettingsBufferFits(buffer, inputLength, outputLength, sizeof(int32_t))) return STATUS_INVALID_HANDLE;
    int32_t value;
    RtlCopyMemory(&value, buffer, sizeof value);
    if (value == -1)
        store->SetMidiInLiteOverride(0, 0);
    else
        store->SetMidiInLiteOverride(1, value != 0 ? 1 : 0);
    return device.ReevaluateMidiInLite() ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
