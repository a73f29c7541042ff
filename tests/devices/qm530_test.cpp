// The QM-530 model: its descriptors for every rate and variant, the control requests it accepts, its sample
// clock, the content of its IN packets, the recording, playout and loopback of OUT frames, and its MIDI
// ports.
#include <wdm.h>

#include <usbdi.h>
#include <usbdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qm530/qm530.h"
#include "sim/pnp.h"
#include "sim/usb.h"
#include "support/sim_test.h"

namespace {

using sim::usb::Handshake;
using UsbSetup = sim::usb::Setup;
using simtest::MachineTest;

// Reads a 24-bit little-endian number, the form in which audio format descriptors store a sampling
// rate. The bytes 44 AC 00 give 0xAC44, which is 44100.
uint32_t Le24(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16;
}

// Each row lists a rate with the packet sizes its two streaming endpoints must announce. An IN
// frame is 10 channels of 4 bytes, 40 in all, and an OUT frame is 6 channels, 24 bytes. The sizes
// leave one frame above the rate per microframe rounded up: 44100 / 8000 is 5.5, so 6 + 1 = 7
// frames, hence 280 and 168 bytes.
TEST(Qm530Descriptors, EveryRateGivesItsPacketSizesAndRate) {
    struct Row {
        uint32_t rate;
        uint16_t in, out;
    };
    for (Row r : {Row{32000, 200, 120}, Row{44100, 280, 168}, Row{48000, 280, 168}, Row{88200, 520, 312},
                  Row{96000, 520, 312}, Row{176400, 960, 576}, Row{192000, 1000, 600}}) {
        qm530::DescriptorOptions o;
        o.rate = r.rate;
        std::vector<uint8_t> v = qm530::BuildConfigurationDescriptor(o);
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(v.data());
        ASSERT_EQ(cd->wTotalLength, 153);
        ASSERT_EQ(v.size(), 153u);
        EXPECT_EQ(cd->bNumInterfaces, 3);
        EXPECT_EQ(cd->bmAttributes, 0x80);
        auto* out = USBD_ParseConfigurationDescriptor(cd, 0, 1);
        auto* in = USBD_ParseConfigurationDescriptor(cd, 1, 1);
        ASSERT_TRUE(out && in);
        for (auto [id, channels, ep, size] :
             {std::tuple{out, 6, 0x01, r.out}, std::tuple{in, 10, 0x82, r.in}}) {
            auto* b = reinterpret_cast<uint8_t*>(id);
            EXPECT_EQ(Le24(b + 24), r.rate) << "tSamFreq 24 bytes after the interface descriptor";
            EXPECT_EQ(b[9 + 1], 0x24);       // AS general
            EXPECT_EQ(b[16], 11);            // Type I format, one rate
            EXPECT_EQ(b[16 + 4], channels);  // bNrChannels
            EXPECT_EQ(b[16 + 6], 24);        // bBitResolution
            EXPECT_EQ(b[27 + 2], ep);        // bEndpointAddress
            EXPECT_EQ(b[27 + 3], 0x05);      // isochronous
            EXPECT_EQ(b[27 + 4] | b[27 + 5] << 8, size) << r.rate;
        }
        // Both directions run from one clock, so a packet must have room for the same number of
        // frames each way. At 192000 that is 1000 / 40 = 600 / 24 = 25.
        EXPECT_EQ(qm530::InPacketSize(r.rate) / 40, qm530::OutPacketSize(r.rate) / 24);
    }
}

TEST(Qm530Descriptors, VariantsForTheDriversEdgeCases) {
    qm530::DescriptorOptions noMidi1;
    noMidi1.midiAlternate1 = false;
    std::vector<uint8_t> a = qm530::BuildConfigurationDescriptor(noMidi1);
    // The total length must shrink with the descriptors left out: 153 - 27 = 126. A stale total
    // would send a parser past the end of the vector.
    EXPECT_EQ(a[2] | a[3] << 8, 126);
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptor(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(a.data()), 2, 1),
        nullptr);

    qm530::DescriptorOptions two;
    two.rate = 44100;
    two.secondRate = 48000;
    two.bitResolution = 32;
    std::vector<uint8_t> b = qm530::BuildConfigurationDescriptor(two);
    // A second rate adds 3 bytes to the format descriptor of each of the two streaming interfaces,
    // so the total grows by 6.
    EXPECT_EQ(b[2] | b[3] << 8, 153 + 6);
    EXPECT_EQ(b[34], 14);
    EXPECT_EQ(b[34 + 6], 32);
    EXPECT_EQ(b[34 + 7], 2);
    EXPECT_EQ(Le24(&b[42]), 44100u);
    EXPECT_EQ(Le24(&b[45]), 48000u);

