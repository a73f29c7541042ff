// The I/O manager: completion routines and STATUS_MORE_PROCESSING_REQUIRED, pending propagation,
// cancellation, the verifier's IRP checks, names and links, IoBuildDeviceIoControlRequest's copy-back, file
// objects and IoGetDeviceObjectPointer, shutdown notification and what a driver leaves at unload.
#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/io_state.h"
#include "sim/pnp.h"
#include "support/sim_test.h"
#include "platform/io_fixture.h"

namespace {

using iotest::CompleteIrp;
using iotest::Dispatch;
using iotest::NewDevice;
using iotest::TestDriver;
using iotest::U;

// Loads the test driver before each test and gives the test a machine on which to create devices,
// send them IRPs and read back the results. A test puts lambdas into driver.dispatch; TestDriver's
// static entry points reach them through TestDriver::current, so IRPs sent with IoCallDriver end
// up in the test's own code. Since one driver owns A, B and C, a lambda tells the levels of the
// stack apart by the device it is passed. What happened is read from returned statuses, the logs
// filled by the lambdas and the violations the verifier reports.
class Io : public simtest::MachineTest {
  protected:
    // A failed load is fatal here, so the test body is skipped and never uses a null driver object
    // in NewDevice.
    void SetUp() override { ASSERT_EQ(driver.Load(m()), STATUS_SUCCESS); }

    // Three devices of the test driver, C at the bottom, B on C, A on B.
    void BuildStack() {
        c = NewDevice(L"\\Device\\StackC");
        b = NewDevice();
        a = NewDevice();
        // The return value is the device that was on top before the call. The second attach
        // therefore names c but gets b back, which shows that A landed above B.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(b, c), c);
        ASSERT_EQ(IoAttachDeviceToDeviceStack(a, c), b);  // attaches to the top of C's stack
        // Each attach makes the upper device's StackSize one more than that of the device it lands
        // on: 1 for C, 2 for B, 3 for A. An IRP allocated with a->StackSize thus has one location
        // for each of the three.
        ASSERT_EQ(a->StackSize, 3);
    }
    // Meant for A and B only. C has nothing below it and would get itself back, so dispatch
    // lambdas must deal with C before they forward.
    PDEVICE_OBJECT Lower(PDEVICE_OBJECT d) { return d == a ? b : c; }

