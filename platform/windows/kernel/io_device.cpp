// Driver objects, device objects and their stacks, file objects with create, cleanup and close, shutdown
// notification, and the I/O manager's worker thread.
#include <algorithm>
#include <cstring>
#include <new>

#include "io_state.h"
#include "pool.h"

namespace sim::detail {

namespace {

// Keeps the records behind driver, device and file objects and moves them through their lives.
// IoLoadDriver registers a driver and runs its entry routine; devices are then created, stacked
// and opened, and an open sends a create IRP to the top of the stack. References tie the lifetimes
// together: a file holds its device, and a released device may take an unloaded driver's object
// with it. The tables are shared under the machine lock, which is given up around calls into
// drivers. Broken rules are reported through Kernel::Fail, and the code then carries on where it
// can.
constexpr CSHORT kIoTypeDriver = 4;
constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeFile = 5;
constexpr ULONG kFileOpen = 0x00000001;  // FILE_OPEN disposition, in the top byte of Create.Options

// Default handler in every MajorFunction slot, so an IRP of a kind the driver does not handle is
// completed with an error instead of being sent through a null pointer. The status is returned as
// a constant because the IRP may be gone once IofCompleteRequest has run.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The block came from the aligned operator new and has to go back through the matching aligned
// delete. The device extension lies in the same block and goes with it.
void FreeDeviceMemory(DeviceRec* r) {
    ::operator delete (r->memory, std::align_val_t{16});
}

// A deleted device whose last reference went: its memory goes, and its driver may now unload.
void ReleaseDevice(Lock& l, DeviceRec* r) {
    IoManager& io = Io();
    PDRIVER_OBJECT driver = r->driver;
    // Copied first, because the next two steps free the device object and destroy the record r
    // points to.
    const void* key = r->device;
    FreeDeviceMemory(r);
    io.devices.erase(key);
    DriverRec* dr = io.DriverOf(driver);
    if (dr && !dr->loaded && !dr->unloading && !driver->DeviceObject) {
        // The driver was unloaded while this device still existed: its object goes with the last device.
        for (auto& [p, d] : io.devices)
            if (d->driver == driver) return;
        // The name is folded while the record still exists: erasing the driver's entry below
        // destroys dr together with the DRIVER_OBJECT it owns.
        io.names.erase(IoFoldPath(dr->name));
        if (ObjectHeader* dh = ObFind(driver)) ObDereference(l, dh);
        io.drivers.erase(driver);
        return;
    }
    PnpDeviceReleasedLocked(l, driver);
}

// The last reference of a device object went.
void OnDeviceLastReference(ObjectHeader* h) {
    IoManager& io = Io();
    DeviceRec* r = io.Device(h->body);
    if (!r) return;
    if (!r->deleted) {
        // The object stays in memory: the driver still uses it; IoDeleteDevice releases it.
        K().Fail("object", "the last reference of " + io.DeviceText(r->device) +
                               " was dropped before IoDeleteDevice (unbalanced dereference)");
        return;
    }
    // The caller holds the machine lock but passes no Lock object, so WithHeldLock provides the
    // one ReleaseDevice takes.
    WithHeldLock([&](Lock& l) { ReleaseDevice(l, r); });
}

// Sends cleanup (unless a handle close sent it) and close for a file object whose last reference went, then
// releases it. PASSIVE_LEVEL, without the machine lock.
void CloseFile(PFILE_OBJECT fo) {
    Kernel& k = K();
    PDEVICE_OBJECT top;
    bool cleanup;
    {
        Lock l(k.mu);
        IoManager& io = Io();
        FileRec* fr = io.File(fo);
        // Read and set under the lock, so that cleanup goes out once even though IoCloseFileHandle
        // can send it too. A file opened without a handle gets its cleanup here.
        cleanup = !fr->cleanupSent;
        fr->cleanupSent = true;
        top = io.TopOf(fr->device);
    }
    if (cleanup) IoSendAndWait(top, fo, IRP_MJ_CLEANUP, 0, STATUS_SUCCESS, KernelMode, {}, nullptr);
    IoSendAndWait(top, fo, IRP_MJ_CLOSE, 0, STATUS_SUCCESS, KernelMode, {}, nullptr);
    // The record is looked up again because the lock was free while the driver handled the IRPs.
    // The device pointer is copied out before the erase destroys the record, and the file object
    // needs its own delete because the record holds only a raw pointer to it.
    Lock l(k.mu);
    IoManager& io = Io();
    FileRec* fr = io.File(fo);
    PDEVICE_OBJECT device = fr->device;
    if (DeviceRec* dr = io.Device(device)) dr->openFiles--;
    io.files.erase(fo);
    delete fo;
    PnpFileClosedLocked(l, device);
    // Drops the reference the open took on the device. It comes last because it may free the
    // device, which PnpFileClosedLocked has just been given.
    if (ObjectHeader* dh = ObFind(device)) ObDereference(l, dh);
}

// The last reference of a file object went (machine lock held by the caller).
void OnFileLastReference(ObjectHeader* h) {
    IoManager& io = Io();
    auto* fo = static_cast<PFILE_OBJECT>(h->body);
    FileRec* fr = io.File(fo);
    if (!fr) return;
    if (!fr->opened) {
        // The create failed: the driver never saw this file object, so no cleanup or close follows.
        PDEVICE_OBJECT device = fr->device;
        // Undoes the count raised by IoOpenFileObject; otherwise one failed create would block an
        // exclusive device for good.
        if (DeviceRec* dr = io.Device(device)) dr->openFiles--;
        io.files.erase(fo);
        delete fo;
        WithHeldLock([&](Lock& l) {
            if (ObjectHeader* dh = ObFind(device)) ObDereference(l, dh);
        });
        return;
    }
    ThreadRec* self = Self();
    if (self->irql == PASSIVE_LEVEL && self->kind != ThreadKind::Dpc) {
        // The close runs in this thread; the caller's lock is given up meanwhile, as every call into a driver
        // needs. Callers of ObDereference keep no iterator across it.
        K().mu.unlock();
        CloseFile(fo);
        K().mu.lock();
    } else {
        // At raised IRQL or in a DPC the thread cannot wait for the cleanup and close IRPs, so the
        // worker sends them. The file object and its record stay allocated until it does.
        IoQueueWork([fo] { CloseFile(fo); });
    }
}

// The folded form is the lookup key and the given spelling is kept for display. An existing entry
// would be overwritten, so the caller first has the name approved by IoCheckNewName.
void NameDevice(IoManager& io, PDEVICE_OBJECT dev, const std::u16string& folded, const std::u16string& name) {
    NameEntry e;
    e.kind = NameEntry::Device;
    e.device = dev;
    e.display = name;
    io.names[folded] = e;
}

}  // namespace

// ---- the I/O manager ----

IoManager::IoManager(Machine& m) : machine(m) {
    for (const char16_t* dir : {u"\\Device", u"\\DosDevices", u"\\Driver"}) {
        NameEntry e;
        e.kind = NameEntry::Directory;
        e.display = dir;
        names[IoFoldPath(dir)] = e;
    }
}

// Device blocks and file objects are held by raw pointer in their records and are freed by hand.
// No cleanup or close IRP is sent here.
IoManager::~IoManager() {
    for (auto& [p, r] : devices) FreeDeviceMemory(r.get());
    for (auto& [p, f] : files) delete f->file;
}

// Found through the current kernel's machine and not kept in a global, so the tables belong to
// that machine.
IoManager& Io() {
    return K().machine.Ext<IoManager>();
}

void IoManager::OnShutdown() {
    PnpShutdown();
}

// Reports only and removes nothing. Records of freed IRPs can still be in the table and are
// skipped, while a deleted device still listed counts as a leak because something holds a
// reference to it.
void IoManager::CheckLeaks() {
    Kernel& k = K();
    for (auto& [p, r] : irps) {
        if (r->freed) continue;
        k.Fail("irp", std::string(r->inFlight ? "IRP in flight" : "IRP") + " " +
                          Hex(reinterpret_cast<uint64_t>(p)) + " (" + MajorName(r->major) +
                          ") allocated by " + DriverText(r->ownerDriver) + " still outstanding at shutdown");
    }
    for (auto& l : links)
        k.Fail("io", "symbolic link '" + IoNarrow(l->name) + "' -> '" + IoNarrow(l->target) + "' of " +
                         DriverText(l->creatorDriver) + " still present at shutdown");
    for (auto& [p, r] : devices)
        k.Fail("io",
               DeviceText(p) + std::string(r->deleted ? " (deleted)" : "") + " still present at shutdown");
}

// Expects the caller to hold the machine lock, since it changes queue_ without taking it. The
// thread is made on the first push, and the sweep at the end lets a blocked Loop see that the
// queue is no longer empty.
void SerialWorker::Push(std::function<void()> fn) {
    Kernel& k = K();
    queue_.push_back(std::move(fn));
    if (!thread_) {
        thread_ = k.CreateThread(name_, ThreadKind::Worker, [this] { Loop(); });
        k.StartHost(thread_);
    }
    WithHeldLock([&](Lock& l) { k.SignalSweep(l); });
}

// Runs the items one at a time in the order they were queued. Each runs without the machine lock,
// because an item such as CloseFile takes it itself.
void SerialWorker::Loop() {
    Kernel& k = K();
    ThreadRec* self = Self();
    for (;;) {
        std::function<void()> fn;
        {
            Lock l(k.mu);
            busy_ = false;
            k.SignalSweep(l);  // waiters for Idle()
            k.BlockUntil(
                l, self, [this] { return !queue_.empty(); }, name_ + " work");
            fn = std::move(queue_.front());
            queue_.pop_front();
            // Set in the same locked section that removes the item, so there is no moment when
            // unfinished work is neither in the queue nor marked busy. It is cleared at the top of
            // the next round, after the item has returned.
            busy_ = true;
        }
        fn();
    }
}

void IoQueueWork(std::function<void()> fn) {
    Io().worker.Push(std::move(fn));
}

// The Lock argument is unused; it makes the caller show that it holds the machine lock, which Push
// relies on.
void IoQueueWorkerLocked(Lock& l, std::function<void()> fn) {
    (void)l;
    IoQueueWork(std::move(fn));
}

// The check is called at later driver unloads, after DriverUnload has returned and before the leak
// reports. It runs without the machine lock and may take it.
void IoAddUnloadCheck(std::function<void(PDRIVER_OBJECT)> check) {
    Lock l(K().mu);
    Io().unloadChecks.push_back(std::move(check));
}

// Marks the current thread as running the given driver's code, so that devices and files made
// meanwhile are charged to that driver. The earlier value is restored at the end, which lets
// scopes nest when one driver calls into another.
DriverScope::DriverScope(const void* driver) : self_(Self()), saved_(self_->driver) {
    self_->driver = driver;
}
DriverScope::~DriverScope() {
    self_->driver = saved_;
}

// ---- drivers ----

NTSTATUS IoLoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry,
                      const std::u16string& registryPath, PDRIVER_OBJECT* driver, bool platformDriver) {
    // Works in three stages: register the driver under the lock, run its entry routine without it,
    // then settle the outcome under it again. Registration must come first because DriverEntry
    // calls IoCreateDevice, which refuses a driver object it cannot find, and that call takes the
    // lock itself.
    Kernel& k = K();
    PDRIVER_OBJECT obj;
    {
        Lock l(k.mu);
        IoManager& io = Io();
        std::u16string full = u"\\Driver\\" + name;
        std::u16string folded;
        NTSTATUS st = IoCheckNewName(full, &folded);
        if (!NT_SUCCESS(st)) return st;
        auto rec = std::make_unique<DriverRec>();
        rec->object = std::make_unique<DRIVER_OBJECT>();
        obj = rec->object.get();
        std::memset(obj, 0, sizeof *obj);
        rec->name = full;
        rec->shortName = name;
        rec->registryPath = registryPath;
        rec->nameBuffer = full;
        rec->platform = platformDriver;
        obj->Type = kIoTypeDriver;
        obj->Size = sizeof(DRIVER_OBJECT);
        obj->DriverExtension = &rec->extension;
        obj->DriverInit = entry;
        // Points into the record's own nameBuffer, which therefore must not change while the
        // driver exists. Moving the unique_ptr into the table later leaves the buffer where it is.
        obj->DriverName.Buffer = reinterpret_cast<PWSTR>(rec->nameBuffer.data());
        obj->DriverName.Length = static_cast<USHORT>(full.size() * sizeof(WCHAR));
        obj->DriverName.MaximumLength = obj->DriverName.Length;
        rec->extension.DriverObject = obj;
        // The service name is the tail of the same buffer. For "foo" the full name \Driver\foo has
        // 11 characters, so the tail starts at 11 - 3 = 8 and is 6 bytes long.
        rec->extension.ServiceKeyName.Buffer =
            reinterpret_cast<PWSTR>(rec->nameBuffer.data() + (full.size() - name.size()));
        rec->extension.ServiceKeyName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        rec->extension.ServiceKeyName.MaximumLength = rec->extension.ServiceKeyName.Length;
        for (auto& f : obj->MajorFunction) f = InvalidDeviceRequest;
        ObCreate(l, ObType::Driver, obj);
        NameEntry e;
        e.kind = NameEntry::Driver;
        e.driver = obj;
        e.display = full;
        io.names[folded] = e;
        io.drivers[obj] = std::move(rec);
        k.calls.Record("DriverEntry", IoNarrow(name));
    }
    // The registry path is the caller's only for the call: a driver keeps a copy if it needs one.
    std::vector<WCHAR> path(registryPath.begin(), registryPath.end());
    // The terminator is counted in MaximumLength but not in Length, as is usual for a
    // UNICODE_STRING.
    path.push_back(0);
    UNICODE_STRING rp;
    rp.Buffer = path.data();
    rp.Length = static_cast<USHORT>(registryPath.size() * sizeof(WCHAR));
    rp.MaximumLength = static_cast<USHORT>(rp.Length + sizeof(WCHAR));
    NTSTATUS st;
    {
        DriverScope scope(obj);
        st = entry(obj, &rp);
    }
    // Overwrites the path, so that a driver which kept the pointer instead of a copy does not go
    // on reading a valid string.
    std::fill(path.begin(), path.end(), static_cast<WCHAR>(0xDDDD));
    Lock l(k.mu);
    IoManager& io = Io();
    DriverRec* rec = io.DriverOf(obj);
    if (NT_SUCCESS(st)) {
        // Set only after the entry routine succeeds; IoUnloadDriver ignores a driver without it.
        rec->loaded = true;
        // Devices created in DriverEntry are ready once it returns.
        for (PDEVICE_OBJECT d = obj->DeviceObject; d; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
        *driver = obj;
        return st;
    }
    for (PDEVICE_OBJECT d = obj->DeviceObject; d; d = d->NextDevice)
        k.Fail("io", "DriverEntry of " + io.DriverText(obj) + " failed (" + StatusText(st) + ") and left " +
                         io.DeviceText(d));
    // Devices left behind still point to the driver object, so it is kept for them and
    // ReleaseDevice drops it with the last one. The caller gets a null driver in either case.
    if (!obj->DeviceObject) {
        io.names.erase(IoFoldPath(rec->name));
        if (ObjectHeader* h = ObFind(obj)) ObDereference(l, h);
        io.drivers.erase(obj);
    }
    *driver = nullptr;
    return st;
}

// Calls DriverUnload and then looks for everything the driver should have given back: devices,
// symbolic links, IRPs, files and threads. Most findings are only reported, but leftover links are
// also removed. A driver that never loaded, or is already unloading, is left alone.
void IoUnloadDriver(PDRIVER_OBJECT driver) {
    Kernel& k = K();
    std::vector<std::function<void(PDRIVER_OBJECT)>> checks;
    {
        Lock l(k.mu);
        DriverRec* rec = Io().DriverOf(driver);
        if (!rec || !rec->loaded || rec->unloading) return;
        // Set under the lock, so that a second call returns early while this one runs. The loaded
        // flag stays true until DriverUnload is done, which keeps ReleaseDevice from freeing the
        // driver object when the routine deletes its last device.
        rec->unloading = true;
        // Copied so that the checks can be called after the lock is released, whatever is
        // registered meanwhile.
        checks = Io().unloadChecks;
        k.calls.Record("DriverUnload", IoNarrow(rec->shortName));
    }
    // A driver without an unload routine skips only this call; the leak checks below still run.
    if (driver->DriverUnload) {
        DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    for (auto& c : checks) c(driver);
    Lock l(k.mu);
    IoManager& io = Io();
    DriverRec* rec = io.DriverOf(driver);
    rec->unloading = false;
    rec->loaded = false;
    std::string who = io.DriverText(driver);
    // Also becomes true for deleted devices that are still referenced, since their DriverObject
    // field points to this driver too.
    bool devicesLeft = false;
    for (auto& [p, r] : io.devices) {
        if (r->driver != driver) continue;
        devicesLeft = true;
        if (!r->deleted)
            k.Fail("io", who + " left " + io.DeviceText(p) + " at unload");
        else if (ObjectHeader* h = ObFind(p))
            k.Fail("object", io.DeviceText(p) + " of " + who + " still has " + std::to_string(h->refs) +
                                 " reference(s) at unload");
    }
    for (auto it = io.links.begin(); it != io.links.end();) {
        if ((*it)->creatorDriver != driver) {
            ++it;
            continue;
        }
        k.Fail("io", who + " left symbolic link '" + IoNarrow((*it)->name) + "' -> '" +
                         IoNarrow((*it)->target) + "' at unload");
        // Taken down as well as reported, so the name does not linger in the namespace after its
        // driver. The name is erased first because it is read from the link that the next line
        // destroys.
        io.names.erase(IoFoldPath((*it)->name));
        it = io.links.erase(it);
    }
    for (auto& [p, r] : io.irps) {
        if (r->freed || r->ownerDriver != driver) continue;
        k.Fail("irp", std::string(r->inFlight ? "IRP in flight " : "IRP ") +
                          Hex(reinterpret_cast<uint64_t>(p)) + " (" + MajorName(r->major) +
                          ") allocated by " + who + " still outstanding at unload");
        r->ownerDriver = nullptr;  // reported once
    }
    for (auto& [p, f] : io.files) {
        if (f->openerDriver != driver) continue;
        k.Fail("object", "file object " + Hex(reinterpret_cast<uint64_t>(p)) + " on " +
                             io.DeviceText(f->device) + " opened by " + who +
                             " is still referenced at unload");
        // Cleared so that a later driver object allocated at the same address is not blamed for
        // this file.
        f->openerDriver = nullptr;
    }
    for (auto& t : k.threads)
        if (t->driver == driver && t->kind == ThreadKind::System && t->state != ThreadState::Finished)
            k.Fail("thread", "system thread of " + who + " still running at unload: " + k.Describe(t.get()));
    // This driver's loaded flag is already false, so the loop sees just the others; platform
    // drivers do not count.
    bool otherDriver = false;
    for (auto& [p, r] : io.drivers)
        if (r->loaded && !r->platform) otherDriver = true;
    // Pool, timers and DPCs are not sorted by driver here, so they are checked only when the last
    // ordinary driver goes. With A and B loaded, unloading A checks none of them, and unloading B
    // reports whatever is left under B's name.
    if (!otherDriver && !rec->platform) {
        // With the last driver gone, nothing of a driver may be left: pool, queued timers, queued DPCs.
        ThePool().ReportLeaks(k, "unload of " + who);
        for (auto& [timer, id] : k.queuedTimers)
            k.Fail("timer",
                   "timer " + Hex(reinterpret_cast<uint64_t>(timer)) + " still queued at unload of " + who);
        for (auto& item : k.dpcQueue)
            if (item.dpc)
                k.Fail("dpc", "DPC " + Hex(reinterpret_cast<uint64_t>(item.dpc)) +
                                  " still queued at unload of " + who);
    }
    // If leftover devices keep the object in existence, an IRP sent to them is now completed with
    // an error instead of reaching the unloaded driver's code.
    for (auto& f : driver->MajorFunction) f = InvalidDeviceRequest;
    if (devicesLeft) return;  // the object stays for the devices that still point to it
    io.names.erase(IoFoldPath(rec->name));
    if (ObjectHeader* h = ObFind(driver)) ObDereference(l, h);
    io.drivers.erase(driver);
}

bool IoIsPlatformDriver(PDRIVER_OBJECT driver) {
    Lock l(K().mu);
    DriverRec* r = Io().DriverOf(driver);
    return r && r->platform;
}

// ---- devices ----

NTSTATUS IoCreateDeviceLocked(Lock& l, PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string* name,
                              DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                              PDEVICE_OBJECT* device) {
    IoManager& io = Io();
    Kernel& k = K();
    *device = nullptr;
    if (!io.DriverOf(driver)) {
        k.Fail("io", "IoCreateDevice with " + Hex(reinterpret_cast<uint64_t>(driver)) +
                         ", which is no driver object");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string given = name ? *name : std::u16string();
    if (given.empty() && (characteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        char16_t buf[32];
        char narrow[32];
        // The counter is raised before use and printed as eight hex digits: from 9 it goes to 10
        // and gives \Device\0000000A.
        std::snprintf(narrow, sizeof narrow, "\\Device\\%08X", static_cast<unsigned>(++io.autoNames));
        size_t n = std::strlen(narrow);
        for (size_t i = 0; i <= n; ++i) buf[i] = static_cast<char16_t>(narrow[i]);
        given = buf;
    }
    std::u16string folded;
    if (!given.empty()) {
        // Checked before anything is allocated, so a rejected name leaves nothing to undo.
        NTSTATUS st = IoCheckNewName(given, &folded);
        if (!NT_SUCCESS(st)) return st;
    }
    // Rounds the extension up to a multiple of 16: 20 bytes take 32, 32 stay 32 and 0 stays 0.
    // Size below still counts the 20 bytes asked for.
    size_t ext = (extensionSize + 15) & ~size_t(15);
    size_t total = sizeof(DEVICE_OBJECT) + ext;
    void* mem = ::operator new (total, std::align_val_t{16});
    // Clears the extension too, so a driver finds its own fields zeroed on first use.
    std::memset(mem, 0, total);
    auto* dev = static_cast<PDEVICE_OBJECT>(mem);
    dev->Type = kIoTypeDevice;
    dev->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    dev->DriverObject = driver;
    dev->DeviceExtension = extensionSize ? static_cast<void*>(dev + 1) : nullptr;
    dev->DeviceType = type;
    dev->Characteristics = characteristics;
    dev->StackSize = 1;
    // While DO_DEVICE_INITIALIZING is set, IoOpenFileObject refuses the device. IoLoadDriver
    // clears it for devices made in DriverEntry; for one made later the driver has to clear it.
    dev->Flags =
        DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) | (given.empty() ? 0 : DO_DEVICE_HAS_NAME);
    // Sets the lock up as a signalled synchronization event, so the first waiter gets it at once.
    // A list head that points to itself is an empty wait list.
    dev->DeviceLock.Header.Type = EventSynchronizationObject;
    dev->DeviceLock.Header.SignalState = 1;
    dev->DeviceLock.Header.WaitListHead.Flink = &dev->DeviceLock.Header.WaitListHead;
    dev->DeviceLock.Header.WaitListHead.Blink = &dev->DeviceLock.Header.WaitListHead;
    // New devices go to the head, so the driver's list runs from newest to oldest.
    dev->NextDevice = driver->DeviceObject;
    driver->DeviceObject = dev;
    auto rec = std::make_unique<DeviceRec>();
    rec->device = dev;
    rec->memory = mem;
    rec->driver = driver;
    // Taken from the running thread, and so it can differ from the driver that owns the device.
    rec->creatorDriver = Self()->driver;
    rec->name = given;
    rec->serial = ++io.serial;
    io.devices[dev] = std::move(rec);
    ObCreate(l, ObType::Device, dev, OnDeviceLastReference);
    if (!given.empty()) NameDevice(io, dev, folded, given);
    *device = dev;
    return STATUS_SUCCESS;
}

// Makes a non-exclusive device without the IRQL check, fault injection and call record of
// IoCreateDevice.
NTSTATUS IoCreateDeviceFor(PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string* name,
                           DEVICE_TYPE type, ULONG characteristics, PDEVICE_OBJECT* device) {
    Lock l(K().mu);
    return IoCreateDeviceLocked(l, driver, extensionSize, name, type, characteristics, FALSE, device);
}

// Follows the lower links down and returns the device itself when nothing lies below it or it has
// no record.
PDEVICE_OBJECT IoLowestDevice(PDEVICE_OBJECT device) {
    Lock l(K().mu);
    IoManager& io = Io();
    while (DeviceRec* r = io.Device(device)) {
        if (!r->lower) break;
        device = r->lower;
    }
    return device;
}

// Gives the same total for whichever device of the stack is passed. The caller must hold the
// machine lock.
int IoOpenFilesOnStackLocked(PDEVICE_OBJECT device) {
    IoManager& io = Io();
    // Walk down to the bottom, then count files on every device up the stack.
    PDEVICE_OBJECT d = device;
    while (DeviceRec* r = io.Device(d)) {
        if (!r->lower) break;
        d = r->lower;
    }
    int n = 0;
    for (; d; d = d->AttachedDevice)
        if (DeviceRec* r = io.Device(d)) n += r->openFiles;
    return n;
}

int IoOpenFilesOnStack(PDEVICE_OBJECT device) {
    Lock l(K().mu);
    return IoOpenFilesOnStackLocked(device);
}

// A pointer without a record counts as deleted, because a device's record goes when its last
// reference does.
bool IoIsDeviceDeleted(PDEVICE_OBJECT device) {
    Lock l(K().mu);
    DeviceRec* r = Io().Device(device);
    return !r || r->deleted;
}

// Stays true for a deleted device that is still referenced, which IoIsDeviceDeleted already
// reports as deleted.
bool IoIsLiveDevice(const void* device) {
    Lock l(K().mu);
    return Io().Device(device) != nullptr;
}

// ---- files ----

NTSTATUS IoOpenFileObject(const std::u16string& path, KPROCESSOR_MODE mode, ACCESS_MASK access,
                          bool withHandle, PFILE_OBJECT* file) {
    // Finds the device and builds the file object under the lock, then sends the create IRP
    // without it. The driver's answer decides whether the caller gets the file or the object is
    // dropped again.
    Kernel& k = K();
    ThreadRec* self = Self();
    *file = nullptr;
    PFILE_OBJECT fo;
    PDEVICE_OBJECT top;
    {
        Lock l(k.mu);
        IoManager& io = Io();
        if (self->irql > PASSIVE_LEVEL) k.Fail("irql", "a file open above PASSIVE_LEVEL");
        PDEVICE_OBJECT dev = nullptr;
        std::u16string rest;
        NTSTATUS st = IoResolveDeviceLocked(path, &dev, &rest);
        if (NT_SUCCESS(st) && (dev->Flags & DO_DEVICE_INITIALIZING)) st = STATUS_NO_SUCH_DEVICE;
        DeviceRec* dr = NT_SUCCESS(st) ? io.Device(dev) : nullptr;
        // Counts opens made without a handle too. openFiles is raised below in the same locked
        // section, before the create is sent, so two opens racing for an exclusive device cannot
        // both pass.
        if (dr && (dev->Flags & DO_EXCLUSIVE) && dr->openFiles > 0) st = STATUS_ACCESS_DENIED;
        k.calls.Record("IoOpenFile", IoNarrow(path) + " = " + StatusText(st));
        if (!NT_SUCCESS(st)) return st;
        fo = new FILE_OBJECT;
        std::memset(fo, 0, sizeof *fo);
        fo->Type = kIoTypeFile;
        fo->Size = sizeof(FILE_OBJECT);
        fo->DeviceObject = dev;
        fo->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) ? TRUE : FALSE;
        fo->WriteAccess = (access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) ? TRUE : FALSE;
        // Both events start unsignalled, because the memset left SignalState at 0.
        for (KEVENT* e : {&fo->Lock, &fo->Event}) {
            e->Header.Type = EventSynchronizationObject;
            e->Header.WaitListHead.Flink = &e->Header.WaitListHead;
            e->Header.WaitListHead.Blink = &e->Header.WaitListHead;
        }
        fo->IrpList.Flink = fo->IrpList.Blink = &fo->IrpList;
        auto fr = std::make_unique<FileRec>();
        fr->file = fo;
        fr->device = dev;
        fr->fileName = rest;
        fr->openerDriver = self->driver;
        // An open through IoGetDeviceObjectPointer has no handle, so its cleanup waits for the
        // last reference.
        fr->handles = withHandle ? 1 : 0;
        // Points into the record's string, which must not change while the file object exists.
        fo->FileName.Buffer = reinterpret_cast<PWSTR>(fr->fileName.data());
        fo->FileName.Length = static_cast<USHORT>(rest.size() * sizeof(WCHAR));
        fo->FileName.MaximumLength = fo->FileName.Length;
        io.files[fo] = std::move(fr);
        ObCreate(l, ObType::File, fo, OnFileLastReference);
        // Keeps the device allocated for as long as the file exists; closing the file or failing
        // the create gives the reference back.
        ObReference(l, ObFind(dev));
        dr->openFiles++;
        top = io.TopOf(dev);
    }
    NTSTATUS st = IoSendAndWait(
        top, fo, IRP_MJ_CREATE, 0, STATUS_SUCCESS, mode,
        [access](PIO_STACK_LOCATION s) {
            // The top byte holds the disposition and the low 24 bits the create options, so this
            // stores 0x01000000 with no options set.
            s->Parameters.Create.Options = kFileOpen << 24;
            s->Parameters.Create.ShareAccess = 0;
            (void)access;
        },
        nullptr);
    Lock l(k.mu);
    FileRec* fr = Io().File(fo);
    if (NT_SUCCESS(st)) {
        // Tells OnFileLastReference that the driver accepted the file and must be sent cleanup and
        // close.
        fr->opened = true;
        *file = fo;
        return st;
    }
    fr->handles = 0;
    // Drops the object's only reference while opened is still false, so the file is released
    // without any further IRP.
    IoDereferenceFile(l, fo);
    return st;
}

NTSTATUS IoOpenFile(const std::u16string& path, KPROCESSOR_MODE mode, ACCESS_MASK access,
                    PFILE_OBJECT* file) {
    return IoOpenFileObject(path, mode, access, true, file);
}

void IoAddFileHandle(PFILE_OBJECT file) {
    Lock l(K().mu);
    FileRec* fr = Io().File(file);
    if (!fr) {
        K().Fail("object",
                 "a handle added to " + Hex(reinterpret_cast<uint64_t>(file)) + ", which is no file object");
        return;
    }
    // Each handle owns one reference, which IoCloseFileHandle drops; the first handle uses the one
    // the object was created with.
    fr->handles++;
    ObReference(l, ObFind(file));
}

void IoCloseFileHandle(PFILE_OBJECT file) {
    Kernel& k = K();
    Lock l(k.mu);
    IoManager& io = Io();
    FileRec* fr = io.File(file);
    if (!fr || fr->handles <= 0) {
        k.Fail("object", "a handle of " + Hex(reinterpret_cast<uint64_t>(file)) + " closed, which has none");
        return;
    }
    // Cleanup is sent when the last handle closes, even if other references keep the file object
    // in use; close waits for those. The flag is set before the lock is released, so no other path
    // sends a second cleanup. This handle's reference is still held during the IRP and keeps the
    // file object allocated.
    if (--fr->handles == 0 && !fr->cleanupSent) {
        fr->cleanupSent = true;
        PDEVICE_OBJECT top = io.TopOf(fr->device);
        l.unlock();
        IoSendAndWait(top, file, IRP_MJ_CLEANUP, 0, STATUS_SUCCESS, KernelMode, {}, nullptr);
        l.lock();
    }
    IoDereferenceFile(l, file);
}

// Returns -1 for a pointer that is no file object, which differs from 0 for a file open without
// handles.
LONG IoFileHandleCount(PFILE_OBJECT file) {
    Lock l(K().mu);
    FileRec* fr = Io().File(file);
    return fr ? fr->handles : -1;
}

void IoDereferenceFile(Lock& l, PFILE_OBJECT file) {
    if (ObjectHeader* h = ObFind(file)) ObDereference(l, h);
}

}  // namespace sim::detail

using namespace sim::detail;

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    if (self->irql > PASSIVE_LEVEL) k.Fail("irql", "IoCreateDevice above PASSIVE_LEVEL");
    std::u16string name = IoPath(DeviceName);
    std::string narrow = IoNarrow(name);
    NTSTATUS st;
    // An injected failure nulls the output and returns the status of exhausted resources without
    // creating anything, so a driver's error path can be exercised.
    if (k.faults.ShouldFail(sim::FaultCall{"IoCreateDevice", 0, DeviceExtensionSize, DriverObject, narrow})) {
        *DeviceObject = nullptr;
        st = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        st = IoCreateDeviceLocked(l, DriverObject, DeviceExtensionSize, DeviceName ? &name : nullptr,
                                  DeviceType, DeviceCharacteristics, Exclusive, DeviceObject);
    }
    k.calls.Record("IoCreateDevice",
                   (narrow.empty() ? std::string("(unnamed)") : narrow) + " = " + StatusText(st));
    k.SwitchPoint(l, self);
    return st;
}

