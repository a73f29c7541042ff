/*
 * Runs a MIDI byte stream through libasound to give tests a reference result. One snd_midi_event
 * object builds sequencer events from the bytes, and a second writes each finished event back out
 * as bytes. Without QM_HAVE_ALSA, Available returns false and Parse an empty list, so an empty
 * result means something only after Available returned true.
 */
#include "alsa_oracle.h"

#ifdef QM_HAVE_ALSA
#include <alsa/asoundlib.h>

#include <cstring>
#endif

namespace alsaoracle {

#ifdef QM_HAVE_ALSA

bool Available() {
    return true;
}

std::vector<std::vector<uint8_t>> Parse(const std::vector<uint8_t>& stream) {
    constexpr size_t kBuffer = 65536;
    snd_midi_event_t* parser = nullptr;
    snd_midi_event_t* writer = nullptr;
    std::vector<std::vector<uint8_t>> events;
    if (snd_midi_event_new(kBuffer, &parser) < 0 || snd_midi_event_new(kBuffer, &writer) < 0) return events;
    // With running status on, a second 90 in a row would be left out and the event would no longer
    // be a whole message.
    snd_midi_event_no_status(writer, 1);
    std::vector<uint8_t> sysex;  // a long system exclusive may come in several chunks
    std::vector<unsigned char> out(kBuffer);
    for (uint8_t b : stream) {
        snd_seq_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        if (snd_midi_event_encode_byte(parser, b, &ev) != 1) continue;
        snd_midi_event_reset_decode(writer);
        long n = snd_midi_event_decode(writer, out.data(), static_cast<long>(out.size()), &ev);
        if (n <= 0) {
            events.push_back({0x00, 0xEE});  // an event libasound cannot write out: never expected
            continue;
        }
        if (ev.type == SND_SEQ_EVENT_SYSEX) {
            sysex.insert(sysex.end(), out.begin(), out.begin() + n);
            // A chunk that does not end in F7 stays in sysex, and the next chunk is appended to
            // it.
            if (sysex.back() != 0xF7) continue;
            events.push_back(sysex);
            sysex.clear();
            continue;
        }
        events.emplace_back(out.begin(), out.begin() + n);
    }
    snd_midi_event_free(parser);
    snd_midi_event_free(writer);
    return events;
}

#else

bool Available() {
    return false;
}

std::vector<std::vector<uint8_t>> Parse(const std::vector<uint8_t>&) {
    return {};
}

#endif

}  // namespace alsaoracle