  public:
    // Constructing it sets TestDriver::current, which Entry dereferences during SetUp. It is
    // public because the verifier's fragments reach it through an Io&, and a test class derived
    // from Io may not use a protected member that way.
    TestDriver driver;
    PDEVICE_OBJECT a = nullptr, b = nullptr, c = nullptr;
};

// ---- completion ----

struct RoutineContext {
    std::string name;
    bool stop = false;  // return STATUS_MORE_PROCESSING_REQUIRED
    // Borrowed, and dereferenced by Routine without a check, so it must point at a live vector
    // before any IRP carrying this context completes.
    std::vector<std::string>* log;
    // Null for a routine set by whoever allocated the IRP: that caller has no stack location of
    // its own, so there is no device to pass.
    PDEVICE_OBJECT expectedDevice;
};

// Appends the context's name to the log, with " pending" added when the level below had marked the
// IRP, and then either stops completion or lets it climb. One log shared by several contexts
// therefore records both the order of the routines and how the pending mark travelled.
NTSTATUS Routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* c = static_cast<RoutineContext*>(context);
    EXPECT_EQ(device, c->expectedDevice) << c->name;
    c->log->push_back(c->name + (irp->PendingReturned ? " pending" : ""));
    // This has to come before the marking below. The top routine runs above the last stack
    // location, where IoMarkIrpPending would write outside the IRP's array.
    if (c->stop) return STATUS_MORE_PROCESSING_REQUIRED;
    // Once a routine runs at a level, the I/O manager no longer carries the pending mark past it;
    // the routine must mark its own location or the levels above would not see it.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

// Sends an IRP from A through B to C, completes it at C with the row's status and compares the
// routines that ran with the expected order. The I/O manager picks routines by their SL_INVOKE
// flags; only A's flags vary, while B and top are set for all outcomes.
TEST_F(Io, CompletionRoutinesRunUpwardAndMoreProcessingRequiredStopsThem) {
    BuildStack();
    struct Case {
        NTSTATUS status;
        bool cancel;
        UCHAR aFlags;  // which outcomes A's routine is set for
        bool stopAtB;
        std::vector<std::string> first;  // routines that run at the bottom's completion
        std::vector<std::string> later;  // after B's owner completes the IRP again
    };
    const UCHAR all = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    // In the STATUS_CANCELLED row A asks neither for success nor for errors, yet runs because
    // Cancel is set. In the row with ON_ERROR and ON_CANCEL the IRP succeeds uncancelled, so A is
    // passed over and the log reads B, top. The last row splits the run in two: B stops it, and A
    // and top follow only after the second completion.
    const Case cases[] = {
        {STATUS_SUCCESS, false, all, false, {"B", "A", "top"}, {}},
        {STATUS_BUFFER_OVERFLOW, false, SL_INVOKE_ON_SUCCESS, false, {"B", "top"}, {}},  // a warning is no
                                                                                         // success
        {STATUS_BUFFER_OVERFLOW, false, SL_INVOKE_ON_ERROR, false, {"B", "A", "top"}, {}},
        {STATUS_UNSUCCESSFUL, false, SL_INVOKE_ON_SUCCESS, false, {"B", "top"}, {}},
        {STATUS_UNSUCCESSFUL, false, SL_INVOKE_ON_ERROR, false, {"B", "A", "top"}, {}},
        {STATUS_CANCELLED, true, SL_INVOKE_ON_CANCEL, false, {"B", "A", "top"}, {}},
        {STATUS_SUCCESS, false, SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL, false, {"B", "top"}, {}},
        {STATUS_SUCCESS, false, all, true, {"B"}, {"A", "top"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << k.status << " flags " << int(k.aFlags)
                                        << " stop " << k.stopAtB);
        std::vector<std::string> log;
        // The top context stops in each row, so the I/O manager is finished with the IRP when it
        // returns and the test can free it.
        RoutineContext ctxA{"A", false, &log, a}, ctxB{"B", k.stopAtB, &log, b},
            ctxTop{"top", true, &log, nullptr};
        PIRP held = nullptr;
        // The lambda refers to this pass's contexts and log, so it is installed anew before each
        // IRP is sent.
        driver.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
            if (d == c) {
                // The flag is set directly, without IoCancelIrp, because completion looks at
                // irp->Cancel when it decides on SL_INVOKE_ON_CANCEL. It must be in place before
                // the IRP completes.
                irp->Cancel = k.cancel;
                return CompleteIrp(irp, k.status);
            }
            // The copy must come before the routine is set, since it clears the next location's
            // Control and with it the invoke flags. Skipping would not do here: the routine is
            // stored in the next location and would overwrite the one the level above had left.
            IoCopyCurrentIrpStackLocationToNext(irp);
            RoutineContext* ctx = d == a ? &ctxA : &ctxB;
            // The mark goes into B's location. When B's owner completes the IRP again, that mark
            // is what A's routine sees, hence "A pending" in the later log. C marks nothing, so B
            // itself is logged without the suffix.
            if (d == b && k.stopAtB) IoMarkIrpPending(irp);
            IoSetCompletionRoutine(irp, Routine, ctx, TRUE, TRUE, TRUE);
            // IoSetCompletionRoutine has just put all three flags into Control, so this narrowing
            // has to follow it.
            if (d == a) IoGetNextIrpStackLocation(irp)->Control = k.aFlags;
            NTSTATUS st = IoCallDriver(Lower(d), irp);
            if (d == b && k.stopAtB) {
                held = irp;
                // The status from below no longer matters: B's routine has stopped completion, so
                // B holds the IRP and must answer STATUS_PENDING. A passes that on to the caller.
                return STATUS_PENDING;
            }
            return st;
        };
        PIRP irp = IoAllocateIrp(a->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // A driver-allocated IRP needs a routine at the top that stops completion. Without one the
        // I/O manager would run past the last location, which is a fault the verifier test
        // provokes on purpose.
        IoSetCompletionRoutine(irp, Routine, &ctxTop, TRUE, TRUE, TRUE);
        NTSTATUS st = IoCallDriver(a, irp);
        EXPECT_EQ(log, k.first);
        if (k.stopAtB) {
            // B owns the IRP now; completing it again carries on from B's level.
            EXPECT_EQ(st, STATUS_PENDING);
            ASSERT_EQ(held, irp);
            // The log restarts here so that it holds only what the second completion runs; B's
            // entry from the first one must not return.
            log.clear();
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            EXPECT_EQ(log, (std::vector<std::string>{"A pending", "top pending"}));
        } else {
            EXPECT_EQ(st, k.status);
        }
        // Allowed because the top routine returned STATUS_MORE_PROCESSING_REQUIRED, which leaves
        // the IRP with its allocator.
        IoFreeIrp(irp);
    }
}

// C alone marks the IRP, yet A and B may both return STATUS_PENDING. B skips its location, so C
// works in B's and its mark lands there. A set no routine, so the I/O manager carries the mark up
// to A's location during completion.
TEST_F(Io, PendingPropagatesToEveryLevelAndTheCallerWaitsOnItsEvent) {
    BuildStack();
    PIRP held = nullptr;
    std::vector<NTSTATUS> returned;
    driver.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
        if (d == c) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        }
        // A copies its location without a routine, B skips its own: neither marks the IRP itself.
        if (d == a)
            IoCopyCurrentIrpStackLocationToNext(irp);
        else
            IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(Lower(d), irp);
        // The inner call returns first, so B's status is recorded before A's and two entries are
        // expected.
        returned.push_back(st);
        return st;
    };
    KEVENT done;
    // A notification event stays signalled once set, so its state can be read after completion
    // without a wait.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    // The preset differs from the final status and from the final count of 0, so a status block
    // written too early would show up in the checks before completion.
    iosb.Status = STATUS_NOT_SUPPORTED;
    iosb.Information = 77;
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, a, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(a, irp), STATUS_PENDING);
    EXPECT_EQ(returned, (std::vector<NTSTATUS>{STATUS_PENDING, STATUS_PENDING}));
    // The caller's preset stays until the request completes.
    EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(iosb.Information, 77u);
    EXPECT_EQ(KeReadStateEvent(&done), 0);
    ASSERT_NE(held, nullptr);
    // The I/O manager owns an IRP built this way. Completing it fills the status block, sets the
    // event and frees the IRP, so there is no IoFreeIrp here and neither held nor irp may be used
    // afterwards.
    CompleteIrp(held, STATUS_SUCCESS, 0);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_TRUE(sim::Pnp(m()).OutstandingIrps().empty());
}

// ---- IoBuildDeviceIoControlRequest ----