    qm530::DescriptorOptions noOut;
    noOut.outputStreaming = false;
    std::vector<uint8_t> c = qm530::BuildConfigurationDescriptor(noOut);
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptor(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data()), 0, 1),
        nullptr);
    // Leaving out the output must not renumber the input: it is still interface 1, alternate 1.
    EXPECT_NE(
        USBD_ParseConfigurationDescriptor(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data()), 1, 1),
        nullptr);
}

TEST(Qm530Control, AcceptsTheStandardRequestsItImplementsAndStallsTheRest) {
    qm530::Device d;
    struct Step {
        UsbSetup setup;
        Handshake expect;
        uint32_t length;
    };
    // The steps run in order against one device, so the state each leaves matters. The same
    // SET_INTERFACE stalls before SET_CONFIGURATION and is accepted after it. Descriptor reads
    // return the smaller of the requested length and the 153 bytes there are, so asking for 136
    // gets 136 and asking for 4000 gets 153.
    const Step steps[] = {
        {{0x80, 6, 0x0100, 0, 18}, Handshake::Ack, 18},
        {{0x80, 6, 0x0200, 0, 136}, Handshake::Ack, 136},
        {{0x80, 6, 0x0200, 0, 4000}, Handshake::Ack, 153},
        {{0x80, 6, 0x0300, 0, 64}, Handshake::Stall, 0},  // strings
        {{0x80, 6, 0x0201, 0, 9}, Handshake::Stall, 0},   // a second configuration
        {{0x01, 11, 1, 0, 0}, Handshake::Stall, 0},       // SET_INTERFACE before SET_CONFIGURATION
        {{0x00, 9, 2, 0, 0}, Handshake::Stall, 0},        // no configuration 2
        {{0x00, 9, 1, 0, 0}, Handshake::Ack, 0},
        {{0x01, 11, 1, 0, 0}, Handshake::Ack, 0},
        {{0x01, 11, 2, 0, 0}, Handshake::Stall, 0},
        {{0x01, 11, 0, 3, 0}, Handshake::Stall, 0},
        {{0x02, 1, 0, 0x84, 0}, Handshake::Ack, 0},  // CLEAR_FEATURE(ENDPOINT_HALT)
        {{0x02, 1, 0, 0x05, 0}, Handshake::Stall, 0},
        {{0x40, 2, 0x1234, 0, 0}, Handshake::Ack, 0},
        {{0x40, 3, 0, 0, 0}, Handshake::Stall, 0},
        {{0xC0, 2, 0, 0, 4}, Handshake::Stall, 0},
    };
    uint8_t buf[4096];
    for (const Step& s : steps) {
        // A value no step expects, so that a request which leaves the length unwritten fails the
        // check below; a stall has to set it to 0.
        uint32_t n = 99;
        EXPECT_EQ(d.Control(s.setup, buf, &n), s.expect) << std::hex << int(s.setup.bmRequestType) << " "
                                                         << int(s.setup.bRequest) << " " << s.setup.wValue;
        EXPECT_EQ(n, s.length);
    }
    EXPECT_EQ(d.Configuration(), 1);
    // The stalled SET_INTERFACE requests that follow the accepted one must leave interface 0 at
    // alternate 1.
    EXPECT_EQ(d.AlternateSetting(0), 1);
    EXPECT_EQ(d.AlternateSetting(2), 0);
    EXPECT_EQ(d.HaltClears(0x84), 1);
    // Only the accepted vendor request is recorded, while the control log below also counts the
    // stalled ones.
    ASSERT_EQ(d.VendorRequests().size(), 1u);
    EXPECT_EQ(d.VendorRequests()[0].value, 0x1234);
    EXPECT_EQ(d.ControlLog().size(), std::size(steps));
    // The hook stalls only SET_INTERFACE (request 11), so the SET_CONFIGURATION (request 9)
    // further down still gets through and takes the device back to the unconfigured state.
    d.stallControl = [](const UsbSetup& s) { return s.bRequest == 11; };
    uint32_t n = 0;
    EXPECT_EQ(d.Control({0x01, 11, 0, 0, 0}, buf, &n), Handshake::Stall);
    uint8_t zero[1];
    EXPECT_EQ(d.Control({0x00, 9, 0, 0, 0}, zero, &n), Handshake::Ack);
    EXPECT_EQ(d.AlternateSetting(0), -1) << "unconfigured";
}

