// The PnP manager: driver services, bus PDOs, device arrival (AddDevice, start, capabilities, power), query
// and surprise removal, stop, and the test steps of sim::Pnp. All PnP work runs in order on the PnP thread at
// PASSIVE_LEVEL; callers that want the result wait for it.
#include <algorithm>
#include <deque>

#include "io_state.h"
#include "sim/pnp.h"

namespace sim::detail {

namespace {

// Takes one node per PDO through its states by calling the driver's AddDevice and sending IRPs.
// CreatePdo makes the node, Arrive queues Enumerate, and Gone queues SurpriseRemove, which puts
// RemoveNode off while files are open. Nodes and services are shared under the machine lock, which
// is released before drivers are called or IRPs sent; results are written back under it
// afterwards. Nodes are erased in RemoveNode, on the PnP thread, so work there can keep a node
// pointer between locks. Functions ending in Locked expect the lock to be held.
struct PnpNode {
    // Present and Removed both mean that no function driver serves the PDO, so Enumerate accepts
    // either, and UnloadIfIdle ignores nodes in these states.
    enum State { Present, Added, Started, Stopped, SurpriseRemoved, Removed };
    PDEVICE_OBJECT pdo = nullptr;
    sim::BusDriver* bus = nullptr;
    std::string hardwareId;
    // Set once AddDevice has been called, even if it failed, so that RemoveNode knows which driver
    // to try to unload.
    PDRIVER_OBJECT function = nullptr;
    State state = Present;
    // The device has left the bus. RemoveNode then deletes the PDO and the node; without it the
    // node stays as Removed and can arrive again.
    bool gone = false;
    bool removalWaiting = false;  // surprise-removed, waiting for the stack's files to close
    // Result of the latest attempt to bring the device up, which Plug and StartStatus report;
    // pending until the first attempt has a result.
    NTSTATUS startStatus = STATUS_PENDING;
};

struct ServiceRec {
    sim::DriverService service;
    PDRIVER_OBJECT loaded = nullptr;
};

}  // namespace

struct PnpState {
    std::vector<ServiceRec> services;
    // Held by pointer so that a node keeps its address when the vector grows; queued work captures
    // that address.
    std::vector<std::unique_ptr<PnpNode>> nodes;
    std::map<std::string, PDRIVER_OBJECT> buses;
    SerialWorker thread{"PnP"};
};

namespace {

// Creates the state at first use. Code that must not create it, such as PnpShutdown, tests
// Io().pnp first.
PnpState& P() {
    IoManager& io = Io();
    if (!io.pnp) io.pnp = std::make_shared<PnpState>();
    return *io.pnp;
}

PnpNode* NodeOf(PDEVICE_OBJECT pdo) {
    for (auto& n : P().nodes)
        if (n->pdo == pdo) return n.get();
    return nullptr;
}

// The node whose stack contains `device`.
PnpNode* NodeOfStack(PDEVICE_OBJECT device) {
    // Follows the lower links to the bottom device. A stack that does not stand on a PDO ends at a
    // device without a node and gives null.
    IoManager& io = Io();
    PDEVICE_OBJECT d = device;
    while (DeviceRec* r = io.Device(d)) {
        if (!r->lower) break;
        d = r->lower;
    }
    return NodeOf(d);
}

// Folds the ASCII letters alone: 'a' (97) becomes 'A' (65), and other bytes must match exactly.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Widens byte by byte without decoding UTF-8. The step through unsigned char makes 0xE9 into
// 0x00E9; a signed char would be sign-extended to 0xFFE9.
std::u16string Wide(std::string_view s) {
    std::u16string out;
    for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

ServiceRec* ServiceNamed(std::string_view name) {
    for (auto& s : P().services)
        if (SameText(s.service.name, name)) return &s;
    return nullptr;
}

void QueueLocked(std::function<void()> fn) {
    P().thread.Push(std::move(fn));
}

// Runs fn on the PnP thread and waits for it (inline when the caller is the PnP thread).
void RunOnPnpThread(const std::function<void()>& fn) {
    Kernel& k = K();
    ThreadRec* self = Self();
    {
        Lock l(k.mu);
        // The PnP thread would wait for itself for ever, so it runs fn directly, after unlocking
        // because fn takes the lock itself.
        if (P().thread.Thread() == self) {
            l.unlock();
            fn();
            return;
        }
    }
    // The flag is shared by the queued closure and the wait condition, and lives until both are
    // done with it.
    auto done = std::make_shared<bool>(false);
    Lock l(k.mu);
    // Since the caller stays blocked until fn has run, fn may refer to variables on the caller's
    // stack.
    QueueLocked([fn, done] {
        fn();
        Lock l2(K().mu);
        *done = true;
        // Set under the lock and followed by a sweep, so that the blocked caller's condition is
        // looked at again.
        K().SignalSweep(l2);
    });
    k.BlockUntil(
        l, self, [done] { return *done; }, "the PnP manager");
}

// The IRP starts out as STATUS_NOT_SUPPORTED. BusDriver::Pnp leaves the status alone for minors it
// does not handle, so that value comes back unless a driver on the way sets another.
NTSTATUS SendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                    ULONG_PTR* information = nullptr) {
    return IoSendAndWait(pdo, nullptr, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED, KernelMode, setup,
                         information);
}

NTSTATUS SendPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return IoSendAndWait(
        pdo, nullptr, IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED, KernelMode,
        [type, state](PIO_STACK_LOCATION s) {
            s->Parameters.Power.SystemContext = 0;
            s->Parameters.Power.Type = type;
            s->Parameters.Power.State = state;
            // A device power IRP and a return to PowerSystemWorking carry PowerActionNone.
            // PowerSystemShutdown gives PowerActionShutdownOff, and other system states, such as
            // PowerSystemSleeping3, give PowerActionSleep.
            POWER_ACTION action = PowerActionNone;
            if (type == SystemPowerState) {
                if (state.SystemState == PowerSystemShutdown)
                    action = PowerActionShutdownOff;
                else if (state.SystemState != PowerSystemWorking)
                    action = PowerActionSleep;
            }
            s->Parameters.Power.ShutdownType = action;
        },
        nullptr);
}

// Size and Version must be filled in before sending, because BusDriver::Pnp fails the request
// without them. The caller's copy is written even on failure, so the status decides whether it
// means anything.
NTSTATUS QueryCaps(PnpNode* n, PDEVICE_CAPABILITIES out) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    NTSTATUS st = SendPnpIrp(n->pdo, IRP_MN_QUERY_CAPABILITIES, [&caps](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    if (out) *out = caps;
    return st;
}

// Unloads a driver that has no device left and serves no PnP device any more.
void UnloadIfIdle(PDRIVER_OBJECT driver) {
    {
        Lock l(K().mu);
        IoManager& io = Io();
        DriverRec* r = io.DriverOf(driver);
        // Unknown, unloaded and platform drivers are left alone.
        if (!r || !r->loaded || r->platform) return;
        for (auto& [p, d] : io.devices)
            if (d->driver == driver) return;
        for (auto& n : P().nodes)
            if (n->function == driver && n->state != PnpNode::Removed && n->state != PnpNode::Present) return;
    }
    // Called without the lock, since unloading runs driver code.
    IoUnloadDriver(driver);
    Lock l(K().mu);
    // Forgetting the driver here makes the next Enumerate or LoadDriver of the service load it
    // afresh instead of using a dead pointer.
    for (auto& s : P().services)
        if (s.loaded == driver) s.loaded = nullptr;
    for (auto& n : P().nodes)
        if (n->function == driver) n->function = nullptr;
}

// Must run on the PnP thread without the lock. If the device is gone, n is destroyed here, so
// callers must not touch it afterwards.
void RemoveNode(PnpNode* n) {
    PDEVICE_OBJECT pdo = n->pdo;
    SendPnpIrp(pdo, IRP_MN_REMOVE_DEVICE, {});
    PDRIVER_OBJECT function;
    bool gone;
    {
        Lock l(K().mu);
        n->state = PnpNode::Removed;
        n->removalWaiting = false;
        // Copied while n still exists; the erase below may free it before the driver is considered
        // for unloading.
        function = n->function;
        gone = n->gone;
    }
    if (gone) {
        // The bus hears of the removal while the PDO still exists, so it can clean up what it
        // keeps for that device before the deletion.
        n->bus->OnRemoved(pdo);
        IoDeleteDevice(pdo);
        Lock l(K().mu);
        auto& nodes = P().nodes;
        nodes.erase(std::find_if(nodes.begin(), nodes.end(), [n](auto& x) { return x.get() == n; }));
    }
    // Comes last because UnloadIfIdle scans the nodes: by now this one is Removed or erased and no
    // longer counts as served.
    if (function) UnloadIfIdle(function);
}

void TryRemove(PnpNode* n) {
    {
        Lock l(K().mu);
        // Test and mark share one lock, so a close cannot slip between them unseen. When the last
        // file closes, PnpFileClosedLocked queues the RemoveNode put off here.
        if (IoOpenFilesOnStackLocked(n->pdo) > 0) {
            n->removalWaiting = true;
            return;
        }
    }
    RemoveNode(n);
}

// Serves both the first start and a restart after Stop. On failure the node has been through
// RemoveNode, so a caller should go by the returned status and not by n.
NTSTATUS StartNode(PnpNode* n) {
    NTSTATUS st = SendPnpIrp(n->pdo, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = nullptr;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    {
        Lock l(K().mu);
        // Stored before a possible RemoveNode, which may free the node.
        n->startStatus = st;
    }
    if (!NT_SUCCESS(st)) {
        // A device that fails its start is removed again; its PDO stays.
        RemoveNode(n);
        return st;
    }
    {
        Lock l(K().mu);
        n->state = PnpNode::Started;
    }
    // After a successful start the capabilities are queried, then the system state goes to working
    // and the device to D0. Their results are ignored and do not undo the start.
    QueryCaps(n, nullptr);
    POWER_STATE s0;
    s0.SystemState = PowerSystemWorking;
    SendPowerIrp(n->pdo, IRP_MN_SET_POWER, SystemPowerState, s0);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    SendPowerIrp(n->pdo, IRP_MN_SET_POWER, DevicePowerState, d0);
    return st;
}

void Enumerate(PnpNode* n) {
    Kernel& k = K();
    ServiceRec* svc = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    {
        Lock l(k.mu);
        // A second Arrive for a device that already has its stack ends here and leaves its
        // startStatus as it was.
        if (n->gone || (n->state != PnpNode::Present && n->state != PnpNode::Removed)) return;
        // The first service registered with a matching ID wins; once svc is set, later matches are
        // passed over.
        for (auto& s : P().services)
            for (auto& id : s.service.hardwareIds)
                if (!svc && SameText(id, n->hardwareId)) svc = &s;
        if (!svc) {
            n->startStatus = STATUS_NO_SUCH_DEVICE;
            return;
        }
        driver = svc->loaded;
    }
    if (!driver) {
        // The driver is loaded at its first device. The service is copied because loading runs
        // without the lock.
        sim::DriverService s = svc->service;
        NTSTATUS st = IoLoadDriver(Wide(s.name), s.entry, Wide(s.registryPath), &driver, false);
        Lock l(k.mu);
        if (!NT_SUCCESS(st)) {
            n->startStatus = st;
            return;
        }
        svc->loaded = driver;
    }
    PDRIVER_ADD_DEVICE add = driver->DriverExtension->AddDevice;
    if (!add) {
        Lock l(k.mu);
        n->startStatus = STATUS_NOT_SUPPORTED;
        return;
    }
    NTSTATUS st;
    {
        DriverScope scope(driver);
        // AddDevice is driver code that may call back into routines taking the lock, so it runs
        // unlocked and its result is recorded afterwards.
        st = add(driver, n->pdo);
    }
    bool attached;
    {
        Lock l(k.mu);
        k.calls.Record("AddDevice", StatusText(st));
        n->function = driver;
        if (NT_SUCCESS(st))
            n->state = PnpNode::Added;
        else
            n->startStatus = st;
        // Tells whether the driver left a device on the PDO, which decides how a failed AddDevice
        // is cleaned up below: an attached device needs the remove IRP, otherwise unloading the
        // driver is enough.
        attached = n->pdo->AttachedDevice != nullptr;
    }
    if (!NT_SUCCESS(st)) {
        // What the driver left attached goes as after a failed start.
        if (attached)
            RemoveNode(n);
        else
            UnloadIfIdle(driver);
        return;
    }
    StartNode(n);
}

void SurpriseRemove(PnpNode* n) {
    PnpNode::State state;
    {
        Lock l(K().mu);
        state = n->state;
    }
    // A PDO without a driver stack skips the surprise-removal IRP and goes straight on to removal.
    if (state == PnpNode::Added || state == PnpNode::Started || state == PnpNode::Stopped) {
        SendPnpIrp(n->pdo, IRP_MN_SURPRISE_REMOVAL, {});
        Lock l(K().mu);
        n->state = PnpNode::SurpriseRemoved;
    }
    TryRemove(n);
}

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    sim::BusDriver* bus;
    {
        Lock l(K().mu);
        DeviceRec* r = Io().Device(device);
        // The bus was stored in the device record by CreatePdo, which lets one dispatch routine
        // serve PDOs of different buses.
        bus = r ? r->bus : nullptr;
    }
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
        case IRP_MJ_PNP:
            return bus->Pnp(device, irp);
        case IRP_MJ_POWER:
            return bus->Power(device, irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return bus->InternalDeviceControl(device, irp);
        // Opening and closing a file on the PDO needs no work from the bus, so these succeed at
        // once.
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        default:
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // Returns the constant instead of reading the IRP, which may be gone once it is
            // completed.
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Routes all major functions to BusDispatch, which completes those it has no handler for.
    for (auto& f : driver->MajorFunction) f = BusDispatch;
    return STATUS_SUCCESS;
}

}  // namespace

void PnpFileClosedLocked(Lock& l, PDEVICE_OBJECT device) {
    (void)l;
    if (!Io().pnp) return;
    PnpNode* n = NodeOfStack(device);
    if (!n || !n->removalWaiting || IoOpenFilesOnStackLocked(n->pdo) > 0) return;
    // Cleared before queueing, so another close on the stack cannot queue a second removal. The
    // work is queued because RemoveNode takes the lock that is held here.
    n->removalWaiting = false;
    QueueLocked([n] { RemoveNode(n); });
}

void PnpDeviceReleasedLocked(Lock& l, PDRIVER_OBJECT driver) {
    (void)l;
    IoManager& io = Io();
    DriverRec* r = io.DriverOf(driver);
    // A driver being unloaded deletes its devices itself; the unloading test keeps those deletions
    // from queueing another unload.
    if (!r || !r->loaded || r->unloading || r->platform || !io.pnp) return;
    // UnloadIfIdle repeats the checks when it runs, as the driver may have a new device by then.
    QueueLocked([driver] { UnloadIfIdle(driver); });
}

void PnpGoneLocked(Lock& l, PDEVICE_OBJECT pdo) {
    (void)l;
    PnpNode* n = NodeOf(pdo);
    if (!n || n->gone) return;
    // Set at once, before the queued work runs, so a repeated call does nothing and an Enumerate
    // still waiting in the queue gives up.
    n->gone = true;
    QueueLocked([n] { SurpriseRemove(n); });
}

// Expects to be called from outside the PnP thread, where WaitIdle really waits: earlier work
// finishes, then the devices leave, then the remaining drivers unload.
void PnpShutdown() {
    Kernel& k = K();
    ThreadRec* self = Self();
    {
        Lock l(k.mu);
        if (!Io().pnp) return;
    }
    sim::Pnp pnp(k.machine);
    pnp.WaitIdle();
    // Every device leaves, as if unplugged; a stack that still has open files cannot go.
    {
        Lock l(k.mu);
        for (auto& n : P().nodes) {
            int files = IoOpenFilesOnStackLocked(n->pdo);
            if (files > 0 && !n->gone)
                k.Fail("io", "the device stack of " + Io().DeviceText(n->pdo) + " still has " +
                                 std::to_string(files) + " open file object(s) at shutdown");
            // This just marks the node and queues work, so the vector does not change while the
            // loop walks it.
            if (files == 0) PnpGoneLocked(l, n->pdo);
        }
    }
    pnp.WaitIdle();
    std::vector<PDRIVER_OBJECT> drivers;
    {
        Lock l(k.mu);
        for (auto& [p, r] : Io().drivers)
            if (r->loaded) drivers.push_back(r->object.get());
    }
    RunOnPnpThread([&drivers] {
        for (PDRIVER_OBJECT d : drivers) {
            // A driver whose PnP devices are all gone unloads; its DriverUnload deletes what it made itself.
            bool serving = false;
            {
                Lock l(K().mu);
                // A driver still serving a stack, for example one held by open files, is skipped.
                for (auto& n : P().nodes)
                    if (n->function == d && n->state != PnpNode::Removed && n->state != PnpNode::Present)
                        serving = true;
            }
            if (serving) continue;
            IoUnloadDriver(d);
            Lock l(K().mu);
            for (auto& s : P().services)
                if (s.loaded == d) s.loaded = nullptr;
        }
    });
    (void)self;
}

}  // namespace sim::detail

namespace sim {

using namespace sim::detail;

// ---- the bus side ----

NTSTATUS BusDriver::Pnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Begins with the status the IRP arrived with, so minors not handled below are completed with
    // it unchanged.
    NTSTATUS st = irp->IoStatus.Status;
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            st = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
            if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
                st = STATUS_UNSUCCESSFUL;
                break;
            }
            FillCapabilities(pdo, caps);
            st = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_INTERFACE: {
            NTSTATUS q = QueryInterface(pdo, s);
            // STATUS_NOT_SUPPORTED means that the bus does not know the interface, and whatever
            // status a driver above has set is kept.
            if (q != STATUS_NOT_SUPPORTED) st = q;
            break;
        }
        default:
            break;
    }
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The local copy is returned because the IRP must not be read after its completion.
    return st;
}