TEST_F(Io, BuildDeviceIoControlRequestCopiesBufferedOutputBackOnlyWithoutAnError) {
    PDEVICE_OBJECT d = NewDevice(L"\\Device\\Buffered");
    struct Case {
        BOOLEAN internal;
        ULONG inLength, outLength;
        NTSTATUS status;
        ULONG information;
        // Bytes expected back in the caller's buffer. With Information 3 and success, out becomes
        // A0 A1 A2 followed by five untouched EE bytes; with STATUS_INVALID_PARAMETER and
        // Information 8 it stays EE throughout.
        ULONG copied;
        bool pend;
    };
    const Case cases[] = {
        {FALSE, 4, 8, STATUS_SUCCESS, 8, 8, false},           {TRUE, 8, 8, STATUS_SUCCESS, 3, 3, false},
        {FALSE, 8, 8, STATUS_BUFFER_OVERFLOW, 8, 8, false},  // a warning still copies
        {FALSE, 8, 8, STATUS_INVALID_PARAMETER, 8, 0, false}, {FALSE, 8, 8, STATUS_DEVICE_BUSY, 8, 8, true},
        {FALSE, 8, 0, STATUS_SUCCESS, 0, 0, false},           {FALSE, 8, 8, STATUS_UNSUCCESSFUL, 4, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "status " << std::hex << k.status << " in " << k.inLength << " out " << k.outLength);
        UCHAR in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        UCHAR out[8];
        // EE occurs neither in the input, nor in the fresh pool's CD, nor in the handler's A0 to
        // A7, so each byte of out shows where it came from.
        std::memset(out, 0xEE, sizeof out);
        PIRP held = nullptr;
        auto handler = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(s->MajorFunction, k.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
            EXPECT_EQ(s->Parameters.DeviceIoControl.IoControlCode, 0x222004u);
            EXPECT_EQ(s->Parameters.DeviceIoControl.InputBufferLength, k.inLength);
            EXPECT_EQ(s->Parameters.DeviceIoControl.OutputBufferLength, k.outLength);
            EXPECT_EQ(irp->RequestorMode, KernelMode);
            EXPECT_EQ(s->FileObject, nullptr);
            auto* sb = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            EXPECT_EQ(std::memcmp(sb, in, k.inLength), 0);
            // Bytes beyond the input are not the caller's: fresh pool.
            for (ULONG i = k.inLength; i < k.outLength; ++i) EXPECT_EQ(sb[i], 0xCD) << i;
            // Writes eight bytes whatever the row's lengths. The system buffer is as large as the
            // longer of input and output, so a new row needs at least one length of 8 or this loop
            // runs past the buffer.
            for (ULONG i = 0; i < 8; ++i) sb[i] = static_cast<UCHAR>(0xA0 + i);
            irp->IoStatus.Information = k.information;
            if (k.pend) {
                IoMarkIrpPending(irp);
                // Kept so that the test can complete the request after it has checked that nothing
                // has been copied yet.
                held = irp;
                return STATUS_PENDING;
            }
            return CompleteIrp(irp, k.status, k.information);
        };
        driver.dispatch[IRP_MJ_DEVICE_CONTROL] = handler;
        driver.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = handler;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        iosb.Status = STATUS_NOT_SUPPORTED;
        iosb.Information = 0;
        // The buffers, the event and the status block are written at completion, so they are
        // declared in the loop body that also completes the IRP, also when it pends.
        PIRP irp = IoBuildDeviceIoControlRequest(0x222004, d, in, k.inLength, out, k.outLength, k.internal,
                                                 &done, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS st = IoCallDriver(d, irp);
        if (k.pend) {
            EXPECT_EQ(st, STATUS_PENDING);
            EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);
            // The copy-back belongs to completion: the handler has already filled the system
            // buffer, but the caller's bytes are still the preset.
            EXPECT_EQ(out[0], 0xEE);
            CompleteIrp(held, k.status, k.information);
        } else {
            EXPECT_EQ(st, k.status);
        }
        // The event is expected to be signalled in every row, those with an error status included;
        // a caller waiting on it would otherwise hang.
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        EXPECT_EQ(iosb.Status, k.status);
        EXPECT_EQ(iosb.Information, k.information);
        for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(out[i], i < k.copied ? 0xA0 + i : 0xEE) << i;
    }
    // Checked after all rows, so a system buffer left behind by one that failed or pended would
    // show here as well.
    EXPECT_EQ(m().PoolBytesInUse('BSoI'), 0u);
}

// Injects a failure into the build call and then into IoAllocateIrp, expecting null each time, and
// finally shows that a later request works as usual.
TEST_F(Io, BuildDeviceIoControlRequestFailsCleanlyWhenInjected) {
    PDEVICE_OBJECT d = NewDevice();
    IO_STATUS_BLOCK iosb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The count is 1, so the next call by this name fails; the one after it goes through again.
    m().faults().FailNth("IoBuildDeviceIoControlRequest", 1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(1, d, nullptr, 0, nullptr, 0, TRUE, &done, &iosb), nullptr);
    m().faults().FailNth("IoAllocateIrp", 1);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    // The direct IoAllocateIrp call above has used up its injected failure, so this build
    // succeeds. No dispatch function is set for the request, so TestDriver::Dispatcher completes
    // it with STATUS_SUCCESS.
    PIRP irp = IoBuildDeviceIoControlRequest(1, d, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(d, irp), STATUS_SUCCESS);
}

// ---- cancellation ----

struct CancelSeen {
    int calls = 0;
    // 0xFF is no valid IRQL, so a routine that never ran cannot be taken for one that ran at
    // PASSIVE_LEVEL, which is 0.
    KIRQL irql = 0xFF;
    KIRQL cancelIrql = 0xFF;
    BOOLEAN cancel = FALSE;
    PDEVICE_OBJECT device = nullptr;
};
// A cancel routine gets no context argument, so the record is reached through this pointer. It
// must point at a live CancelSeen before an IRP using CancelRoutine is cancelled.
CancelSeen* g_cancel = nullptr;

// Entered with the cancel spin lock held, and responsible for releasing it. It copies what it
// needs from the IRP first, since the IRP may be gone once completed.
void CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    g_cancel->calls++;
    g_cancel->irql = KeGetCurrentIrql();
    g_cancel->cancelIrql = irp->CancelIrql;
    g_cancel->cancel = irp->Cancel;
    g_cancel->device = device;
    // The lock is released before completion, because completing runs other code that may want the
    // same lock. CancelIrql is the level IoCancelIrp was called at, so the release also lowers the
    // IRQL back to it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteIrp(irp, STATUS_CANCELLED);
}

