// The private request dispatcher of the control devices: every request code, where it goes, and what a
// full-speed device answers.
#pragma once

#include <wdm.h>

#include "core/ioctl_codes.h"

// Where a request code goes.
enum class RequestRoute {
    Unknown,            // STATUS_INVALID_PARAMETER at any speed
    DeviceLevel,        // the device core, at any speed
    Asio,               // the stream engine's ASIO, linking and event handler
    QueueChannel,       // the stream engine's request-fed queue channels
    DescriptorChannel,  // the stream engine's descriptor channels
    MidiOut,            // the USB-MIDI output pipe
    MidiIn,             // the USB-MIDI input pipe
    CheckStarted,       // answered by the dispatcher itself
};

// The route of a whole code: a known function number sent with another method, another device type or
// another access is unknown.
RequestRoute RouteForCode(ULONG ioControlCode);
// The answer of a device without a running engine behind the route (a full-speed device): the engine,
// queue, descriptor and check requests are not implemented, the MIDI requests succeed doing nothing.
// Only meaningful for routes other than DeviceLevel.
NTSTATUS AnswerWithoutEngine(RequestRoute route);
// Requests that only unwind what a client set up; they still reach a device that has been torn down.
bool IsUnwindingRequest(ULONG ioControlCode);

// Called for IRP_MJ_DEVICE_CONTROL on a control device with the device's request mutex held. Completes
// the request with the handler's result and Information = the output length, unless the handler left it
// pending.
NTSTATUS DispatchPrivateRequest(PDEVICE_OBJECT deviceObject, PIRP irp);
