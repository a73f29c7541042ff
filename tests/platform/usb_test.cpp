// The simulated USB stack: URB layouts, descriptor helpers, the requests a PDO answers (configuration,
// interfaces, descriptors, reset, port status, controller name, the bus interface), injected failures,
// several devices and controllers, unplugging, and isochronous and bulk transfers with their completion
// and cancellation rules.
#include <wdm.h>

#include <usbbusif.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qm530/qm530.h"
#include "sim/pnp.h"
#include "sim/usb.h"
#include "support/sim_test.h"

namespace {

using sim::usb::Request;
using simtest::MachineTest;

// ---- layouts ----

static_assert(sizeof(_URB_HEADER) == 24);
// The tests below build these structures byte by byte and read them back through fixed offsets, so
// a layout change has to stop the build here instead of shifting fields silently.
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128);
// Packet entries begin at 140 and take 12 bytes each, which is what TransferProbe relies on when
// it sizes an isochronous URB.
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
// These two offsets, 40 and 32, are used as plain numbers below to find the first interface entry
// in a finished select-configuration or select-interface URB.
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32);
// The structure already contains one 24-byte pipe entry after its 24-byte head, so an interface
// with n pipes takes 24 + 24n bytes, not sizeof plus 24n.
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48 && offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24 && offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72 &&
              offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) == 64);
static_assert(offsetof(USB_HUB_NAME, HubName) == 4);

TEST(UsbLayout, SizeMacrosGiveTheBytesTheStackNeeds) {
    // With no pipes only the 24-byte head remains; two pipes give 24 + 2 * 24 = 72.
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 24);
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(2), 72);
    EXPECT_EQ(GET_ISO_URB_SIZE(8), 140 + 8 * 12);
    EXPECT_EQ(GET_ISO_URB_SIZE(80), 1100);
    EXPECT_TRUE(USBD_SUCCESS(USBD_STATUS_SUCCESS));
    // Failure codes have the top bit set, so USBD_SUCCESS sees them as negative values.
    for (USBD_STATUS s : {USBD_STATUS_CANCELED, USBD_STATUS_STALL_PID, USBD_STATUS_INVALID_PIPE_HANDLE,
                          USBD_STATUS_DEVICE_GONE})
        EXPECT_FALSE(USBD_SUCCESS(s)) << std::hex << s;
}

// ---- descriptor helpers ----

std::vector<uint8_t> Qm530Config(qm530::DescriptorOptions o = {}) {
    return qm530::BuildConfigurationDescriptor(o);
}

// The result points into the vector, so the vector must outlive it and must not be resized while
// it is in use. The parameter is non-const because the library takes a writable pointer.
PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<uint8_t>& v) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(v.data());
}

// Each case edits a fresh descriptor and lists where lookups must land, as byte offsets from its
// start. A lookup can succeed only if the walk reaches the descriptor, so entries ahead of the
// damage are still found and those behind it are not.
TEST(UsbDescriptors, ParseConfigurationDescriptorFindsSettingsAndStopsAtMalformedDescriptors) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        qm530::DescriptorOptions options;
        std::vector<std::tuple<int, int, long>> expect;  // interface, alternate, offset (-1: not found)
    };
    qm530::DescriptorOptions noMidiAlt1;
    noMidiAlt1.midiAlternate1 = false;
    // Two cases cut the list near offset 99. A total length of 105 leaves only 6 bytes of the
    // 9-byte interface descriptor there. A bLength of 60 at 99 would reach 159, beyond the 153
    // bytes present. Both hide interface 2, while interface 1 alternate 1 at 63 is still found.
    const Case cases[] = {
        {"default",
         {},
         {},
         {{0, 0, 9}, {0, 1, 18}, {1, 0, 54}, {1, 1, 63}, {2, 0, 99}, {2, 1, 126}, {3, 0, -1}, {0, 2, -1}}},
        {"bLength 0 at 54", [](auto& v) { v[54] = 0; }, {}, {{0, 1, 18}, {1, 1, -1}, {2, 0, -1}}},
        {"wTotalLength 105 cuts interface 2",
         [](auto& v) { v[2] = 105, v[3] = 0; },
         {},
         {{1, 1, 63}, {2, 0, -1}}},
        {"a descriptor reaching past the end",
         [](auto& v) { v[99] = 60; },
         {},
         {{1, 1, 63}, {2, 0, -1}, {2, 1, -1}}},
        {"no MIDI alternate 1", {}, noMidiAlt1, {{2, 0, 99}, {2, 1, -1}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v = Qm530Config(c.options);
        // Cases without an edit hold an empty std::function, and calling that would throw.
        if (c.edit) c.edit(v);
        for (auto [i, a, off] : c.expect) {
            PUSB_INTERFACE_DESCRIPTOR d =
                USBD_ParseConfigurationDescriptor(AsConfig(v), static_cast<UCHAR>(i), static_cast<UCHAR>(a));
            // The pointer becomes an offset so that it can be compared with the table; null maps
            // to -1.
            long got = d ? static_cast<long>(reinterpret_cast<uint8_t*>(d) - v.data()) : -1;
            EXPECT_EQ(got, off) << c.what << ": interface " << i << " alternate " << a;
        }
    }
}

// The start position must lie on a descriptor boundary, because the walk goes from one bLength to
// the next. The search includes the descriptor it starts on.
TEST(UsbDescriptors, ParseDescriptorsWalksByLengthWithinTheBuffer) {
    std::vector<uint8_t> v = Qm530Config();
    auto* first =
        USBD_ParseDescriptors(v.data(), static_cast<ULONG>(v.size()), v.data(), USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(first) - v.data(), 45);
    // Starting at interface 0 alternate 1, offset 18, the walk steps over its 9 bytes and finds
    // the first descriptor of type 0x24 at 27.
    auto* general = USBD_ParseDescriptors(v.data(), static_cast<ULONG>(v.size()), v.data() + 18, 0x24);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(general) - v.data(), 27);
    // Starting on a matching descriptor returns that same one. To find the next match a caller has
    // to advance by bLength first, or it will get the same result again.
    auto* next = USBD_ParseDescriptors(v.data(), static_cast<ULONG>(v.size()), v.data() + 34, 0x24);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(next) - v.data(), 34);
    // An endpoint starting 5 bytes before the end does not fit and is not returned.
    EXPECT_EQ(USBD_ParseDescriptors(v.data(), 148, v.data() + 140, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    // A zero length gives the walk no way forward. It must end with null, neither looping nor
    // returning the endpoint whose own length is broken.
    v[45] = 0;
    EXPECT_EQ(USBD_ParseDescriptors(v.data(), static_cast<ULONG>(v.size()), v.data() + 34,
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
}

// These tests need the simulated machine for pool allocation and fault injection, but no bus or
// device.
class UsbLib : public MachineTest {};

// The expected size is the 40 bytes ahead of the first interface entry, then 24 each for
// interfaces 0 and 1, which have no endpoints at alternate 0, then 72 for interface 2 with its two
// endpoints: 160 in total.
TEST_F(UsbLib, CreateConfigurationRequestSizesEveryInterfaceAtAlternateZero) {
    std::vector<uint8_t> v = Qm530Config();
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(AsConfig(v), &size);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(size, 40 + 24 + 24 + 72);
    EXPECT_EQ(urb->UrbHeader.Length, size);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, AsConfig(v));
    // The interface entries are packed one after another with different sizes, so they can't be
    // indexed as an array. Each step uses the entry's own Length: offsets 0, 24 and 48 from here.
    auto* at = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    const int pipes[] = {0, 0, 2};
    for (int i = 0; i < 3; ++i) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        EXPECT_EQ(info->InterfaceNumber, i);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, static_cast<ULONG>(pipes[i]));
        EXPECT_EQ(info->Length, 24 + 24 * pipes[i]);
        at += info->Length;
    }
    // The request comes from pool and belongs to the caller, who has to free it.
    ExFreePool(urb);

    // The next pool allocation fails. Size starts at 77 so that the test can tell a written zero
    // from a value left alone.
    m().faults().FailNth("ExAllocatePoolWithTag", 1);
    size = 77;
    EXPECT_EQ(USBD_CreateConfigurationRequest(AsConfig(v), &size), nullptr);
    EXPECT_EQ(size, 0);
}

// ---- requests on a PDO ----

