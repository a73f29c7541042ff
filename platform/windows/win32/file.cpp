// Win32 files on devices, CloseHandle, DeviceIoControl (synchronous and overlapped, all four methods),
// GetOverlappedResult, CancelIo and CancelIoEx, and the status-to-error mapping.
#include <algorithm>
#include <cstring>

#include "kernel/io_internal.h"
#include "win32_internal.h"

namespace sim::detail::w32 {

// Several statuses share one error, so the result cannot be mapped back. Statuses not listed
// become ERROR_SUCCESS if they count as success and ERROR_GEN_FAILURE otherwise.
DWORD ErrorOf(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_PENDING:
            return ERROR_IO_PENDING;
        case STATUS_NOT_IMPLEMENTED:
        case STATUS_INVALID_DEVICE_REQUEST:
            return ERROR_INVALID_FUNCTION;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return ERROR_PATH_NOT_FOUND;
        case STATUS_DELETE_PENDING:
        case STATUS_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case STATUS_INVALID_HANDLE:
        case STATUS_OBJECT_TYPE_MISMATCH:
            return ERROR_INVALID_HANDLE;
        case STATUS_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_DEVICE_BUSY:
            return ERROR_BUSY;
        case STATUS_BUFFER_OVERFLOW:
            return ERROR_MORE_DATA;
        case STATUS_CANCELLED:
            return ERROR_OPERATION_ABORTED;
        case STATUS_ACCESS_VIOLATION:
            return ERROR_NOACCESS;
        case STATUS_DEVICE_NOT_CONNECTED:
            return ERROR_DEVICE_NOT_CONNECTED;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ERROR_NO_SYSTEM_RESOURCES;
        // The registry's statuses, as the registry API reports them.
        case STATUS_CANNOT_DELETE:
            return ERROR_ACCESS_DENIED;
        case STATUS_KEY_DELETED:
            return ERROR_KEY_DELETED;
        case STATUS_NO_MORE_ENTRIES:
            return ERROR_NO_MORE_ITEMS;
        case STATUS_CHILD_MUST_BE_VOLATILE:
            return ERROR_CHILD_MUST_BE_VOLATILE;
        case STATUS_OBJECT_PATH_SYNTAX_BAD:
            return ERROR_BAD_PATHNAME;
        case STATUS_OBJECT_NAME_INVALID:
            return ERROR_INVALID_NAME;
        default:
            return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
}

bool CloseHandleIn(Lock& l, Process* p, HANDLE h) {
    // The handle leaves the table before the lock is released below, so a second close of the same
    // handle fails instead of reaching the file object twice.
    ObjectHeader* o = p->handles.Remove(h);
    if (!o) return false;
    K().calls.Record("CloseHandle", Hex(reinterpret_cast<uint64_t>(h)) + " (" + ObTypeName(o->type) + ")");
    if (o->type == ObType::File) {
        // Cleanup (for the last handle) and close reach the driver in this thread.
        auto* file = static_cast<PFILE_OBJECT>(o->body);
        l.unlock();
        IoCloseFileHandle(file);
        // The caller gets its lock back, but other threads may have run in between, so state it
        // read before the call may be out of date.
        l.lock();
        return true;
    }
    ObDereference(l, o);
    return true;
}

void CancelRequests(Lock& l, ThreadRec* self, const std::function<bool(const Request&)>& match, bool wait) {
    Kernel& k = K();
    State& s = S();
    std::vector<std::shared_ptr<Request>> chosen;
    // The shared pointers are copied because a completion removes its request from s.requests
    // while the lock is free; the copies keep the records alive for the wait at the end.
    for (auto& r : s.requests)
        if (match(*r)) chosen.push_back(r);
    if (chosen.empty()) return;
    // A request whose completion has begun is left alone; for the others, completion waits until the cancel
    // has let go of the IRP (IoCancelIrp touches the IRP after the completer could have freed it otherwise).
    std::vector<std::shared_ptr<Request>> cancelling;
    for (auto& r : chosen) {
        if (r->done || r->completing) continue;
        r->cancellers.push_back(self);
        cancelling.push_back(r);
    }
    l.unlock();
    // The lock must be free here: a cancel routine may complete the IRP in this very thread, and
    // the completion hook of DeviceIoControl takes the lock.
    for (auto& r : cancelling) IoCancelIrp(r->irp);
    l.lock();
    for (auto& r : cancelling) {
        auto& c = r->cancellers;
        auto it = std::find(c.begin(), c.end(), self);
        if (it != c.end()) c.erase(it);
    }
    // Completions blocked until cancellers is empty look at their condition again now.
    k.SignalSweep(l);
    if (!wait) return;
    // The wait covers all chosen requests, including those skipped above because their completion
    // had already begun.
    k.BlockUntil(
        l, self,
        [&chosen] {
            for (auto& r : chosen)
                if (!r->done) return false;
            return true;
        },
        "cancelled requests to complete");
}

}  // namespace sim::detail::w32