TEST(Qm530Clock, FramesPerMicroframeFollowTheRateAndDrift) {
    struct Case {
        uint32_t rate;
        double ppm;
        sim::Time span;
        uint64_t frames;
    };
    // The expected counts are whole frames of rate times drift times span. For 44100 at +100 ppm
    // over 10 s that is 441044.1, so 441044; for 48000 at -50 ppm it is exactly 479976.
    for (Case c : {Case{48000, 0, sim::kSecond, 48000}, Case{44100, 0, sim::kSecond, 44100},
                   Case{44100, 100, 10 * sim::kSecond, 441044}, Case{48000, -50, 10 * sim::kSecond, 479976},
                   Case{192000, 0, sim::kMillisecond, 192}}) {
        qm530::Options o;
        o.rate = c.rate;
        o.driftPpm = c.ppm;
        qm530::Device d(o);
        EXPECT_EQ(d.FramesAt(c.span), c.frames) << c.rate << " " << c.ppm;
        uint64_t lo = ~0ull, hi = 0;
        for (sim::Time t = 0; t < 8000 * sim::usb::kMicroframe; t += sim::usb::kMicroframe) {
            // Frames in one microframe are the difference of two running totals, so fractions
            // carry over instead of being lost. At 44100 the exact share is 5.5125, and the
            // microframes alternate between 5 and 6; the spread may never exceed one frame.
            uint64_t n = d.FramesAt(t + sim::usb::kMicroframe) - d.FramesAt(t);
            lo = std::min(lo, n), hi = std::max(hi, n);
        }
        EXPECT_LE(hi - lo, 1u);
        EXPECT_EQ(lo, static_cast<uint64_t>(c.rate * (1 + c.ppm * 1e-6) / 8000))
            << "each microframe carries the whole frames its clock made";
    }
    qm530::Options o;
    // The clock counts from its origin: no frame at 5 ms, and 48 frames one millisecond later. Two
    // devices built from equal options must agree at the same instant.
    o.clockOrigin = 5 * sim::kMillisecond;
    qm530::Device late(o), same(o);
    EXPECT_EQ(late.FramesAt(5 * sim::kMillisecond), 0u);
    EXPECT_EQ(late.FramesAt(6 * sim::kMillisecond), 48u);
    EXPECT_EQ(late.FramesAt(777777), same.FramesAt(777777));
}

// ---- through the bus ----

