/*
 * Installs the driver on the test's simulated machine, plugs emulated devices into its bus and
 * sends requests to the resulting device objects. The constructor registers the service before any
 * plug, so that a plugged device can be matched by hardware ID. Plugging yields a record that the
 * status, context and unplug helpers take back. Requests go through the I/O manager's builder or
 * as a hand-made IRP, and both paths wait out a pending request, so callers see finished results.
 */
#include "sys_core/core_fixture.h"

#include <algorithm>
#include <cstdio>

#include "sim/registry.h"

namespace coretest {

namespace {

// Widens char by char, which suits ASCII names only.
std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID context) {
    // Wakes SendIrp and stops completion here, so the IRP stays allocated until SendIrp has read
    // its status and freed it.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

std::string HardwareId() {
    char text[40];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", qm530::kVendorId, qm530::kProductId);
    return text;
}

}  // namespace

CoreTest::CoreTest() : pnp_(m()) {
    // The driver's service key exists as the installation made it.
    sim::Registry(m()).CreateKey(kServiceKey);
    pnp_.AddService(sim::DriverService{"Qzwm3517", &DriverEntry, kServiceKey, {HardwareId()}});
}

qm530::Options CoreTest::HighSpeed(uint32_t rate) {
    qm530::Options o;
    o.rate = rate;
    o.speed = sim::usb::Speed::High;
    return o;
}

qm530::Options CoreTest::FullSpeed(uint32_t rate) {
    qm530::Options o = HighSpeed(rate);
    o.speed = sim::usb::Speed::Full;
    return o;
}

Plugged CoreTest::Plug(qm530::Options options, sim::usb::Controller* controller) {
    Plugged p;
    p.device = std::make_shared<qm530::Device>(options);
    p.port = &bus().Plug(p.device, controller);
    pnp_.WaitIdle();
    // Fetched once PnP is idle, after enumeration has had its chance to create the object.
    p.pdo = p.port->Pdo();
    return p;
}

NTSTATUS CoreTest::StartStatus(const Plugged& p) {
    return pnp_.StartStatus(p.pdo);
}

void CoreTest::Unplug(const Plugged& p) {
    p.port->Unplug();
    pnp_.WaitIdle();
}

CDeviceContext* CoreTest::Context(const Plugged& p) {
    PDEVICE_OBJECT fdo = Fdo(p);
    // With nothing stacked on it the PDO is its own top, and it is no device of this driver, so
    // the answer is null.
    return fdo && fdo != p.pdo ? ContextOf(fdo) : nullptr;
}

std::string CoreTest::DeviceName(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "\\Device\\Qzwm3517%03d", n);
    return text;
}

std::string CoreTest::LinkName(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "\\DosDevices\\Qzwm3517%03d", n);
    return text;
}

PDEVICE_OBJECT CoreTest::ControlDevice(int n) {
    return pnp_.Resolve(DeviceName(n));
}

Reply CoreTest::Ioctl(PDEVICE_OBJECT device, ULONG code, ULONG inputLength, ULONG outputLength,
                      const std::vector<uint8_t>& input, uint8_t fill) {
    Reply r;
    // Shared by input and output: with lengths 4 and 8 and one input byte, byte 0 is that input
    // and bytes 1 to 7 keep the fill.
    std::vector<uint8_t> buffer(std::max(inputLength, outputLength), fill);
    std::copy(input.begin(), input.begin() + std::min<size_t>(input.size(), buffer.size()), buffer.begin());
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    void* data = buffer.empty() ? nullptr : buffer.data();
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, device, inputLength ? data : nullptr, inputLength,
                                      outputLength ? data : nullptr, outputLength, FALSE, &done, &status);
    if (!irp) {
        r.status = STATUS_INSUFFICIENT_RESOURCES;
        return r;
    }
    NTSTATUS st = IofCallDriver(device, irp);
    // A request finished at once returns its own status; a pending one has it in the status block
    // only after the event is set.
    if (st == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        st = status.Status;
    }
    r.status = st;
    r.information = status.Information;
    buffer.resize(outputLength);
    r.output = buffer;
    return r;
}

Reply CoreTest::SendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, KPROCESSOR_MODE mode, ULONG code,
                        ULONG bytes, uint8_t fill) {
    Reply r;
    std::vector<uint8_t> buffer(bytes, fill);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->RequestorMode = mode;
    // Preset so that a driver that completes the IRP without touching the status is seen as not
    // supporting it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->AssociatedIrp.SystemBuffer = bytes ? buffer.data() : nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = bytes;
        next->Parameters.DeviceIoControl.OutputBufferLength = bytes;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, KeepIrp, &done, TRUE, TRUE, TRUE);
    NTSTATUS st = IofCallDriver(device, irp);
    if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // KeepIrp has run by now on either path, so the status block is final.
    r.status = irp->IoStatus.Status;
    r.information = irp->IoStatus.Information;
    r.output = buffer;
    IoFreeIrp(irp);
    return r;
}

PFILE_OBJECT CoreTest::Open(int n, NTSTATUS* status) {
    std::u16string name = Wide(DeviceName(n));
    UNICODE_STRING u;
    u.Buffer = reinterpret_cast<PWSTR>(name.data());
    // UNICODE_STRING lengths count bytes: the 19 characters of \Device\Qzwm3517001 give 38,
    // without a terminator.
    u.Length = static_cast<USHORT>(name.size() * 2);
    u.MaximumLength = u.Length;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS st = IoGetDeviceObjectPointer(&u, FILE_READ_ATTRIBUTES, &file, &device);
    if (status) *status = st;
    // The reference belongs to the file object, and Close drops it; the device pointer carries
    // none of its own.
    return NT_SUCCESS(st) ? file : nullptr;
}

void CoreTest::Close(PFILE_OBJECT file) {
    ObDereferenceObject(file);
}

}  // namespace coretest
