// Small kernel building blocks shared by the whole driver: lock holders, a pool buffer holder, the timer
// resolution reference, the system-thread object, the device timer and the synchronous-request completion.
#pragma once

#include <wdm.h>

// The three trivial bodies that many virtual operations of the driver share.
int ReturnZero(void* object);
void DoNothing(void* object);
int ReturnOne(void* object);

// Scoped holder of a spin lock; a second release does nothing.
struct SpinLockHolder {
    PKSPIN_LOCK lock;
    int held;
    KIRQL savedIrql;

    explicit SpinLockHolder(PKSPIN_LOCK l) : lock(l), held(0), savedIrql(PASSIVE_LEVEL) {}
    void Acquire();
    void Release();
};

// Scoped holder of a synchronization event used as a mutex (signalled = free); not recursive.
struct EventMutexHolder {
    PKEVENT event;
    int held;

    explicit EventMutexHolder(PKEVENT e) : event(e), held(0) {}
    void Acquire();
    void Release();
};

// Initialises a synchronization event as a free mutex: not signalled, then set once.
void InitializeEventMutex(PKEVENT event);

// One zero-filled non-paged pool block, or null.
struct PoolBuffer {
    void* buffer;

    PoolBuffer() : buffer(nullptr) {}
    // Returns 1 when the block exists, else 0 (the pointer is then null).
    int Allocate(int32_t byteCount);
    void Free();
};

// Per-device count of users of the 1 ms system timer resolution: the first user raises it, the last
// withdraws the request.
struct TimerResolutionRef {
    KSPIN_LOCK lock;
    int32_t count;

    TimerResolutionRef() : lock(0), count(0) {}
    void Acquire();
    void Release();
};

// Root of the system-thread classes: one virtual operation, the thread body.
class CSystemThreadRoot {
public:
    virtual void Run() = 0;

protected:
    ~CSystemThreadRoot() = default;
};

// A system thread embedded in its owner; its body waits on three request events and calls one virtual
// operation per event. OnEvent0 returning 0 ends the thread.
class CSystemThread : public CSystemThreadRoot {
public:
    CSystemThread() = default;

    void Run() override;
    // The root form of the body: only sets the exit event.
    void SignalExit();
    virtual int32_t OnEvent0();
    virtual int32_t OnEvent1();
    virtual int32_t OnEvent2();

    void InitEvents();
    // Returns 1 when a thread was created, 0 when one runs already or creation failed.
    int Start();
    // Waits for the thread to end; returns 0 at once when none runs.
    int Join();
    // Sets request event 0, 1 or 2.
    void Request(int index);

    static void ThreadStart(PVOID context);

    int32_t running = 0;
    KEVENT exitEvent{};
    KEVENT requestEvents[3]{};
    PVOID waitArray[3]{};

protected:
    ~CSystemThread() = default;
};

// The per-device 0.8 ms one-shot timer whose DPC drives the device's tick. Context is the owning device
// context; Context::OnDeviceTimerTick() runs the tick (the device core's OnTimerTick).
template <class Context>
struct CDeviceTimer {
    KTIMER timer;
    KDPC dpc;
    LONGLONG dueTime;
    int32_t active;
    Context* context;

    void InitMembers(Context* owner) {
        active = 0;
        context = owner;
    }

    void Start() {
        if (active) return;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &CDeviceTimer::DpcRoutine, context);
        dueTime = 800LL * -10;
        active = 1;
        LARGE_INTEGER due;
        due.QuadPart = dueTime;
        KeSetTimer(&timer, due, &dpc);
    }

    // Returns only when no tick runs and none will before the next Start.
    void Stop() {
        if (!active) return;
        active = 0;
        Cancel();
        // A DPC run already under way elsewhere may still re-arm before it sees active cleared: wait for it,
        // then cancel once more.
        KeFlushQueuedDpcs();
        Cancel();
    }

    void Cancel() { KeCancelTimer(&timer); }

    void Rearm() {
        if (!active) return;
        LARGE_INTEGER due;
        due.QuadPart = dueTime;
        KeSetTimer(&timer, due, &dpc);
    }

    static void DpcRoutine(PKDPC dpcObject, PVOID ctx, PVOID, PVOID) {
        if (!ctx) return;
        Context* owner = static_cast<Context*>(ctx);
        owner->OnDeviceTimerTick();
        CDeviceTimer* self = CONTAINING_RECORD(dpcObject, CDeviceTimer, dpc);
        if (self->active) self->Rearm();
    }
};

// Completion routine for IRPs the driver allocates, sends down and waits for itself: sets the KEVENT given
// as context and keeps the IRP with its sender.
struct _IRP;
struct _DEVICE_OBJECT;
NTSTATUS SignalEventCompletion(struct _DEVICE_OBJECT* deviceObject, struct _IRP* irp, PVOID context);
