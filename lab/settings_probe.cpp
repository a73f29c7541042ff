/*
 * Acts as a user-mode client of the driver's control device: it opens the device, sends a series
 * of requests through DeviceIoControl and turns the answers into printable lines. A request that
 * fails adds no line and the next one still runs, except that the optional write depends on the
 * settings read. The settings record is handled as raw bytes at fixed offsets, which must match
 * the driver's layout. The handle is closed before the result is returned, so a later probe starts
 * with a fresh open.
 */
#include "settings_probe.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/ioctl_codes.h"

namespace lab {

namespace {

// The settings record travels in a 336-byte buffer: the 332-byte record, then a status word.
constexpr DWORD kSettingsRequestBytes = 336;
constexpr size_t kBufSize2Offset = 288;
constexpr size_t kAsioSmallerOffset = 284;
constexpr size_t kMidiInLiteOffset = 312;
constexpr size_t kUse2chOffset = 316;
// The status word starts right after the 332-byte record and ends the buffer: 332 + 4 = 336.
constexpr size_t kStatusOffset = 332;

// Copies instead of casting, because a byte array guarantees no alignment for a uint32_t.
uint32_t Word(const unsigned char* b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, b + offset, 4);
    return v;
}

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
    // vsnprintf cuts text at 511 characters and still terminates it.
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return buffer;
}

// One buffered request with one buffer as input and output of the same size, as the tools send them.
bool Ask(HANDLE device, DWORD code, void* buffer, DWORD bytes, DWORD* returned) {
    return DeviceIoControl(device, code, buffer, bytes, buffer, bytes, returned, nullptr) != FALSE;
}

}  // namespace

ProbeResult ProbeDevice(int nextLevel) {
    ProbeResult r;
    HANDLE device = CreateFileA("\\\\.\\Qzwm3517001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        r.lines.push_back(Text("no device answers (error %u)", static_cast<unsigned>(GetLastError())));
        return r;
    }
    r.opened = true;
    DWORD got = 0;
    uint32_t word = 0;
    if (Ask(device, IOCTL_GET_HIGH_SPEED, &word, sizeof word, &got))
        r.lines.push_back(Text("USB speed:           %s", word ? "high speed" : "full speed"));
    ChannelCounts counts{};
    if (Ask(device, IOCTL_GET_CHANNEL_COUNTS, &counts, sizeof counts, &got))
        r.lines.push_back(
            Text("channels:            %u out, %u in", counts.outputChannels, counts.inputChannels));
    static HostControllerName host;
    // The static buffer keeps the previous call's answer, so it is cleared before it goes out as
    // input.
    std::memset(&host, 0, sizeof host);
    if (Ask(device, IOCTL_GET_HOST_CONTROLLER_NAME, &host, sizeof host, &got)) {
        std::string name;
        // nameLength counts bytes and the units are 16-bit, hence the half: 20 bytes are 10
        // characters. A zero unit ends the name early, and non-ASCII units become '?'.
        for (uint32_t i = 0; i < host.nameLength / 2 && host.name[i]; ++i)
            name += host.name[i] < 128 ? static_cast<char>(host.name[i]) : '?';
        r.lines.push_back(Text("host controller:     %s", name.c_str()));
    }
    word = 0;
    if (Ask(device, IOCTL_GET_INTERFACE_VERSION, &word, sizeof word, &got))
        r.lines.push_back(Text("interface version:   0x%08X", static_cast<unsigned>(word)));
    word = 0;
    if (Ask(device, IOCTL_GET_BUSY, &word, sizeof word, &got))
        r.lines.push_back(Text("busy:                %s", word ? "yes" : "no"));
    unsigned char settings[kSettingsRequestBytes] = {};
    if (Ask(device, IOCTL_GET_SETTINGS, settings, sizeof settings, &got)) {
        r.bufferLevel = static_cast<int>(Word(settings, kBufSize2Offset));
        r.lines.push_back(
            Text("buffer-size level:   %u", static_cast<unsigned>(Word(settings, kBufSize2Offset))));
        r.lines.push_back(Text("ASIO smaller buffer: %s", Word(settings, kAsioSmallerOffset) ? "on" : "off"));
        r.lines.push_back(Text("MIDI-input light:    %s", Word(settings, kMidiInLiteOffset) ? "on" : "off"));
        r.lines.push_back(Text("two channels:        %s", Word(settings, kUse2chOffset) ? "on" : "off"));
        if (nextLevel >= 0) {
            // Changes one word of the record just read, so the other settings go back as they
            // were.
            std::memcpy(settings + kBufSize2Offset, &nextLevel, 4);
            // Clears the status left by the read, so that an old value cannot pass for the write's
            // result.
            std::memset(settings + kStatusOffset, 0, 4);
            if (Ask(device, IOCTL_SET_SETTINGS, settings, sizeof settings, &got))
                r.lines.push_back(Text("wrote level %d:       status %u", nextLevel,
                                       static_cast<unsigned>(Word(settings, kStatusOffset))));
            else
                r.lines.push_back(Text("writing level %d failed (error %u)", nextLevel,
                                       static_cast<unsigned>(GetLastError())));
        }
    }
    CloseHandle(device);
    return r;
}

}  // namespace lab
