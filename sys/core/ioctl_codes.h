// The private device I/O control requests of the Qzwm3517 control devices, and the layouts of the
// device-level requests that the driver core answers itself.
//
// Shared by the kernel-mode driver, the ASIO library and the settings program, so this header needs no
// Windows header: every code is CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS), written
// out.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Device type FILE_DEVICE_UNKNOWN (0x22) and FILE_ANY_ACCESS (0).
inline constexpr uint32_t QzPrivateCode(uint32_t function, uint32_t method) {
    // The fields of a control code from the top: device type from bit 16, access in bits 14 and 15
    // (zero here), function in bits 2 to 13, method in bits 0 and 1. Function 0x80d with method 0
    // gives 0x220000 | 0x2034 = 0x222034. Nothing is masked, so a function above 0xFFF would spill
    // into the access bits and a method above 3 into the function.
    return (0x22u << 16) | (function << 2) | method;
}
// The function and method parts of a code.
inline constexpr uint32_t QzCodeFunction(uint32_t code) {
    // The mask removes the device type that the shift brings down with the function: 0x222034 >> 2
    // is 0x8880D, and the low twelve bits leave 0x80D.
    return (code >> 2) & 0xFFFu;
}
// The method tells which buffers of the IRP hold the data, so a dispatcher can learn it from the
// code alone: 0x22208A & 3 is 2, the direct-output method.
inline constexpr uint32_t QzCodeMethod(uint32_t code) {
    return code & 3u;
}

// These values must equal METHOD_BUFFERED and METHOD_OUT_DIRECT of the Windows headers, because
// the I/O manager itself reads the two bits to set up the buffers. With the buffered method, input
// and output share one system buffer, so a handler has to take what it needs from the input before
// it writes its answer.
inline constexpr uint32_t QZ_METHOD_BUFFERED = 0;
// The caller's output buffer is locked and described by an MDL instead of being copied, which
// suits large or long-lived buffers; the input part still arrives in the system buffer. The I/O
// manager checks the output buffer for write access, so it must be writable even when the driver
// only reads from it.
inline constexpr uint32_t QZ_METHOD_OUT_DIRECT = 2;

