// The face of the device core that the stream engine, the filters and the latency computations see.
#pragma once

#include <wdm.h>

#include "core/settings_store.h"
#include "core/usb_config.h"

class CDeviceCore;

class CDeviceHost {
  public:
    // Tells the core that a settings write happened (the core's own NotifySettingsChanged); nothing while
    // the core has not been given its defaults.
    void NotifySettingsChanged();

    // The settings store's dispatcher and the store; unit linking may replace the pair by a partner's.
    CommandCallback settingsCallback{};
    CSettingsStore* settingsStore = nullptr;
    int32_t sampleRate = 0;  // Hz: 44100 until the audio OUT format descriptor has been read
    int32_t highSpeed = 0;   // 1 when the bus reports high speed; nearly everything else depends on it
    StreamInterfaceSummary streamSummary{};
    CDeviceCore* owner = nullptr;  // the core itself, from SetDefaults on
};
