// The descriptor walkers, the streaming-interface summary, the device rate, the topology line groups and
// the physical connections, on the QM-530's own descriptors and variants of them.
#include <gtest/gtest.h>

#include <vector>

#include "core/usb_config.h"
#include "core/device_core.h"
#include "qm530/descriptors.h"
#include "support/sim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The cast copies nothing, so the returned pointer is good only while the vector lives and isn't
// resized; the tests call this again for each walker after any edit.
const USB_CONFIGURATION_DESCRIPTOR* Config(const Bytes& b) {
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(b.data());
}
ULONG Length(const Bytes& b) {
    return static_cast<ULONG>(b.size());
}
// Stores the length low byte first in wTotalLength, bytes 2 and 3 of the configuration descriptor:
// 98 gives 0x62 and 0x00. Call it after a resize, so that the length inside the descriptor and the
// one passed beside it agree and a variant tests one limit only.
void SetTotalLength(Bytes& b, size_t length) {
    b[2] = static_cast<uint8_t>(length & 0xFF);
    b[3] = static_cast<uint8_t>(length >> 8);
}
// Offsets in the default layout.
constexpr size_t kOutAlt1 = 18;
// Offset 45 is also where interface 0's format descriptor ends, so a change to the layout before
// it moves every offset the variants edit.
constexpr size_t kOutEndpoint = 45;
constexpr size_t kInEndpoint = 90;

class UsbConfig : public simtest::MachineTest {};

TEST_F(UsbConfig, ShippedDescriptorsAtEveryRate) {
    for (uint32_t rate : qm530::kSupportedRates) {
        SCOPED_TRACE(rate);
        qm530::DescriptorOptions o;
        o.rate = rate;
        Bytes d = qm530::BuildConfigurationDescriptor(o);
        StreamFormatInfo out, in;
        // An ASSERT, because the fields checked below mean something only when a format was found.
        ASSERT_EQ(ReadStreamFormat(Config(d), Length(d), 0, 1, &out), 1);
        EXPECT_EQ(out.found, 1u);
        EXPECT_EQ(out.formatType, 1);
        EXPECT_EQ(out.channels, 6);
        EXPECT_EQ(out.bitResolution, 24);
        EXPECT_EQ(out.rateCount, 1);
        EXPECT_EQ(out.sampleRate, rate);
        EXPECT_EQ(out.directionIn, 0);
        EXPECT_EQ(out.isochronous, 1u);
        // The expected packet size comes from the same helper the descriptor set provides, so this
        // checks that the value survives the walk, not that the helper's arithmetic is right.
        EXPECT_EQ(out.packetSize, qm530::OutPacketSize(rate));
        ASSERT_EQ(ReadStreamFormat(Config(d), Length(d), 1, 1, &in), 1);
        EXPECT_EQ(in.channels, 10);
        EXPECT_EQ(in.directionIn, 1);
        EXPECT_EQ(in.packetSize, qm530::InPacketSize(rate));

        StreamInterfaceSummary s;
        BuildStreamInterfaceSummary(&s, Config(d), Length(d));
        EXPECT_EQ(s.combined, 0u);
        EXPECT_EQ(s.inputPresent, 1u);
        EXPECT_EQ(s.outputPresent, 1u);
        EXPECT_EQ(s.onAlternateSetting, 1);
        EXPECT_EQ(s.offAlternateSetting, 0);
        EXPECT_EQ(s.outputPacketSize, qm530::OutPacketSize(rate));
        EXPECT_EQ(s.inputPacketSize, qm530::InPacketSize(rate));
        EXPECT_EQ(CDeviceCore::ReadDeviceSampleRate(Config(d), Length(d)), static_cast<int32_t>(rate));
        // The MIDI interface has no format and its endpoints are bulk.
        StreamFormatInfo midi;
        EXPECT_EQ(ReadStreamFormat(Config(d), Length(d), 2, 0, &midi), 0);
    }
}

