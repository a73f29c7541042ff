// Kernel-streaming media: audio and music data ranges, wave formats, and the format, category and node GUIDs.
#pragma once

#include "ks.h"
#include "unknown.h"

// Extends the kernel-streaming header with the audio and music structures that follow it in
// memory, and defines the GUIDs that identify them. A wave format is a KSDATAFORMAT with a packed
// wave header at offset 64; an audio or music range starts with the same KSDATAFORMAT but holds
// its limits there instead. A reader therefore has to check the size and GUIDs in the header
// before casting to a longer type.
#define WAVE_FORMAT_PCM 1
// With this tag the actual format is named by the SubFormat GUID of WAVEFORMATEXTENSIBLE.
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
#pragma pack(push, 1)
// Packed because natural alignment would round the size up to 20, which would move the fields that
// WAVEFORMATEXTENSIBLE places right behind it at offset 18.
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    // For PCM this is nSamplesPerSec times nBlockAlign: 48000 frames of 4 bytes give 192000.
    ULONG nAvgBytesPerSec;
    // Bytes in one frame across all channels: two channels of 16-bit PCM give 2 * 16 / 8 = 4.
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    // Counts the bytes that follow this structure; the extensible form adds 40 - 18 = 22.
    USHORT cbSize;
};
#pragma pack(pop)
typedef WAVEFORMATEX* PWAVEFORMATEX;
static_assert(sizeof(WAVEFORMATEX) == 18 && offsetof(WAVEFORMATEX, nBlockAlign) == 12 &&
                  offsetof(WAVEFORMATEX, cbSize) == 16,
              "WAVEFORMATEX layout");
#endif

#ifndef _WAVEFORMATEXTENSIBLE_
#define _WAVEFORMATEXTENSIBLE_
#pragma pack(push, 1)
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        // May be smaller than the container size in Format.wBitsPerSample, for example 24 valid
        // bits in a 32-bit sample.
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    // One bit per speaker position; front left and front right together are 0x3.
    ULONG dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
typedef WAVEFORMATEXTENSIBLE* PWAVEFORMATEXTENSIBLE;
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40 && offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18 &&
                  offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20 &&
                  offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24,
              "WAVEFORMATEXTENSIBLE layout");
#endif

// A wave data format: the KSDATAFORMAT with its WAVEFORMATEX right behind it (FormatSize 82, or 104 with the
// extensible part).
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    // Ends at byte 82, but the 8-byte alignment of DataFormat rounds sizeof up to 88, so sizeof is
    // not the value for FormatSize.
    WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    // Has no tail padding, since 64 + 40 = 104 is a multiple of 8; here sizeof and FormatSize
    // agree.
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64 &&
                  offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) == 64 &&
                  sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104,
              "wave format layout");

// DataRange must stay first, so that a pointer to it taken from a pin's DataRanges can be
// converted back to this type. The five limits end at byte 84 and alignment pads the structure to
// 88.
struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
typedef KSDATARANGE_AUDIO* PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88 && offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
                  offsetof(KSDATARANGE_AUDIO, MinimumBitsPerSample) == 68 &&
                  offsetof(KSDATARANGE_AUDIO, MaximumBitsPerSample) == 72 &&
                  offsetof(KSDATARANGE_AUDIO, MinimumSampleFrequency) == 76 &&
                  offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80,
              "KSDATARANGE_AUDIO layout");

// The fields end at 64 + 16 + 12 = 92 and are padded to 96. Technology fits directly at offset 64
// because a GUID needs only 4-byte alignment.
struct KSDATARANGE_MUSIC {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
};
typedef KSDATARANGE_MUSIC* PKSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96 && offsetof(KSDATARANGE_MUSIC, Technology) == 64 &&
                  offsetof(KSDATARANGE_MUSIC, Channels) == 80 && offsetof(KSDATARANGE_MUSIC, Notes) == 84 &&
                  offsetof(KSDATARANGE_MUSIC, ChannelMask) == 88,
              "KSDATARANGE_MUSIC layout");