NTSTATUS Submit(PDEVICE_OBJECT pdo, void* urb) {
    KEVENT ev;
    // The event and the status block live on this stack frame, so the function may not return
    // while the IRP is pending. The URB travels in Argument1 of the next stack location, and the
    // request is built as an internal device control.
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &ev, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS s = IofCallDriver(pdo, irp);
    // A pending request has its real result in the status block, which is valid only once the
    // event is set.
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&ev, Suspended, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

// A transfer with its own IRP whose completion routine keeps it; the test resubmits or frees it.
struct Transfer {
    // Null until the first Send. The streaming loops also read it as "never sent", since the
    // completion count is 0 both then and while a transfer is in flight.
    PIRP irp = nullptr;
    // The URB holds a raw pointer into the buffer, and the IRP holds one to this object. Neither
    // vector may be resized, nor the object moved, while a transfer is pending.
    std::vector<uint8_t> urb, buffer;
    int completions = 0;
    // Runs inside the completion routine, after the count has gone up, and may itself send another
    // transfer.
    std::function<void(Transfer&)> onComplete;
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID c) {
        auto* t = static_cast<Transfer*>(c);
        ++t->completions;
        if (t->onComplete) t->onComplete(*t);
        // This status stops the I/O manager from finishing the IRP, which leaves it with this
        // object to be reused by Send or freed by the destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    _URB_ISOCH_TRANSFER& Iso() { return reinterpret_cast<PURB>(urb.data())->UrbIsochronousTransfer; }
    _URB_BULK_OR_INTERRUPT_TRANSFER& Bulk() {
        return reinterpret_cast<PURB>(urb.data())->UrbBulkOrInterruptTransfer;
    }
    ~Transfer() {
        // An IRP must not be freed while a driver still holds it, so a test has to run the clock
        // until its transfers have completed before they go out of scope.
        if (irp) IoFreeIrp(irp);
    }
    void BuildIso(USBD_PIPE_HANDLE pipe, bool in, uint32_t packets, uint32_t slot) {
        // Each packet has a 12-byte descriptor (offset, length, status) at the end of the URB, so
        // 8 packets need 152 + 96 = 248 bytes.
        urb.assign(152 + 12 * packets, 0);
        buffer.assign(packets * slot, 0);
        auto& x = Iso();
        x.Hdr.Length = static_cast<USHORT>(urb.size());
        x.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        x.PipeHandle = pipe;
        x.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        x.TransferBuffer = buffer.data();
        x.TransferBufferLength = static_cast<ULONG>(buffer.size());
        x.NumberOfPackets = packets;
        // Packet i owns the bytes from i * slot on: with slots of 280 bytes, packet 3 starts at
        // 840. Lengths stay 0 here; the bus fills them in for IN, and the OUT tests set them to
        // the bytes each packet is to send.
        for (uint32_t i = 0; i < packets; ++i) x.IsoPacket[i].Offset = i * slot;
    }
    void BuildBulk(USBD_PIPE_HANDLE pipe, bool in, std::vector<uint8_t> data) {
        urb.assign(128, 0);
        buffer = std::move(data);
        auto& b = Bulk();
        b.Hdr.Length = 128;
        b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        b.PipeHandle = pipe;
        b.TransferFlags = USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        b.TransferBuffer = buffer.data();
        // The whole buffer is offered. On completion this field holds the count actually moved, so
        // a test that sends the transfer again must set it anew.
        b.TransferBufferLength = static_cast<ULONG>(buffer.size());
    }
    NTSTATUS Send(PDEVICE_OBJECT pdo) {
        // The IRP is allocated once and then reset for each further send. The reset clears the
        // stack locations, so the URB pointer and the completion routine are set again every time.
        if (!irp)
            irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
        else
            IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
        sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sl->Parameters.Others.Argument1 = urb.data();
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        return IofCallDriver(pdo, irp);
    }
};

// Plug must come first: it configures the device and fills in the MIDI pipe handles. Stream then
// selects the audio settings, and only after it are the two isochronous handles valid.
class Qm530 : public MachineTest {
  protected:
    std::shared_ptr<qm530::Device> dev;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_CONFIGURATION_HANDLE config = nullptr;
    USBD_PIPE_HANDLE out = nullptr, in = nullptr, midiOut = nullptr, midiIn = nullptr;

    void Plug(qm530::Options o = {}) {
        dev = std::make_shared<qm530::Device>(o);
        pdo = sim::usb::Bus::Of(m()).Plug(dev).Pdo();
        sim::Pnp(m()).WaitIdle();
        std::vector<uint8_t> cd = dev->ConfigurationDescriptor();
        USHORT size = 0;
        // The URB comes from pool and belongs to the caller, so the configuration handle is copied
        // out before it is freed. Select needs that handle in each of its requests.
        PURB urb = USBD_CreateConfigurationRequest(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cd.data()),
                                                   &size);
        ASSERT_EQ(Submit(pdo, urb), STATUS_SUCCESS);
        config = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(urb);
        std::vector<USBD_PIPE_HANDLE> midi = Select(2, 0, 2);
        midiOut = midi[0], midiIn = midi[1];
    }
    // Selects a setting; returns its pipe handles.
    std::vector<USBD_PIPE_HANDLE> Select(UCHAR number, UCHAR alternate, uint32_t pipes) {
        // The size grows with the number of pipes: two pipes give 304 bytes. The interface
        // information starts 32 bytes in, after the URB header and the configuration handle, so
        // its own length is 304 - 32 = 272.
        std::vector<uint8_t> b(48 * pipes + 208, 0);
        auto* urb = reinterpret_cast<PURB>(b.data());
        urb->UrbHeader.Length = static_cast<USHORT>(b.size());
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        urb->UrbSelectInterface.ConfigurationHandle = config;
        urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(b.size() - 32);
        urb->UrbSelectInterface.Interface.InterfaceNumber = number;
        urb->UrbSelectInterface.Interface.AlternateSetting = alternate;
        EXPECT_EQ(Submit(pdo, urb), STATUS_SUCCESS);
        // The handles come back in the order of the interface's endpoints, which is how Plug tells
        // the MIDI OUT pipe from the MIDI IN pipe. They are copied because the request dies with
        // this call.
        std::vector<USBD_PIPE_HANDLE> h;
        for (uint32_t i = 0; i < pipes; ++i)
            h.push_back(urb->UrbSelectInterface.Interface.Pipes[i].PipeHandle);
        return h;
    }
    void Stream() {
        out = Select(0, 1, 1)[0];
        in = Select(1, 1, 1)[0];
    }
};

