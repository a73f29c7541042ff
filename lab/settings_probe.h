// The user-mode half of the lab: a small program that talks to the control devices the way the settings
// tool does, with the Win32 calls only.
#pragma once

#include <string>
#include <vector>

namespace lab {

struct ProbeResult {
    bool opened = false;
    std::vector<std::string> lines;  // what it shows
    int bufferLevel = -1;            // the settings record's buffer-size level, -1 when unread
};

// Opens \\.\Qzwm3517001 from the calling thread (acting as a process), asks the device-level requests and
// reads the settings record; when nextLevel >= 0 it also writes that level.
ProbeResult ProbeDevice(int nextLevel);

}  // namespace lab