// Cancels a pending IRP with a cancel routine, then one without, and last one whose driver has
// withdrawn the routine. IoCancelIrp returns TRUE only in the first case, where it found a routine
// to call.
TEST_F(Io, CancelCallsTheRoutineAtDispatchLevelWithTheCancelLockHeld) {
    PDEVICE_OBJECT d = NewDevice();
    CancelSeen seen;
    g_cancel = &seen;
    bool withRoutine = true;
    PIRP held = nullptr;
    driver.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        if (withRoutine) {
            // IoSetCancelRoutine returns the routine that was set before; null shows that a fresh
            // IRP has none.
            EXPECT_EQ(IoSetCancelRoutine(irp, CancelRoutine), nullptr);
        }
        held = irp;
        return STATUS_PENDING;
    };
    for (bool routine : {true, false}) {
        withRoutine = routine;
        IO_STATUS_BLOCK iosb{};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(0x222008, d, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
        EXPECT_EQ(IoCallDriver(d, irp), STATUS_PENDING);
        EXPECT_EQ(IoCancelIrp(irp), routine ? TRUE : FALSE);
        if (routine) {
            // From here on only the record and the status block are examined. The routine has
            // completed the IRP, so irp and held point at memory the I/O manager has taken back.
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
            EXPECT_EQ(seen.cancelIrql, PASSIVE_LEVEL);
            EXPECT_TRUE(seen.cancel);
            EXPECT_EQ(seen.device, d);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        } else {
            // Nothing to call: the IRP stays with its driver, marked cancelled.
            EXPECT_TRUE(held->Cancel);
            EXPECT_EQ(KeReadStateEvent(&done), 0);
            // Cancelling without a routine merely sets the flag. The driver still has to finish
            // the IRP, and may do so with a status other than STATUS_CANCELLED, as here.
            CompleteIrp(held, STATUS_SUCCESS);
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        }
    }
    // The routine is taken atomically: a driver that clears it first owns the IRP.
    withRoutine = true;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x222008, d, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
    IoCallDriver(d, irp);
    // Getting CancelRoutine back means the driver won the exchange and must complete the IRP
    // itself. A null would have meant that cancellation had already taken the routine. The later
    // IoCancelIrp finds nothing to call, so the count stays at 1.
    EXPECT_EQ(IoSetCancelRoutine(held, nullptr), CancelRoutine);
    EXPECT_EQ(IoCancelIrp(held), FALSE);
    EXPECT_EQ(seen.calls, 1);
    CompleteIrp(held, STATUS_CANCELLED);
}

// ---- the verifier ----