// An input sample holds (channel + 1) << 20 plus the frame index, in the top 24 bits of its word.
// Channel 0 yields the index and channel 3 must agree with it: for frame 500 the words are
// 0x1001F400 and 0x4001F400.
TEST_F(Qm530, InPacketsCarryThePatternOfEveryFrameTheClockMade) {
    qm530::Options o;
    o.rate = 44100;
    Plug(o);
    Stream();
    m().RunFor(10 * sim::kMillisecond);
    EXPECT_GT(dev->Stats().lostInFrames, 400u) << "frames made with no transfer queued are lost";
    uint64_t lostBefore = dev->Stats().lostInFrames;
    std::vector<uint32_t> words;  // channel 3 of every frame received
    std::vector<uint64_t> indexes;
    Transfer t[2];
    int remaining = 20;
    for (auto& x : t) {
        x.BuildIso(in, true, 8, qm530::InPacketSize(44100));
        x.completions = 0;
        x.onComplete = [&](Transfer& tr) {
            for (uint32_t i = 0; i < 8; ++i) {
                const auto& pk = tr.Iso().IsoPacket[i];
                // A frame is 40 bytes, and channel 3 lies 3 * 4 = 12 bytes into it.
                for (uint32_t f = 0; f < pk.Length / 40; ++f) {
                    const uint8_t* p = tr.buffer.data() + pk.Offset + f * 40;
                    uint32_t w0, w3;
                    std::memcpy(&w0, p, 4);
                    std::memcpy(&w3, p + 12, 4);
                    indexes.push_back(((w0 >> 8) - (1u << 20)) & 0xFFFFFF);
                    words.push_back(w3);
                }
            }
        };
        ASSERT_EQ(x.Send(pdo), STATUS_PENDING);
    }
    // Resubmitted from the test thread after each pair completes: the pipe runs dry in between.
    while (remaining-- > 0) {
        m().RunFor(2 * sim::kMillisecond);
        for (auto& x : t)
            if (x.completions) {
                x.completions = 0;
                x.Send(pdo);
            }
    }
    // Lets the last transfers finish, since the device's count of delivered frames is compared
    // with the frames parsed here.
    m().RunFor(5 * sim::kMillisecond);
    ASSERT_GT(indexes.size(), 800u);
    for (size_t i = 0; i < indexes.size(); ++i) {
        EXPECT_EQ(words[i], ((4u << 20) + indexes[i]) << 8 & 0xFFFFFF00u) << i;
        // A jump forward is allowed, because frames made while no transfer was queued are lost; a
        // repeat or a step back is a failure.
        if (i && indexes[i] != indexes[i - 1] + 1) {
            EXPECT_GT(indexes[i], indexes[i - 1]) << "frames only ever go missing, never repeat";
        }
    }
    EXPECT_EQ(dev->Stats().inFrames, indexes.size());
    EXPECT_GE(dev->Stats().lostInFrames, lostBefore);
}

TEST_F(Qm530, ShortEmptyAndLateInPackets) {
    Plug();
    Stream();
    // The fault returns a frame count for one packet, and an empty optional leaves the nominal
    // count. Returning 0 is therefore an override. At 48000 the nominal count is 6, so microframe
    // 5 carries 6 / 2 - 1 = 2 frames, 80 bytes.
    dev->SetInPacketFault([](const sim::usb::Slot& s, uint32_t nominal) -> std::optional<uint32_t> {
        if (s.microframe == 3) return 0;
        if (s.microframe == 5) return nominal / 2 - 1;
        return std::nullopt;
    });
    Transfer t;
    t.BuildIso(in, true, 8, 280);
    ASSERT_EQ(t.Send(pdo), STATUS_PENDING);
    m().RunFor(5 * sim::kMillisecond);
    ASSERT_EQ(t.completions, 1);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(t.Iso().IsoPacket[i].Length, i == 3 ? 0u : i == 5 ? 2u * 40 : 6u * 40) << i;
    EXPECT_EQ(t.Iso().Hdr.Status, USBD_STATUS_SUCCESS);

    // The fault must be off before the next part, or its empty packets in microframe 3 would be
    // counted along with those of the late start.
    dev->SetInPacketFault({});
    dev->SetLateStart(3 * sim::kMillisecond);
    in = Select(1, 1, 1)[0];  // a fresh selection: the device is late again
    Transfer late[6];
    for (auto& x : late) {
        x.BuildIso(in, true, 8, 280);
        ASSERT_EQ(x.Send(pdo), STATUS_PENDING);
    }
    m().RunFor(10 * sim::kMillisecond);
    uint32_t empty = 0, full = 0;
    // Six transfers of 8 packets make 48: the 8 of the first are empty, the other 40 carry frames.
    for (auto& x : late)
        for (uint32_t i = 0; i < 8; ++i) (x.Iso().IsoPacket[i].Length ? full : empty)++;
    EXPECT_EQ(empty, 8u) << "the first transfer starts 2 frames ahead, so one frame of the 3 ms is empty";
    EXPECT_EQ(full, 40u);
}