NTSTATUS BusDriver::Power(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    // Has to come before the IRP is completed, as it works on the IRP's current stack location.
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS st = irp->IoStatus.Status;
    // Set and query requests are accepted for any state, wait-wake is refused, and other minors
    // keep their status.
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER)
        st = STATUS_SUCCESS;
    else if (s->MinorFunction == IRP_MN_WAIT_WAKE)
        st = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS BusDriver::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void BusDriver::FillCapabilities(PDEVICE_OBJECT pdo, PDEVICE_CAPABILITIES caps) {
    (void)pdo;
    caps->Removable = 1;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Fills the entries from PowerSystemSleeping1 to PowerSystemShutdown with D3;
    // PowerSystemMaximum is the bound and no state. The two wake fields below declare that the
    // device cannot wake the system.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
}

NTSTATUS BusDriver::QueryInterface(PDEVICE_OBJECT pdo, PIO_STACK_LOCATION stack) {
    (void)pdo;
    (void)stack;
    // This value tells BusDriver::Pnp to leave the IRP's status alone.
    return STATUS_NOT_SUPPORTED;
}

void BusDriver::OnRemoved(PDEVICE_OBJECT pdo) {
    (void)pdo;
}

// ---- sim::Pnp ----

void Pnp::AddService(DriverService service) {
    Lock l(K().mu);
    ServiceRec r;
    r.service = std::move(service);
    P().services.push_back(std::move(r));
}