TEST_F(Io, VerifierCatchesEveryIrpFault) {
    struct Case {
        const char* name;
        // The category of the expected report; text must then occur somewhere in its message.
        const char* check;
        const char* text;
        std::function<void(Io&)> fragment;
    };
    // A device whose every request goes to `handler`.
    auto device = [](Io& t, Dispatch handler) {
        // Replaces the dispatch function for all of the driver's devices, older ones included, so
        // a fragment should send only to the device returned here.
        t.driver.dispatch[IRP_MJ_DEVICE_CONTROL] = std::move(handler);
        return NewDevice();
    };
    auto send = [](PDEVICE_OBJECT d) {
        IO_STATUS_BLOCK iosb{};
        // The I/O manager frees an IRP built this way when it completes, so fragments that use
        // send must not free it.
        PIRP irp = IoBuildDeviceIoControlRequest(0x222010, d, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
        return IoCallDriver(d, irp);
    };
    // Static, as are sink, held and lock, so that lambdas without captures can use them. Such
    // lambdas are what a plain function pointer or a handler passed on by value needs.
    static RoutineContext stop{"top", true, nullptr, nullptr};
    static std::vector<std::string> sink;
    // Routine appends to the log without checking it, so it needs a real vector; what gathers in
    // it is not examined.
    stop.log = &sink;
    // A driver-allocated IRP with a top routine that stops completion.
    auto own = [](PDEVICE_OBJECT d) {
        // The calling fragment owns the result. The stopping routine leaves the IRP allocated
        // after completion, so the fragment frees it with IoFreeIrp.
        PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Routine, &stop, TRUE, TRUE, TRUE);
        return irp;
    };
    static PIRP held;
    auto pendIt = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    const Case cases[] = {
        {"completed twice", "irp", "completed twice",
         [&](Io& t) {
             PDEVICE_OBJECT d =
                 device(t, [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
             PIRP irp = own(d);
             stop.expectedDevice = nullptr;
             IoCallDriver(d, irp);
             // The top routine kept the IRP allocated, so this counts as a second completion of a
             // live IRP. The next row covers one that has already been freed.
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             IoFreeIrp(irp);
         }},
        {"completed again after the I/O manager freed it", "irp", "after it was completed and freed",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 CompleteIrp(irp, STATUS_SUCCESS);
                 // The first completion ran through to the end and the I/O manager freed the IRP,
                 // so the verifier has to recognise the address of a freed one.
                 IoCompleteRequest(irp, IO_NO_INCREMENT);
                 return STATUS_SUCCESS;
             }));
         }},
        {"pending without the mark", "irp", "returned STATUS_PENDING without IoMarkIrpPending",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 held = irp;
                 return STATUS_PENDING;
             }));
             CompleteIrp(held, STATUS_SUCCESS);
         }},
        {"marked but not returned pending", "irp", "pending but returned 0x00000000",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 IoMarkIrpPending(irp);
                 // CompleteIrp returns the STATUS_SUCCESS it was given, which the expected text
                 // shows as 0x00000000.
                 return CompleteIrp(irp, STATUS_SUCCESS);
             }));
         }},
        {"return disagrees with the completion status", "irp", "returned 0x80000011 but completed",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 CompleteIrp(irp, STATUS_SUCCESS);
                 // STATUS_DEVICE_BUSY is the 0x80000011 in the expected text; the IRP itself
                 // completed with STATUS_SUCCESS.
                 return STATUS_DEVICE_BUSY;
             }));
         }},
        {"reused while in flight", "irp", "reused while in flight",
         [&](Io& t) {
             PDEVICE_OBJECT d = device(t, pendIt);
             PIRP irp = own(d);
             IoCallDriver(d, irp);
             IoReuseIrp(irp, STATUS_SUCCESS);
             // held is the same IRP as irp; it is still completed after the refused reuse so that
             // it can be freed in the ordinary way.
             CompleteIrp(held, STATUS_SUCCESS);
             IoFreeIrp(irp);
         }},
        {"freed while in flight", "irp", "freed while in flight",
         [&](Io& t) {
             PDEVICE_OBJECT d = device(t, pendIt);
             PIRP irp = own(d);
             IoCallDriver(d, irp);
             // This free should be reported and leave the IRP in place: the fragment goes on to
             // complete it and then frees it for real.
             IoFreeIrp(irp);
             CompleteIrp(held, STATUS_SUCCESS);
             IoFreeIrp(irp);
         }},
        {"a driver's IRP completed past its top", "irp", "completed past its last completion routine",
         [&](Io& t) {
             PDEVICE_OBJECT d =
                 device(t, [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
             PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
             // No completion routine is set, so nothing stops completion at the top of this
             // driver-allocated IRP.
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
             IoCallDriver(d, irp);
             IoFreeIrp(irp);
         }},
        {"completed with a cancel routine set", "irp", "cancel routine still set",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 // CancelRoutine is only registered here, never called. A driver has to clear it
                 // before completing, or a late cancel could call it for an IRP that is finished.
                 IoSetCancelRoutine(irp, CancelRoutine);
                 return CompleteIrp(irp, STATUS_SUCCESS);
             }));
         }},
        {"completed before it was sent", "irp", "completed before it was sent",
         [&](Io&) {
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             IoFreeIrp(irp);
         }},
        {"no stack location left", "irp", "no stack location left",
         [&](Io& t) {
             PDEVICE_OBJECT d =
                 device(t, [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoSetNextIrpStackLocation(irp);  // the driver used the only location itself
             IoCallDriver(d, irp);
             IoFreeIrp(irp);
         }},
        {"dispatch returns at a raised IRQL", "irql", "returned at IRQL 2",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 KIRQL old;
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                 return CompleteIrp(irp, STATUS_SUCCESS);
             }));
             // The dispatch routine left the level at DISPATCH_LEVEL, the 2 in the expected text,
             // so the fragment lowers it for the rows that follow.
             KeLowerIrql(PASSIVE_LEVEL);
         }},
        {"dispatch returns holding a spin lock", "spinlock", "returned holding spin lock",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 KIRQL old;
                 KeAcquireSpinLock(&lock, &old);
                 return CompleteIrp(irp, STATUS_SUCCESS);
             }));
             // The saved IRQL was local to the dispatch routine, so PASSIVE_LEVEL is given
             // outright. This undoes both the lock and the raised IRQL that came with it.
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         }},
        {"dispatch returns STATUS_MORE_PROCESSING_REQUIRED", "irp",
         "returned STATUS_MORE_PROCESSING_REQUIRED",
         [&](Io& t) {
             send(device(t, [](PDEVICE_OBJECT, PIRP irp) {
                 CompleteIrp(irp, STATUS_SUCCESS);
                 return STATUS_MORE_PROCESSING_REQUIRED;
             }));
         }},
        {"completion routine returns at a raised IRQL", "irql", "returned at IRQL 2; it ran at 0",
         [&](Io& t) {
             PDEVICE_OBJECT d =
                 device(t, [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
             PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                     KIRQL old;
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     // Stopping completion keeps the IRP with the fragment, which lowers the IRQL
                     // first and then frees it.
                     return STATUS_MORE_PROCESSING_REQUIRED;
                 },
                 nullptr, TRUE, TRUE, TRUE);
             IoCallDriver(d, irp);
             KeLowerIrql(PASSIVE_LEVEL);
             IoFreeIrp(irp);
         }},
        {"buffered Information above the output length", "irp",
         "with Information 8 above its output length 4",
         [&](Io& t) {
             PDEVICE_OBJECT d =
                 device(t, [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS, 8); });
             // Four bytes of output against the handler's Information of 8 give the two numbers in
             // the expected text.
             UCHAR out[4];
             IO_STATUS_BLOCK iosb{};
             IoCallDriver(
                 d, IoBuildDeviceIoControlRequest(0x222010, d, nullptr, 0, out, 4, FALSE, nullptr, &iosb));
         }},
        {"a device's last reference dropped before its deletion", "object", "dropped before IoDeleteDevice",
         [&](Io&) {
             PDEVICE_OBJECT d = NewDevice();
             // Drops the reference the device has had since its creation, which IoDeleteDevice is
             // meant to release.
             ObDereferenceObject(d);
             IoDeleteDevice(d);
         }},
        {"IRP memory not prepared by the I/O manager", "irp",
         "which IoAllocateIrp or IoInitializeIrp did not prepare",
         [&](Io&) {
             // Zeroed stack memory of the right size and alignment for an IRP with one location.
             // It differs from a usable IRP only in never having been through IoAllocateIrp or
             // IoInitializeIrp.
             alignas(16) UCHAR raw[IoSizeOfIrp(1)] = {};
             IoMarkIrpPending(reinterpret_cast<PIRP>(raw));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.fragment(*this);
        EXPECT_TRUE(Reported(k.check, k.text)) << k.name;
    }
}

// A completion routine that sees PendingReturned and returns without marking the IRP is named once.
TEST_F(Io, CompletionRoutineThatDropsPendingIsReportedOnce) {
    BuildStack();
    PIRP held = nullptr;
    // The log may be null because the routine set below ignores its context; Routine itself could
    // not be used with it.
    RoutineContext silent{"B", false, nullptr, b};
    driver.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
        if (d == c) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        }
        if (d == a) {
            // A skips and sets no routine, so B's is the only routine that completion runs and the
            // only one that can be at fault.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(b, irp);
        }
        // B needs a location of its own for C, since a completion routine is to be stored in it.
        // STATUS_SUCCESS has the same value as STATUS_CONTINUE_COMPLETION, so that routine lets
        // completion go on and fails only to pass on the mark.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_SUCCESS; }, &silent, TRUE, TRUE,
            TRUE);
        return IoCallDriver(c, irp);
    };
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, a, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
    EXPECT_EQ(IoCallDriver(a, irp), STATUS_PENDING);
    CompleteIrp(held, STATUS_SUCCESS);
    auto v = TakeViolations();
    // B's dispatch function also returned STATUS_PENDING without a mark in its location. That
    // follows from the same slip and must not be reported a second time.
    ASSERT_EQ(v.size(), 1u) << simtest::Describe(v);
    EXPECT_NE(v[0].message.find("with PendingReturned set but did not call IoMarkIrpPending"),
              std::string::npos);
}

