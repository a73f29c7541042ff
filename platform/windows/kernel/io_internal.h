// I/O manager internals for the platform's own layers (Win32 files and DeviceIoControl, the USB bus, the
// port-class library, the PnP manager). Product code never includes this header.
//
// Every function here is called without the machine lock held, from a simulated thread; so are the Io*
// functions of km/io.h, which platform code may call as drivers do.
//
// The last reference of a file object (ObDereference) sends IRP_MJ_CLEANUP (unless a handle close sent it)
// and IRP_MJ_CLOSE: at PASSIVE_LEVEL in the calling thread, giving up the machine lock meanwhile, so a
// caller of ObDereference on a file object holds no iterator across the call; above PASSIVE_LEVEL on the
// I/O manager's worker thread. Handle tables close file-object handles with IoCloseFileHandle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ob_internal.h"

// What the I/O manager keeps for a request it built itself (the IRP's PlatformRequest). When the IRP
// completes at the top (after every completion routine ran and none stopped it), the I/O manager, at the
// completing IRQL:
//   1. copies the system buffer to `bufferedOutput` when that is set and the status is not an error
//      (min(Information, bufferedOutputLength) bytes; Information above the length is a verifier failure),
//   2. frees the system buffer when `ownsSystemBuffer` is set, and hands Irp->MdlAddress to the memory
//      manager's unlock (IoMemoryHooks) when `ownsMdl` is set,
//   3. fills Irp->UserIosb and sets Irp->UserEvent when they are set,
//   4. calls `onComplete(irp)` (the Win32 layer fills its OVERLAPPED, tears down its MDLs, wakes its waiter),
//   5. drops the IRP's reference on its file object and frees the IRP.
// onComplete runs with the machine lock released and must not call into a driver.
struct _IO_PLATFORM_REQUEST {
    PVOID bufferedOutput = nullptr;
    ULONG bufferedOutputLength = 0;
    bool ownsSystemBuffer = false;
    bool ownsMdl = false;
    std::function<void(PIRP)> onComplete;
};

namespace sim::detail {

// ---- namespace ----

// Folds a path for lookup ("\??\" is "\DosDevices\"; letters compare without case).
std::u16string IoFoldPath(const std::u16string& path);
std::u16string IoPath(const WCHAR* s, size_t chars);
std::u16string IoPath(PCUNICODE_STRING s);
std::string IoNarrow(const std::u16string& s);

// Resolves a path through symbolic links to a device; `remainder` gets what follows the device's name
// (empty, or starting with '\'). Returns STATUS_OBJECT_NAME_NOT_FOUND / STATUS_OBJECT_PATH_NOT_FOUND /
// STATUS_OBJECT_NAME_INVALID as Windows does.
NTSTATUS IoResolveDevice(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder);

// ---- files ----

// Opens a file object on the device `path` names (links followed) and sends IRP_MJ_CREATE to the top of its
// stack in the calling thread, with the requestor mode. On success *file has one reference and one handle
// count, both the caller's (the Win32 layer keeps them in its handle table). A failed create leaves nothing.
NTSTATUS IoOpenFile(const std::u16string& path, KPROCESSOR_MODE mode, ACCESS_MASK access, PFILE_OBJECT* file);
// Another handle for the same file object (DuplicateHandle): one more handle count and reference.
void IoAddFileHandle(PFILE_OBJECT file);
// A handle of the file object was closed: when it was the last handle, IRP_MJ_CLEANUP goes to the device in
// the calling thread; then the handle's reference is dropped, and IRP_MJ_CLOSE follows once no reference is
// left (each IRP in flight on the file object holds one).
void IoCloseFileHandle(PFILE_OBJECT file);
// Handles and references of a live file object (-1 when it is not one).
LONG IoFileHandleCount(PFILE_OBJECT file);

// ---- requests ----

// Builds a threaded IRP of the top device's StackSize for `file` (or for `device` when file is null; the
// top of the device's stack is used) whose first location carries `major`, the file object and the device;
// RequestorMode as given; Tail.Overlay.Thread is the calling thread. The IRP holds a reference on the file
// object until it is freed. The caller fills parameters and buffers, then calls IoDispatchRequest.
// Returns null when the allocation fails (fault point "IoAllocateIrp").
PIRP IoBuildRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode,
                    std::unique_ptr<_IO_PLATFORM_REQUEST> request);
// Sends a built IRP to the device of its first location (IofCallDriver) and returns the dispatch status.
NTSTATUS IoDispatchRequest(PIRP irp);

// The memory manager's part of direct I/O for requests the I/O manager builds: describe a buffer with an MDL
// probed and locked in `mode` (write: the device writes into it), and undo that at completion. Until the
// memory manager installs them, a kernel-mode direct-I/O request with an output buffer cannot be built.
struct IoMemoryHooks {
    std::function<PMDL(PVOID va, ULONG length, bool write, KPROCESSOR_MODE mode, NTSTATUS* status)>
        lockBuffer;
    std::function<void(PMDL)> unlockBuffer;
};
IoMemoryHooks& IoMemory();

// The IRPs in flight that `thread` issued (for cancellation at thread exit), or all of them for null.
std::vector<PIRP> IoOutstandingIrps(const ThreadRec* thread = nullptr);

// ---- device objects ----

// Creates a device object for a platform driver (bus PDOs, the port-class's own devices): as IoCreateDevice,
// without the caller being a loaded driver.
NTSTATUS IoCreateDeviceFor(PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string* name,
                           DEVICE_TYPE type, ULONG characteristics, PDEVICE_OBJECT* device);
// The bottom of the stack the device is in.
PDEVICE_OBJECT IoLowestDevice(PDEVICE_OBJECT device);
// Open file objects on any device of the stack that contains `device`.
int IoOpenFilesOnStack(PDEVICE_OBJECT device);
bool IoIsDeviceDeleted(PDEVICE_OBJECT device);
// True while the device object exists (created and its memory not yet released).
bool IoIsLiveDevice(const void* device);

// ---- drivers ----

// A driver object under \Driver\<name> whose DriverInit is `entry`; entry runs in the calling thread with the
// service key path (the platform's own drivers use an empty path). Returns the entry's status; on failure
// the driver object is deleted.
NTSTATUS IoLoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry,
                      const std::u16string& registryPath, PDRIVER_OBJECT* driver, bool platformDriver);
// Runs DriverUnload and deletes the driver object; verifier checks for what the driver left behind.
void IoUnloadDriver(PDRIVER_OBJECT driver);
bool IoIsPlatformDriver(PDRIVER_OBJECT driver);

// Checks that run at every driver unload, after DriverUnload returned (work items left, ...).
void IoAddUnloadCheck(std::function<void(PDRIVER_OBJECT)> check);

// Runs fn on the I/O manager's worker thread at PASSIVE_LEVEL, in order (closes deferred from
// DISPATCH_LEVEL).
void IoQueueWorkerLocked(Lock& l, std::function<void()> fn);

// ---- PnP ----

// The bus reports a device gone from a context that holds the machine lock (a scheduled device event); as
// sim::Pnp::Gone.
void PnpGoneLocked(Lock& l, PDEVICE_OBJECT pdo);

}  // namespace sim::detail
