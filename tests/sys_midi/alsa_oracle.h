// libasound's MIDI event parser as an oracle: kept apart from the Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace alsaoracle {

// False when the tests were built without libasound.
bool Available();

// The events libasound's snd_midi_event parser finds in a MIDI byte stream, in the order it completes them,
// each written out again as one whole message (status byte included, no running status).
std::vector<std::vector<uint8_t>> Parse(const std::vector<uint8_t>& stream);

}  // namespace alsaoracle