// Takes the device out of the namespace, its driver's list and the shutdown list at once, but its
// memory lasts until the last reference goes. A file still open on it therefore keeps a valid
// pointer.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    Kernel& k = K();
    ThreadRec* self = Self();
    Lock l(k.mu);
    IoManager& io = Io();
    if (self->irql > PASSIVE_LEVEL) k.Fail("irql", "IoDeleteDevice above PASSIVE_LEVEL");
    DeviceRec* r = io.Device(DeviceObject);
    if (!r) {
        k.Fail("io",
               "IoDeleteDevice on " + Hex(reinterpret_cast<uint64_t>(DeviceObject)) + ", which is no device");
        return;
    }
    if (r->deleted) {
        k.Fail("io", io.DeviceText(DeviceObject) + " deleted twice");
        return;
    }
    if (DeviceObject->AttachedDevice)
        k.Fail("io", io.DeviceText(DeviceObject) + " deleted while " +
                         io.DeviceText(DeviceObject->AttachedDevice) + " is attached above it");
    if (r->lower) {
        k.Fail("io", io.DeviceText(DeviceObject) + " deleted while still attached to " +
                         io.DeviceText(r->lower) + " (IoDetachDevice first)");
        // Cuts the link from below, so the lower device does not keep pointing up to memory that
        // is about to be freed.
        r->lower->AttachedDevice = nullptr;
        r->lower = nullptr;
    }
    k.calls.Record("IoDeleteDevice", r->name.empty() ? "(unnamed)" : IoNarrow(r->name));
    if (!r->name.empty()) io.names.erase(IoFoldPath(r->name));
    PDRIVER_OBJECT drv = r->driver;
    // Walks the links rather than the devices, so removing the first entry needs no special case.
    for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == DeviceObject) {
            *p = DeviceObject->NextDevice;
            break;
        }
    }
    io.shutdownList.erase(std::remove(io.shutdownList.begin(), io.shutdownList.end(), DeviceObject),
                          io.shutdownList.end());
    r->shutdownRegistered = false;
    // Must be set before the dereference: OnDeviceLastReference reads it and would otherwise
    // report an unbalanced dereference and keep the memory.
    r->deleted = true;
    if (ObjectHeader* h = ObFind(DeviceObject))
        ObDereference(l, h);
    else
        ReleaseDevice(l, r);  // an unbalanced dereference already took the last reference
}

