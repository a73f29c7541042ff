// The simulated USB stack's internals: host controllers, ports, the bus driver's view of each device's
// configuration and pipes, and the transfers queued on them.
//
// All of this state is guarded by the machine lock. The bus calls device models with the lock held; it
// calls the I/O manager (completion, pending marks, cancel routines) only with the lock released.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <usbbusif.h>
#include <usbdi.h>
#include <usbdlib.h>

#include "../kernel/io_internal.h"
#include "../kernel/sched.h"
#include "../sim/pnp.h"
#include "../sim/usb.h"

namespace sim::usb::detail {

using sim::detail::Lock;

class BusImpl;
class AttachmentImpl;

// The outcome of a request: the IRP status and, for URB requests, the URB status written back.
struct Outcome {
    NTSTATUS irp = STATUS_SUCCESS;
    USBD_STATUS urb = USBD_STATUS_SUCCESS;
    static Outcome Ok() { return {}; }
    static Outcome Invalid() { return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER}; }
    static Outcome Stalled() { return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID}; }
    static Outcome StalePipe() { return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE}; }
    static Outcome Gone() { return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE}; }
    static Outcome Cancelled() { return {STATUS_CANCELLED, USBD_STATUS_CANCELED}; }
};

struct Pipe;

// A bulk or isochronous transfer the bus holds until it completes.
struct Transfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Pipe* pipe = nullptr;
    AttachmentImpl* owner = nullptr;
    bool in = false;
    // Isochronous: the first slot of packet 0 (absolute slot index) and the packet count.
    uint64_t firstSlot = 0;
    uint32_t packets = 0;
    uint32_t nextPacket = 0;
    uint32_t errors = 0;
    // Bulk: bytes moved so far.
    uint32_t done = 0;
    // Set once the transfer left its queue to be completed (by the schedule, a cancel or a removal).
    bool completing = false;
    Outcome outcome;
    // An injected failure: the transfer runs its course and then completes with this outcome.
    bool hasInjected = false;
    Outcome injected;
    // IoCancelIrp took the cancel routine while the transfer was being completed: the cancel routine,
    // which is about to run, queues the completion.
    bool cancelOwns = false;
};

// The machine lock as a Lock object inside a scheduled callback, which runs with it held already.
struct HeldLock {
    Lock lock;
    HeldLock() : lock(sim::detail::K().mu, std::adopt_lock) {}
    ~HeldLock() { lock.release(); }
};

// One open pipe: an endpoint of a selected alternate setting, known to the client by its handle.
struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    uint8_t interfaceNumber = 0;
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    // The host's view: a halted pipe fails every transfer until RESET_PIPE.
    bool halted = false;
    std::deque<Transfer*> queue;
    // Isochronous: the slot after the last queued transfer's last packet (ASAP scheduling).
    uint64_t nextSlot = 0;
    bool in() const { return (endpoint & 0x80) != 0; }
};

struct InterfaceSelection {
    uint8_t alternate = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    std::vector<USBD_PIPE_HANDLE> pipes;
};

class ControllerImpl final : public Controller {
  public:
    ControllerImpl(BusImpl& bus, ControllerOptions options, int index)
        : bus_(bus), options_(std::move(options)), index_(index) {}
    const std::u16string& Name() const override { return options_.name; }
    void SetName(std::u16string name) override;
    uint32_t FrameNumber() const override;
    const ControllerOptions& Options() const override { return options_; }

    // With the machine lock held.
    uint32_t FrameAt(Time t) const { return options_.frameBase + static_cast<uint32_t>(t / kFrame); }
    int index() const { return index_; }

    // Starts the slot clock when there is work for it (lock held).
    void EnsureTick();
    void Tick();
    uint64_t tickEvent = 0;
    Time tickAt = 0;
    // The microframe index of the next boundary the clock processes.
    uint64_t nextBoundary = 0;

  private:
    BusImpl& bus_;
    ControllerOptions options_;
    int index_;
};

class AttachmentImpl final : public Attachment, public Port {
  public:
    AttachmentImpl(BusImpl& bus, ControllerImpl& controller, std::shared_ptr<Device> device,
                   PlugOptions options, int portNumber);

    // Attachment
    Device& device() override { return *device_; }
    Controller& controller() override { return controller_; }
    _DEVICE_OBJECT* Pdo() override;
    uint32_t PortStatus() const override;
    bool Plugged() const override;
    PlugOptions& Options() override { return options_; }
    void Unplug() override;
    size_t Outstanding() const override;
    int InterfaceReferences() const override;
    int Configuration() const override;
    int AlternateSetting(uint8_t interfaceNumber) const override;

    // Port (called by the device model with the machine lock held)
    Time Now() const override;
    void Ready(uint8_t endpointAddress) override;
    uint64_t ScheduleAt(Time at, std::function<void()> fn) override;
    void Cancel(uint64_t event) override;
    void ReportViolation(const std::string& message) override;
    void Locked(const std::function<void()>& fn) override;

    // Dispatch entry points (no lock held).
    NTSTATUS DispatchInternal(PIRP irp);
    NTSTATUS QueryInterface(PIO_STACK_LOCATION stack);
    void FillCapabilities(PDEVICE_CAPABILITIES caps);
    void OnRemoved();

    // The bus-interface routines (no lock held).
    void InterfaceReference();
    void InterfaceDereference();

    // Enumeration: "USB\\VID_xxxx&PID_xxxx" from the device descriptor (lock held).
    std::string HardwareId();

    BusImpl& bus() { return bus_; }
    ControllerImpl& controllerImpl() { return controller_; }
    bool HasSlotWork() const { return HasIsoPipes() || HasBulkWork(); }
    bool highSpeed() const { return device_->GetSpeed() == Speed::High; }
    int portNumber() const { return port_; }

