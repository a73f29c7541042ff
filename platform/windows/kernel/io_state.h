// The I/O manager's own state, shared by its source files (io_*.cpp, pnp.cpp, power.cpp). Guarded by the
// machine lock.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "io_internal.h"

namespace sim {
class BusDriver;
}

namespace sim::detail {

struct DriverRec {
    std::unique_ptr<DRIVER_OBJECT> object;
    DRIVER_EXTENSION extension{};
    std::u16string name;  // "\Driver\X"
    std::u16string shortName;
    std::u16string registryPath;
    std::u16string nameBuffer;
    bool platform = false;
    bool loaded = false;     // DriverEntry succeeded and DriverUnload has not run
    bool unloading = false;  // DriverUnload is running
};

struct DeviceRec {
    PDEVICE_OBJECT device = nullptr;
    void* memory = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    const void* creatorDriver = nullptr;  // the driver whose code created it (null for the platform's)
    std::u16string name;                  // as given, empty when unnamed
    PDEVICE_OBJECT lower = nullptr;       // the device this one is attached to
    bool deleted = false;
    bool shutdownRegistered = false;
    int openFiles = 0;  // file objects whose DeviceObject is this device
    DEVICE_POWER_STATE power = PowerDeviceD0;
    sim::BusDriver* bus = nullptr;  // for PDOs
    uint64_t serial = 0;
};

struct FileRec {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;  // the named device (FILE_OBJECT::DeviceObject)
    std::u16string fileName;
    const void* openerDriver = nullptr;
    LONG handles = 0;
    bool opened = false;  // IRP_MJ_CREATE succeeded
    bool cleanupSent = false;
};

struct LinkRec {
    std::u16string name;    // as given
    std::u16string target;  // as given
    const void* creatorDriver = nullptr;
};

enum class IrpOrigin { Driver, Platform };

// A dispatch routine's call at one level, judged once it returned and completion passed its level.
struct IrpFrame {
    int level = 0;
    NTSTATUS returned = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
};

struct IrpLevel {
    bool marked = false;  // IoMarkIrpPending at this level (or the I/O manager's propagation)
    bool passed = false;  // completion went past this level
    NTSTATUS passedStatus = STATUS_SUCCESS;
    bool reported = false;  // a completion-routine fault already named this level
    int active = 0;         // dispatch calls at this level that have not returned
};

struct IrpRec {
    PIRP irp = nullptr;
    uint64_t serial = 0;
    IrpOrigin origin = IrpOrigin::Driver;
    bool pool = false;  // IoAllocateIrp's memory (freed by IoFreeIrp)
    const void* ownerDriver = nullptr;
    const ThreadRec* thread = nullptr;
    bool inFlight = false;  // sent from the top and not yet finished
    bool everCompleted = false;
    bool freed = false;
    UCHAR major = 0;
    PDEVICE_OBJECT lastDevice = nullptr;
    PFILE_OBJECT file = nullptr;  // referenced by a platform request
    std::unique_ptr<_IO_PLATFORM_REQUEST> request;
    std::vector<IrpLevel> levels;  // index = stack location number (1..StackCount)
    std::vector<IrpFrame> waiting;
};

struct NameEntry {
    enum Kind { Directory, Device, Link, Driver } kind = Directory;
    PDEVICE_OBJECT device = nullptr;
    LinkRec* link = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    std::u16string display;
};

// Work run in order on one simulated thread of its own at PASSIVE_LEVEL, started on first use. Guarded by the
// machine lock; the work itself runs without it.
class SerialWorker {
  public:
    explicit SerialWorker(std::string name) : name_(std::move(name)) {}
    // Queues fn (the machine lock held).
    void Push(std::function<void()> fn);
    bool Idle() const { return queue_.empty() && !busy_; }
    const ThreadRec* Thread() const { return thread_; }

  private:
    void Loop();
    std::string name_;
    std::deque<std::function<void()>> queue_;
    ThreadRec* thread_ = nullptr;
    bool busy_ = false;
};

struct PnpState;

class IoManager : public Extension {
  public:
    explicit IoManager(Machine& m);
    ~IoManager() override;
    void OnShutdown() override;
    void CheckLeaks() override;