// Attaches on top of whatever is already stacked on TargetDevice, and returns the device directly
// below the new one. That can be a different device from TargetDevice, and it is the one the
// driver must pass IRPs to.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    Kernel& k = K();
    Lock l(k.mu);
    IoManager& io = Io();
    DeviceRec* src = io.Device(SourceDevice);
    DeviceRec* target = io.Device(TargetDevice);
    if (!src || !target || target->deleted) return nullptr;
    if (src->lower) {
        k.Fail("io", io.DeviceText(SourceDevice) + " attached twice");
        return nullptr;
    }
    PDEVICE_OBJECT top = io.TopOf(TargetDevice);
    top->AttachedDevice = SourceDevice;
    src->lower = top;
    // One more than the device below, so an IRP sized for the top has a stack location for each
    // layer: over a device of size 1 the new one gets 2.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    k.calls.Record("IoAttachDeviceToDeviceStack", io.DeviceText(SourceDevice) + " on " + io.DeviceText(top));
    return top;
}

// Takes the lower device, the one the attach returned, and not the caller's own. Both directions
// of the link are cleared.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    Kernel& k = K();
    Lock l(k.mu);
    IoManager& io = Io();
    PDEVICE_OBJECT above = TargetDevice ? TargetDevice->AttachedDevice : nullptr;
    if (!above) {
        k.Fail("io", "IoDetachDevice on " + io.DeviceText(TargetDevice) + ", which has nothing attached");
        return;
    }
    if (DeviceRec* r = io.Device(above)) r->lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    k.calls.Record("IoDetachDevice", io.DeviceText(above) + " from " + io.DeviceText(TargetDevice));
}