    PDEVICE_OBJECT pdo = nullptr;
    bool pdoDeleted = false;

  private:
    friend class BusImpl;
    friend class ControllerImpl;

    // With the machine lock held: carry out a synchronous URB, writing its results into the URB.
    Outcome SelectConfiguration(Lock& l, PURB urb);
    Outcome SelectInterface(Lock& l, PURB urb);
    Outcome GetDescriptor(Lock& l, PURB urb);
    Outcome ResetPipe(Lock& l, PURB urb);
    Outcome VendorDevice(Lock& l, PURB urb);
    Outcome GetFrameNumber(Lock& l, PURB urb);
    bool Injected(Lock& l, Request request, Outcome* outcome, uint32_t tag = 0, uint64_t size = 0);
    Outcome ControlTransfer(const Setup& setup, uint8_t* data, uint32_t* length);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    // Closes pipes: their queued transfers are taken off and failed with `outcome`; returned for completion.
    void ClosePipe(USBD_PIPE_HANDLE handle, Outcome outcome, std::vector<Transfer*>* failed);
    void CloseInterface(uint8_t interfaceNumber, Outcome outcome, std::vector<Transfer*>* failed);
    void CloseAll(Outcome outcome, std::vector<Transfer*>* failed);
    // Opens the pipes of an interface's alternate setting from the selected configuration descriptor and
    // fills the interface information; false (and nothing opened) when the descriptor does not hold it.
    Outcome OpenInterface(Lock& l, PUSBD_INTERFACE_INFORMATION info, ULONG room);
    const uint8_t* FindInterfaceDescriptor(uint8_t number, uint8_t alternate) const;

    // Completion of a synchronous request: inline, or pending and completed on the DPC context.
    NTSTATUS Finish(PIRP irp, NTSTATUS status, bool inlineCompletion);

    // ---- transfers (transfers.cpp) ----
    NTSTATUS SubmitTransfer(PIRP irp, PURB urb);
    // Checks a transfer URB and works out its schedule; fills `t` (lock held).
    Outcome CheckTransfer(Lock& l, PURB urb, Transfer* t);
    // Puts an accepted transfer on its pipe's queue (lock held).
    void Enqueue(Lock& l, Transfer* t);
    // Completes transfers already taken off their queues, on the DPC context (lock held). Outside the cancel
    // routine it first takes the cancel routine back; when IoCancelIrp has it already, that routine queues
    // the completion instead.
    void DeferCompletion(Lock& l, const std::vector<Transfer*>& transfers, bool fromCancel = false);
    // Completes one transfer (no lock held, DISPATCH_LEVEL or inline).
    void FinishTransfer(Transfer* t);
    // Ends every transfer queued on a pipe with `outcome` (the first with `first` when given).
    void FailQueue(Pipe* p, Outcome outcome, std::vector<Transfer*>* failed);
    // Keeps the controller's slot clock informed of this attachment's isochronous pipes.
    void UpdateStreaming();
    // One slot of the bus for this device (lock held); completed transfers are appended.
    void RunIsoSlot(uint64_t slot, bool highSpeedSlot, std::vector<Transfer*>* done);
    void RunBulk(std::vector<Transfer*>* done);
    bool HasBulkWork() const;
    bool HasIsoPipes() const;
    friend void CancelTransfer(PDEVICE_OBJECT, PIRP);
    Transfer* FindTransfer(PIRP irp);
    std::map<PIRP, std::unique_ptr<Transfer>> transfers_;
    std::set<uint8_t> bulkWaiting_;

    BusImpl& bus_;
    ControllerImpl& controller_;
    std::shared_ptr<Device> device_;
    PlugOptions options_;
    int port_;
    bool plugged_ = true;
    bool removed_ = false;  // IRP_MN_REMOVE_DEVICE seen
    int interfaceRefs_ = 0;
    size_t outstanding_ = 0;
    // The selected configuration: a copy of the descriptor the client passed.
    std::vector<uint8_t> configuration_;
    uint8_t configurationValue_ = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::map<uint8_t, InterfaceSelection> interfaces_;
    std::map<USBD_PIPE_HANDLE, std::unique_ptr<Pipe>> pipes_;
};

// The hub's answers to the requests that reach a PDO.
class HubDriver final : public sim::BusDriver {
  public:
    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
    void FillCapabilities(PDEVICE_OBJECT pdo, PDEVICE_CAPABILITIES caps) override;
    NTSTATUS QueryInterface(PDEVICE_OBJECT pdo, PIO_STACK_LOCATION stack) override;
    void OnRemoved(PDEVICE_OBJECT pdo) override;
};

class BusImpl final : public sim::Extension, public Bus {
  public:
    explicit BusImpl(Machine& m) : machine_(m) {}
    ~BusImpl() override;
    void OnShutdown() override;
    void CheckLeaks() override;

    Machine& machine() { return machine_; }
    // A fresh opaque handle value (pipes, interfaces, configurations), never reused on this machine.
    void* NewHandle() { return reinterpret_cast<void*>(0x7A5B000000000000ULL + (++handles_ << 4)); }
    HubDriver hub;
    // The driver object the PnP manager made for the hub's PDOs.
    PDRIVER_OBJECT hubObject = nullptr;

    std::vector<std::unique_ptr<ControllerImpl>> controllers;
    std::vector<std::unique_ptr<AttachmentImpl>> attachments;
    std::map<Request, Failure> failures;

  private:
    Machine& machine_;
    uint64_t handles_ = 0;
};

BusImpl& TheBus();
// The attachment a PDO belongs to, or null.
AttachmentImpl* AttachmentOf(PDEVICE_OBJECT pdo);

}  // namespace sim::usb::detail
