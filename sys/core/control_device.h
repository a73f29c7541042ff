// The numbered control devices through which user-mode programs and other kernel drivers reach a device.
#pragma once

#include <wdm.h>

#include "core/ioctl_codes.h"

class CDeviceContext;

inline constexpr int kMaxControlDevices = 4;
inline constexpr WCHAR kControlDeviceBaseName[] = L"Qzwm3517";

// The control device of one device context and its two names. It deletes only what it created itself: a
// start that found no free number must not take away the link of the device that holds the last name.
struct ControlDeviceRecord {
    static constexpr int kNameChars = 260;

    PDEVICE_OBJECT controlDevice;
    WCHAR deviceName[kNameChars];
    WCHAR dosName[kNameChars];
    UNICODE_STRING deviceNameString;
    UNICODE_STRING dosNameString;
    int32_t linkCreated;

    // No control device, no link, empty names.
    void Empty();
    // "\Device\Qzwm3517%03d" and "\DosDevices\Qzwm3517%03d" for N = 1 to 4.
    void FormatNames(int number, const WCHAR* baseName);
    // Creates "\Device\Qzwm3517<number + 1>"; a name that another device holds fails, and the caller tries
    // the next number.
    NTSTATUS Create(int number, CDeviceContext* context);
    NTSTATUS CreateLink();
    void DeleteLink();
    void Delete();
};
