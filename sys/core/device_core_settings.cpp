// The device core's side of the settings: the load at device start, the saves, the per-rate offsets and the
// settings and INF path requests of its control device.
#include "core/device_core.h"
#include "core/registry_settings.h"
#include "core/settings_requests.h"

namespace {

struct RequestBuffer {
    PVOID buffer;
    ULONG inputLength;
    ULONG outputLength;
};

// A METHOD_BUFFERED request: one system buffer for input and output.
RequestBuffer BufferOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return RequestBuffer{irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                         stack->Parameters.DeviceIoControl.OutputBufferLength};
}

}  // namespace

void CDeviceCore::LoadSettings() {
    LoadStoreSettings(settingsStore);
}

void CDeviceCore::SaveSettings() {
    SaveStoreSettings(settingsStore);
}

void CDeviceCore::LoadRateOffsets(RateTableRow* rows) {
    ::LoadRateOffsets(rows);
}

void CDeviceCore::LoadRateOffset(uint32_t sampleRate, PCWSTR valueName) {
    ::LoadRateOffset(sampleRate, valueName);
}

NTSTATUS CDeviceCore::GetInfPathRequest(PIRP irp) {
    RequestBuffer r = BufferOf(irp);
    return GetInfPath(lowerDevice, r.buffer, r.inputLength, r.outputLength);
}

NTSTATUS CDeviceCore::GetSettingsRequest(PIRP irp) {
    RequestBuffer r = BufferOf(irp);
    return GetSettings(settingsStore, r.buffer, r.inputLength, r.outputLength);
}

NTSTATUS CDeviceCore::SetSettingsRequest(PIRP irp) {
    RequestBuffer r = BufferOf(irp);
    return SetSettings(*this, settingsStore, r.buffer, r.inputLength, r.outputLength);
}

NTSTATUS CDeviceCore::SetMidiInLiteOverrideRequest(PIRP irp) {
    RequestBuffer r = BufferOf(irp);
    return SetMidiInLiteOverride(*this, settingsStore, r.buffer, r.inputLength, r.outputLength);
}