// Runs on the PnP thread, so it cannot overlap with Enumerate loading the same driver. An unknown
// service gives STATUS_OBJECT_NAME_NOT_FOUND, and a loaded driver gives success without a second
// load.
NTSTATUS Pnp::LoadDriver(std::string_view name) {
    NTSTATUS st = STATUS_OBJECT_NAME_NOT_FOUND;
    std::string n(name);
    RunOnPnpThread([&st, n] {
        ServiceRec* s;
        {
            Lock l(K().mu);
            s = ServiceNamed(n);
            if (!s) return;
            if (s->loaded) {
                st = STATUS_SUCCESS;
                return;
            }
        }
        PDRIVER_OBJECT d = nullptr;
        DriverService svc = s->service;
        st = IoLoadDriver(Wide(svc.name), svc.entry, Wide(svc.registryPath), &d, false);
        Lock l(K().mu);
        if (NT_SUCCESS(st)) s->loaded = d;
    });
    return st;
}

// Null stands both for an unknown service and for one whose driver is not loaded.
PDRIVER_OBJECT Pnp::Driver(std::string_view name) const {
    Lock l(K().mu);
    ServiceRec* s = ServiceNamed(name);
    return s ? s->loaded : nullptr;
}

// Goes to IoUnloadDriver directly, without the checks for remaining devices that UnloadIfIdle
// makes.
void Pnp::UnloadDriver(std::string_view name) {
    PDRIVER_OBJECT d = Driver(name);
    if (!d) return;
    RunOnPnpThread([d] {
        IoUnloadDriver(d);
        Lock l(K().mu);
        for (auto& s : P().services)
            if (s.loaded == d) s.loaded = nullptr;
    });
}