using namespace sim::detail;
using namespace sim::detail::w32;

namespace {

constexpr ULONG kSystemBufferTag = 'BSoI';  // the I/O manager's system buffers

// A caller's buffer as the I/O manager may read or write it: memory of the simulated user range must be an
// accessible region of the process; other memory of the host is the process's own (its stack and heap), and
// system views and null are never user memory.
bool UserBufferOk(Lock& l, Process* p, const void* address, DWORD length, bool write) {
    // An empty buffer is accepted whatever its address, null included.
    if (length == 0) return true;
    if (!address) return false;
    uint64_t a = reinterpret_cast<uint64_t>(address);
    // Rejects a range that wraps around the end of the address space, which would make the check
    // of the last byte below meaningless.
    if (a + length < a) return false;
    if (MmInUserRange(address)) return MmUserAccessible(l, p, address, length, write);
    return !MmInSystemViewRange(address) &&
           !MmInSystemViewRange(static_cast<const char*>(address) + length - 1);
}

HANDLE OpenDevice(const std::optional<std::u16string>& name, DWORD access, DWORD disposition) {
    // Only existing devices can be opened, so each disposition that could create a file is
    // answered as if the name did not exist.
    if (!name || disposition != OPEN_EXISTING) {
        SetError(name ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string& path = *name;
    ThreadRec* self = Self();
    Kernel& k = K();
    Process* p;
    {
        Lock l(k.mu);
        p = ProcessOf(l, self);
        CheckTerminated(self);
        k.calls.Record("CreateFile", IoNarrow(path));
    }
    // Device paths are "\\.\NAME", which name "\DosDevices\NAME"; this system has no file system.
    static const std::u16string kPrefix = u"\\\\.\\";
    // The comparison also refuses the bare prefix, which names no device.
    if (path.size() <= kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) {
        SetError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    PFILE_OBJECT file = nullptr;
    NTSTATUS st = IoOpenFile(u"\\DosDevices\\" + path.substr(kPrefix.size()), UserMode, access, &file);
    if (!NT_SUCCESS(st)) {
        // A device name with an unknown directory part reports ERROR_FILE_NOT_FOUND, where ErrorOf
        // alone would give ERROR_PATH_NOT_FOUND.
        SetError(st == STATUS_OBJECT_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ErrorOf(st));
        return INVALID_HANDLE_VALUE;
    }
    Lock l(k.mu);
    HANDLE h = p->handles.Insert(ObFind(file), access ? access : FILE_ALL_ACCESS);
    SetError(ERROR_SUCCESS);
    k.SwitchPoint(l, self);
    return h;
}

// The file object of a handle of the calling process, or null with ERROR_INVALID_HANDLE.
PFILE_OBJECT FileOf(Lock& l, HANDLE h) {
    // Sets the last error itself, so callers just return FALSE. No particular access is asked of
    // the handle.
    ObjectHeader* o = nullptr;
    if (!NT_SUCCESS(ObResolveHandle(l, h, UserMode, ObType::File, 0, &o))) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<PFILE_OBJECT>(o->body);
}

// Errors and warnings differ here. STATUS_BUFFER_OVERFLOW is a warning: the call returns FALSE
// with ERROR_MORE_DATA, yet the byte count is still passed on, because part of the data was
// delivered. An error reports 0 bytes.
BOOL Finish(NTSTATUS status, ULONG_PTR information, LPDWORD returned) {
    if (returned) *returned = NT_ERROR(status) ? 0 : static_cast<DWORD>(information);
    SetError(ErrorOf(status));
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

}  // namespace

extern "C" {

BOOL CloseHandle(HANDLE hObject) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    // The pseudo handles of the current thread and process have no table entry; closing them
    // succeeds and does nothing.
    if (hObject == CurrentThreadHandle() || hObject == CurrentProcessHandle()) return TRUE;
    if (IsKernelHandle(hObject) || !CloseHandleIn(l, p, hObject)) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    k.SwitchPoint(l, self);
    return TRUE;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;  // devices enforce no share mode
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    // A null name becomes an empty optional, which OpenDevice refuses with
    // ERROR_INVALID_PARAMETER; converting it would read through null.
    return OpenDevice(lpFileName ? std::optional<std::u16string>(Wide(lpFileName)) : std::nullopt,
                      dwDesiredAccess, dwCreationDisposition);
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    return OpenDevice(lpFileName ? std::optional<std::u16string>(Wide(lpFileName)) : std::nullopt,
                      dwDesiredAccess, dwCreationDisposition);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    ThreadRec* self = Self();
    Kernel& k = K();
    // The low two bits of a control code select the buffer method: 0 buffered, 1 direct in, 2
    // direct out, 3 neither. Code 0x222003 is therefore METHOD_NEITHER.
    ULONG method = dwIoControlCode & 3;
    auto req = std::make_shared<Request>();
    PFILE_OBJECT file;
    {
        Lock l(k.mu);
        Process* p = ProcessOf(l, self);
        CheckTerminated(self);
        k.calls.Record("DeviceIoControl", Hex(dwIoControlCode) + ", in " + std::to_string(nInBufferSize) +
                                              ", out " + std::to_string(nOutBufferSize) +
                                              (lpOverlapped ? ", overlapped" : ""));
        ObjectHeader* o = nullptr;
        NTSTATUS st = ObResolveHandle(l, hDevice, UserMode, ObType::File, 0, &o);
        if (!NT_SUCCESS(st)) return Finish(STATUS_INVALID_HANDLE, 0, lpBytesReturned);
        file = static_cast<PFILE_OBJECT>(o->body);
        // Buffers the I/O manager copies are checked here; direct-I/O output is probed when it is locked.
        bool inOk = method == METHOD_NEITHER || UserBufferOk(l, p, lpInBuffer, nInBufferSize, false);
        bool outOk = method != METHOD_BUFFERED || UserBufferOk(l, p, lpOutBuffer, nOutBufferSize, true);
        // The OVERLAPPED must be writable, since its status fields are written now and again at
        // completion.
        if (lpOverlapped && !UserBufferOk(l, p, lpOverlapped, sizeof(OVERLAPPED), true)) outOk = false;
        if (!inOk || !outOk) return Finish(STATUS_ACCESS_VIOLATION, 0, lpBytesReturned);
        if (lpOverlapped) {
            if (lpOverlapped->hEvent) {
                st =
                    ObResolveHandle(l, lpOverlapped->hEvent, UserMode, ObType::Event, EVENT_MODIFY_STATE, &o);
                if (!NT_SUCCESS(st)) return Finish(STATUS_INVALID_HANDLE, 0, lpBytesReturned);
                // The reference keeps the event alive if the caller closes its handle while the
                // request is pending. It is dropped by the completion hook, or by releaseEvent
                // when no IRP could be built.
                ObReference(l, o);
                req->event = o;
                // Reset before the request is dispatched, so that a signal left from earlier use
                // is not taken for this completion.
                static_cast<KEVENT*>(o->body)->Header.SignalState = 0;
            }
            // GetOverlappedResult takes STATUS_PENDING in Internal to mean unfinished. It is
            // stored before dispatch, as a driver may complete the request at once and the result
            // must not be overwritten.
            lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
            lpOverlapped->InternalHigh = 0;
        }
        req->thread = self;
        req->process = p;
        req->file = file;
        req->overlapped = lpOverlapped;
        req->code = dwIoControlCode;
    }
    // Takes the lock itself, so it must be called without it.
    auto releaseEvent = [&] {
        if (!req->event) return;
        Lock l(k.mu);
        ObDereference(l, req->event);
        req->event = nullptr;
    };

    auto platform = std::make_unique<_IO_PLATFORM_REQUEST>();
    _IO_PLATFORM_REQUEST* pr = platform.get();
    // S().requests holds the strong reference while the request is outstanding, so the hook still
    // finds an overlapped request after DeviceIoControl has returned.
    std::weak_ptr<Request> weak = req;
    pr->onComplete = [weak](PIRP irp) {
        std::shared_ptr<Request> r = weak.lock();
        if (!r) return;
        Kernel& kk = K();
        ThreadRec* me = Self();
        Lock l(kk.mu);
        // Set before waiting, so that CancelRequests passes this request over and cancellers can
        // only shrink from here on.
        r->completing = true;
        // A thread that is cancelling this IRP must be done with it before the I/O manager frees it.
        kk.BlockUntil(
            l, me,
            [&r, me] {
                // The thread's own entry does not count. When IoCancelIrp completes the IRP in the
                // cancelling thread, that thread would otherwise wait for itself for ever.
                for (ThreadRec* t : r->cancellers)
                    if (t != me) return false;
                return true;
            },
            "a cancel of the completing request to end");
        // The results are copied out because the IRP is gone once the I/O manager frees it;
        // clearing r->irp keeps the record from pointing at it.
        r->status = irp->IoStatus.Status;
        r->information = irp->IoStatus.Information;
        r->irp = nullptr;
        irp->MdlAddress = nullptr;  // unlocked and freed by the memory manager's hook already
        if (r->overlapped) {
            r->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(r->status));
            r->overlapped->InternalHigh = r->information;
        }
        if (r->event) {
            // Signalled after the status fields are written, so a thread woken by the event finds
            // the final result.
            static_cast<KEVENT*>(r->event->body)->Header.SignalState = 1;
            ObDereference(l, r->event);
            r->event = nullptr;
        }
        r->done = true;
        auto& list = S().requests;
        // The local r keeps the record alive after it leaves the list.
        list.erase(std::remove(list.begin(), list.end(), r), list.end());
        kk.SignalSweep(l);
    };

    // The input, and for METHOD_BUFFERED the output too, in one system buffer of the larger length; the bytes
    // beyond the input hold whatever fresh pool holds (poison unless the machine zero-fills). Direct-I/O
    // output is locked in the caller's mode, so memory the process does not own fails the request before any
    // driver sees it.
    void* systemBuffer = nullptr;
    PMDL mdl = nullptr;
    NTSTATUS buildStatus = STATUS_SUCCESS;
    if (method != METHOD_NEITHER) {
        ULONG size = method == METHOD_BUFFERED ? std::max(nInBufferSize, nOutBufferSize) : nInBufferSize;
        if (size) {
            systemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag);
            if (!systemBuffer)
                buildStatus = STATUS_INSUFFICIENT_RESOURCES;
            else if (nInBufferSize)
                std::memcpy(systemBuffer, lpInBuffer, nInBufferSize);
        }
        // Direct methods copy only the input; the output buffer is described by an MDL. Only
        // METHOD_OUT_DIRECT has the driver write to that buffer, while METHOD_IN_DIRECT uses it as
        // a source of data.
        if (NT_SUCCESS(buildStatus) && method != METHOD_BUFFERED && nOutBufferSize)
            mdl = IoMemory().lockBuffer(lpOutBuffer, nOutBufferSize, method == METHOD_OUT_DIRECT, UserMode,
                                        &buildStatus);
    }
    PIRP irp = nullptr;
    if (NT_SUCCESS(buildStatus)) {
        irp = IoBuildRequest(nullptr, file, IRP_MJ_DEVICE_CONTROL, UserMode, std::move(platform));
        if (!irp) buildStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    // No IRP was dispatched, so the completion hook will not run and everything gathered so far is
    // released by hand. Internal is overwritten too, or the OVERLAPPED would read as pending for
    // ever.
    if (!NT_SUCCESS(buildStatus)) {
        if (mdl) IoMemory().unlockBuffer(mdl);
        if (systemBuffer) ExFreePoolWithTag(systemBuffer, kSystemBufferTag);
        releaseEvent();
        if (lpOverlapped) {
            Lock l(k.mu);
            lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(buildStatus));
        }
        return Finish(buildStatus, 0, lpBytesReturned);
    }
    // The next stack location is the one the driver will find as its current location.
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->Parameters.DeviceIoControl.OutputBufferLength = nOutBufferSize;
    s->Parameters.DeviceIoControl.InputBufferLength = nInBufferSize;
    s->Parameters.DeviceIoControl.IoControlCode = dwIoControlCode;
    irp->UserBuffer = lpOutBuffer;
    // METHOD_NEITHER hands the driver the caller's own pointers; they were not checked above, so
    // the driver has to do that.
    if (method == METHOD_NEITHER) s->Parameters.DeviceIoControl.Type3InputBuffer = lpInBuffer;
    if (systemBuffer) {
        irp->AssociatedIrp.SystemBuffer = systemBuffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // From here on the system buffer belongs to the IRP and is no longer freed in this
        // function; the MDL goes the same way below.
        pr->ownsSystemBuffer = true;
    }
    if (method == METHOD_BUFFERED && nOutBufferSize) {
        // Records where the system buffer's contents are to go when the request completes.
        pr->bufferedOutput = lpOutBuffer;
        pr->bufferedOutputLength = nOutBufferSize;
        irp->Flags |= IRP_INPUT_OPERATION;
    }
    if (mdl) {
        irp->MdlAddress = mdl;
        pr->ownsMdl = true;
    }
    {
        Lock l(k.mu);
        req->irp = irp;
        // Listed before dispatch, because the driver may complete the request inside
        // IoDispatchRequest and another thread may want to cancel it. After the dispatch the IRP
        // may already be freed, so the code below reads only req.
        S().requests.push_back(req);
    }
    NTSTATUS st = IoDispatchRequest(irp);

    Lock l(k.mu);
    if (lpOverlapped) {
        // A driver that returned STATUS_PENDING gives ERROR_IO_PENDING even if the request has
        // finished meanwhile; the caller then collects the result through GetOverlappedResult.
        if (st == STATUS_PENDING || !req->done) {
            SetError(ERROR_IO_PENDING);
            k.SwitchPoint(l, self);
            return FALSE;
        }
        return Finish(req->status, req->information, lpBytesReturned);
    }
    if (!req->done) {
        ++S().synchronousPended;
        k.calls.Record("DeviceIoControl.pended", Hex(dwIoControlCode));
        // A thread that is ended meanwhile cancels its request and still waits for it.
        try {
            Wait(
                l, self, [&req] { return req->done; },
                "completion of DeviceIoControl " + Hex(dwIoControlCode));
        } catch (const ThreadExit&) {
            // The match is by identity, so only this call's request is cancelled. Waiting for it
            // matters, as the driver may still be using the caller's buffers when the thread
            // unwinds.
            CancelRequests(
                l, self, [&req](const Request& r) { return &r == req.get(); }, true);
            throw;
        }
    }
    return Finish(req->status, req->information, lpBytesReturned);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    if (!FileOf(l, hFile)) return FALSE;
    // The state is read from the OVERLAPPED alone, so this also works after the request has left
    // S().requests.
    auto pending = [lpOverlapped] { return static_cast<NTSTATUS>(lpOverlapped->Internal) == STATUS_PENDING; };
    if (pending()) {
        if (!bWait) {
            SetError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // The wait is on the request's event when it has one (consuming an auto-reset event's signal), then
        // on the status itself.
        if (lpOverlapped->hEvent) {
            ObjectHeader* ev = nullptr;
            if (NT_SUCCESS(
                    ObResolveHandle(l, lpOverlapped->hEvent, UserMode, ObType::Event, SYNCHRONIZE, &ev))) {
                // Testing and consuming the signal happen in one step under the lock, so two
                // waiters cannot both take a single auto-reset signal.
                auto* h = static_cast<DISPATCHER_HEADER*>(ev->body);
                Wait(
                    l, self,
                    [&k, h, self] {
                        if (!k.Satisfiable(h, self)) return false;
                        k.Consume(h, self);
                        return true;
                    },
                    "GetOverlappedResult");
            }
        }
        // The event alone proves nothing: it may be shared with another request or set by the
        // program. The status decides, and it is also what is waited on when the event handle
        // cannot be resolved.
        if (pending())
            Wait(
                l, self, [&] { return !pending(); }, "GetOverlappedResult");
    }
    NTSTATUS status = static_cast<NTSTATUS>(lpOverlapped->Internal);
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    SetError(ErrorOf(status));
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOL CancelIo(HANDLE hFile) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    ProcessOf(l, self);
    PFILE_OBJECT file = FileOf(l, hFile);
    if (!file) return FALSE;
    k.calls.Record("CancelIo", Hex(reinterpret_cast<uint64_t>(hFile)));
    // Covers only requests this thread issued on the file. It does not wait for them to complete,
    // and it succeeds even when there were none.
    CancelRequests(
        l, self, [self, file](const Request& r) { return r.thread == self && r.file == file; }, false);
    SetError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    Process* p = ProcessOf(l, self);
    PFILE_OBJECT file = FileOf(l, hFile);
    if (!file) return FALSE;
    k.calls.Record("CancelIoEx", Hex(reinterpret_cast<uint64_t>(hFile)));
    auto match = [p, file, lpOverlapped](const Request& r) {
        // Requests of all threads in the process match, and a null OVERLAPPED selects every
        // request on the file.
        return r.process == p && r.file == file && (!lpOverlapped || r.overlapped == lpOverlapped);
    };
    bool any = false;
    // Looked up before cancelling, because CancelRequests does not tell whether anything matched
    // and the caller is owed ERROR_NOT_FOUND. The lock is held from here until the requests are
    // chosen, so the answer stays true.
    for (auto& r : S().requests) any = any || match(*r);
    if (!any) {
        SetError(ERROR_NOT_FOUND);
        return FALSE;
    }
    CancelRequests(l, self, match, false);
    SetError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