TEST_F(Qm530, OutFramesAreRecordedPlayedAndLoopedBackBitExact) {
    qm530::Options o;
    o.rate = 48000;
    Plug(o);
    const uint32_t delay = 10;
    dev->SetLoopback(delay);
    Stream();
    // Every OUT frame carries a counter per channel: sample = (n << 3 | channel) in 24 bits.
    uint32_t sent = 0;
    std::vector<uint32_t> captured[10];
    Transfer outs[4], ins[4];
    auto fillOut = [&](Transfer& x) {
        for (uint32_t i = 0; i < 8; ++i) {
            auto& pk = x.Iso().IsoPacket[i];
            // Six frames of 24 bytes are just what 48000 Hz consumes in a microframe, so the
            // device neither starves nor overruns; the slot itself has room for seven.
            pk.Length = 6 * 24;
            for (uint32_t f = 0; f < 6; ++f, ++sent)
                for (uint32_t c = 0; c < 6; ++c) {
                    // The channel takes the low 3 bits and the counter the 21 above them. Frame 5
                    // on channel 2 is 5 << 3 | 2 = 0x2A, sent as 0x2A00 because the 24-bit sample
                    // sits at the top of the word.
                    uint32_t w = ((sent << 3 | c) & 0xFFFFFF) << 8;
                    std::memcpy(x.buffer.data() + pk.Offset + f * 24 + c * 4, &w, 4);
                }
        }
    };
    for (auto& x : outs) {
        x.BuildIso(out, false, 8, qm530::OutPacketSize(48000));
        x.onComplete = [&](Transfer& tr) { EXPECT_EQ(tr.Iso().Hdr.Status, USBD_STATUS_SUCCESS); };
    }
    for (auto& x : ins) {
        x.BuildIso(in, true, 8, qm530::InPacketSize(48000));
        x.onComplete = [&](Transfer& tr) {
            for (uint32_t i = 0; i < 8; ++i) {
                const auto& pk = tr.Iso().IsoPacket[i];
                for (uint32_t f = 0; f < pk.Length / 40; ++f)
                    for (uint32_t c = 0; c < 10; ++c) {
                        uint32_t w;
                        std::memcpy(&w, tr.buffer.data() + pk.Offset + f * 40 + c * 4, 4);
                        captured[c].push_back(w);
                    }
            }
        };
    }
    for (int round = 0; round < 25; ++round) {
        // Filled as they are submitted, so that the counter runs in the order the bus plays them.
        for (auto& x : outs)
            if (!x.irp || x.completions) {
                x.completions = 0;
                fillOut(x);
                x.Send(pdo);
            }
        for (auto& x : ins)
            if (!x.irp || x.completions) {
                x.completions = 0;
                x.Send(pdo);
            }
        m().RunFor(sim::kMillisecond);
    }
    m().RunFor(10 * sim::kMillisecond);
    const auto& rec = dev->OutFrames();
    ASSERT_GE(rec.size(), 600u);
    // The position in the recording must equal the counter in the sample, so a single lost,
    // repeated or reordered OUT frame makes every later entry fail.
    for (size_t i = 0; i < rec.size(); ++i) {
        EXPECT_EQ(rec[i].Sample(2), static_cast<int32_t>((i << 3 | 2) & 0xFFFFFF)) << i;
        if (i) {
            EXPECT_GE(rec[i].at, rec[i - 1].at);
        }
    }
    // Input channel c carries output channel c of the frame played `delay` frames before.
    size_t checked = 0;
    for (size_t k = 0; k < captured[0].size(); ++k) {
        // Channel 1 decides whether a looped frame is present, because its sample n << 3 | 1 is
        // never 0, whereas channel 0 of frame 0 is. From 0x2900 the counter is 0x29 >> 3 = 5.
        uint32_t w = captured[1][k];
        if (!w) continue;
        uint32_t n = (w >> 8) >> 3;
        for (uint32_t c = 0; c < 6; ++c) EXPECT_EQ(captured[c][k], ((n << 3 | c) & 0xFFFFFF) << 8) << k;
        EXPECT_EQ(captured[7][k] >> 8 >> 20, 8u) << "inputs 6..9 keep the pattern";
        ++checked;
    }
    EXPECT_GT(checked, 500u);
    // The round trip: a frame played at clock frame p comes back in input frame p + delay.
    size_t matched = 0;
    for (const qm530::OutFrame& f : rec) {
        // Frames without a play index never reached the output and have no input frame to compare.
        // The loop above shows that the channels stay together; this one pins the delay to the
        // exact frame.
        if (f.playIndex == ~0ull) continue;
        EXPECT_EQ(dev->InputWord(3, f.playIndex + delay), f.words[3] & 0xFFFFFF00u);
        ++matched;
    }
    EXPECT_GT(matched, 500u);
    EXPECT_EQ(dev->Stats().overrunFrames, 0u);
    EXPECT_EQ(dev->Stats().badOutPackets, 0u);
}