// PDOs with the same busName share one driver object. The bus object is kept by address in the
// device record and the node, so it must outlive the PDO. Returns null if the driver or the device
// cannot be made.
PDEVICE_OBJECT Pnp::CreatePdo(BusDriver& bus, std::string_view busName, std::string_view hardwareId,
                              ULONG extensionSize) {
    PDRIVER_OBJECT driver = nullptr;
    {
        Lock l(K().mu);
        auto it = P().buses.find(std::string(busName));
        // A bus driver unloaded at its last PDO is loaded again.
        if (it != P().buses.end() && Io().DriverOf(it->second)) driver = it->second;
    }
    if (!driver) {
        NTSTATUS st = IoLoadDriver(Wide(busName), BusDriverEntry, u"", &driver, true);
        if (!NT_SUCCESS(st)) return nullptr;
        Lock l(K().mu);
        P().buses[std::string(busName)] = driver;
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS st = IoCreateDeviceFor(driver, extensionSize, nullptr, FILE_DEVICE_UNKNOWN,
                                    FILE_AUTOGENERATED_DEVICE_NAME, &pdo);
    if (!NT_SUCCESS(st)) return nullptr;
    Lock l(K().mu);
    Io().Device(pdo)->bus = &bus;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // The PDO is made outside a DriverEntry, so nobody else clears this flag for it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    auto n = std::make_unique<PnpNode>();
    n->pdo = pdo;
    n->bus = &bus;
    n->hardwareId = std::string(hardwareId);
    // The node begins as Present; no driver sees the device until Arrive.
    P().nodes.push_back(std::move(n));
    return pdo;
}

// Returns before the device is enumerated; WaitIdle or Plug waits for the outcome.
void Pnp::Arrive(PDEVICE_OBJECT pdo) {
    Lock l(K().mu);
    PnpNode* n = NodeOf(pdo);
    if (!n) {
        K().Fail("pnp", "Arrive of " + Io().DeviceText(pdo) + ", which is no PDO");
        return;
    }
    QueueLocked([n] { Enumerate(n); });
}

NTSTATUS Pnp::Plug(PDEVICE_OBJECT pdo) {
    Arrive(pdo);
    WaitIdle();
    Lock l(K().mu);
    // Looked up again because the node may have been erased during the wait. Called on the PnP
    // thread, WaitIdle does not wait, so a new device would still report STATUS_PENDING here.
    PnpNode* n = NodeOf(pdo);
    return n ? n->startStatus : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS Pnp::StartStatus(PDEVICE_OBJECT pdo) const {
    Lock l(K().mu);
    PnpNode* n = NodeOf(pdo);
    return n ? n->startStatus : STATUS_NO_SUCH_DEVICE;
}

// Only marks and queues; the PDO can outlast this call, and even a WaitIdle, while files are open
// on its stack.
void Pnp::Gone(PDEVICE_OBJECT pdo) {
    Lock l(K().mu);
    PnpGoneLocked(l, pdo);
}

void Pnp::WaitIdle() {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    PnpState& p = P();
    // The PnP thread is busy with the very work that calls this, so waiting for it to be idle
    // would never end.
    if (p.thread.Thread() == self) return;
    k.BlockUntil(
        l, self, [&p] { return p.thread.Idle(); }, "the PnP manager to finish");
}

namespace {

// Runs a test step on the PnP thread for a PDO that is still there.
NTSTATUS Step(PDEVICE_OBJECT pdo, const std::function<NTSTATUS(PnpNode*)>& fn) {
    NTSTATUS st = STATUS_NO_SUCH_DEVICE;
    RunOnPnpThread([&] {
        PnpNode* n;
        {
            Lock l(K().mu);
            // Looked up on the PnP thread, after work queued earlier has run, so a PDO removed by
            // that work gives STATUS_NO_SUCH_DEVICE. fn is called without the lock.
            n = NodeOf(pdo);
        }
        if (n) st = fn(n);
    });
    return st;
}

}  // namespace

// The orderly removal: drivers are asked first, and a refusal is followed by the cancel IRP so
// that they resume. Unless the device is gone, its PDO stays and can arrive again.
NTSTATUS Pnp::RequestRemoval(PDEVICE_OBJECT pdo) {
    return Step(pdo, [](PnpNode* n) {
        NTSTATUS st = SendPnpIrp(n->pdo, IRP_MN_QUERY_REMOVE_DEVICE, {});
        if (NT_SUCCESS(st))
            RemoveNode(n);
        else
            SendPnpIrp(n->pdo, IRP_MN_CANCEL_REMOVE_DEVICE, {});
        return st;
    });
}

NTSTATUS Pnp::Stop(PDEVICE_OBJECT pdo) {
    return Step(pdo, [](PnpNode* n) {
        NTSTATUS st = SendPnpIrp(n->pdo, IRP_MN_QUERY_STOP_DEVICE, {});
        if (!NT_SUCCESS(st)) {
            SendPnpIrp(n->pdo, IRP_MN_CANCEL_STOP_DEVICE, {});
            return st;
        }
        st = SendPnpIrp(n->pdo, IRP_MN_STOP_DEVICE, {});
        Lock l(K().mu);
        // The node counts as Stopped whatever the stop IRP returned; that status goes to the
        // caller.
        n->state = PnpNode::Stopped;
        return st;
    });
}

NTSTATUS Pnp::Start(PDEVICE_OBJECT pdo) {
    return Step(pdo, [](PnpNode* n) {
        {
            Lock l(K().mu);
            // Restarting needs a preceding Stop; a device in another state is refused without an
            // IRP.
            if (n->state != PnpNode::Stopped) return STATUS_INVALID_DEVICE_STATE;
        }
        return StartNode(n);
    });
}

NTSTATUS Pnp::QueryCapabilities(PDEVICE_OBJECT pdo, PDEVICE_CAPABILITIES caps) {
    return Step(pdo, [caps](PnpNode* n) { return QueryCaps(n, caps); });
}

// Sends the bare IRP and leaves the node's state alone: IRP_MN_STOP_DEVICE sent this way leaves it
// Started, whereas Stop records the change.
NTSTATUS Pnp::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> setup,
                      ULONG_PTR* information) {
    return Step(pdo, [&](PnpNode* n) { return SendPnpIrp(n->pdo, minor, setup, information); });
}

NTSTATUS Pnp::SetSystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
    POWER_STATE ps;
    ps.SystemState = state;
    return Step(pdo,
                [ps](PnpNode* n) { return SendPowerIrp(n->pdo, IRP_MN_SET_POWER, SystemPowerState, ps); });
}