// Variants the walkers must survive: what is found, the packet sizes and the device rate.
TEST_F(UsbConfig, DescriptorVariants) {
    struct Case {
        const char* what;
        // The builders capture the locals below by reference, so they have to run inside this
        // test.
        std::function<Bytes()> build;
        bool outFound, inFound;
        uint16_t outPacket, inPacket;
        int32_t rate;
    };
    // 96000 differs from the 44100 fallback, so a rate that was really read can be told from one
    // that was not.
    auto base = [] {
        qm530::DescriptorOptions o;
        o.rate = 96000;
        return o;
    };
    const uint16_t out96 = qm530::OutPacketSize(96000), in96 = qm530::InPacketSize(96000);
    const Case cases[] = {
        {"shipped", [&] { return qm530::BuildConfigurationDescriptor(base()); }, true, true, out96, in96,
         96000},
        {"two discrete rates: no format, no packet size, the rate still read at its place",
         [&] {
             // The rate is still expected as 96000 here: the device rate is read without needing a
             // format that ReadStreamFormat accepts.
             auto o = base();
             o.secondRate = 48000;
             return qm530::BuildConfigurationDescriptor(o);
         },
         false, false, 0, 0, 96000},
        {"interface 0 without alternate setting 1",
         [&] {
             auto o = base();
             // The input format is still found, yet the device rate falls back to 44100: it is not
             // taken from the input interface.
             o.outputStreaming = false;
             return qm530::BuildConfigurationDescriptor(o);
         },
         false, true, 0, in96, 44100},
        {"bLength 0 at the output endpoint ends every walk there",
         [&] {
             Bytes d = qm530::BuildConfigurationDescriptor(base());
             // A walk advances by bLength, so a zero would never move it on and has to end it. The
             // input interface lies behind offset 45 and is lost too, while the rate lies before
             // it and is still read.
             d[kOutEndpoint] = 0;
             return d;
         },
         false, false, 0, 0, 96000},
        {"the input endpoint within the last 8 bytes is not seen",
         [&] {
             Bytes d = qm530::BuildConfigurationDescriptor(base());
             // Leaves 98 bytes, offsets 0 to 97, so the input endpoint at 90 has exactly 8 bytes
             // left. The output endpoint at 45 is far from the end and still found.
             d.resize(kInEndpoint + 8);
             SetTotalLength(d, d.size());
             return d;
         },
         true, false, out96, 0, 96000},
        {"the whole 16-bit wMaxPacketSize is kept",
         [&] {
             Bytes d = qm530::BuildConfigurationDescriptor(base());
             // Byte 5 of an endpoint descriptor is the high half of wMaxPacketSize, so 0x10 there
             // adds 0x1000 to the value. A walker that masked off the bits above the packet size
             // would fail this case.
             d[kOutEndpoint + 5] |= 0x10;  // one additional transaction per microframe
             return d;
         },
         true, true, static_cast<uint16_t>(out96 | 0x1000), in96, 96000},
        {"a descriptor too short to hold the rate gives 44100",
         [&] {
             Bytes d = qm530::BuildConfigurationDescriptor(base());
             // Leaves 18 + 24 + 2 = 44 bytes. The three-byte rate begins at offset 42, so its last
             // byte is cut off.
             d.resize(kOutAlt1 + 24 + 2);
             SetTotalLength(d, d.size());
             return d;
         },
         false, false, 0, 0, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes d = c.build();
        StreamFormatInfo out, in;
        EXPECT_EQ(ReadStreamFormat(Config(d), Length(d), 0, 1, &out) == 1, c.outFound);
        // Checked for failed calls too: the walker must not leave found at 1 when it returns
        // something else.
        EXPECT_EQ(out.found == 1, c.outFound);
        EXPECT_EQ(ReadStreamFormat(Config(d), Length(d), 1, 1, &in) == 1, c.inFound);
        StreamInterfaceSummary s;
        BuildStreamInterfaceSummary(&s, Config(d), Length(d));
        EXPECT_EQ(s.outputPacketSize, c.outPacket);
        EXPECT_EQ(s.inputPacketSize, c.inPacket);
        EXPECT_EQ(CDeviceCore::ReadDeviceSampleRate(Config(d), Length(d)), c.rate);
    }
    EXPECT_EQ(CDeviceCore::ReadDeviceSampleRate(nullptr, 0), 44100);
}

TEST_F(UsbConfig, EndpointWalkStopsAtAnotherInterface) {
    Bytes d = qm530::BuildConfigurationDescriptor();
    ULONG cursor = 0;
    // Interface 0 alternate 0 has no endpoint: the walk meets alternate 1 and gives up.
    ASSERT_EQ(FindInterfaceDescriptor(Config(d), Length(d), &cursor, 0, 0), 1);
    // The cursor is a byte offset from the start of the configuration descriptor; 9 is just past
    // its own header. The endpoint and format searches go on from there, so an interface has to be
    // found first.
    EXPECT_EQ(cursor, 9u);
    EXPECT_EQ(FindEndpointDescriptor(Config(d), Length(d), &cursor, 0, 0), 0);
    EXPECT_EQ(FindFormatTypeDescriptor(Config(d), Length(d), &cursor, 0, 0), 0);
    cursor = 0;
    ASSERT_EQ(FindInterfaceDescriptor(Config(d), Length(d), &cursor, 2, 1), 1);
    ASSERT_EQ(FindEndpointDescriptor(Config(d), Length(d), &cursor, 2, 1), 1);
    // Byte 2 of an endpoint descriptor is its address, which shows the cursor was moved onto the
    // endpoint itself.
    EXPECT_EQ(d[cursor + 2], qm530::kMidiOutEndpoint);
    cursor = 0;
    EXPECT_EQ(FindInterfaceDescriptor(Config(d), Length(d), &cursor, 3, 0), 0);
}

TEST_F(UsbConfig, LineForRate) {
    struct Case {
        int32_t rate, index, render, capture;
    };
    // A result is the group's first line plus the index, as long as the index is below the group's
    // size. Render groups hold 3 lines and capture groups 5: at 96000, index 4 gives capture 10 +
    // 4 = 14, but render falls back to 6. A rate without a group gives 0, the same as the first
    // line at 44100, so 0 alone doesn't show that a rate is known.
    const Case cases[] = {
        {44100, 0, 0, 0},
        {44100, 2, 2, 2},
        {44100, 4, 0, 4},
        {48000, 0, 3, 5},
        {48000, 2, 5, 7},
        {48000, 4, 3, 9},
        {96000, 1, 7, 11},
        {96000, 4, 6, 14},
        {32000, 0, 0, 0},
        {32000, 4, 0, 0},
        {88200, 1, 0, 0},
        {176400, 2, 0, 0},
        {192000, 3, 0, 0},
        // An index equal to the group's size gives the group's first line.
        {44100, 3, 0, 3},
        {48000, 5, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " line " << c.index);
        EXPECT_EQ(LineGroupTable::GetLineForRate(&RenderLineGroups, c.rate, c.index), c.render);
        EXPECT_EQ(LineGroupTable::GetLineForRate(&CaptureLineGroups, c.rate, c.index), c.capture);
    }
    // Every row is scanned, also those beyond the counted groups.
    LineGroupTable table{};
    table.lineCount = 1;
    // The row holds rate, size and first line, so index 1 gives 40 + 1 = 41. The count of 1 does
    // not stop the scan before row 19.
    table.groups[19] = {32000, 2, 40};
    EXPECT_EQ(LineGroupTable::GetLineForRate(&table, 32000, 1), 41);
}

TEST_F(UsbConfig, PhysicalConnectionsOfTheFiveWaveFilters) {
    TopologyLineMaps maps;
    maps.Init();
    EXPECT_EQ(maps.renderLineCount, 9);
    EXPECT_EQ(maps.captureLineCount, 15);
    EXPECT_EQ(maps.renderLinePins[127], 127);
    // Capture pins are the line number plus 33 and render pins are the line number itself, so the
    // two ranges overlap and a pin number alone doesn't tell which topology side it belongs to.
    EXPECT_EQ(maps.captureLinePins[0], 33);
    EXPECT_EQ(maps.captureLinePins[127], 160);

    // The wave filters' kinds and line indexes, in table order.
    const int kinds[5] = {kWaveKindRenderCapture, kWaveKindRenderCapture, kWaveKindRenderCapture,
                          kWaveKindCapture, kWaveKindCapture};
    struct Expect {
        int32_t rate;
        ULONG renderPins[3];   // topology pins the render filters feed (from wave pin 0)
        ULONG capturePins[5];  // topology pins that feed each filter's capture pin
    };
    const Expect table[] = {
        {44100, {0, 1, 2}, {33, 34, 35, 36, 37}},  {48000, {3, 4, 5}, {38, 39, 40, 41, 42}},
        {96000, {6, 7, 8}, {43, 44, 45, 46, 47}},  {32000, {0, 0, 0}, {33, 33, 33, 33, 33}},
        {192000, {0, 0, 0}, {33, 33, 33, 33, 33}},
    };
    for (const Expect& e : table) {
        for (int row = 0; row < 5; ++row) {
            SCOPED_TRACE(testing::Message() << e.rate << " filter " << row);
            PhysicalConnection c[2];
            // The row serves as the line index as well, so the order of kinds matters: renderPins
            // has three entries and is read only for the first three rows.
            int n = PhysicalConnectionsFor(kinds[row], row, e.rate, &maps, c);
            if (kinds[row] == kWaveKindRenderCapture) {
                ASSERT_EQ(n, 2);
                EXPECT_EQ(c[0].fromTopology, 0);
                EXPECT_EQ(c[0].fromPin, 0u);
                EXPECT_EQ(c[0].toPin, e.renderPins[row]);
                EXPECT_EQ(c[1].fromTopology, 1);
                EXPECT_EQ(c[1].fromPin, e.capturePins[row]);
                // The wave filter's capture pin depends on its kind: 3 when it also renders, 1
                // when it only captures.
                EXPECT_EQ(c[1].toPin, 3u);
            } else {
                ASSERT_EQ(n, 1);
                EXPECT_EQ(c[0].fromTopology, 1);
                EXPECT_EQ(c[0].fromPin, e.capturePins[row]);
                EXPECT_EQ(c[0].toPin, 1u);
            }
        }
    }
    PhysicalConnection c[2];
    // The line and rate are valid ones, so it is the kind alone that yields no connection.
    EXPECT_EQ(PhysicalConnectionsFor(1, 0, 44100, &maps, c), 0);
}

}  // namespace