// The caller owns the reference on the returned device and must drop it. If the top has no object
// header, the pointer comes back without one.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    Kernel& k = K();
    Lock l(k.mu);
    IoManager& io = Io();
    PDEVICE_OBJECT top = io.TopOf(DeviceObject);
    ObjectHeader* h = ObFind(top);
    if (!h) {
        k.Fail("object",
               "IoGetAttachedDeviceReference on " + io.DeviceText(DeviceObject) + ", which is no object");
        return top;
    }
    ObReference(l, h);
    return top;
}

// Takes no reference, and the answer holds only until something attaches to or detaches from the
// stack.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    Lock l(K().mu);
    return Io().TopOf(FileObject->DeviceObject);
}

// Opens the device without a handle and returns the file object with its reference. The device
// pointer gets none of its own, so the caller keeps the file object while using the device and
// dereferences the file object when done.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    if (!ObjectName || !FileObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT fo = nullptr;
    NTSTATUS st = IoOpenFileObject(IoPath(ObjectName), KernelMode, DesiredAccess, false, &fo);
    Lock l(K().mu);
    K().calls.Record("IoGetDeviceObjectPointer", IoNarrow(IoPath(ObjectName)) + " = " + StatusText(st));
    if (!NT_SUCCESS(st)) return st;
    *FileObject = fo;
    *DeviceObject = Io().TopOf(fo->DeviceObject);
    return st;
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    Kernel& k = K();
    Lock l(k.mu);
    IoManager& io = Io();
    DeviceRec* r = io.Device(DeviceObject);
    NTSTATUS st = STATUS_SUCCESS;
    if (!r || r->deleted)
        st = STATUS_INVALID_PARAMETER;
    else if (k.faults.ShouldFail(sim::FaultCall{"IoRegisterShutdownNotification", 0, 0, DeviceObject}))
        st = STATUS_INSUFFICIENT_RESOURCES;
    k.calls.Record("IoRegisterShutdownNotification", io.DeviceText(DeviceObject) + " = " + StatusText(st));
    if (!NT_SUCCESS(st)) return st;
    // A repeated registration leaves a single entry in the list.
    if (!r->shutdownRegistered) io.shutdownList.push_back(DeviceObject);
    r->shutdownRegistered = true;
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return st;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    Lock l(K().mu);
    IoManager& io = Io();
    io.shutdownList.erase(std::remove(io.shutdownList.begin(), io.shutdownList.end(), DeviceObject),
                          io.shutdownList.end());
    if (DeviceRec* r = io.Device(DeviceObject)) r->shutdownRegistered = false;
    // Written even when the device has no record, so DeviceObject must point to a device object
    // that still exists.
    DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

}  // extern "C"