NTSTATUS Pnp::SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    POWER_STATE ps;
    ps.DeviceState = state;
    return Step(pdo,
                [ps](PnpNode* n) { return SendPowerIrp(n->pdo, IRP_MN_SET_POWER, DevicePowerState, ps); });
}

// type tells which member of the POWER_STATE union is valid, so the two must agree.
NTSTATUS Pnp::QueryPower(PDEVICE_OBJECT pdo, POWER_STATE_TYPE type, POWER_STATE state) {
    return Step(pdo,
                [type, state](PnpNode* n) { return SendPowerIrp(n->pdo, IRP_MN_QUERY_POWER, type, state); });
}

// Notifies drivers of a system shutdown but removes no device; PnpShutdown does that.
void Pnp::Shutdown() {
    RunOnPnpThread([] {
        std::vector<PDEVICE_OBJECT> registered;
        {
            Lock l(K().mu);
            // Works on a copy, since the lock is not held during the IRPs and drivers may change
            // the list meanwhile.
            registered = Io().shutdownList;
        }
        // The device registered last is told first. One deleted by an earlier handler is skipped.
        for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
            if (!IoIsLiveDevice(*it)) continue;
            IoSendAndWait(*it, nullptr, IRP_MJ_SHUTDOWN, 0, STATUS_SUCCESS, KernelMode, {}, nullptr, false);
        }
        std::vector<PDEVICE_OBJECT> started;
        {
            Lock l(K().mu);
            // The PDOs are gathered under the lock and sent to after its release. Devices that are
            // not started get no power IRP.
            for (auto& n : P().nodes)
                if (n->state == PnpNode::Started) started.push_back(n->pdo);
        }
        POWER_STATE s5;
        s5.SystemState = PowerSystemShutdown;
        for (PDEVICE_OBJECT pdo : started) SendPowerIrp(pdo, IRP_MN_SET_POWER, SystemPowerState, s5);
    });
}

