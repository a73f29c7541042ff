// Objects and handles: handle values, ObReferenceObjectByHandle's type, access and mode checks, and the one
// object behind a Win32 event handle and the KEVENT a driver references.
#include <wdm.h>
#include <windows.h>

#include <string>

#include "platform/io_fixture.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

class Objects : public MachineTest {
  protected:
    sim::Win32 w{m()};
    sim::Process p = w.NewProcess("client");
};

NTSTATUS Reference(HANDLE h, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object) {
    *object = nullptr;
    // The output is cleared first, so after a failure callers can rely on null and dereference
    // just what they received. No handle information is requested.
    return ObReferenceObjectByHandle(h, access, type, mode, object, nullptr);
}

// Does nothing; it exists so that a system thread, and with it a kernel handle, can be created.
void SystemThread(PVOID) {}

TEST_F(Objects, UserHandlesAreSmallMultiplesOfFourThatSurviveSignExtension) {
    sim::ActAs as(p);
    HANDLE previous = nullptr;
    for (int i = 0; i < 5; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        auto v = reinterpret_cast<uint64_t>(h);
        EXPECT_EQ(v % 4, 0u);
        EXPECT_GT(v, 0u);
        EXPECT_LT(v, 0x10000u);
        // The handles stay open during the loop, so no value can be reused and each must be
        // greater than the last.
        EXPECT_GT(v, reinterpret_cast<uint64_t>(previous));
        // What a 32-bit caller stores in a 64-bit field: the low half, sign-extended.
        auto extended =
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
        // Values below 0x10000 have bit 31 clear, so extending them adds zeros: 0x14 stays 0x14. A
        // value with bit 31 set would gain 32 leading ones and no longer match.
        EXPECT_EQ(extended, v);
        previous = h;
    }
    // One handle for each pass of the loop, none of them closed.
    EXPECT_EQ(p.HandleCount(), 5u);
    for (auto& info : p.Handles()) EXPECT_EQ(info.type, "event");
}