// Device level, answered by the driver core.
inline constexpr uint32_t IOCTL_GET_INF_PATH = QzPrivateCode(0x80d, QZ_METHOD_BUFFERED);
// The control device's dispatch runs the private requests under the context's request mutex, so a
// handler that waits holds up the other requests to the same device. On the adapter device, a
// device control request goes to the port-class library instead.
inline constexpr uint32_t IOCTL_GET_BUSY = QzPrivateCode(0x80e, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_GET_HOST_CONTROLLER_NAME = QzPrivateCode(0x80f, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_GET_CHANNEL_COUNTS = QzPrivateCode(0x810, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_GET_HIGH_SPEED = QzPrivateCode(0x811, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_SET_MIDI_IN_LITE_OVERRIDE = QzPrivateCode(0x812, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_GET_INTERFACE_VERSION = QzPrivateCode(0x813, QZ_METHOD_BUFFERED);
// The settings pair works on the store the core's settingsStore points to at that moment, which
// need not be the driver-wide one once units are linked. The set request is also handed the core
// itself; the get request needs only the store.
inline constexpr uint32_t IOCTL_GET_SETTINGS = QzPrivateCode(0x87a, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_SET_SETTINGS = QzPrivateCode(0x87b, QZ_METHOD_BUFFERED);

// ASIO, unit linking and event registration (the stream engine).
inline constexpr uint32_t IOCTL_GET_SAMPLE_RATE = QzPrivateCode(0x814, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_START = QzPrivateCode(0x847, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_STOP = QzPrivateCode(0x848, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_RELEASE_BUFFERS = QzPrivateCode(0x849, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_GET_LATENCIES = QzPrivateCode(0x84a, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_LINK = QzPrivateCode(0x84b, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_GET_BUFFER_SIZES = QzPrivateCode(0x84c, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_LINK_EXCHANGE = QzPrivateCode(0x84d, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_WIDTH = QzPrivateCode(0x84e, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_GET_PERIOD_TIME = QzPrivateCode(0x84f, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_MAP_BUFFERS = QzPrivateCode(0x850, QZ_METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_SEND_VENDOR_REQUEST = QzPrivateCode(0x851, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_REGISTER_EVENTS = QzPrivateCode(0x854, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_UNREGISTER_EVENTS = QzPrivateCode(0x855, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_SET_CLOCK_OFFSET = QzPrivateCode(0x856, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_SET_SESSION_INFO = QzPrivateCode(0x857, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_ASIO_GET_SESSION_INFO = QzPrivateCode(0x858, QZ_METHOD_BUFFERED);
// Its function number lies far from the 0x847 to 0x858 run of the other ASIO requests, so a range
// test on that run would miss it.
inline constexpr uint32_t IOCTL_ASIO_SET_SHARED_RATE = QzPrivateCode(0x8fa, QZ_METHOD_BUFFERED);

// Request-fed render queue channels.
inline constexpr uint32_t IOCTL_QUEUE_RENDER_START = QzPrivateCode(0x815, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_RENDER_STOP = QzPrivateCode(0x816, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_RENDER_RUN = QzPrivateCode(0x819, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_RENDER_PAUSE = QzPrivateCode(0x81a, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_RENDER_RESET = QzPrivateCode(0x81b, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_RENDER_GET_POSITION = QzPrivateCode(0x81d, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_RENDER_SUBMIT = QzPrivateCode(0x822, QZ_METHOD_OUT_DIRECT);

// Request-fed capture queue channels.
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_START = QzPrivateCode(0x829, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_STOP = QzPrivateCode(0x82a, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_RUN = QzPrivateCode(0x82d, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_PAUSE = QzPrivateCode(0x82e, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_FLUSH = QzPrivateCode(0x82f, QZ_METHOD_BUFFERED);
// The other capture codes are their render counterparts plus 0x14, as 0x815 and 0x829 are, but
// this one is 0x830 where 0x81d + 0x14 would be 0x831. Don't compute one group from the other.
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_GET_POSITION = QzPrivateCode(0x830, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_QUEUE_CAPTURE_SUBMIT = QzPrivateCode(0x836, QZ_METHOD_OUT_DIRECT);

// Descriptor channels.
inline constexpr uint32_t IOCTL_DESCRIPTOR_START = QzPrivateCode(0x83d, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_STOP = QzPrivateCode(0x83e, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_SET_FORMAT = QzPrivateCode(0x83f, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_RUN = QzPrivateCode(0x841, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_PAUSE = QzPrivateCode(0x842, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_CLEAR_FIELD = QzPrivateCode(0x843, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_SET_FORMAT_2 = QzPrivateCode(0x844, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_DESCRIPTOR_PAUSE_2 = QzPrivateCode(0x845, QZ_METHOD_BUFFERED);

// User-mode MIDI output and input.
inline constexpr uint32_t IOCTL_MIDI_OUT_NOP = QzPrivateCode(0x85a, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_OUT_OPEN = QzPrivateCode(0x85b, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_OUT_SHORT = QzPrivateCode(0x85c, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_OUT_LONG = QzPrivateCode(0x85d, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_OUT_RESET = QzPrivateCode(0x85e, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_OUT_CLOSE = QzPrivateCode(0x85f, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_IN_OPEN = QzPrivateCode(0x865, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_IN_START = QzPrivateCode(0x866, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_IN_CHECK = QzPrivateCode(0x867, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_IN_NOP = QzPrivateCode(0x868, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_IN_STOP = QzPrivateCode(0x869, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_MIDI_IN_CLOSE = QzPrivateCode(0x86a, QZ_METHOD_BUFFERED);

// Start checks: no data.
inline constexpr uint32_t IOCTL_CHECK_STARTED_88C = QzPrivateCode(0x88c, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_CHECK_STARTED_88D = QzPrivateCode(0x88d, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_CHECK_STARTED_88E = QzPrivateCode(0x88e, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_CHECK_STARTED_88F = QzPrivateCode(0x88f, QZ_METHOD_BUFFERED);
inline constexpr uint32_t IOCTL_CHECK_STARTED_890 = QzPrivateCode(0x890, QZ_METHOD_BUFFERED);

// Answered only by the expansion-unit driver; this driver does not know it.
inline constexpr uint32_t IOCTL_NOTIFY_SETTINGS_WRITE = QzPrivateCode(0x898, QZ_METHOD_BUFFERED);

// The driver and its user-mode clients are separate binaries that must agree on the numbers, so
// these checks stop the build when a change to the helper or to a listed function number alters a
// code. Codes without a check here can change unnoticed.
static_assert(IOCTL_GET_INF_PATH == 0x222034);
static_assert(IOCTL_GET_BUSY == 0x222038);
static_assert(IOCTL_GET_HOST_CONTROLLER_NAME == 0x22203C);
static_assert(IOCTL_GET_CHANNEL_COUNTS == 0x222040);
static_assert(IOCTL_GET_HIGH_SPEED == 0x222044);
static_assert(IOCTL_GET_INTERFACE_VERSION == 0x22204C);
// The direct method shows in the last digit: 0x822 << 2 is 0x2088, and method 2 makes it 0x208A.
static_assert(IOCTL_QUEUE_RENDER_SUBMIT == 0x22208A);
static_assert(IOCTL_QUEUE_CAPTURE_SUBMIT == 0x2220DA);
static_assert(IOCTL_ASIO_LINK_EXCHANGE == 0x222134);
static_assert(IOCTL_ASIO_MAP_BUFFERS == 0x222142);
// Neighbouring functions with the same method are 4 apart, so the five checks run from 0x222230 to
// 0x222240; only the two ends are tested.
static_assert(IOCTL_CHECK_STARTED_88C == 0x222230 && IOCTL_CHECK_STARTED_890 == 0x222240);

// IOCTL_GET_HOST_CONTROLLER_NAME reply: the USB host controller's UTF-16 name, not terminated within its
// length, followed by a NUL; the longest name (2046 bytes) and its NUL fill the buffer exactly.
struct HostControllerName {
    // Holds no answer, but keeps nameLength at offset 4; removing it would shift the whole reply.
    uint32_t notWritten;
    // Counts bytes without the NUL: a name of 10 UTF-16 units gives 20, and the NUL stands in
    // name[10].
    uint32_t nameLength;  // bytes, at most kMaxNameBytes
    uint16_t name[1024];

    // 1023 units of two bytes; the last of the 1024 array elements is left for the NUL.
    static constexpr uint32_t kMaxNameBytes = 2046;
};
// 4 + 4 + 2048 bytes, with no padding. The size and offsets are part of the interface between
// kernel and user mode, so both sides must be rebuilt together if they change.
static_assert(sizeof(HostControllerName) == 2056);
static_assert(offsetof(HostControllerName, nameLength) == 4 && offsetof(HostControllerName, name) == 8);

// IOCTL_GET_CHANNEL_COUNTS reply.
struct ChannelCounts {
    uint32_t one;            // always 1
    uint8_t outputChannels;  // render, 6
    uint8_t inputChannels;   // capture, 10
    // Names the bytes that alignment to the leading 32-bit field would add anyway: 4 + 1 + 1 + 2 =
    // 8. Readers should ignore them.
    uint8_t notWritten[2];
};
static_assert(sizeof(ChannelCounts) == 8);
static_assert(offsetof(ChannelCounts, outputChannels) == 4 && offsetof(ChannelCounts, inputChannels) == 5);

// IOCTL_GET_INTERFACE_VERSION answer: version 2.0, the major version in the top byte.
inline constexpr uint32_t QZ_INTERFACE_VERSION = 0x02000000;
