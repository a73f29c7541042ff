#include "core/kernel_utils.h"

#include <wdm.h>

int ReturnZero(void*) { return 0; }
void DoNothing(void*) {}
int ReturnOne(void*) { return 1; }

void SpinLockHolder::Acquire() {
    if (held) return;
    savedIrql = KeAcquireSpinLockRaiseToDpc(lock);
    held = 1;
}

void SpinLockHolder::Release() {
    if (!held) return;
    KeReleaseSpinLock(lock, savedIrql);
    held = 0;
}

void EventMutexHolder::Acquire() {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    held = 1;
}

void EventMutexHolder::Release() {
    if (!held) return;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    held = 0;
}

void InitializeEventMutex(PKEVENT event) {
    KeInitializeEvent(event, SynchronizationEvent, FALSE);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

int PoolBuffer::Allocate(int32_t byteCount) {
    buffer = ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(byteCount), 0);
    if (!buffer) return 0;
    RtlZeroMemory(buffer, static_cast<SIZE_T>(byteCount));
    return 1;
}

void PoolBuffer::Free() {
    if (!buffer) return;
    ExFreePoolWithTag(buffer, 0);
    buffer = nullptr;
}

// The system call is made after the spin lock is released (it may not be made at DISPATCH_LEVEL), so two
// racing callers could reach the system in the opposite order of their count changes and leave the
// resolution raised with no user, or withdrawn with one. Each count change therefore takes a ticket under
// the lock, and the calls are made strictly in ticket order. The tickets are driver-wide, like the
// system's own resolution request.
namespace {
volatile LONG g_nextTicket = 0;
volatile LONG g_nowServing = 0;

void CallInTicketOrder(LONG ticket, bool call, ULONG desired, BOOLEAN set) {
    while (InterlockedCompareExchange(&g_nowServing, ticket, ticket) != ticket) {
        // Another caller's system call comes first; it takes only a moment.
    }
    if (call) ExSetTimerResolution(desired, set);
    InterlockedIncrement(&g_nowServing);
}
}  // namespace

void TimerResolutionRef::Acquire() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    bool wasZero = count == 0;
    count += 1;
    LONG ticket = InterlockedIncrement(&g_nextTicket) - 1;
    holder.Release();
    CallInTicketOrder(ticket, wasZero, 10000, TRUE);
}

void TimerResolutionRef::Release() {
    SpinLockHolder holder(&lock);
    holder.Acquire();
    count -= 1;
    bool nowIdle = count <= 0;
    LONG ticket = InterlockedIncrement(&g_nextTicket) - 1;
    holder.Release();
    CallInTicketOrder(ticket, nowIdle, 0, FALSE);
}

void CSystemThread::SignalExit() { KeSetEvent(&exitEvent, IO_NO_INCREMENT, FALSE); }

void CSystemThread::InitEvents() {
    KeInitializeEvent(&exitEvent, NotificationEvent, FALSE);
    running = 0;
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&requestEvents[i], SynchronizationEvent, FALSE);
        waitArray[i] = &requestEvents[i];
    }
}

int CSystemThread::Start() {
    if (running) return 0;
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &CSystemThread::ThreadStart, this);
    if (!NT_SUCCESS(status)) return 0;
    ZwClose(handle);
    running = 1;
    return 1;
}

int CSystemThread::Join() {
    if (!running) return 0;
    KeWaitForSingleObject(&exitEvent, Executive, KernelMode, FALSE, nullptr);
    running = 0;
    KeResetEvent(&exitEvent);
    return 1;
}

void CSystemThread::Request(int index) { KeSetEvent(&requestEvents[index], IO_NO_INCREMENT, FALSE); }

void CSystemThread::ThreadStart(PVOID context) { static_cast<CSystemThreadRoot*>(static_cast<CSystemThread*>(context))->Run(); }

void CSystemThread::Run() {
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        NTSTATUS result =
            KeWaitForMultipleObjects(3, waitArray, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (result == STATUS_WAIT_0) {
            if (OnEvent0() == 0) {
                SignalExit();
                return;
            }
        } else if (result == STATUS_WAIT_1) {
            OnEvent1();
        } else if (result == STATUS_WAIT_2) {
            OnEvent2();
        }
    }
}

int32_t CSystemThread::OnEvent0() { return ReturnZero(this); }
int32_t CSystemThread::OnEvent1() { return ReturnZero(this); }
int32_t CSystemThread::OnEvent2() { return ReturnZero(this); }

NTSTATUS SignalEventCompletion(struct _DEVICE_OBJECT* deviceObject, struct _IRP* irp, PVOID context) {
    (void)deviceObject;
    (void)irp;
    KeSetEvent(static_cast<PKEVENT>(context), 1, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