// Sends an internal request the way the driver's synchronous path does and waits for it.
NTSTATUS Internal(PDEVICE_OBJECT pdo, ULONG code, PVOID a1, PVOID a2 = nullptr, bool* pended = nullptr) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // A value the requests below don't expect as success, so a stack that pends but fails to fill
    // in the status block shows up as an error.
    iosb.Status = STATUS_NOT_SUPPORTED;
    // No buffers are passed, because internal USB requests carry their data in the stack location
    // arguments. TRUE makes it an internal device control request.
    PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    // The arguments go in the next stack location, the one the PDO will see. They must be set
    // before the call, since the IRP may already be gone once IofCallDriver returns.
    sl->Parameters.Others.Argument1 = a1;
    sl->Parameters.Others.Argument2 = a2;
    NTSTATUS s = IofCallDriver(pdo, irp);
    if (pended) *pended = s == STATUS_PENDING;
    // The event and the status block live in this stack frame, so the function may not return
    // while the request is pending. If it did not pend, the returned status is already final and
    // no wait is needed.
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&ev, Suspended, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

NTSTATUS Submit(PDEVICE_OBJECT pdo, void* urb, bool* pended = nullptr) {
    return Internal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr, pended);
}

// The shared pointer keeps the device model usable for inspection after an unplug. The PDO here is
// a copy taken at plug time: once the PnP manager removes the device, att->Pdo() becomes null
// while this field keeps the old address.
struct Plugged {
    std::shared_ptr<qm530::Device> dev;
    sim::usb::Attachment* att = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

// The helpers follow the order a driver uses: Plug, read the configuration descriptor, Configure,
// then SelectInterface to get pipe handles. They return both the IRP status and the URB status
// where a URB is involved, because the stack may set the two differently.
class Usb : public MachineTest {
  protected:
    sim::usb::Bus& bus() { return sim::usb::Bus::Of(m()); }

    Plugged Plug(qm530::Options o = {}, sim::usb::Controller* c = nullptr, sim::usb::PlugOptions p = {}) {
        auto d = std::make_shared<qm530::Device>(o);
        sim::usb::Attachment& a = bus().Plug(d, c, p);
        // Arrival is handled by the PnP manager, so the machine has to go idle before the PDO is
        // read on the next line.
        sim::Pnp(m()).WaitIdle();
        return {d, &a, a.Pdo()};
    }

    struct Descriptor {
        NTSTATUS status;
        USBD_STATUS urb;
        std::vector<uint8_t> bytes;
    };
    // The stack rewrites TransferBufferLength with the number of bytes it delivered, and the
    // buffer is cut to that. Asking for 1000 bytes of a 153-byte configuration therefore yields
    // 153, and a stalled request yields an empty vector.
    Descriptor GetDescriptor(PDEVICE_OBJECT pdo, UCHAR type, ULONG length, UCHAR index = 0) {
        _URB_CONTROL_DESCRIPTOR_REQUEST r{};
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        // The fill differs from zero, so bytes that are counted as delivered but were not written
        // would show.
        std::vector<uint8_t> buf(length, 0xEE);
        r.TransferBuffer = buf.data();
        r.TransferBufferLength = length;
        r.DescriptorType = type;
        r.Index = index;
        NTSTATUS s = Submit(pdo, &r);
        buf.resize(r.TransferBufferLength);
        return {s, r.Hdr.Status, buf};
    }

    // Selects the configuration as the driver does; returns the URB (owned by the test) for inspection.
    struct Configured {
        NTSTATUS status;
        USBD_STATUS urb;
        USBD_CONFIGURATION_HANDLE handle;
        std::vector<uint8_t> request;  // the URB bytes after completion
    };
    // Builds the request from the descriptor, sends it, and keeps a copy of the bytes, since the
    // pool block is freed before returning. The copy holds the interface entries with the pipe
    // handles that the stack filled in.
    Configured Configure(PDEVICE_OBJECT pdo, std::vector<uint8_t>& config) {
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(AsConfig(config), &size);
        NTSTATUS s = Submit(pdo, urb);
        Configured c{
            s, urb->UrbHeader.Status, urb->UrbSelectConfiguration.ConfigurationHandle,
            std::vector<uint8_t>(reinterpret_cast<uint8_t*>(urb), reinterpret_cast<uint8_t*>(urb) + size)};
        ExFreePool(urb);
        return c;
    }
    NTSTATUS Unconfigure(PDEVICE_OBJECT pdo, std::vector<uint8_t>& config, USBD_STATUS* urbStatus = nullptr) {
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(AsConfig(config), &size);
        // A null configuration descriptor in a select-configuration URB asks the stack to
        // unconfigure the device. The rest of the request stays as built.
        urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
        NTSTATUS s = Submit(pdo, urb);
        if (urbStatus) *urbStatus = urb->UrbHeader.Status;
        ExFreePool(urb);
        return s;
    }

    // A select-interface URB sized as the driver sizes it (48n + 208 bytes), with a recognisable fill in the
    // pipe entries so that the test sees what the stack wrote.
    struct Selection {
        NTSTATUS status;
        USBD_STATUS urb;
        std::vector<uint8_t> bytes;
        // Points into this object's own bytes, so it is valid only as long as the Selection lives.
        // Taking a handle from a temporary works within one expression, but keeping the pointer
        // beyond it does not.
        PUSBD_INTERFACE_INFORMATION info() {
            return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(bytes.data() + 32);
        }
    };
    // Sends the request and returns the whole URB as it stands after completion. lengthAdjust
    // changes only the interface entry's Length, not the URB's, which lets a test claim less room
    // for pipes than the interface needs.
    Selection SelectInterface(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle, UCHAR number,
                              UCHAR alternate, uint32_t endpoints, int lengthAdjust = 0) {
        uint32_t size = 48 * endpoints + 208;
        std::vector<uint8_t> bytes(size, 0);
        auto* urb = reinterpret_cast<PURB>(bytes.data());
        urb->UrbHeader.Length = static_cast<USHORT>(size);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        urb->UrbSelectInterface.ConfigurationHandle = handle;
        PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
        // The entry starts at offset 32, so its length is the URB's minus 32. With one endpoint
        // that is 256 - 32 = 224.
        info->Length = static_cast<USHORT>(size - 32 + lengthAdjust);
        info->InterfaceNumber = number;
        info->AlternateSetting = alternate;
        // Two entries more than requested are filled, to show that the stack leaves them alone.
        // They fit: with no endpoints the second ends at 32 + 24 + 2 * 24 = 104 of 208 bytes.
        for (uint32_t i = 0; i < endpoints + 2; ++i) {
            info->Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
            info->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x5EED);
        }
        NTSTATUS s = Submit(pdo, urb);
        return {s, urb->UrbHeader.Status, bytes};
    }

    // urbStatus may be null when the caller needs only the IRP status.
    NTSTATUS ResetPipe(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, USBD_STATUS* urbStatus = nullptr) {
        _URB_PIPE_REQUEST r{};
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_RESET_PIPE;
        r.PipeHandle = pipe;
        NTSTATUS s = Submit(pdo, &r);
        if (urbStatus) *urbStatus = r.Hdr.Status;
        return s;
    }

    // Asks through a URB, as a driver would, so it also tests the request.
    // UsbTransfers::CurrentFrame reads the controller directly instead.
    ULONG FrameNumber(PDEVICE_OBJECT pdo) {
        _URB_GET_CURRENT_FRAME_NUMBER r{};
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        EXPECT_EQ(Submit(pdo, &r), STATUS_SUCCESS);
        return r.FrameNumber;
    }

    // The buffer holds a 4-byte length, then the room offered for the name, then 8 guard bytes
    // that must keep their fill.
    struct Name {
        NTSTATUS status;
        std::vector<uint8_t> buffer;  // 4 + offered + 8 bytes, 0xAB where the stack did not write
        ULONG actual() const { return *reinterpret_cast<const ULONG*>(buffer.data()); }
    };
    // The offered size counts only the name's bytes, not the 4-byte length ahead of them, and
    // travels as a plain number in the second pointer argument.
    Name ControllerName(PDEVICE_OBJECT pdo, ULONG offered = 2046) {
        Name n{0, std::vector<uint8_t>(4 + offered + 8, 0xAB)};
        n.status = Internal(pdo, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, n.buffer.data(),
                            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(offered)));
        return n;
    }

    // This request carries no URB, so the IRP status is its only result.
    NTSTATUS PortStatus(PDEVICE_OBJECT pdo, ULONG* status) {
        return Internal(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, status);
    }

    // A configured QM-530 with its MIDI interface selected at alternate 0.
    struct Ready {
        Plugged p;
        std::vector<uint8_t> config;
        USBD_CONFIGURATION_HANDLE handle;
    };
    Ready PlugConfigured(qm530::Options o = {}, sim::usb::Controller* c = nullptr,
                         sim::usb::PlugOptions po = {}) {
        Ready r{Plug(o, c, po), {}, nullptr};
        // 4096 bytes is more than the device has, so the vector ends up at the descriptor's real
        // size. Configure needs the complete descriptor to size its interface entries.
        r.config = GetDescriptor(r.p.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 4096).bytes;
        Configured cfg = Configure(r.p.pdo, r.config);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(cfg.status, STATUS_SUCCESS);
        r.handle = cfg.handle;
        return r;
    }
};