TEST_F(Objects, ReferenceByHandleChecksHandleTypeAccessAndMode) {
    HANDLE kernelThread = nullptr;
    // Created before acting as the client, so the handle is a kernel one and not an entry among
    // the client's handles.
    ASSERT_EQ(PsCreateSystemThread(&kernelThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SystemThread,
                                   nullptr),
              STATUS_SUCCESS);
    // The top bit marks a kernel handle, which a user-mode reference must refuse.
    EXPECT_NE(reinterpret_cast<uint64_t>(kernelThread) >> 63, 0u);
    sim::ActAs as(p);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Objects.Event");
    // A second handle to the same named event, granted SYNCHRONIZE alone. It separates the access
    // check from the type check: the object is right but the right to modify it is missing.
    HANDLE syncOnly = OpenEventW(SYNCHRONIZE, FALSE, L"Objects.Event");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE theirs;
    {
        // Handle values belong to one process and can repeat in another. The client holds three
        // handles, so the loop keeps the fourth one made here, a value that matches nothing in the
        // client. A smaller one could name one of the client's own objects.
        sim::Process other = w.NewProcess("other");
        sim::ActAs inOther(other);
        for (int i = 0; i < 4; ++i)
            theirs = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // beyond the client's
    }
    // A 32-bit caller's handle as it arrives in a 64-bit request field.
    HANDLE extended = reinterpret_cast<HANDLE>(
        static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uint64_t>(event)))));
    struct Case {
        const char* what;
        HANDLE handle;
        ACCESS_MASK access;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    // The syncOnly handle appears twice, with only the mode changed: KernelMode skips the access
    // check, so the same request succeeds. 0x7FF0 is a multiple of four and looks like a handle,
    // but was not handed out. The current-thread pseudo handle is accepted from user mode although
    // real kernel handles are not.
    const Case cases[] = {
        {"event", event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, STATUS_SUCCESS},
        {"sign-extended", extended, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, STATUS_SUCCESS},
        {"any type", event, SYNCHRONIZE, nullptr, UserMode, STATUS_SUCCESS},
        {"wrong type", mutex, SYNCHRONIZE, *ExEventObjectType, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"access not granted", syncOnly, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
         STATUS_ACCESS_DENIED},
        {"kernel mode is trusted", syncOnly, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode,
         STATUS_SUCCESS},
        {"not a handle", reinterpret_cast<HANDLE>(0x7FF0), 0, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"null", nullptr, 0, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"another process's handle", theirs, 0, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"kernel handle from user mode", kernelThread, 0, *PsThreadType, UserMode, STATUS_INVALID_HANDLE},
        {"kernel handle from kernel mode", kernelThread, 0, *PsThreadType, KernelMode, STATUS_SUCCESS},
        {"the current thread", NtCurrentThread(), 0, *PsThreadType, UserMode, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        PVOID object = nullptr;
        EXPECT_EQ(Reference(c.handle, c.access, c.type, c.mode, &object), c.expected) << c.what;
        // An object is returned exactly when the call succeeds, so each success below is paired
        // with one dereference and a failure with none.
        EXPECT_EQ(object != nullptr, c.expected == STATUS_SUCCESS) << c.what;
        if (object) ObDereferenceObject(object);
    }
    PVOID a = nullptr;
    PVOID b = nullptr;
    Reference(event, 0, *ExEventObjectType, UserMode, &a);
    Reference(extended, 0, *ExEventObjectType, UserMode, &b);
    // Equal pointers show that the extended handle reaches the very same event. The two references
    // are still separate, so each needs its own release.
    EXPECT_EQ(a, b);
    ObDereferenceObject(a);
    ObDereferenceObject(b);
    PVOID thread = nullptr;
    Reference(NtCurrentThread(), 0, *PsThreadType, UserMode, &thread);
    EXPECT_EQ(thread, KeGetCurrentThread());
    ObDereferenceObject(thread);
    ZwClose(kernelThread);
}

// Signals the event from one side and observes it from the other, in both directions, to show that
// both names lead to one state.
TEST_F(Objects, TheReferencedEventIsTheWin32EventAndOutlivesItsHandle) {
    sim::ActAs as(p);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(Reference(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object), STATUS_SUCCESS);
    auto* kevent = static_cast<PKEVENT>(object);
    KeSetEvent(kevent, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // auto-reset: the wait consumed it
    SetEvent(event);
    EXPECT_EQ(KeReadStateEvent(kevent), 1);
    ResetEvent(event);
    EXPECT_EQ(KeReadStateEvent(kevent), 0);
    // Closes the last handle while the pointer is still referenced, so the two calls after it work
    // on an object that no handle names any more.
    CloseHandle(event);
    // The driver's reference keeps the object.
    KeSetEvent(kevent, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(kevent), 1);
    ObDereferenceObject(object);
}

TEST_F(Objects, AReferenceNeverReleasedIsReportedAtShutdown) {
    PVOID object = nullptr;
    {
        // The scope ends before the shutdown. The handle is left open as well, yet exactly one
        // violation is expected: the open handle is not reported, the missing dereference is.
        sim::ActAs as(p);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(Reference(event, 0, *ExEventObjectType, UserMode, &object), STATUS_SUCCESS);
    }
    auto v = ShutDown();
    ASSERT_EQ(v.size(), 1u) << simtest::Describe(v);
    EXPECT_EQ(v[0].check, "object");
    EXPECT_NE(v[0].message.find("event object"), std::string::npos);
}

TEST_F(Objects, ReferenceByHandleCanBeMadeToFail) {
    sim::ActAs as(p);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The fault applies to the next call and is then used up, so the same reference succeeds on
    // the second try.
    m().faults().FailNth("ObReferenceObjectByHandle", 1);
    PVOID object = nullptr;
    EXPECT_FALSE(NT_SUCCESS(Reference(event, 0, *ExEventObjectType, UserMode, &object)));
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Reference(event, 0, *ExEventObjectType, UserMode, &object), STATUS_SUCCESS);
    ObDereferenceObject(object);
}

// ---- work items ----

class WorkItems : public MachineTest {
  public:
    // Work routines and DPCs are plain function pointers and cannot capture the fixture, so they
    // reach it through this pointer, which SetUp sets before anything is queued.
    static inline WorkItems* self = nullptr;
    iotest::TestDriver driver;
    PDEVICE_OBJECT device = nullptr;
    std::vector<std::string> log;
    PIO_WORKITEM item = nullptr;
    KEVENT gate;

    void SetUp() override {
        self = this;
        driver.entry = [this](PDRIVER_OBJECT) {
            device = iotest::NewDevice(L"\\Device\\WorkItemTest");
            return STATUS_SUCCESS;
        };
        ASSERT_EQ(driver.Load(m()), STATUS_SUCCESS);
        // A notification event stays set until it is cleared, so setting it once releases current
        // and later waiters alike. It starts unset, which lets a test hold a routine at a known
        // point.
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
    }

    static void Record(PDEVICE_OBJECT d, PVOID context) {
        auto* what = static_cast<const char*>(context);
        // The entry records three facts in one string: which call ran, whether it got the
        // fixture's device, and the IRQL it ran at.
        self->log.push_back(std::string(what) + (d == self->device ? " on the device" : " elsewhere") +
                            " at " + std::to_string(KeGetCurrentIrql()));
    }
};

TEST_F(WorkItems, ARoutineQueuedAtDispatchLevelRunsAtPassiveLevelOnAWorkerThread) {
    item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    // Static so that the lambdas, which capture nothing, can store into them.
    static PKTHREAD queuedFrom;
    static PKTHREAD ranOn;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            queuedFrom = KeGetCurrentThread();
            // Queued from inside the DPC, at dispatch level. The item arrives as the DPC's context
            // because the lambda cannot capture it.
            IoQueueWorkItem(
                static_cast<PIO_WORKITEM>(c),
                [](PDEVICE_OBJECT d, PVOID) {
                    ranOn = KeGetCurrentThread();
                    Record(d, const_cast<char*>("routine"));
                },
                DelayedWorkQueue, nullptr);
        },
        item);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Lets the DPC and then the work routine run. The DPC is a local variable, so this has to
    // happen before the function returns.
    m().Settle();
    // IRQL 0 is passive level, so the routine did not inherit the level it was queued at.
    EXPECT_EQ(log, std::vector<std::string>{"routine on the device at 0"});
    EXPECT_NE(ranOn, queuedFrom);
    EXPECT_NE(ranOn, KeGetCurrentThread());
    // An item can be queued again once its routine ran.
    IoQueueWorkItem(item, Record, CriticalWorkQueue, const_cast<char*>("again"));
    m().Settle();
    EXPECT_EQ(log.size(), 2u);
    IoFreeWorkItem(item);
}