// ---- names and links ----

TEST_F(Io, DeviceNamesAreOneCaseInsensitiveNamespace) {
    struct Case {
        const wchar_t* name;
        NTSTATUS status;
    };
    PDEVICE_OBJECT first = NewDevice(L"\\Device\\Qzwm3517001");
    // The second row differs from the existing name in case alone and still collides. A missing
    // directory gives PATH_NOT_FOUND, while a name without a leading backslash or with nothing
    // after the last one is malformed and gives NAME_INVALID.
    const Case cases[] = {
        {L"\\Device\\Qzwm3517001", STATUS_OBJECT_NAME_COLLISION},
        {L"\\device\\QZWM3517001", STATUS_OBJECT_NAME_COLLISION},
        {L"\\Device\\Qzwm3517002", STATUS_SUCCESS},
        {L"\\Nowhere\\Qzwm3517001", STATUS_OBJECT_PATH_NOT_FOUND},
        {L"Qzwm3517001", STATUS_OBJECT_NAME_INVALID},
        {L"\\Device\\", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& k : cases) {
        UNICODE_STRING u = U(k.name);
        // Starts as a non-null value so that the check after a failure proves IoCreateDevice wrote
        // null, not that it left the variable alone.
        PDEVICE_OBJECT d = reinterpret_cast<PDEVICE_OBJECT>(1);
        EXPECT_EQ(IoCreateDevice(driver.object, 0, &u, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), k.status)
            << simtest::Narrow(k.name);
        if (NT_SUCCESS(k.status))
            IoDeleteDevice(d);
        else
            EXPECT_EQ(d, nullptr);
    }
    // A deleted device's name is free at once, though an open file still holds the old object.
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::detail::IoOpenFile(u"\\Device\\Qzwm3517001", UserMode, GENERIC_READ, &file),
              STATUS_SUCCESS);
    IoDeleteDevice(first);
    EXPECT_FALSE(sim::Pnp(m()).NameExists("\\Device\\Qzwm3517001"));
    // Two device objects exist at this point. The new one owns the name, and the old one lives on
    // through the open file until its handle is closed.
    PDEVICE_OBJECT second = NewDevice(L"\\Device\\Qzwm3517001");
    EXPECT_NE(second, nullptr);
    EXPECT_TRUE(sim::detail::IoIsLiveDevice(first));
    sim::detail::IoCloseFileHandle(file);
    EXPECT_FALSE(sim::detail::IoIsLiveDevice(first));
}