// ---- inspection ----

PDEVICE_OBJECT Pnp::Top(PDEVICE_OBJECT pdo) const {
    Lock l(K().mu);
    if (!NodeOf(pdo)) return nullptr;
    return Io().TopOf(pdo);
}

std::vector<std::string> Pnp::Names(std::string_view directory) const {
    Lock l(K().mu);
    std::u16string dir = IoFoldPath(Wide(directory));
    std::vector<std::string> out;
    for (auto& [key, e] : Io().names) {
        // With a directory of 7 characters such as \Device, the character at index 7 must be a
        // backslash, which rules out \Device0\A. The key must also be longer than 8, so an empty
        // name does not count.
        if (key.size() <= dir.size() + 1 || key.compare(0, dir.size(), dir) != 0 || key[dir.size()] != u'\\')
            continue;
        // Another backslash means a deeper level: \Device\A is listed, \Device\A\B is not.
        if (key.find(u'\\', dir.size() + 1) != std::u16string::npos) continue;
        out.push_back(IoNarrow(e.display));
    }
    return out;
}

bool Pnp::NameExists(std::string_view path) const {
    Lock l(K().mu);
    return Io().names.count(IoFoldPath(Wide(path))) != 0;
}

std::optional<std::string> Pnp::LinkTarget(std::string_view link) const {
    Lock l(K().mu);
    auto& names = Io().names;
    auto it = names.find(IoFoldPath(Wide(link)));
    // A name that exists but is no link gives nullopt, just like a missing one.
    if (it == names.end() || it->second.kind != NameEntry::Link) return std::nullopt;
    return IoNarrow(it->second.link->target);
}