// The queued item keeps the device object: a routine may run after its driver deleted the device.
TEST_F(WorkItems, TheDeviceOutlivesItsDeletionUntilTheRoutineReturned) {
    item = IoAllocateWorkItem(device);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT d, PVOID) {
            // Holds the routine in the middle of its run until the test has deleted the device and
            // opened the gate.
            KeWaitForSingleObject(&self->gate, Executive, KernelMode, FALSE, nullptr);
            // The device's memory is still there.
            self->log.push_back(d->DriverObject == self->driver.object ? "device alive" : "device changed");
            IoFreeWorkItem(self->item);  // its own routine may free the item
        },
        DelayedWorkQueue, nullptr);
    // Runs the routine as far as its wait, so that the deletion below happens while it is in
    // progress.
    m().Settle();
    IoDeleteDevice(device);
    // Deletion removes the name at once, although the object itself stays until the routine
    // returns.
    EXPECT_FALSE(sim::Pnp(m()).NameExists("\\Device\\WorkItemTest"));
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    m().Settle();
    EXPECT_EQ(log, std::vector<std::string>{"device alive"});
}

// The first routine waits for a gate that the second one opens. If routines ran strictly one after
// another, neither would finish, and the log would stay empty.
TEST_F(WorkItems, ARoutineThatWaitsDoesNotHoldUpTheNext) {
    PIO_WORKITEM first = IoAllocateWorkItem(device);
    PIO_WORKITEM second = IoAllocateWorkItem(device);
    IoQueueWorkItem(
        first,
        [](PDEVICE_OBJECT, PVOID) {
            KeWaitForSingleObject(&self->gate, Executive, KernelMode, FALSE, nullptr);
            self->log.push_back("first");
        },
        DelayedWorkQueue, nullptr);
    IoQueueWorkItem(
        second,
        [](PDEVICE_OBJECT, PVOID) {
            self->log.push_back("second");
            KeSetEvent(&self->gate, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, nullptr);
    m().Settle();
    // Reverse of the queueing order: the second logs before it opens the gate, and the first logs
    // after its wait.
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
    IoFreeWorkItem(first);
    IoFreeWorkItem(second);
}

TEST_F(WorkItems, MisuseIsReportedAndAllocationCanFail) {
    m().faults().FailNth("IoAllocateWorkItem", 1);
    EXPECT_EQ(IoAllocateWorkItem(device), nullptr);
    item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    auto wait = [](PDEVICE_OBJECT, PVOID) {
        KeWaitForSingleObject(&self->gate, Executive, KernelMode, FALSE, nullptr);
    };
    IoQueueWorkItem(item, wait, DelayedWorkQueue, nullptr);
    // Nothing has settled since the first call, so the item is still waiting to run and this
    // second queueing is the misuse.
    IoQueueWorkItem(item, wait, DelayedWorkQueue, nullptr);
    EXPECT_TRUE(Reported("workitem", "queued again before its routine ran"));
    IoFreeWorkItem(item);
    EXPECT_TRUE(Reported("workitem", "freed while queued"));
    // With the gate open the routine can finish, so the item is no longer queued when it is freed
    // below.
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    m().Settle();
    IoFreeWorkItem(item);
    // An item still queued when the machine stops is a failure.
    item = IoAllocateWorkItem(device);
    // The gate is still set from the earlier step. Without clearing it the routine would pass
    // straight through and nothing would be left queued at shutdown.
    KeClearEvent(&gate);
    IoQueueWorkItem(item, wait, DelayedWorkQueue, nullptr);
    m().Settle();
    bool reported = false;
    // Looks through all violations for the one about the item, since the shutdown may report
    // others beside it.
    for (auto& v : ShutDown())
        reported = reported || (v.check == "workitem" && v.message.find("still queued") != std::string::npos);
    EXPECT_TRUE(reported);
}

}  // namespace