TEST_F(Io, SymbolicLinksResolveAtOpenAndDeletingOneLeavesHandlesAlone) {
    sim::Pnp pnp(m());
    PDEVICE_OBJECT d = NewDevice(L"\\Device\\Target");
    UNICODE_STRING link = U(L"\\DosDevices\\Target1"), target = U(L"\\Device\\Target");
    UNICODE_STRING chain = U(L"\\??\\Chain"), chainTarget = U(L"\\DosDevices\\TARGET1");
    UNICODE_STRING dangling = U(L"\\DosDevices\\Dangling"), missing = U(L"\\Device\\Missing");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&chain, &chainTarget), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&dangling, &missing), STATUS_SUCCESS);  // targets are not checked
    // Differs from the first link in prefix and case, yet is the same name. Links and devices also
    // share one namespace, so the device's own name is refused below in the same way.
    UNICODE_STRING again = U(L"\\??\\target1");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&again, &target), STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING onDevice = U(L"\\Device\\Target");
    EXPECT_EQ(IoCreateSymbolicLink(&onDevice, &target), STATUS_OBJECT_NAME_COLLISION);

    EXPECT_EQ(pnp.Resolve("\\DosDevices\\Target1"), d);
    // Takes two hops: chain leads to \DosDevices\TARGET1, which matches Target1 without regard to
    // case and leads to \Device\Target.
    EXPECT_EQ(pnp.Resolve("\\GLOBAL??\\chain"), d);
    EXPECT_EQ(pnp.Resolve("\\DosDevices\\Dangling"), nullptr);
    EXPECT_EQ(pnp.LinkTarget("\\??\\Target1"), std::optional<std::string>("\\Device\\Target"));
    PFILE_OBJECT f = nullptr;
    // A link whose target is missing and a name that does not exist give the same status. Only a
    // missing directory, as in \Nothing\X, is reported as a bad path.
    EXPECT_EQ(sim::detail::IoOpenFile(u"\\DosDevices\\Dangling", UserMode, 0, &f),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::detail::IoOpenFile(u"\\DosDevices\\Nothing", UserMode, 0, &f),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::detail::IoOpenFile(u"\\Nothing\\X", UserMode, 0, &f), STATUS_OBJECT_PATH_NOT_FOUND);

    // What follows a link's name reaches the device as the file name.
    std::string fileName;
    driver.dispatch[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
        // Length counts bytes, so it is divided by the character size before conversion.
        fileName = simtest::Narrow(fo->FileName.Buffer, fo->FileName.Length / sizeof(WCHAR));
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    ASSERT_EQ(sim::detail::IoOpenFile(u"\\??\\Chain\\Pin0", UserMode, 0, &f), STATUS_SUCCESS);
    // Both links are used up in resolving the name, and only the part after Chain is left for the
    // device.
    EXPECT_EQ(fileName, "\\Pin0");
    EXPECT_EQ(f->DeviceObject, d);

    UNICODE_STRING absent = U(L"\\DosDevices\\Absent");
    EXPECT_EQ(IoDeleteSymbolicLink(&absent), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name exists but belongs to a device, so it is refused as the wrong type. The check that
    // follows confirms that neither failed deletion removed the link.
    EXPECT_EQ(IoDeleteSymbolicLink(&target), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_TRUE(pnp.NameExists("\\DosDevices\\Target1"));
    for (UNICODE_STRING* l : {&link, &chain, &dangling}) EXPECT_EQ(IoDeleteSymbolicLink(l), STATUS_SUCCESS);
    EXPECT_TRUE(pnp.Names("\\DosDevices").empty());
    // The open file does not depend on the link.
    std::vector<UCHAR> closes;
    // Installed just before the handle is closed, so closes records only the two requests this
    // causes, cleanup first.
    driver.dispatch[IRP_MJ_CLEANUP] = driver.dispatch[IRP_MJ_CLOSE] = [&](PDEVICE_OBJECT, PIRP irp) {
        closes.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    sim::detail::IoCloseFileHandle(f);
    EXPECT_EQ(closes, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

// ---- files ----

TEST_F(Io, GetDeviceObjectPointerOpensTheTopOfTheStackAndTheLastDereferenceCloses) {
    PDEVICE_OBJECT named = NewDevice(L"\\Device\\Partner001");
    PDEVICE_OBJECT filter = NewDevice();
    IoAttachDeviceToDeviceStack(filter, named);
    std::vector<std::string> log;
    NTSTATUS createStatus = STATUS_SUCCESS;
    // Requests for the file must arrive at the filter although the name belongs to the device
    // below it; each one is checked for that before it is logged.
    auto record = [&](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(d, filter);
        EXPECT_NE(s->FileObject, nullptr);
        EXPECT_EQ(irp->RequestorMode, KernelMode);
        log.push_back(sim::detail::MajorName(s->MajorFunction));
        return CompleteIrp(irp, s->MajorFunction == IRP_MJ_CREATE ? createStatus : STATUS_SUCCESS);
    };
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver.dispatch[major] = record;
    UNICODE_STRING name = U(L"\\Device\\Partner001");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    EXPECT_EQ(top, filter);
    // The two results differ when something is attached: the file object keeps the device that was
    // named, while the device pointer is the top of the stack, where requests are to be sent.
    EXPECT_EQ(file->DeviceObject, named);
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CREATE"}));
    // The reference on the file object is what the caller got, and dropping it is what closes the
    // file. The device pointer is not released separately.
    ObDereferenceObject(file);
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CREATE", "IRP_MJ_CLEANUP", "IRP_MJ_CLOSE"}));

    // A failed create answers the caller and is followed by nothing.
    log.clear();
    createStatus = STATUS_DELETE_PENDING;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top), STATUS_DELETE_PENDING);
    // A refused create leaves no open file, so no cleanup or close may follow it.
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CREATE"}));
    UNICODE_STRING missing = U(L"\\Device\\Partner002");
    EXPECT_EQ(IoGetDeviceObjectPointer(&missing, FILE_READ_ATTRIBUTES, &file, &top),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A device still initialising cannot be opened.
    createStatus = STATUS_SUCCESS;
    // The flag is set on the named device while the filter above it stays ready, so it is the
    // named device's state that blocks the open.
    named->Flags |= DO_DEVICE_INITIALIZING;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top), STATUS_NO_SUCH_DEVICE);
    named->Flags &= ~DO_DEVICE_INITIALIZING;
    IoDetachDevice(named);
}

// The last dereference at DISPATCH_LEVEL hands the close to a system worker thread.
TEST_F(Io, ALastDereferenceAtDispatchLevelClosesOnAWorkerThread) {
    NewDevice(L"\\Device\\Deferred");
    std::vector<std::string> log;
    // Remembered so that the handler can tell that the close did not run on the thread that
    // dropped the reference.
    PKTHREAD test = KeGetCurrentThread();
    for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE})
        driver.dispatch[major] = [&](PDEVICE_OBJECT, PIRP irp) {
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            EXPECT_NE(KeGetCurrentThread(), test);
            log.push_back(sim::detail::MajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
            return CompleteIrp(irp, STATUS_SUCCESS);
        };
    UNICODE_STRING name = U(L"\\Device\\Deferred");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ObDereferenceObject(file);
    EXPECT_TRUE(log.empty()) << "nothing is dispatched at DISPATCH_LEVEL";
    // The IRQL has to come down before Settle, so that the worker thread can run at PASSIVE_LEVEL
    // and send the two requests.
    KeLowerIrql(old);
    m().Settle();
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CLEANUP", "IRP_MJ_CLOSE"}));
}

// Counts handles and references separately. Two handles and one request in flight hold the file:
// closing the first handle sends nothing, closing the second sends cleanup, and only completing
// the request drops the last reference and sends close.
TEST_F(Io, CleanupFollowsTheLastHandleAndCloseTheLastReference) {
    PDEVICE_OBJECT d = NewDevice(L"\\Device\\Handles");
    std::vector<std::string> log;
    PIRP held = nullptr;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE})
        driver.dispatch[major] = [&](PDEVICE_OBJECT, PIRP irp) {
            log.push_back(sim::detail::MajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            return CompleteIrp(irp, STATUS_SUCCESS);
        };
    driver.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        EXPECT_EQ(irp->RequestorMode, UserMode);
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::detail::IoOpenFile(u"\\Device\\Handles", UserMode, GENERIC_READ, &file), STATUS_SUCCESS);
    sim::detail::IoAddFileHandle(file);
    EXPECT_EQ(sim::detail::IoFileHandleCount(file), 2);
    PIRP irp = sim::detail::IoBuildRequest(nullptr, file, IRP_MJ_DEVICE_CONTROL, UserMode, nullptr);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(sim::detail::IoDispatchRequest(irp), STATUS_PENDING);
    sim::detail::IoCloseFileHandle(file);
    // One of the two handles is still open, so nothing beyond the create has been sent.
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CREATE"}));
    sim::detail::IoCloseFileHandle(file);
    // The request in flight still holds the file object.
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CREATE", "IRP_MJ_CLEANUP"}));
    CompleteIrp(held, STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"IRP_MJ_CREATE", "IRP_MJ_CLEANUP", "IRP_MJ_CLOSE"}));
    // With its last reference gone the file object is no longer known, and the count is -1, not 0.
    EXPECT_EQ(sim::detail::IoFileHandleCount(file), -1);
    // An exclusive device takes one open at a time.
    d->Flags |= DO_EXCLUSIVE;
    PFILE_OBJECT one = nullptr, two = nullptr;
    EXPECT_EQ(sim::detail::IoOpenFile(u"\\Device\\Handles", UserMode, 0, &one), STATUS_SUCCESS);
    EXPECT_EQ(sim::detail::IoOpenFile(u"\\Device\\Handles", UserMode, 0, &two), STATUS_ACCESS_DENIED);
    sim::detail::IoCloseFileHandle(one);
}