// PCM in the wave-format-tag form: format tag 1 in the first field of the common wave-format GUID.
// {00000001-0000-0010-8000-00AA00389B71}
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);
// {BF13C14C-1B0E-4C45-942E-64E5E0F23635}
DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0xbf13c14c, 0x1b0e, 0x4c45, 0x94, 0x2e, 0x64, 0xe5, 0xe0, 0xf2, 0x36,
            0x35);
// {39699D02-D5A4-4C70-8EAD-2581CF5B50D3}
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x39699d02, 0xd5a4, 0x4c70, 0x8e, 0xad, 0x25, 0x81, 0xcf, 0x5b, 0x50,
            0xd3);
// {174BEF78-7D4D-4D70-9B4E-73F6CA94714A}
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x174bef78, 0x7d4d, 0x4d70, 0x9b, 0x4e, 0x73, 0xf6, 0xca,
            0x94, 0x71, 0x4a);
// {2BD9E4DA-63AC-4B10-A4B2-10238D448E2D}
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x2bd9e4da, 0x63ac, 0x4b10, 0xa4, 0xb2, 0x10, 0x23, 0x8d, 0x44, 0x8e,
            0x2d);
// {8ED01E9A-A294-4DDB-8E56-C82A089A3186}
DEFINE_GUID(KSDATAFORMAT_TYPE_MUSIC, 0x8ed01e9a, 0xa294, 0x4ddb, 0x8e, 0x56, 0xc8, 0x2a, 0x08, 0x9a, 0x31,
            0x86);
// {B4375348-8195-4A47-B0F3-48E9E9D67DD8}
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MIDI, 0xb4375348, 0x8195, 0x4a47, 0xb0, 0xf3, 0x48, 0xe9, 0xe9, 0xd6, 0x7d,
            0xd8);
// {C284297A-BDE8-4A92-9A9C-6EFE48DFB8FA}
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MIDI_BUS, 0xc284297a, 0xbde8, 0x4a92, 0x9a, 0x9c, 0x6e, 0xfe, 0x48, 0xdf,
            0xb8, 0xfa);
// {CE81EBC8-C700-43DA-8B03-764E4ACF14DF}
DEFINE_GUID(KSMUSIC_TECHNOLOGY_PORT, 0xce81ebc8, 0xc700, 0x43da, 0x8b, 0x03, 0x76, 0x4e, 0x4a, 0xcf, 0x14,
            0xdf);
// {5826E6E0-E6F3-41CD-ADEA-B103F918A401}
DEFINE_GUID(KSCATEGORY_AUDIO, 0x5826e6e0, 0xe6f3, 0x41cd, 0xad, 0xea, 0xb1, 0x03, 0xf9, 0x18, 0xa4, 0x01);
// {56CA9E35-0AB3-4D4C-8582-7FC1065B1BCB}
DEFINE_GUID(KSNODETYPE_DAC, 0x56ca9e35, 0x0ab3, 0x4d4c, 0x85, 0x82, 0x7f, 0xc1, 0x06, 0x5b, 0x1b, 0xcb);
// {F4557EDE-2B4C-43C8-B3EF-87C121DD84A1}
DEFINE_GUID(KSNODETYPE_ADC, 0xf4557ede, 0x2b4c, 0x43c8, 0xb3, 0xef, 0x87, 0xc1, 0x21, 0xdd, 0x84, 0xa1);
// {046BB9A6-1FD2-4810-A052-51536BF82D86}
DEFINE_GUID(KSNODETYPE_SUM, 0x046bb9a6, 0x1fd2, 0x4810, 0xa0, 0x52, 0x51, 0x53, 0x6b, 0xf8, 0x2d, 0x86);
// {444F6688-BB4D-4C73-879A-391BDDAF08E2}
DEFINE_GUID(KSNODETYPE_LINE_CONNECTOR, 0x444f6688, 0xbb4d, 0x4c73, 0x87, 0x9a, 0x39, 0x1b, 0xdd, 0xaf, 0x08,
            0xe2);