    Machine& machine;
    std::map<std::u16string, NameEntry> names;  // folded path -> entry
    std::map<const void*, std::unique_ptr<DriverRec>> drivers;
    std::map<const void*, std::unique_ptr<DeviceRec>> devices;
    std::map<const void*, std::unique_ptr<FileRec>> files;
    std::list<std::unique_ptr<LinkRec>> links;
    std::unordered_map<const void*, std::shared_ptr<IrpRec>> irps;
    std::set<const void*> freedIrps;  // addresses of IRPs freed since they were last allocated
    std::vector<PDEVICE_OBJECT> shutdownList;
    std::vector<std::function<void(PDRIVER_OBJECT)>> unloadChecks;
    KSPIN_LOCK cancelLock = 0;
    uint64_t serial = 0;
    uint32_t autoNames = 0;
    std::shared_ptr<PnpState> pnp;  // pnp.cpp's

    // The worker thread for closes deferred from DISPATCH_LEVEL.
    SerialWorker worker{"I/O worker"};

    DeviceRec* Device(const void* d) {
        auto it = devices.find(d);
        return it == devices.end() ? nullptr : it->second.get();
    }
    DriverRec* DriverOf(const void* d) {
        auto it = drivers.find(d);
        return it == drivers.end() ? nullptr : it->second.get();
    }
    FileRec* File(const void* f) {
        auto it = files.find(f);
        return it == files.end() ? nullptr : it->second.get();
    }
    std::shared_ptr<IrpRec> Irp(const void* irp) {
        auto it = irps.find(irp);
        return it == irps.end() ? nullptr : it->second;
    }
    PDEVICE_OBJECT TopOf(PDEVICE_OBJECT d) const {
        while (d && d->AttachedDevice) d = d->AttachedDevice;
        return d;
    }
    // Name of a device for messages: its name, or its driver and address.
    std::string DeviceText(const void* d);
    std::string DriverText(const void* driver);
};

IoManager& Io();

// Messages
const char* MajorName(UCHAR major);
std::string StatusText(NTSTATUS s);

// The bodies of IoResolveDevice and IoOpenFilesOnStack, for callers that hold the machine lock.
NTSTATUS IoResolveDeviceLocked(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder);
int IoOpenFilesOnStackLocked(PDEVICE_OBJECT device);
// Checks a name about to be created ("\Dir\Name" in an existing directory, not taken); gives its folded form.
NTSTATUS IoCheckNewName(const std::u16string& name, std::u16string* folded);
// Runs f with a Lock that adopts the machine lock the caller already holds (for object callbacks).
template <class F>
void WithHeldLock(F&& f) {
    Lock l(K().mu, std::adopt_lock);
    f(l);
    l.release();
}
// Creates a device object (lock held): the body of IoCreateDevice.
NTSTATUS IoCreateDeviceLocked(Lock& l, PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string* name,
                              DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                              PDEVICE_OBJECT* device);
// Drops a reference of a file object; the close it may cause runs in this thread at PASSIVE_LEVEL (the lock
// is released meanwhile) or on the worker thread above it.
void IoDereferenceFile(Lock& l, PFILE_OBJECT file);
// Called by the I/O manager after a file object on a stack was closed.
void PnpFileClosedLocked(Lock& l, PDEVICE_OBJECT device);
// Called after a device object's memory went: its driver may now be unloadable.
void PnpDeviceReleasedLocked(Lock& l, PDRIVER_OBJECT driver);
// PnP shutdown work (the machine's shutdown): finish queued PnP work, remove every device, unload drivers.
void PnpShutdown();
// Builds, sends and waits for an IRP the platform owns; returns the final status (the calling thread must be
// at PASSIVE_LEVEL). `setup` fills the first location.
NTSTATUS IoSendAndWait(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, UCHAR minor, NTSTATUS preset,
                       KPROCESSOR_MODE mode, const std::function<void(PIO_STACK_LOCATION)>& setup,
                       ULONG_PTR* information, bool toTop = true);
// Opens a file object (the body of IoOpenFile and IoGetDeviceObjectPointer); withHandle gives it one handle.
NTSTATUS IoOpenFileObject(const std::u16string& path, KPROCESSOR_MODE mode, ACCESS_MASK access,
                          bool withHandle, PFILE_OBJECT* file);
// Queues fn for the I/O manager's worker thread (lock held).
void IoQueueWork(std::function<void()> fn);
// Makes `driver`'s code the code the current thread runs, for the life of the object.
class DriverScope {
  public:
    explicit DriverScope(const void* driver);
    ~DriverScope();

  private:
    ThreadRec* self_;
    const void* saved_;
};

}  // namespace sim::detail