// ---- shutdown and unload ----

TEST_F(Io, ShutdownNotificationGoesToRegisteredDevicesLastFirst) {
    PDEVICE_OBJECT d1 = NewDevice(), d2 = NewDevice(), d3 = NewDevice();
    std::vector<PDEVICE_OBJECT> got;
    driver.dispatch[IRP_MJ_SHUTDOWN] = [&](PDEVICE_OBJECT d, PIRP irp) {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        got.push_back(d);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    for (PDEVICE_OBJECT d : {d1, d2, d3}) EXPECT_EQ(IoRegisterShutdownNotification(d), STATUS_SUCCESS);
    EXPECT_TRUE(d1->Flags & DO_SHUTDOWN_REGISTERED);
    IoUnregisterShutdownNotification(d2);
    IoDeleteDevice(d3);
    m().faults().FailNth("IoRegisterShutdownNotification", 1);
    // The failed attempt must leave no entry behind; otherwise d2 would be notified twice after
    // the successful one.
    EXPECT_EQ(IoRegisterShutdownNotification(d2), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoRegisterShutdownNotification(d2), STATUS_SUCCESS);
    sim::Pnp(m()).Shutdown();
    EXPECT_EQ(got, (std::vector<PDEVICE_OBJECT>{d2, d1}));
}

TEST_F(Io, UnloadReportsWhatTheDriverLeftBehind) {
    static PIRP leaked;
    static UNICODE_STRING link, target;
    link = U(L"\\DosDevices\\Leftover");
    target = U(L"\\Device\\Leftover");
    // Keeps TestDriver::Unload from deleting the device, so that it is still there to be reported.
    driver.deleteDevicesAtUnload = false;
    PDEVICE_OBJECT d = NewDevice(L"\\Device\\Leftover");
    // The driver's own code makes the link and the IRP.
    static KTIMER timer;
    // These calls take no driver object, unlike IoCreateDevice, so they are made inside a dispatch
    // routine, where the driver's code is the one running.
    driver.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCreateSymbolicLink(&link, &target);
        leaked = IoAllocateIrp(1, FALSE);
        KeInitializeTimer(&timer);
        LARGE_INTEGER due;
        // A negative due time is relative to now. It lies far enough ahead for the timer still to
        // be queued when the driver unloads.
        due.QuadPart = -10 * sim::kSecond;
        KeSetTimer(&timer, due, nullptr);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    IO_STATUS_BLOCK iosb{};
    IoCallDriver(d, IoBuildDeviceIoControlRequest(1, d, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb));
    sim::Pnp(m()).UnloadDriver("TestDrv");
    EXPECT_EQ(driver.unloads, 1);
    auto v = TakeViolations();
    // Looks for one report by category and part of its message. An empty text matches any message,
    // so the pool line below only asks for some report in that category.
    auto has = [&](const std::string& check, const std::string& text) {
        for (auto& x : v)
            if (x.check == check && x.message.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("io", "left device '\\Device\\Leftover' at unload")) << simtest::Describe(v);
    EXPECT_TRUE(has("io", "left symbolic link '\\DosDevices\\Leftover'")) << simtest::Describe(v);
    EXPECT_TRUE(has("irp", "allocated by driver TestDrv still outstanding at unload"))
        << simtest::Describe(v);
    EXPECT_TRUE(has("pool", "")) << simtest::Describe(v);
    EXPECT_TRUE(has("timer", "still queued at unload of driver TestDrv")) << simtest::Describe(v);
    // The test now clears away by hand what the driver left: the queued timer, the IRP and the
    // device.
    KeCancelTimer(&timer);
    IoFreeIrp(leaked);
    IoDeleteDevice(d);
    EXPECT_FALSE(sim::Pnp(m()).NameExists("\\Driver\\TestDrv"));
}

TEST_F(Io, AReferenceKeptPastUnloadIsReportedAndTheObjectGoesWithIt) {
    PDEVICE_OBJECT d = NewDevice(L"\\Device\\Kept");
    // Nothing is attached, so the device itself comes back, with one extra reference that the test
    // now owes.
    EXPECT_EQ(IoGetAttachedDeviceReference(d), d);
    sim::Pnp(m()).UnloadDriver("TestDrv");  // the driver deletes its device
    EXPECT_TRUE(
        Reported("object", "device '\\Device\\Kept' of driver TestDrv still has 1 reference(s) at unload"));
    // IoDeleteDevice has run during the unload, but the extra reference keeps the object until it
    // is dropped below.
    EXPECT_TRUE(sim::detail::IoIsLiveDevice(d));
    ObDereferenceObject(d);
    EXPECT_FALSE(sim::detail::IoIsLiveDevice(d));
    EXPECT_FALSE(sim::Pnp(m()).NameExists("\\Driver\\TestDrv"));
}

TEST_F(Io, DriverEntryGetsItsServiceKeyAndIsCalledOncePerLoad) {
    EXPECT_EQ(driver.registryPath, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv");
    EXPECT_EQ(sim::Pnp(m()).LoadDriver("TestDrv"), STATUS_SUCCESS);  // already loaded: no second entry
    EXPECT_TRUE(sim::Pnp(m()).NameExists("\\Driver\\TestDrv"));
    // Every request goes through the driver's own table.
    PDEVICE_OBJECT d = NewDevice();
    // Overwrites the slot that Entry had pointed at Dispatcher. STATUS_NOT_IMPLEMENTED can then
    // come only from this function, since Dispatcher would have completed the request with
    // STATUS_SUCCESS.
    driver.object->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        return CompleteIrp(irp, STATUS_NOT_IMPLEMENTED);
    };
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(
        IoCallDriver(d, IoBuildDeviceIoControlRequest(1, d, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb)),
        STATUS_NOT_IMPLEMENTED);
}

}  // namespace