TEST_F(Usb, DescriptorReadsAnswerWhatTheDeviceHasUpToWhatIsAsked) {
    Plugged p = Plug();
    ASSERT_NE(p.pdo, nullptr);
    Descriptor d = GetDescriptor(p.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    EXPECT_EQ(d.status, STATUS_SUCCESS);
    ASSERT_EQ(d.bytes.size(), 18u);
    EXPECT_EQ(d.bytes[0], 18);
    // The vendor ID is stored low byte first at offsets 8 and 9.
    EXPECT_EQ(d.bytes[8] | d.bytes[9] << 8, qm530::kVendorId);

    // Asking for less than the descriptor holds is not an error: 136 of the 153 bytes arrive with
    // success.
    Descriptor head = GetDescriptor(p.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
    EXPECT_EQ(head.status, STATUS_SUCCESS);
    EXPECT_EQ(head.bytes.size(), 136u);
    Descriptor all = GetDescriptor(p.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 153);
    EXPECT_EQ(all.bytes, p.dev->ConfigurationDescriptor());
    Descriptor more = GetDescriptor(p.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1000);
    EXPECT_EQ(more.bytes.size(), 153u) << "a read beyond wTotalLength gets wTotalLength bytes";

    // The device stalls requests for descriptors it does not have. The IRP then fails with the
    // general status, and only the URB status tells that it was a stall.
    Descriptor none = GetDescriptor(p.pdo, USB_STRING_DESCRIPTOR_TYPE, 64);
    EXPECT_EQ(none.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(none.urb, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(none.bytes.empty());
    // There is one configuration, at index 0, so index 1 stalls too.
    EXPECT_EQ(GetDescriptor(p.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 1).urb, USBD_STATUS_STALL_PID);
}

TEST_F(Usb, SynchronousRequestsPendUnlessTheTestModeCompletesThemInline) {
    // Callers have to cope with both outcomes of IofCallDriver. In the inline mode the request is
    // complete on return and the status is final, otherwise it comes back as STATUS_PENDING.
    // Internal must give the same result for both.
    for (bool inlineMode : {false, true}) {
        sim::usb::PlugOptions po;
        po.inlineCompletion = inlineMode;
        Plugged p = Plug({}, nullptr, po);
        ULONG status = 0;
        bool pended = false;
        EXPECT_EQ(Internal(p.pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status, nullptr, &pended),
                  STATUS_SUCCESS);
        EXPECT_EQ(status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
        EXPECT_EQ(pended, !inlineMode);
        // Neither path may leave a request counted as open.
        EXPECT_EQ(p.att->Outstanding(), 0u);
    }
}

TEST_F(Usb, SelectConfigurationFillsEachInterfaceAndTheNullConfigurationUnconfigures) {
    Ready r = PlugConfigured();
    EXPECT_NE(r.handle, nullptr);
    EXPECT_EQ(r.p.dev->Configuration(), 1);
    EXPECT_EQ(r.p.att->Configuration(), 1);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(r.p.dev->AlternateSetting(i), 0);

    // Selecting the same configuration again succeeds but replaces the handle, so a driver has to
    // store the new one.
    Configured again = Configure(r.p.pdo, r.config);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_NE(again.handle, r.handle) << "every selection gives a new configuration handle";
    // 40 is the offset of the first interface entry in the URB.
    uint8_t* at = again.request.data() + 40;
    auto* if0 = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    EXPECT_EQ(if0->Class, 1);
    EXPECT_EQ(if0->SubClass, 2);
    EXPECT_EQ(if0->NumberOfPipes, 0u);
    EXPECT_NE(if0->InterfaceHandle, nullptr);
    // Interfaces 0 and 1 have no pipes at alternate 0 and take 24 bytes each, so interface 2
    // starts 48 bytes on.
    auto* if2 = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at + 48);
    EXPECT_EQ(if2->InterfaceNumber, 2);
    EXPECT_EQ(if2->SubClass, 3);
    ASSERT_EQ(if2->NumberOfPipes, 2u);
    EXPECT_EQ(if2->Pipes[0].EndpointAddress, qm530::kMidiOutEndpoint);
    EXPECT_EQ(if2->Pipes[1].EndpointAddress, qm530::kMidiInEndpoint);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(if2->Pipes[i].PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(if2->Pipes[i].MaximumPacketSize, 512);
        EXPECT_NE(if2->Pipes[i].PipeHandle, nullptr);
    }
    // Kept to show below that unconfiguring makes it invalid.
    USBD_PIPE_HANDLE midiIn = if2->Pipes[1].PipeHandle;

    // Starts as a failure value, so the success checked below must have been written by the stack.
    USBD_STATUS urb = -1;
    EXPECT_EQ(Unconfigure(r.p.pdo, r.config, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb, USBD_STATUS_SUCCESS);
    EXPECT_EQ(r.p.dev->Configuration(), 0);
    EXPECT_EQ(r.p.att->Configuration(), 0);
    // -1 means that no alternate setting is active, which differs from alternate 0 being selected.
    EXPECT_EQ(r.p.att->AlternateSetting(2), -1);
    EXPECT_EQ(ResetPipe(r.p.pdo, midiIn, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(SelectInterface(r.p.pdo, again.handle, 2, 1, 2).urb, USBD_STATUS_INVALID_PARAMETER)
        << "the configuration handle went with the configuration";
}

TEST_F(Usb, SelectInterfaceGivesHandlesDistinctPerSelection) {
    Ready r = PlugConfigured();
    // Alternate 1 of interface 0 has the audio output endpoint, while alternate 0 has none.
    // Selecting it is what opens the isochronous pipe.
    Selection on = SelectInterface(r.p.pdo, r.handle, 0, 1, 1);
    ASSERT_EQ(on.status, STATUS_SUCCESS);
    EXPECT_EQ(on.urb, USBD_STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION i = on.info();
    ASSERT_EQ(i->NumberOfPipes, 1u);
    EXPECT_EQ(i->Pipes[0].EndpointAddress, qm530::kAudioOutEndpoint);
    EXPECT_EQ(i->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(i->Pipes[0].MaximumPacketSize, qm530::OutPacketSize(48000));
    EXPECT_EQ(i->Pipes[0].Interval, 1);
    EXPECT_EQ(i->Pipes[0].MaximumTransferSize, 0xFFFFFFFFu) << "an input of the caller";
    EXPECT_EQ(i->Pipes[1].PipeHandle, reinterpret_cast<USBD_PIPE_HANDLE>(0x5EED))
        << "beyond NumberOfPipes: untouched";
    EXPECT_EQ(r.p.dev->AlternateSetting(0), 1);
    USBD_PIPE_HANDLE first = i->Pipes[0].PipeHandle;

    // Selecting the alternate that is already active still closes the old pipe and opens a new
    // one. The handle from before is refused afterwards, so no handle may be kept across a
    // selection.
    Selection again = SelectInterface(r.p.pdo, r.handle, 0, 1, 1);
    USBD_PIPE_HANDLE second = again.info()->Pipes[0].PipeHandle;
    EXPECT_NE(second, first);
    USBD_STATUS urb = 0;
    EXPECT_EQ(ResetPipe(r.p.pdo, first, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(ResetPipe(r.p.pdo, second, &urb), STATUS_SUCCESS);

    Selection off = SelectInterface(r.p.pdo, r.handle, 0, 0, 0);
    EXPECT_EQ(off.status, STATUS_SUCCESS);
    EXPECT_EQ(off.info()->NumberOfPipes, 0u);
    EXPECT_EQ(off.info()->Pipes[0].PipeHandle, reinterpret_cast<USBD_PIPE_HANDLE>(0x5EED));
    EXPECT_EQ(ResetPipe(r.p.pdo, second, &urb), STATUS_INVALID_PARAMETER) << "alternate 0 closed the pipe";

    // Both MIDI alternates have the same two endpoint addresses, yet the handles differ. The
    // address identifies the endpoint and the handle identifies one opening of it.
    Selection m0 = SelectInterface(r.p.pdo, r.handle, 2, 0, 2),
              m1 = SelectInterface(r.p.pdo, r.handle, 2, 1, 2);
    ASSERT_EQ(m1.status, STATUS_SUCCESS);
    EXPECT_EQ(m1.info()->Pipes[0].EndpointAddress, qm530::kMidiOutEndpoint);
    EXPECT_EQ(m1.info()->Pipes[1].EndpointAddress, qm530::kMidiInEndpoint);
    EXPECT_NE(m1.info()->Pipes[0].PipeHandle, m0.info()->Pipes[0].PipeHandle);
    EXPECT_NE(m1.info()->Pipes[1].PipeHandle, m0.info()->Pipes[1].PipeHandle);

    struct Refusal {
        UCHAR number, alternate;
        uint32_t endpoints;
        int lengthAdjust;
        USBD_STATUS urb;
    };
    // The first two name an alternate and an interface that don't exist. The third claims too
    // little room: 208 - 32 = 176 bytes, less 176 plus 48, leaves 48. That holds one pipe, while
    // alternate 1 of interface 2 has two and needs 24 + 2 * 24 = 72.
    for (Refusal f : {Refusal{0, 2, 1, 0, USBD_STATUS_INTERFACE_NOT_FOUND},
                      Refusal{5, 0, 0, 0, USBD_STATUS_INTERFACE_NOT_FOUND},
                      Refusal{2, 1, 0, -(48 * 0 + 176) + 24 + 24, USBD_STATUS_BUFFER_TOO_SMALL}}) {
        Selection s = SelectInterface(r.p.pdo, r.handle, f.number, f.alternate, f.endpoints, f.lengthAdjust);
        EXPECT_EQ(s.status, STATUS_INVALID_PARAMETER) << int(f.number) << "/" << int(f.alternate);
        EXPECT_EQ(s.urb, f.urb) << int(f.number) << "/" << int(f.alternate);
    }
    // The alternate is still 1 from the selection of m1, although the last refusal was for this
    // same interface.
    EXPECT_EQ(r.p.att->AlternateSetting(2), 1) << "a refused selection changes nothing";
}

// The reported length is the full name in bytes, without a terminator, even if only part was
// copied. A caller can detect a cut name only by comparing it with the room offered. A name of
// 1500 characters reports 3000 but delivers 2046 bytes.
TEST_F(Usb, ControllerNameLengthIsTheNamesByteLengthWhateverIsOffered) {
    struct Case {
        size_t chars;
        ULONG expectCopied;
        bool terminated;
    };
    // With 2046 bytes offered, 1022 characters take 2044 and leave exactly 2 for the terminator.
    // At 1023 the name fills the room and no terminator is written, so the result can't be used as
    // a terminated string.
    for (Case c :
         {Case{30, 60, true}, Case{1022, 2044, true}, Case{1023, 2046, false}, Case{1500, 2046, false}}) {
        sim::usb::ControllerOptions co;
        co.name.clear();
        // The repeating alphabet makes a shifted or repeated copy fail the comparison.
        for (size_t i = 0; i < c.chars; ++i) co.name += static_cast<char16_t>(u'A' + i % 26);
        sim::usb::Controller& hc = bus().AddController(co);
        Plugged p = Plug({}, &hc);
        Name n = ControllerName(p.pdo);
        ASSERT_EQ(n.status, STATUS_SUCCESS);
        EXPECT_EQ(n.actual(), c.chars * 2) << c.chars;
        EXPECT_EQ(std::memcmp(n.buffer.data() + 4, co.name.data(), c.expectCopied), 0) << c.chars;
        // First byte after the copied name. For 1022 characters it is 2048, and after the
        // terminator 2050, which is where the guard bytes start.
        size_t after = 4 + c.expectCopied;
        if (c.terminated) {
            EXPECT_EQ(n.buffer[after], 0);
            EXPECT_EQ(n.buffer[after + 1], 0);
            after += 2;
        }
        EXPECT_EQ(n.buffer[after], 0xAB) << c.chars << ": nothing beyond the room offered";
    }
}

TEST_F(Usb, PortStatusDropsAtUnplugAndEveryRequestFailsAfterIt) {
    // What the port reports after an unplug is an option of the simulation: 1 leaves one of the
    // two status bits set, 0 clears both.
    for (uint32_t afterUnplug : {1u, 0u}) {
        sim::usb::PlugOptions po;
        po.portStatusAfterUnplug = afterUnplug;
        Ready r = PlugConfigured({}, nullptr, po);
        ULONG status = 0;
        EXPECT_EQ(PortStatus(r.p.pdo, &status), STATUS_SUCCESS);
        EXPECT_EQ(status, 3u);
        PDEVICE_OBJECT pdo = r.p.pdo;
        // Hold the PDO across the removal so that the requests below still reach it.
        ObfReferenceObject(pdo);
        r.p.att->Unplug();
        // The port status request itself still succeeds after the unplug and tells the loss
        // through its value, while the descriptor read below fails outright.
        EXPECT_EQ(PortStatus(pdo, &status), STATUS_SUCCESS);
        EXPECT_EQ(status, afterUnplug);
        Descriptor d = GetDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18);
        EXPECT_EQ(d.status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(d.urb, USBD_STATUS_DEVICE_GONE);
        // Unplug takes effect for requests at once, but the PDO is removed only when the PnP
        // manager has run.
        sim::Pnp(m()).WaitIdle();
        EXPECT_EQ(r.p.att->Pdo(), nullptr) << "the PnP manager removed the PDO";
        // Dropped last, because the requests above still used the object.
        ObfDereferenceObject(pdo);
    }
}

// A driver has to check both statuses, so the pairs cover a failed IRP with a good URB, a good IRP
// with a failed URB, and both failing. After each injected failure the test checks that the
// device's state is as it was.
TEST_F(Usb, InjectedFailuresSetIrpAndUrbStatusIndependentlyAndChangeNothing) {
    const sim::usb::Failure pairs[] = {
        {STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS},
        {STATUS_SUCCESS, USBD_STATUS_REQUEST_FAILED},
        {STATUS_DEVICE_NOT_READY, USBD_STATUS_STALL_PID},
    };
    for (const sim::usb::Failure& f : pairs) {
        Ready r = PlugConfigured();
        // A second device of the same kind, to show that a failure armed for one device does not
        // hit the other.
        Ready other = PlugConfigured();
        Selection midi = SelectInterface(r.p.pdo, r.handle, 2, 0, 2);
        auto dev = r.p.dev.get();
        auto check = [&](Request what, NTSTATUS irp, USBD_STATUS urb) {
            EXPECT_EQ(irp, f.irpStatus) << sim::usb::FaultPointName(what);
            EXPECT_EQ(urb, f.urbStatus) << sim::usb::FaultPointName(what);
        };
        // The count of 1 means the next matching request from this device, and it is used up by
        // that request. Each kind is therefore armed just before it is sent.
        bus().FailNth(Request::GetDescriptor, 1, f, dev);
        Descriptor d = GetDescriptor(r.p.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18);
        check(Request::GetDescriptor, d.status, d.urb);
        // Holds even for the pair in which the IRP succeeds: the URB status alone tells that no
        // data came.
        EXPECT_TRUE(d.bytes.empty());

        bus().FailNth(Request::SelectInterface, 1, f, dev);
        Selection s = SelectInterface(r.p.pdo, r.handle, 0, 1, 1);
        check(Request::SelectInterface, s.status, s.urb);
        // The selection asked for alternate 1, and the device still has alternate 0.
        EXPECT_EQ(r.p.dev->AlternateSetting(0), 0);

        bus().FailNth(Request::ResetPipe, 1, f, dev);
        USBD_STATUS urb = 0;
        NTSTATUS st = ResetPipe(r.p.pdo, midi.info()->Pipes[1].PipeHandle, &urb);
        check(Request::ResetPipe, st, urb);
        // The reset did not get as far as clearing the endpoint's halt state on the device.
        EXPECT_EQ(r.p.dev->HaltClears(qm530::kMidiInEndpoint), 0);

        bus().FailNth(Request::SelectConfiguration, 1, f, dev);
        Configured c = Configure(r.p.pdo, r.config);
        check(Request::SelectConfiguration, c.status, c.urb);
        // A failed reconfiguration must not close the pipes of the current one. The reset succeeds
        // here because the earlier ResetPipe failure was used up by one request.
        EXPECT_EQ(ResetPipe(r.p.pdo, midi.info()->Pipes[1].PipeHandle), STATUS_SUCCESS)
            << "old pipes stay open";

        bus().FailNth(Request::GetPortStatus, 1, f, dev);
        ULONG port = 0xFFFF;
        // Only the IRP half of the pair can be seen here, since there is no URB.
        EXPECT_EQ(PortStatus(r.p.pdo, &port), f.irpStatus);
        bus().FailNth(Request::GetControllerName, 1, f, dev);
        EXPECT_EQ(ControllerName(r.p.pdo).status, f.irpStatus);

        // The other device on the bus was never touched by the filter.
        EXPECT_EQ(GetDescriptor(other.p.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18).status, STATUS_SUCCESS);
        EXPECT_EQ(SelectInterface(other.p.pdo, other.handle, 0, 1, 1).status, STATUS_SUCCESS);
        // Nothing armed for this pair may carry over to the next.
        m().faults().Clear();
    }
}

TEST_F(Usb, EveryRequestKindHasItsFaultPoint) {
    Ready r = PlugConfigured();
    // No device is given, so the failure applies to this request kind until it is cleared.
    bus().FailAll(Request::VendorDevice, {STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT});
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST v{};
    v.Hdr.Length = sizeof v;
    v.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    v.Request = 2;
    v.Value = 7;
    EXPECT_EQ(Submit(r.p.pdo, &v), STATUS_IO_TIMEOUT);
    EXPECT_EQ(v.Hdr.Status, USBD_STATUS_TIMEOUT);
    // The injected failure acts before the device: no vendor request was recorded.
    EXPECT_TRUE(r.p.dev->VendorRequests().empty());
    m().faults().Clear();
    // The same URB is sent again. The stack overwrites its status, and the request fields are
    // still in place.
    EXPECT_EQ(Submit(r.p.pdo, &v), STATUS_SUCCESS);
    ASSERT_EQ(r.p.dev->VendorRequests().size(), 1u);
    EXPECT_EQ(r.p.dev->VendorRequests()[0].value, 7);
    const qm530::ControlRecord& last = r.p.dev->ControlLog().back();
    // In the USB setup packet this means a vendor request to the device with the direction bit
    // clear, from host to device. The request has no data stage, so wLength is 0.
    EXPECT_EQ(last.setup.bmRequestType, 0x40);
    EXPECT_EQ(last.setup.bRequest, 2);
    EXPECT_EQ(last.setup.wLength, 0);
    // Calls counts requests that were made to fail as well as those that went through, which gives
    // at least two here.
    EXPECT_GE(m().faults().Calls("usb.VendorDevice"), 2u);
    EXPECT_GE(m().faults().Calls("usb.GetDescriptor"), 1u);
    EXPECT_GE(m().faults().Calls("usb.SelectConfiguration"), 1u);
}

struct BusInterface {
    NTSTATUS status;
    USB_BUS_INTERFACE_USBDI_V1 bi;
};

// Every successful query takes a reference on the interface, and the caller must return it through
// InterfaceDereference. The defaults ask for version 1 with its full 72 bytes.
BusInterface QueryBus(sim::Machine& m, PDEVICE_OBJECT pdo, USHORT version = 1, USHORT size = 72,
                      const GUID* type = &USB_BUS_INTERFACE_USBDI_GUID) {
    BusInterface out{};
    // The fill shows which fields the stack wrote and which it left alone.
    std::memset(&out.bi, 0xCC, sizeof out.bi);
    out.status = sim::Pnp(m).SendPnp(pdo, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sl) {
        sl->Parameters.QueryInterface.InterfaceType = type;
        sl->Parameters.QueryInterface.Size = size;
        sl->Parameters.QueryInterface.Version = version;
        sl->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&out.bi);
        sl->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    });
    return out;
}

TEST_F(Usb, BusInterfaceReportsTheSpeedAndIsReferencedOnceForTheCaller) {
    Plugged hs = Plug();
    qm530::Options fo;
    fo.speed = sim::usb::Speed::Full;
    Plugged fs = Plug(fo);
    // The same checks run for a high-speed and a full-speed device, so the answer of
    // IsDeviceHighSpeed has to depend on the context passed to it.
    for (auto [p, high] : {std::pair{&hs, TRUE}, std::pair{&fs, FALSE}}) {
        BusInterface q = QueryBus(m(), p->pdo);
        ASSERT_EQ(q.status, STATUS_SUCCESS);
        EXPECT_EQ(q.bi.Version, 1);
        EXPECT_EQ(q.bi.Size, 72);
        EXPECT_EQ(p->att->InterfaceReferences(), 1);
        EXPECT_EQ(q.bi.IsDeviceHighSpeed(q.bi.BusContext), high);
        ULONG frame = 0;
        EXPECT_EQ(q.bi.QueryBusTime(q.bi.BusContext, &frame), STATUS_SUCCESS);
        EXPECT_EQ(frame, p->att->controller().FrameNumber());
        EXPECT_EQ(q.bi.SubmitIsoOutUrb(q.bi.BusContext, nullptr), STATUS_NOT_SUPPORTED);
        // Returns the reference that the query took, and the count goes back to 0.
        q.bi.InterfaceDereference(q.bi.BusContext);
        EXPECT_EQ(p->att->InterfaceReferences(), 0);
    }
    GUID other = USB_BUS_INTERFACE_USBDI_GUID;
    // One changed bit is enough to make the GUID unknown.
    other.Data1 ^= 1;
    EXPECT_EQ(QueryBus(m(), hs.pdo, 1, 72, &other).status, STATUS_NOT_SUPPORTED);
    // A version 0 request offers 64 bytes, and IsDeviceHighSpeed lies at offset 64, just beyond
    // them. The stack may not write there, so the pointer keeps its fill and must not be called.
    BusInterface v0 = QueryBus(m(), hs.pdo, 0, 64);
    ASSERT_EQ(v0.status, STATUS_SUCCESS);
    EXPECT_EQ(v0.bi.Version, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v0.bi.IsDeviceHighSpeed), 0xCCCCCCCCCCCCCCCCu)
        << "beyond version 0";
    v0.bi.InterfaceDereference(v0.bi.BusContext);

    bus().FailNth(Request::QueryInterface, 1, {}, hs.dev.get());
    EXPECT_EQ(QueryBus(m(), hs.pdo).status, STATUS_NOT_SUPPORTED);
    // A failed query leaves no reference behind, so the caller has nothing to release.
    EXPECT_EQ(hs.att->InterfaceReferences(), 0);

    BusInterface q = QueryBus(m(), hs.pdo);
    q.bi.InterfaceDereference(q.bi.BusContext);
    // The query gave one reference, so this second release is one too many. It is deliberate: the
    // simulation has to report it.
    q.bi.InterfaceDereference(q.bi.BusContext);
    EXPECT_TRUE(Reported("reference", "dereferenced more often"));
}

// Devices on one controller see the same name and frame number, which is how they can be
// recognised as sharing it. Handles, in contrast, belong to a single device even when the
// controller is shared.
TEST_F(Usb, DevicesShareTheirControllersNameAndFrameCounter) {
    sim::usb::ControllerOptions a, b;
    a.name = u"\\Device\\USBFDO-A";
    a.frameBase = 100;
    b.name = u"\\device\\usbfdo-a";  // differs only in case
    // 16 frames before the 32-bit counter wraps.
    b.frameBase = 0xFFFFFFF0u;
    sim::usb::Controller& ca = bus().AddController(a);
    sim::usb::Controller& cb = bus().AddController(b);
    Ready one = PlugConfigured({}, &ca), two = PlugConfigured({}, &ca), three = PlugConfigured({}, &cb);
    m().RunFor(5 * sim::kMillisecond);
    ULONG f1 = FrameNumber(one.p.pdo), f2 = FrameNumber(two.p.pdo), f3 = FrameNumber(three.p.pdo);
    EXPECT_EQ(f1, f2);
    // Both counters advance together, so their unsigned difference stays the difference of their
    // bases. The subtraction is also right after one of them has wrapped.
    EXPECT_EQ(f3 - f1, 0xFFFFFFF0u - 100u);
    m().RunFor(20 * sim::kMillisecond);
    // At least 25 frames have run since the start, more than the 16 that were left.
    EXPECT_LT(FrameNumber(three.p.pdo), 0x10u) << "the 32-bit counter wrapped";
    EXPECT_EQ(FrameNumber(one.p.pdo), f1 + 20);

    Name n1 = ControllerName(one.p.pdo), n2 = ControllerName(two.p.pdo), n3 = ControllerName(three.p.pdo);
    EXPECT_EQ(n1.buffer, n2.buffer);
    EXPECT_EQ(n1.actual(), n3.actual());
    // The names have equal length and differ only in case. The stack reports the bytes as they
    // are, so treating them as equal is left to the caller.
    EXPECT_NE(n1.buffer, n3.buffer);

    Selection s1 = SelectInterface(one.p.pdo, one.handle, 1, 1, 1),
              s2 = SelectInterface(two.p.pdo, two.handle, 1, 1, 1);
    USBD_PIPE_HANDLE h2 = s2.info()->Pipes[0].PipeHandle;
    EXPECT_NE(s1.info()->Pipes[0].PipeHandle, h2);
    EXPECT_EQ(ResetPipe(one.p.pdo, h2), STATUS_INVALID_PARAMETER) << "a pipe handle belongs to its device";
    // The configuration handle is valid, but for the other device, and is refused.
    EXPECT_EQ(SelectInterface(one.p.pdo, two.handle, 1, 1, 1).status, STATUS_INVALID_PARAMETER);
}

// ---- transfers ----

// One transfer IRP as the driver's entries build it: stack size of the PDO plus one, a completion routine
// that records what the stack reported and keeps the IRP.
struct TransferProbe {
    PIRP irp = nullptr;
    std::vector<uint8_t> urb;
    std::vector<uint8_t> buffer;
    // Counted rather than flagged, so that a second completion of the same transfer would show.
    int completions = 0;
    NTSTATUS status = 0;
    USBD_STATUS urbStatus = 0;
    KIRQL irql = 0xFF;
    sim::Time at = -1;
    // Set when the completion routine ran before IofCallDriver returned, which Send marks through
    // calling.
    bool insideCall = false;
    bool calling = false;

    // Runs for success, failure and cancellation alike. It copies both statuses, the IRQL and the
    // time at the moment of completion. Its context is the probe itself, so a probe must not move
    // or go away while its transfer is pending.
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* t = static_cast<TransferProbe*>(context);
        ++t->completions;
        t->status = irp->IoStatus.Status;
        t->urbStatus = reinterpret_cast<PURB>(t->urb.data())->UrbHeader.Status;
        t->irql = KeGetCurrentIrql();
        t->at = static_cast<sim::Time>(KeQueryInterruptTime());
        t->insideCall = t->calling;
        // Stops completion processing here and leaves the IRP with the probe, which can then
        // cancel, reuse or free it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PURB Urb() { return reinterpret_cast<PURB>(urb.data()); }
    _URB_ISOCH_TRANSFER& Iso() { return Urb()->UrbIsochronousTransfer; }
    // The IRP must have completed by now. Tests therefore run the machine until their transfers
    // are done before a probe goes out of scope.
    ~TransferProbe() {
        if (irp) IoFreeIrp(irp);
    }

    // Fills in a complete isochronous URB without sending it. The parameterless overload above
    // gives access to the same URB, so tests can change fields in between or read them after
    // completion.
    void Iso(USBD_PIPE_HANDLE pipe, bool in, uint32_t packets, uint32_t packetBytes,
             ULONG flags = USBD_START_ISO_TRANSFER_ASAP) {
        // 152 bytes contain the fixed part and one packet entry, so there is room for one entry
        // more than is used: 8 packets give 248 bytes, of which 236 are needed.
        urb.assign(packets * 12 + 152, 0);
        buffer.assign(packets * packetBytes, 0);
        auto& x = Iso();
        x.Hdr.Length = static_cast<USHORT>(urb.size());
        x.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        x.PipeHandle = pipe;
        x.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        x.TransferBuffer = buffer.data();
        x.TransferBufferLength = static_cast<ULONG>(buffer.size());
        x.NumberOfPackets = packets;
        for (uint32_t i = 0; i < packets; ++i) {
            x.IsoPacket[i].Offset = i * packetBytes;
            // For OUT the caller states how much each packet carries. For IN the length is a
            // result that the stack writes, so it starts at 0.
            x.IsoPacket[i].Length = in ? 0 : packetBytes;
        }
    }
    // For an IN transfer only the size of data matters, as the room offered. After completion
    // TransferBufferLength holds the bytes that were really moved.
    void Bulk(USBD_PIPE_HANDLE pipe, bool in, std::vector<uint8_t> data,
              ULONG flags = USBD_SHORT_TRANSFER_OK) {
        urb.assign(128, 0);
        buffer = std::move(data);
        auto& b = Urb()->UrbBulkOrInterruptTransfer;
        b.Hdr.Length = 128;
        b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        b.PipeHandle = pipe;
        b.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        b.TransferBuffer = buffer.data();
        b.TransferBufferLength = static_cast<ULONG>(buffer.size());
    }
    NTSTATUS Send(PDEVICE_OBJECT pdo) {
        // The first call allocates the IRP and later ones reuse it, which is allowed only after
        // the previous transfer has completed.
        if (!irp) {
            irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
        } else {
            IoReuseIrp(irp, STATUS_SUCCESS);
        }
        PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
        sl->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sl->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sl->Parameters.Others.Argument1 = urb.data();
        // The three flags request the routine on success, on error and on cancellation. Without
        // any one of them, the probe would lose track of the IRP in that case.
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        calling = true;
        NTSTATUS s = IofCallDriver(pdo, irp);
        calling = false;
        return s;
    }
};

class UsbTransfers : public Usb {
  protected:
    struct Streaming {
        Ready r;
        USBD_PIPE_HANDLE out = nullptr, in = nullptr, midiOut = nullptr, midiIn = nullptr;
    };
    // Opens the audio pipes by selecting alternate 1 of interfaces 0 and 1, and the two MIDI pipes
    // with alternate 0 of interface 2. The handles stay valid until their interface is selected
    // again, the device is unconfigured or it is unplugged.
    Streaming Start(qm530::Options o = {}, sim::usb::Controller* c = nullptr, sim::usb::PlugOptions po = {}) {
        Streaming s{PlugConfigured(o, c, po)};
        s.out = SelectInterface(s.r.p.pdo, s.r.handle, 0, 1, 1).info()->Pipes[0].PipeHandle;
        s.in = SelectInterface(s.r.p.pdo, s.r.handle, 1, 1, 1).info()->Pipes[0].PipeHandle;
        Selection midi = SelectInterface(s.r.p.pdo, s.r.handle, 2, 0, 2);
        s.midiOut = midi.info()->Pipes[0].PipeHandle;
        s.midiIn = midi.info()->Pipes[1].PipeHandle;
        return s;
    }
    ULONG CurrentFrame(const Streaming& s) { return s.r.p.att->controller().FrameNumber(); }
};

TEST_F(UsbTransfers, AsapTransfersFollowEachOtherAndCompleteAtTheirLastPacketOnTheDpcContext) {
    // At 48000 Hz every packet carries 6 frames. At 44100 Hz the average is 44100 / 8000 = 5.5125,
    // so packets alternate between 5 and 6.
    for (uint32_t rate : {48000u, 44100u}) {
        qm530::Options o;
        o.rate = rate;
        Streaming s = Start(o);
        m().RunFor(3 * sim::kMillisecond + 300);  // mid-frame
        ULONG now = CurrentFrame(s);
        TransferProbe t[3];
        for (auto& x : t) {
            x.Iso(s.in, true, 8, qm530::InPacketSize(rate));
            EXPECT_EQ(x.Send(s.r.p.pdo), STATUS_PENDING);
            EXPECT_EQ(x.completions, 0) << "never inside IofCallDriver";
        }
        // Eight packets at one per microframe fill exactly one frame. The first transfer starts
        // two frames ahead of the current one, and each later one takes the frame after its
        // predecessor.
        EXPECT_EQ(t[0].Iso().StartFrame, now + 2);
        EXPECT_EQ(t[1].Iso().StartFrame, now + 3);
        EXPECT_EQ(t[2].Iso().StartFrame, now + 4);
        m().RunFor(10 * sim::kMillisecond);
        uint64_t frames = 0;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(t[i].completions, 1);
            EXPECT_EQ(t[i].status, STATUS_SUCCESS);
            EXPECT_EQ(t[i].urbStatus, USBD_STATUS_SUCCESS);
            EXPECT_EQ(t[i].irql, DISPATCH_LEVEL);
            // Transfer i occupies frame now + 2 + i, so its last packet ends where frame now + 3 +
            // i begins.
            EXPECT_EQ(t[i].at, static_cast<sim::Time>(now + 3 + i) * sim::kMillisecond)
                << "at the end of its frame";
            for (uint32_t k = 0; k < 8; ++k) {
                const USBD_ISO_PACKET_DESCRIPTOR& pk = t[i].Iso().IsoPacket[k];
                EXPECT_EQ(pk.Status, USBD_STATUS_SUCCESS);
                // One audio frame on the input takes 40 bytes, and packets hold whole frames only.
                EXPECT_EQ(pk.Length % 40, 0u);
                uint32_t n = pk.Length / 40;
                EXPECT_TRUE(rate == 48000 ? n == 6 : (n == 5 || n == 6)) << rate << " " << n;
                frames += n;
            }
        }
        // The three transfers cover three milliseconds without a gap, so their sum must match the
        // device's own clock over that span. At 48000 Hz this is 3 * 8 * 6 = 144 frames.
        EXPECT_EQ(frames, s.r.p.dev->FramesAt(static_cast<sim::Time>(now + 5) * sim::kMillisecond) -
                              s.r.p.dev->FramesAt(static_cast<sim::Time>(now + 2) * sim::kMillisecond));
        EXPECT_EQ(s.r.p.att->Outstanding(), 0u);
        // After the last one completed the pipe is idle: the next starts ahead of the current frame again.
        m().RunFor(5 * sim::kMillisecond);
        TransferProbe late;
        late.Iso(s.in, true, 8, qm530::InPacketSize(rate));
        late.Send(s.r.p.pdo);
        EXPECT_EQ(late.Iso().StartFrame, CurrentFrame(s) + 2);
        m().RunFor(5 * sim::kMillisecond);
        EXPECT_EQ(late.completions, 1);
    }
}

// A refused transfer still runs its completion routine, before IofCallDriver returns. The caller
// sees the failure twice, as the return value and in the routine, and must clean up in only one of
// the two places.
TEST_F(UsbTransfers, RefusedSubmissionsCompleteOnceInsideTheCallWithTheSameStatus) {
    Streaming s = Start();
    struct Case {
        const char* what;
        std::function<void(TransferProbe&)> build;
        NTSTATUS irp;
        USBD_STATUS urb;
    };
    const Case cases[] = {
        {"packets not a multiple of 8", [&](TransferProbe& t) { t.Iso(s.in, true, 12, 280); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"direction against the pipe", [&](TransferProbe& t) { t.Iso(s.in, false, 8, 240); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"bulk function on an isochronous pipe",
         [&](TransferProbe& t) {
             t.Bulk(s.out, false, {1, 2, 3, 4});
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"a handle the stack never gave",
         [&](TransferProbe& t) { t.Iso(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), true, 8, 280); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"a start frame in the past",
         [&](TransferProbe& t) {
             // Without the ASAP flag the stack uses StartFrame from the URB, so the next line can
             // set a frame that has passed. The current frame is read when the case is built, just
             // before sending.
             t.Iso(s.in, true, 8, 280, 0);
             t.Iso().StartFrame = CurrentFrame(s) - 1;
         },
         STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
    };
    for (const Case& c : cases) {
        TransferProbe t;
        c.build(t);
        EXPECT_EQ(t.Send(s.r.p.pdo), c.irp) << c.what;
        EXPECT_EQ(t.completions, 1) << c.what;
        EXPECT_TRUE(t.insideCall) << c.what;
        EXPECT_EQ(t.status, c.irp) << c.what;
        EXPECT_EQ(t.urbStatus, c.urb) << c.what;
    }
    // An OUT packet above wMaxPacketSize is the driver's fault: the verifier says so.
    TransferProbe big;
    // 24 bytes more per packet than the endpoint allows.
    big.Iso(s.out, false, 8, qm530::OutPacketSize(48000) + 24);
    EXPECT_EQ(big.Send(s.r.p.pdo), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Reported("usb", "above wMaxPacketSize"));
    // Time goes on to show that the refused transfer does not complete a second time.
    m().RunFor(2 * sim::kMillisecond);
    EXPECT_EQ(big.completions, 1);
}

TEST_F(UsbTransfers, CancelledTransfersCompletePromptlyAndExactlyOnce) {
    // Cancellation may run the completion routine inside IoCancelIrp or shortly after it, and a
    // caller has to allow for both.
    for (bool inlineCancel : {false, true}) {
        sim::usb::PlugOptions po;
        po.inlineCancel = inlineCancel;
        Streaming s = Start({}, nullptr, po);
        TransferProbe a, b, bulk;
        a.Iso(s.out, false, 8, 144);
        b.Iso(s.out, false, 8, 144);
        // The device has no MIDI data, so this transfer would wait indefinitely and only the
        // cancellation ends it.
        bulk.Bulk(s.midiIn, true, std::vector<uint8_t>(512));
        ASSERT_EQ(a.Send(s.r.p.pdo), STATUS_PENDING);
        ASSERT_EQ(b.Send(s.r.p.pdo), STATUS_PENDING);
        ASSERT_EQ(bulk.Send(s.r.p.pdo), STATUS_PENDING);
        sim::Time before = m().Now();
        EXPECT_TRUE(IoCancelIrp(a.irp));
        EXPECT_EQ(a.completions, inlineCancel ? 1 : 0) << "inside IoCancelIrp only in the inline mode";
        EXPECT_TRUE(IoCancelIrp(bulk.irp));
        // Runs the work that is due without advancing the clock, as the next check confirms.
        // Cancelled transfers thus don't wait for their place in the schedule.
        m().Settle();
        EXPECT_EQ(m().Now(), before);
        for (TransferProbe* t : {&a, &bulk}) {
            EXPECT_EQ(t->completions, 1);
            EXPECT_EQ(t->status, STATUS_CANCELLED);
            EXPECT_EQ(t->urbStatus, USBD_STATUS_CANCELED);
        }
        m().RunFor(10 * sim::kMillisecond);
        // Cancelling the transfer ahead of it does not disturb this one.
        EXPECT_EQ(b.completions, 1);
        EXPECT_EQ(b.status, STATUS_SUCCESS);
        // Calling this on a completed IRP is valid here only because the completion routine kept
        // it allocated.
        EXPECT_FALSE(IoCancelIrp(b.irp)) << "nothing to cancel once it completed";
        EXPECT_EQ(a.completions, 1);
        EXPECT_EQ(s.r.p.att->Outstanding(), 0u);
    }
}

TEST_F(UsbTransfers, SwitchingTheInterfaceOrUnplugFailsQueuedTransfersPromptly) {
    Streaming s = Start();
    TransferProbe q[2];
    for (auto& t : q) {
        t.Iso(s.in, true, 8, 280);
        ASSERT_EQ(t.Send(s.r.p.pdo), STATUS_PENDING);
    }
    // Alternate 0 has no endpoint, so the pipe closes and what was queued on it fails as if the
    // handle were invalid. The interface switch does not wait for the transfers to run.
    SelectInterface(s.r.p.pdo, s.r.handle, 1, 0, 0);
    m().Settle();
    for (auto& t : q) {
        EXPECT_EQ(t.completions, 1);
        EXPECT_EQ(t.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    TransferProbe out, in;
    out.Iso(s.out, false, 8, 144);
    in.Bulk(s.midiIn, true, std::vector<uint8_t>(64));
    ASSERT_EQ(out.Send(s.r.p.pdo), STATUS_PENDING);
    ASSERT_EQ(in.Send(s.r.p.pdo), STATUS_PENDING);
    sim::Time before = m().Now();
    ObfReferenceObject(s.r.p.pdo);  // the requests below still reach the PDO
    // The output and the MIDI pipe are still open, so their transfers end because the device is
    // gone, with a different status pair from the one above.
    s.r.p.att->Unplug();
    m().Settle();
    EXPECT_EQ(m().Now(), before);
    for (TransferProbe* t : {&out, &in}) {
        EXPECT_EQ(t->completions, 1);
        EXPECT_EQ(t->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(t->urbStatus, USBD_STATUS_DEVICE_GONE);
    }
    TransferProbe after;
    after.Iso(s.out, false, 8, 144);
    // The handle was valid until the unplug, but the missing device is what gets reported. The
    // refusal completes inside the call.
    EXPECT_EQ(after.Send(s.r.p.pdo), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(after.completions, 1);
    sim::Pnp(m()).WaitIdle();
    IoFreeIrp(after.irp);
    // Cleared so that the destructor does not free the IRP again.
    after.irp = nullptr;
    ObfDereferenceObject(s.r.p.pdo);
}

TEST_F(UsbTransfers, StartFramesWrapWithTheCounter) {
    sim::usb::ControllerOptions co;
    // Four frames before the counter wraps.
    co.frameBase = 0xFFFFFFFCu;
    Streaming s = Start({}, &bus().AddController(co));
    TransferProbe t[4];
    for (auto& x : t) {
        x.Iso(s.in, true, 8, 280);
        ASSERT_EQ(x.Send(s.r.p.pdo), STATUS_PENDING);
    }
    ULONG first = t[0].Iso().StartFrame;
    // The addition is unsigned and wraps like the counter, so the order holds even if a start
    // frame is numerically smaller than the one before it. Comparing start frames with < would
    // fail there.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(t[i].Iso().StartFrame, first + i);
    m().RunFor(10 * sim::kMillisecond);
    for (auto& x : t) EXPECT_EQ(x.completions, 1);
    EXPECT_LT(CurrentFrame(s), 0x20u);
}

TEST_F(UsbTransfers, InjectedTransferFailuresAndHaltedEndpoints) {
    Streaming s = Start();
    // The second isochronous transfer of this device fails in its URB status while its IRP reports
    // success.
    bus().FailNth(Request::IsochTransfer, 2, {STATUS_SUCCESS, USBD_STATUS_ISOCH_REQUEST_FAILED},
                  s.r.p.dev.get());
    TransferProbe t[3];
    for (auto& x : t) {
        x.Iso(s.in, true, 8, 280);
        ASSERT_EQ(x.Send(s.r.p.pdo), STATUS_PENDING);
    }
    m().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ(t[0].urbStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(t[1].status, STATUS_SUCCESS);
    EXPECT_EQ(t[1].urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(t[1].at, t[0].at + sim::kMillisecond) << "completes in its place in the schedule";
    EXPECT_EQ(t[2].urbStatus, USBD_STATUS_SUCCESS);

    // A halted endpoint stalls what is queued and every later transfer until the pipe is reset.
    s.r.p.dev->Halt(qm530::kAudioInEndpoint);
    TransferProbe h;
    h.Iso(s.in, true, 8, 280);
    // The halt is not noticed at submission: this transfer is accepted and stalls when its turn
    // comes. The next one is then refused at once.
    ASSERT_EQ(h.Send(s.r.p.pdo), STATUS_PENDING);
    m().RunFor(5 * sim::kMillisecond);
    EXPECT_EQ(h.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h.urbStatus, USBD_STATUS_STALL_PID);
    TransferProbe refused;
    refused.Iso(s.in, true, 8, 280);
    EXPECT_EQ(refused.Send(s.r.p.pdo), STATUS_UNSUCCESSFUL);
    // Resetting the pipe also clears the halt on the device, and the pipe handle stays the same,
    // so transfers can go on without a new selection.
    EXPECT_EQ(ResetPipe(s.r.p.pdo, s.in), STATUS_SUCCESS);
    EXPECT_FALSE(s.r.p.dev->Halted(qm530::kAudioInEndpoint));
    EXPECT_EQ(s.r.p.dev->HaltClears(qm530::kAudioInEndpoint), 1);
    TransferProbe again;
    again.Iso(s.in, true, 8, 280);
    ASSERT_EQ(again.Send(s.r.p.pdo), STATUS_PENDING);
    m().RunFor(5 * sim::kMillisecond);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
}

TEST_F(UsbTransfers, InjectedRefusalCompletesInsideTheSubmission) {
    Streaming s = Start();
    sim::usb::Failure refused;
    refused.irpStatus = static_cast<int32_t>(STATUS_UNSUCCESSFUL);
    refused.urbStatus = USBD_STATUS_REQUEST_FAILED;
    // Makes the failure happen at submission rather than at the transfer's place in the schedule.
    refused.atSubmission = true;
    bus().FailNth(Request::IsochTransfer, 2, refused, s.r.p.dev.get());
    TransferProbe t[3];
    // Building them does not count as a request, so the failure hits the second one that is sent.
    for (auto& x : t) x.Iso(s.in, true, 8, 280);
    ASSERT_EQ(t[0].Send(s.r.p.pdo), STATUS_PENDING);
    EXPECT_EQ(t[1].Send(s.r.p.pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t[1].completions, 1) << "completed inside the call";
    EXPECT_EQ(t[1].urbStatus, USBD_STATUS_REQUEST_FAILED);
    ASSERT_EQ(t[2].Send(s.r.p.pdo), STATUS_PENDING);
    // A transfer that fails in the schedule uses up its frame, whereas one refused at submission
    // does not. The third therefore takes the frame right after the first.
    EXPECT_EQ(t[2].Iso().StartFrame, t[0].Iso().StartFrame + 1) << "the refused one takes no place";
    m().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ(t[0].status, STATUS_SUCCESS);
    EXPECT_EQ(t[1].completions, 1);
    EXPECT_EQ(t[2].status, STATUS_SUCCESS);
}

TEST_F(UsbTransfers, BulkInWaitsForDataAndBulkOutCompletesWhenTheDeviceTookIt) {
    Streaming s = Start();
    TransferProbe in;
    in.Bulk(s.midiIn, true, std::vector<uint8_t>(512));
    ASSERT_EQ(in.Send(s.r.p.pdo), STATUS_PENDING);
    m().RunFor(20 * sim::kMillisecond);
    EXPECT_EQ(in.completions, 0) << "held while the device has nothing";
    m().RunFor(30);  // mid-microframe
    sim::Time injected = m().Now();
    // Two packets of 4 bytes arrive while a 512-byte read is waiting. The read ends with the 8
    // bytes available and does not wait to be filled.
    s.r.p.dev->InjectMidiPackets({{0x09, 0x90, 0x40, 0x7F}, {0x19, 0x91, 0x41, 0x10}});
    m().RunFor(sim::kMillisecond);
    ASSERT_EQ(in.completions, 1);
    EXPECT_EQ(in.status, STATUS_SUCCESS);
    // The division rounds down to the microframe in which the data arrived, and adding one gives
    // the start of the following microframe.
    EXPECT_EQ(in.at, (injected / sim::usb::kMicroframe + 1) * sim::usb::kMicroframe)
        << "at the next microframe";
    EXPECT_EQ(in.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    EXPECT_EQ(in.buffer[0], 0x09);
    EXPECT_EQ(in.buffer[4], 0x19);

    // While held, the device refuses the data for now, so the transfer stays pending instead of
    // failing and completes once the hold is lifted.
    s.r.p.dev->HoldMidiOut(true);
    TransferProbe out;
    out.Bulk(s.midiOut, false, {0x09, 0x90, 0x3C, 0x40});
    ASSERT_EQ(out.Send(s.r.p.pdo), STATUS_PENDING);
    m().RunFor(5 * sim::kMillisecond);
    EXPECT_EQ(out.completions, 0) << "the endpoint NAKs while held";
    s.r.p.dev->HoldMidiOut(false);
    m().RunFor(sim::kMillisecond);
    ASSERT_EQ(out.completions, 1);
    EXPECT_EQ(out.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
    ASSERT_EQ(s.r.p.dev->MidiOutPackets().size(), 1u);
    EXPECT_EQ(s.r.p.dev->MidiOutPackets()[0].bytes[2], 0x3C);
}

TEST_F(UsbTransfers, InlineBulkModeCompletesInsideTheCallButNeverAnInWithoutData) {
    sim::usb::PlugOptions po;
    // Both MIDI endpoints are put in the inline mode, but only a transfer that can finish at once
    // completes in the call.
    po.inlineBulkEndpoints = {qm530::kMidiOutEndpoint, qm530::kMidiInEndpoint};
    Streaming s = Start({}, nullptr, po);
    TransferProbe out;
    out.Bulk(s.midiOut, false, {0x09, 0x90, 0x3C, 0x40});
    EXPECT_EQ(out.Send(s.r.p.pdo), STATUS_SUCCESS);
    EXPECT_EQ(out.completions, 1);
    EXPECT_TRUE(out.insideCall);
    TransferProbe in;
    in.Bulk(s.midiIn, true, std::vector<uint8_t>(512));
    // There is nothing to deliver, so even in the inline mode this read has to pend. A driver that
    // sends its next read from the completion routine would otherwise recurse without end.
    EXPECT_EQ(in.Send(s.r.p.pdo), STATUS_PENDING);
    EXPECT_EQ(in.completions, 0);
    s.r.p.dev->InjectMidiPackets({{0x0F, 0xF8, 0, 0}});
    m().RunFor(sim::kMillisecond);
    EXPECT_EQ(in.completions, 1);
    // The data came after Send had returned, so the completion ran from the machine and not inside
    // the submission.
    EXPECT_FALSE(in.insideCall);
}

}  // namespace