PDEVICE_OBJECT Pnp::Resolve(std::string_view path) const {
    Lock l(K().mu);
    PDEVICE_OBJECT d = nullptr;
    return NT_SUCCESS(IoResolveDeviceLocked(Wide(path), &d, nullptr)) ? d : nullptr;
}

int Pnp::OpenFiles(PDEVICE_OBJECT pdo) const {
    Lock l(K().mu);
    // A device that is not known, for example one already deleted, counts as having no open files.
    return Io().Device(pdo) ? IoOpenFilesOnStackLocked(pdo) : 0;
}

std::vector<IrpInfo> Pnp::OutstandingIrps() const {
    std::vector<PIRP> irps = IoOutstandingIrps(nullptr);
    Lock l(K().mu);
    IoManager& io = Io();
    std::vector<IrpInfo> out;
    for (PIRP irp : irps) {
        auto r = io.Irp(irp);
        // The list was taken before the lock, so an IRP may have completed since; it is left out.
        if (!r) continue;
        out.push_back(
            IrpInfo{irp, MajorName(r->major), io.DeviceText(r->lastDevice),
                    r->origin == IrpOrigin::Platform ? "I/O manager" : io.DriverText(r->ownerDriver)});
    }
    return out;
}

DEVICE_POWER_STATE Pnp::PowerState(PDEVICE_OBJECT device) const {
    Lock l(K().mu);
    DeviceRec* r = Io().Device(device);
    // Gives the power state kept in the device record and sends no IRP.
    return r ? r->power : PowerDeviceUnspecified;
}

std::vector<PDEVICE_OBJECT> Pnp::ShutdownRegistrations() const {
    Lock l(K().mu);
    // A copy in list order, which Shutdown walks from the end.
    return Io().shutdownList;
}

}  // namespace sim