TEST_F(Qm530, MalformedOutPacketsAreReported) {
    Plug();
    Stream();
    Transfer t;
    t.BuildIso(out, false, 8, 168);
    // Seven packets hold one whole frame; the third has a byte too many, so exactly one is counted
    // as bad.
    for (uint32_t i = 0; i < 8; ++i) t.Iso().IsoPacket[i].Length = i == 2 ? 25 : 24;
    ASSERT_EQ(t.Send(pdo), STATUS_PENDING);
    m().RunFor(5 * sim::kMillisecond);
    EXPECT_EQ(dev->Stats().badOutPackets, 1u);
    EXPECT_TRUE(Reported("usb", "isochronous OUT packet of 25 bytes"));
}

TEST_F(Qm530, MidiOutLeavesTheWireAt31250BaudAndWaitsForRoomInTheFifo) {
    qm530::Options o;
    o.midiTxFifoBytes = 6;
    Plug(o);
    sim::Time start = m().Now();
    Transfer a, b;
    // The high half of byte 0 is the cable: the three packets go to cables 0, 1 and 2. Two of them
    // reach a port with 3 bytes each, and the 6 bytes of the second transfer bring the wire to 12.
    a.BuildBulk(midiOut, false, {0x09, 0x90, 0x40, 0x7F, 0x19, 0x80, 0x41, 0x00, 0x29, 0x90, 0x10, 0x10});
    // Sent the moment the first one completes, while port 0 still holds its 3 of 6 bytes: the 6-byte burst
    // waits until they have left.
    b.BuildBulk(midiOut, false, {0x09, 0x90, 0x41, 0x7F, 0x09, 0x90, 0x42, 0x7F});
    a.onComplete = [&](Transfer&) { EXPECT_EQ(b.Send(pdo), STATUS_PENDING); };
    ASSERT_EQ(a.Send(pdo), STATUS_PENDING);
    m().RunFor(3 * sim::kMillisecond);
    ASSERT_EQ(a.completions, 1);
    ASSERT_EQ(b.completions, 1);
    ASSERT_EQ(dev->MidiWire().size(), 12u);
    EXPECT_EQ(dev->DroppedMidiPackets().size(), 1u) << "cable 2 has no port";
    sim::Time accepted = dev->MidiOutPackets()[0].at;
    EXPECT_LT(accepted - start, 2 * sim::usb::kMicroframe);
    // A byte takes 10 bits at 31250 baud, 320 us, and is stamped when it has left: 320, 640 and
    // 960 us after acceptance. The log keeps each packet's bytes together, port 0 in entries 0 to
    // 2 and port 1 in entries 3 to 5.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dev->MidiWire()[i].port, 0);
        EXPECT_EQ(dev->MidiWire()[i].at, accepted + (i + 1) * 320 * sim::kMicrosecond);
        EXPECT_EQ(dev->MidiWire()[3 + i].port, 1);
    }
    sim::Time second = dev->MidiOutPackets().back().at;
    // With 3 of 6 FIFO bytes in use the 6-byte burst does not fit, so it is taken no sooner than
    // 960 us after the first and within one microframe of that.
    EXPECT_GE(second, accepted + 3 * 320 * sim::kMicrosecond);
    EXPECT_LT(second, accepted + 3 * 320 * sim::kMicrosecond + sim::usb::kMicroframe);
    EXPECT_EQ(dev->MidiWire().back().at, second + 6 * 320 * sim::kMicrosecond);
}

TEST_F(Qm530, MidiBytesOnTheWireArePackedIntoEventPackets) {
    Plug();
    struct Case {
        uint8_t port;
        std::vector<uint8_t> wire;
        std::vector<std::array<uint8_t, 4>> packets;
    };
    // System exclusive is cut into threes: code 4 while it goes on, 5 or 7 when the end falls on
    // the first or third byte. A real-time byte such as 0xF8 gets its own packet without ending
    // the message around it. 0xF6 cancels running status, which is why the 0x33 after it has no
    // meaning.
    const Case cases[] = {
        {0,
         {0x90, 0x40, 0x7F, 0x41, 0x00},
         {{0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x41, 0x00}}},  // running status
        {1, {0xC3, 0x05}, {{0x1C, 0xC3, 0x05, 0}}},
        {0,
         {0xF0, 0x01, 0x02, 0xF8, 0x03, 0x04, 0xF7},
         {{0x04, 0xF0, 0x01, 0x02}, {0x0F, 0xF8, 0, 0}, {0x07, 0x03, 0x04, 0xF7}}},
        {0, {0xF0, 0x7E, 0xF7}, {{0x07, 0xF0, 0x7E, 0xF7}}},
        {0, {0xF0, 0x7E, 0x01, 0xF7}, {{0x04, 0xF0, 0x7E, 0x01}, {0x05, 0xF7, 0, 0}}},
        {0,
         {0xF2, 0x10, 0x20, 0xF6, 0x33},
         {{0x03, 0xF2, 0x10, 0x20}, {0x05, 0xF6, 0, 0}}},  // stray data dropped
    };
    for (const Case& c : cases) {
        dev->InjectMidiBytes(c.port, c.wire);
        // Waits until the last byte is in before a transfer is queued, so that one transfer
        // returns all packets of the case; five bytes take 1.6 ms plus the spare millisecond.
        m().RunFor(static_cast<sim::Time>(c.wire.size()) * 320 * sim::kMicrosecond + sim::kMillisecond);
        Transfer t;
        t.BuildBulk(midiIn, true, std::vector<uint8_t>(512));
        ASSERT_EQ(t.Send(pdo), STATUS_PENDING);
        m().RunFor(sim::kMillisecond);
        ASSERT_EQ(t.completions, 1);
        ASSERT_EQ(t.Bulk().TransferBufferLength, 4 * c.packets.size());
        for (size_t i = 0; i < c.packets.size(); ++i)
            EXPECT_EQ(0, std::memcmp(t.buffer.data() + 4 * i, c.packets[i].data(), 4))
                << i << ": " << std::hex << int(t.buffer[4 * i]) << " " << int(t.buffer[4 * i + 1]) << " "
                << int(t.buffer[4 * i + 2]) << " " << int(t.buffer[4 * i + 3]);
    }
}

TEST_F(Qm530, MidiInFaultsAndLoopback) {
    qm530::Options o;
    o.midiRxQueuePackets = 4;
    Plug(o);
    // Arms one error, one zero-length and one odd-length completion. The queue holds 4 packets, so
    // the fifth one injected is the single overflow.
    dev->FailNextMidiIn(1, 1, 1);
    dev->InjectMidiPackets(
        {{0x09, 0x90, 1, 1}, {0x09, 0x90, 2, 2}, {0x09, 0x90, 3, 3}, {0x09, 0x90, 4, 4}, {0x09, 0x90, 5, 5}});
    EXPECT_EQ(dev->MidiRxOverflows(), 1u);
    Transfer t;
    t.BuildBulk(midiIn, true, std::vector<uint8_t>(512));
    std::vector<uint32_t> lengths;
    std::vector<USBD_STATUS> statuses;
    for (int i = 0; i < 3; ++i) {
        t.Bulk().TransferBufferLength = 512;
        t.completions = 0;
        t.Send(pdo);
        m().RunFor(sim::kMillisecond);
        ASSERT_EQ(t.completions, 1);
        lengths.push_back(t.Bulk().TransferBufferLength);
        statuses.push_back(t.Bulk().Hdr.Status);
    }
    EXPECT_EQ(statuses[0], USBD_STATUS_STALL_PID) << "the error completion halts the endpoint";
    EXPECT_TRUE(dev->Halted(qm530::kMidiInEndpoint));
    EXPECT_EQ(statuses[1], USBD_STATUS_STALL_PID);
    // Resetting the pipe clears the halt; until then each transfer ends in a stall. The queued
    // packets survive it: 6 bytes are one packet and 2 stray bytes, and the remaining three
    // packets make 12.
    _URB_PIPE_REQUEST reset{};
    reset.Hdr.Length = sizeof reset;
    reset.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    reset.PipeHandle = midiIn;
    ASSERT_EQ(Submit(pdo, &reset), STATUS_SUCCESS);
    lengths.clear();
    for (int i = 0; i < 3; ++i) {
        t.Bulk().TransferBufferLength = 512;
        t.completions = 0;
        t.Send(pdo);
        m().RunFor(sim::kMillisecond);
        ASSERT_EQ(t.completions, 1);
        lengths.push_back(t.Bulk().TransferBufferLength);
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{0, 6, 12})) << "zero-length, odd-length, then the rest";

    dev->SetMidiLoopback(true);
    Transfer o1;
    o1.BuildBulk(midiOut, false, {0x19, 0x90, 0x3C, 0x40});
    o1.Send(pdo);
    t.Bulk().TransferBufferLength = 512;
    t.completions = 0;
    t.Send(pdo);
    // The IN transfer stays pending until the looped packet is complete, at 960 us at the
    // earliest. 900 us is just short of that, and 1400 us is past it.
    m().RunFor(900 * sim::kMicrosecond);
    EXPECT_EQ(t.completions, 0) << "three bytes take 960 us on the wire";
    m().RunFor(500 * sim::kMicrosecond);
    ASSERT_EQ(t.completions, 1);
    // The packet returns on the cable it was sent to, cable 1. The earlier packets in this buffer
    // all began with 0x09, so old data cannot pass.
    EXPECT_EQ(t.buffer[0], 0x19);
    EXPECT_EQ(t.buffer[2], 0x3C);
}

}  // namespace
