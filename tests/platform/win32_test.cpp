// Win32 user mode: events, waits, mutexes, threads, critical sections, global memory, time, processes and
// programs, the registry API; files and DeviceIoControl against a small test driver (all four methods, the
// copy-back rule, overlapped requests, cancellation, cleanup, process exit).
#include <wdm.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/io_fixture.h"
#include "sim/process.h"
#include "sim/registry.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// Base fixture of the tests here. The tests call the ordinary Win32 functions directly and turn to
// the sim::Win32 member for what that API does not offer: making processes, registering programs,
// and counting handles, locked MDLs and requests in flight. Win32Registry and UserIo derive from
// it and add a registry view and a test driver.
class Win32 : public MachineTest {
  protected:
    // Built after the MachineTest base and before the members of derived fixtures. UserIo depends
    // on that order, because its app member is initialised by a call on this object.
    sim::Win32 w{m()};
};

// ---- events and waits ----

TEST_F(Win32, EventsResetAsCreated) {
    // One event configuration: how it is created, how often it is set afterwards, and how many
    // polls it should then satisfy.
    struct Case {
        BOOL manual;
        BOOL initial;
        int sets;
        int satisfied;  // of three zero-time waits
    };
    // Two sets of an auto-reset event leave one signal: the first poll takes it and the other two
    // time out, so the last row expects 1. A manual event set twice stays signalled and satisfies
    // 3.
    const Case cases[] = {{TRUE, FALSE, 0, 0},  {TRUE, TRUE, 0, 3},  {TRUE, FALSE, 2, 3},
                          {FALSE, FALSE, 0, 0}, {FALSE, TRUE, 0, 1}, {FALSE, FALSE, 2, 1}};
    for (const Case& c : cases) {
        HANDLE e = CreateEventA(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < c.sets; ++i) EXPECT_TRUE(SetEvent(e));
        int ok = 0;
        // The comparison yields 0 or 1, so the sum counts the satisfied waits. A timeout of 0
        // makes each wait a poll that cannot block the test.
        for (int i = 0; i < 3; ++i) ok += WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
        EXPECT_EQ(ok, c.satisfied) << "manual " << c.manual << " initial " << c.initial << " sets " << c.sets;
        // In some rows the event is already unsignalled here, and the reset must still succeed.
        // The poll after it has to time out whichever row is running.
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST_F(Win32, WaitAnyTakesTheLowestSignalledIndexAndConsumesOnlyIt) {
    // All three are auto-reset and start unsignalled, so a satisfied wait leaves a visible trace:
    // the signal it used is gone.
    HANDLE autos[3];
    for (auto& h : autos) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Set in the order 2, 1 to show that the index decides, not the order of the sets: the waits
    // return 1, then 2. Two signals allow two infinite waits; the third must use a timeout of 0,
    // as nothing is left to wake it.
    SetEvent(autos[2]);
    SetEvent(autos[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, autos, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, autos, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, autos, FALSE, 0), WAIT_TIMEOUT);
    // A manual event ahead of an auto-reset one keeps winning and leaves the other signalled.
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // The manual event stands at index 0, so a wait-any can be satisfied without looking at the
    // auto-reset one behind it.
    HANDLE mixed[2] = {manual, autos[0]};
    SetEvent(autos[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
    // Proves that the two wait-any calls left this signal alone. The poll consumes it, which is
    // why the event is set again before the wait-all.
    EXPECT_EQ(WaitForSingleObject(autos[0], 0), WAIT_OBJECT_0);
    // Wait-all needs every object and consumes every auto-reset one.
    SetEvent(autos[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autos[0], 0), WAIT_TIMEOUT);
    // The manual event is still signalled, but the auto-reset one was consumed by the first
    // wait-all, so one missing object is enough to time out.
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, TRUE, 0), WAIT_TIMEOUT);
}

TEST_F(Win32, WaitsFailOnBadArgumentsAndTimeOutOnTheClockTick) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The valid handle comes first, so the failure shows that checking does not stop at the first
    // entry.
    HANDLE bad[2] = {e, reinterpret_cast<HANDLE>(0x7FF0)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // One more than MAXIMUM_WAIT_OBJECTS, which is 64. The entries are copies of one valid handle,
    // so the handles themselves give no reason for an invalid handle error.
    HANDLE many[65];
    for (auto& h : many) h = e;
    EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
    // Naming the same object twice is refused for a wait-all, even though the handle is valid and
    // the count is in range.
    HANDLE same[2] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, same, TRUE, 0), WAIT_FAILED);
    // Time is counted in units of 100 ns. 20 ms is 200000 units, which lies past the first tick at
    // 156250, so the wait ends at 312500. The exact difference holds only if the start lies on a
    // tick.
    sim::Time start = m().Now();
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    EXPECT_EQ(m().Now() - start, 2 * 156250);  // 20 ms ends at the second 15.625 ms tick
}

// Argument block for SleepThenReturnProc. It and the log live on the test's stack, so the test has
// to wait for the thread before it returns.
struct SleepThenReturn {
    // May be null, in which case the thread goes straight to its sleep.
    HANDLE go;
    DWORD code;
    std::vector<std::string>* log;
};

// The sleep leaves a gap between the go signal and the end of the thread, so a waiter on the
// thread handle really has to block. The log entry is made before the return, so it must be there
// once the handle is signalled.
DWORD WINAPI SleepThenReturnProc(LPVOID p) {
    auto* c = static_cast<SleepThenReturn*>(p);
    if (c->go) WaitForSingleObject(c->go, INFINITE);
    Sleep(50);
    c->log->push_back("thread ends");
    return c->code;
}

TEST_F(Win32, AThreadHandleIsSignalledWhenTheThreadEnds) {
    std::vector<std::string> log;
    SleepThenReturn ctx{CreateEventW(nullptr, FALSE, FALSE, nullptr), 7, &log};
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, SleepThenReturnProc, &ctx, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    // Neither object is signalled yet: the thread is blocked on the event, and the event has not
    // been set.
    HANDLE both[2] = {t, ctx.go};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    // The thread returns 7, which differs from STILL_ACTIVE (259), so the two readings of the exit
    // code cannot be confused.
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    SetEvent(ctx.go);
    // This waits on the thread alone. With the auto-reset event included, the test could take the
    // signal meant for the thread, which would then never go on.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(log, std::vector<std::string>{"thread ends"});
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(Win32, ThreadPrioritiesAreRecorded) {
    // Restricts the call log to this one function, so the GetThreadPriority calls below do not add
    // to the count checked at the end.
    m().calls().Select({"SetThreadPriority"});
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(w.ThreadPriority(GetCurrentThreadId()), THREAD_PRIORITY_TIME_CRITICAL);
    // For a process outside the real-time class, a time-critical thread runs at kernel priority
    // 15, whatever the base priority of its process.
    EXPECT_EQ(KeQueryPriorityThread(KeGetCurrentThread()), 15);
    // Outside the real-time class the accepted values are -2 to 2 and the two extremes, -15 and
    // 15, so 7 is refused.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // One accepted call and one refused call: a call that fails is logged too.
    EXPECT_EQ(m().calls().Entries().size(), 2u);
}

TEST_F(Win32, CreationsCanBeMadeToFail) {
    // Pairs a fault point's name with a call that goes through it.
    struct Case {
        const char* point;
        std::function<bool()> create;  // true when it succeeded
    };
    const Case cases[] = {
        {"CreateEvent", [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr) != nullptr; }},
        {"CreateThread",
         [] {
             return CreateThread(
                        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr) != nullptr;
         }},
        {"GlobalAlloc", [] { return GlobalAlloc(GHND, 64) != nullptr; }},
    };
    for (const Case& c : cases) {
        // Counting starts when the fault is armed: call 1 succeeds, call 2 fails and call 3
        // succeeds again. The third call shows that the fault fires once and does not stick.
        m().faults().FailNth(c.point, 2);
        EXPECT_TRUE(c.create()) << c.point;
        // Cleared so that the error read afterwards must come from the failing call and not from
        // an earlier one.
        SetLastError(0);
        EXPECT_FALSE(c.create()) << c.point;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << c.point;
        EXPECT_TRUE(c.create()) << c.point;
    }
    // Gives the threads created by the CreateThread row the chance to run to their end before the
    // fixture goes.
    m().Settle();
}

// ---- mutexes and named objects ----

TEST_F(Win32, NamedMutexesAreSharedByEveryProcessOfTheMachine) {
    // Two separate processes are needed because the name must be found across process boundaries,
    // while each handle belongs to the process that made it.
    sim::Process first = w.NewProcess("first");
    sim::Process second = w.NewProcess("second");
    // Deliberately not closed by the test. The termination of the first process has to close it,
    // and that is what removes the name.
    HANDLE created;
    first.Run([&] {
        created = CreateMutexW(nullptr, FALSE, L"QzSettings.Single");
        ASSERT_NE(created, nullptr);
        // CreateMutex returns a handle whether the mutex is new or not, so the last error is the
        // only way for a caller to tell. It must therefore be reset to success for a new one.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    });
    second.Run([&] {
        // The lookup ignores case, while NamedObjects below still gives the name as the creator
        // spelled it.
        HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"qzsettings.single");
        EXPECT_NE(opened, nullptr);
        HANDLE again = CreateMutexW(nullptr, FALSE, L"QzSettings.Single");
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // Another type under the name is refused.
        EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"QzSettings.Single"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // Both handles of this process go here, so the first process holds the last one. The name
        // must survive these two closes.
        CloseHandle(opened);
        CloseHandle(again);
    });
    EXPECT_EQ(w.NamedObjects(), std::vector<std::string>{"QzSettings.Single"});
    // The name goes with its last handle: here the first process's, closed at its end.
    first.Terminate(0);
    second.Run([&] {
        EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"QzSettings.Single"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    });
    EXPECT_TRUE(w.NamedObjects().empty());
}

// Arguments for TakeMutexAndEnd: the mutex to take, and an event by which the thread says that it
// has it.
struct MutexUser {
    HANDLE mutex;
    HANDLE owned;
};

// Takes the mutex twice and releases it once, so the recursion count is 2 - 1 = 1 when the thread
// ends. That remaining ownership makes the mutex abandoned.
DWORD WINAPI TakeMutexAndEnd(LPVOID p) {
    auto* c = static_cast<MutexUser*>(p);
    WaitForSingleObject(c->mutex, INFINITE);
    WaitForSingleObject(c->mutex, INFINITE);  // recursive
    EXPECT_TRUE(ReleaseMutex(c->mutex));
    SetEvent(c->owned);
    return 0;  // ends still owning it once
}

TEST_F(Win32, MutexesBelongToAThreadAndAreAbandonedWhenItEnds) {
    MutexUser c{CreateMutexW(nullptr, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, TakeMutexAndEnd, &c, 0, nullptr);
    WaitForSingleObject(c.owned, INFINITE);
    // The other thread may or may not have ended by now. Either way this thread has not acquired
    // the mutex and may not release it.
    EXPECT_FALSE(ReleaseMutex(c.mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // Abandonment comes with the end of the thread, so the zero-time wait that follows must not
    // run before it.
    WaitForSingleObject(t, INFINITE);
    // An abandoned result still grants ownership. With the recursive wait after it the count is 2,
    // so two releases succeed and the third fails.
    EXPECT_EQ(WaitForSingleObject(c.mutex, 0), WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForSingleObject(c.mutex, 0), WAIT_OBJECT_0);  // recursion by the new owner
    EXPECT_TRUE(ReleaseMutex(c.mutex));
    EXPECT_TRUE(ReleaseMutex(c.mutex));
    EXPECT_FALSE(ReleaseMutex(c.mutex));
}

// ---- critical sections ----

struct SectionUser {
    // Both pointers are borrowed from the test's stack. The test waits for the thread before they
    // go out of scope.
    CRITICAL_SECTION* cs;
    std::vector<std::string>* log;
};

// Logs while inside the section, so the position of the entry shows when the section was granted.
DWORD WINAPI EnterAndLog(LPVOID p) {
    auto* c = static_cast<SectionUser*>(p);
    EnterCriticalSection(c->cs);
    c->log->push_back("other entered");
    LeaveCriticalSection(c->cs);
    return 0;
}

TEST_F(Win32, CriticalSectionsAreRecursiveAndExclude) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    std::vector<std::string> log;
    SectionUser c{&cs, &log};
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner enters again, as bufferSwitch inside start does
    // The count is what keeps the section held after a single leave: 2 falls to 1, and the other
    // thread has to stay out until it reaches 0.
    EXPECT_EQ(cs.RecursionCount, 2);
    HANDLE t = CreateThread(nullptr, 0, EnterAndLog, &c, 0, nullptr);
    // Lets the new thread run up to the section. Without this time an empty log would only show
    // that the thread had not started.
    m().RunFor(100 * sim::kMillisecond);
    EXPECT_TRUE(log.empty());
    LeaveCriticalSection(&cs);
    m().RunFor(100 * sim::kMillisecond);
    EXPECT_TRUE(log.empty());
    // Written before the final leave, while this thread still holds the section. Logging after it
    // would let the other thread's entry come first.
    log.push_back("owner left");
    LeaveCriticalSection(&cs);
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(log, (std::vector<std::string>{"owner left", "other entered"}));
    // The other thread has ended and left the section, so the try succeeds at once, and the
    // section is free again when it is deleted.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// Each misuse is recorded as a report and control comes back to the test, so the three can follow
// one another: leaving without owning, deleting while held, and entering after the deletion.
TEST_F(Win32, CriticalSectionMisuseIsReported) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(Reported("critical section", "does not own it"));
    EnterCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EXPECT_TRUE(Reported("critical section", "which is held"));
    EnterCriticalSection(&cs);
    EXPECT_TRUE(Reported("critical section", "not an initialised critical section"));
}

// ---- global memory ----

TEST_F(Win32, GlobalMemoryIsZeroFilledUserMemoryWhoseSizeMayExceedTheRequest) {
    // The granularity is the unit to which a block's size is rounded up.
    struct Case {
        uint64_t granularity;
        SIZE_T request;
        SIZE_T size;
    };
    // A request of 100 with granularity 64 gives 128, a request of 128 is already a multiple and
    // stays, and granularity 1 gives exactly 100.
    const Case cases[] = {{PAGE_SIZE, 100, PAGE_SIZE}, {64, 100, 128}, {64, 128, 128}, {1, 100, 100}};
    for (const Case& c : cases) {
        // Must come before the allocation, since the size of the block is settled there.
        w.SetGlobalGranularity(c.granularity);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, c.request);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GlobalSize(h), c.size);
        auto* p = static_cast<UCHAR*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        EXPECT_NE(static_cast<void*>(p), h);  // a moveable block's handle is not its address
        // The second lock returns the same address and raises the lock count to 2. Hence the three
        // unlocks below: the first returns TRUE as one lock remains, the second returns FALSE with
        // NO_ERROR as the count reaches 0, and the third returns FALSE with ERROR_NOT_LOCKED.
        EXPECT_EQ(GlobalLock(h), p);
        EXPECT_LT(reinterpret_cast<ULONG_PTR>(p), MmUserProbeAddress);
        for (SIZE_T i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << i;
        // Writes up to the rounded size, not just the requested one, to show that the extra bytes
        // are usable. It also dirties the block, so a later case given the same memory would
        // notice a missing zero fill.
        std::memset(p, 0x11, c.size);
        EXPECT_TRUE(GlobalUnlock(h));
        EXPECT_FALSE(GlobalUnlock(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
        EXPECT_FALSE(GlobalUnlock(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
        // GlobalFree returns null for success and the handle itself for failure, so the second
        // call hands the stale handle back.
        EXPECT_EQ(GlobalFree(h), nullptr);
        EXPECT_EQ(GlobalFree(h), h);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // GPTR asks for fixed memory, where the handle is the address itself. Locking it therefore
    // changes nothing.
    HGLOBAL fixed = GlobalAlloc(GPTR, 10);
    EXPECT_EQ(GlobalLock(fixed), fixed);
    GlobalFree(fixed);
}

TEST_F(Win32, FreeingGlobalMemoryADriverHasLockedIsReported) {
    HGLOBAL h = GlobalAlloc(GHND, 256);
    void* p = GlobalLock(h);
    // Stands in for a driver that holds the process's pages. The MDL only describes the range; the
    // pages are held from the probe-and-lock on the next line until MmUnlockPages.
    PMDL mdl = IoAllocateMdl(p, 256, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);  // the test process's own memory: no raise
    GlobalUnlock(h);
    GlobalFree(h);
    EXPECT_TRUE(Reported("mdl", "global memory"));
    // The lock outlives the freed block, so the test still has to undo it. The pages are unlocked
    // before the MDL that describes them is freed.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// ---- time and system information ----

TEST_F(Win32, TimeGetTimeIsInterruptTimeInMillisecondsPlusAnOffsetModulo32Bits) {
    EXPECT_EQ(timeGetTime(), 0u);
    m().RunFor(1234 * sim::kMillisecond);
    EXPECT_EQ(timeGetTime(), 1234u);
    // Interrupt time counts 100 ns units, so 1234 ms is 12340000 units, and dividing by 10000
    // gives milliseconds.
    EXPECT_EQ(timeGetTime(), static_cast<DWORD>(KeQueryInterruptTime() / 10000));
    w.SetTimeOffset(0xFFFFFF00u);
    // 4294967040 + 1234 is 4294968274, which exceeds 32 bits and leaves 978.
    EXPECT_EQ(timeGetTime(), static_cast<DWORD>(0xFFFFFF00u + 1234u));  // wrapped
}

TEST_F(Win32, TimeBeginPeriodRaisesTheClockRateUntilItsEndOrTheProcessEnd) {
    // The increment is in units of 100 ns: 156250 is 15.625 ms, and the 10000 expected further
    // down is 1 ms.
    EXPECT_EQ(m().ClockIncrement(), 156250u);
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(m().ClockIncrement(), 10000u);
    // An end has to match a period that was begun. This one fails and leaves the 1 ms request in
    // force for the matching call after it.
    EXPECT_EQ(timeEndPeriod(2), static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(m().ClockIncrement(), 156250u);
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
    sim::Process p = w.NewProcess("player");
    // The process never ends its period. Its termination has to withdraw the request, which the
    // last check sees as a return to the slow tick.
    p.Run([] { timeBeginPeriod(1); });
    EXPECT_EQ(m().ClockIncrement(), 10000u);
    p.Terminate(0);
    EXPECT_EQ(m().ClockIncrement(), 156250u);
}

TEST_F(Win32, SleepWaitsOnVirtualTimeToTheTick) {
    m().calls().Select({"Sleep"});
    sim::Time start = m().Now();
    Sleep(20);
    EXPECT_EQ(m().Now() - start, 2 * 156250);
    // The log entry carries the argument as well as the name, so tests can check which delay was
    // asked for.
    EXPECT_EQ(m().calls().Entries(), std::vector<std::string>{"Sleep(20)"});
}

TEST_F(Win32, GetSystemDirectoryReportsTheLengthOrTheSizeNeeded) {
    char buffer[260];
    std::memset(buffer, 'x', sizeof buffer);
    // The 19 characters of the path are returned without the terminating NUL.
    EXPECT_EQ(GetSystemDirectoryA(buffer, 260), 19u);
    EXPECT_STREQ(buffer, "C:\\Windows\\system32");
    std::memset(buffer, 'x', sizeof buffer);
    // A buffer of 19 has no room for the NUL, so the call returns the size needed, 19 + 1 = 20,
    // and leaves the buffer alone. The 'x' fill is there to show that.
    EXPECT_EQ(GetSystemDirectoryA(buffer, 19), 20u);
    EXPECT_EQ(buffer[0], 'x');
    w.SetSystemDirectory("D:\\WINNT\\System32\\");
    // The directory is reported as it was set, with its trailing backslash counted: 18 characters.
    EXPECT_EQ(GetSystemDirectoryA(buffer, 260), 18u);
    EXPECT_STREQ(buffer, "D:\\WINNT\\System32\\");
}

// ---- processes and programs ----

struct Started {
    // Collects the command line that each program instance receives.
    std::vector<std::string> commandLines;
};

TEST_F(Win32, WinExecStartsTheRegisteredProgramNamedByTheFirstWord) {
    Started started;
    // The program gets the whole command line, its own name included, and its return value becomes
    // the exit code of its process.
    w.RegisterProgram("Qzdp3517.exe", [&](const std::string& line) {
        started.commandLines.push_back(line);
        return 5u;
    });
    m().calls().Select({"WinExec"});
    // WinExec reports success by a value above 31; smaller values are error codes, such as 2 for a
    // file that was not found.
    EXPECT_GT(WinExec("Qzdp3517.exe DrvConfig 0", SW_SHOW), 31u);
    // Quotes keep a path with spaces together as the first word. The directory and the case are
    // ignored in the match, and the next call shows that the extension may be missing too.
    EXPECT_GT(WinExec("\"C:\\Program Files\\QZ\\qzdp3517.EXE\" DrvConfig 0", SW_SHOW), 31u);
    EXPECT_GT(WinExec("QZDP3517 x", SW_SHOW), 31u);
    // The registered name appears only as the second word here, and that must not start it.
    EXPECT_EQ(WinExec("Qzah3517.dat Qzdp3517.exe DrvConfig 0", SW_SHOW), 2u);  // no such program
    // Forces the result for a command line that succeeded above. The count of 3 programs further
    // down shows that no process was started for it.
    w.SetWinExecResult(2);
    EXPECT_EQ(WinExec("Qzdp3517.exe DrvConfig 0", SW_SHOW), 2u);
    int programs = 0;
    // The list includes the test's own process, which WinExec did not start, so it is skipped in
    // both the count and the wait.
    for (auto& p : w.Processes()) {
        if (p == w.TestProcess()) continue;
        ++programs;
        EXPECT_TRUE(p.WaitForExit(sim::kSecond)) << p.Name();
    }
    EXPECT_EQ(programs, 3);
    // The processes run in the order the scheduler picks.
    std::sort(started.commandLines.begin(), started.commandLines.end());
    // Sorting is by byte value: the quote comes before 'Q', and "QZ" comes before "Qz" because
    // capitals precede small letters.
    EXPECT_EQ(started.commandLines,
              (std::vector<std::string>{"\"C:\\Program Files\\QZ\\qzdp3517.EXE\" DrvConfig 0", "QZDP3517 x",
                                        "Qzdp3517.exe DrvConfig 0"}));
    for (auto& p : w.Processes())
        if (p.Name() == "Qzdp3517.exe") {
            EXPECT_EQ(p.ExitCode(), 5u);
        }
    // Three starts, one unknown program and one forced result: the failed calls are logged as
    // well.
    EXPECT_EQ(m().calls().Entries().size(), 5u);
}

// Holds an event that is never set, so a thread waiting on it can only be ended from outside.
struct Resident {
    HANDLE never;
};

// The line after the wait runs only if the wait returns. Termination has to end the thread inside
// the wait, without letting its code continue.
DWORD WINAPI WaitForever(LPVOID p) {
    WaitForSingleObject(static_cast<Resident*>(p)->never, INFINITE);
    ADD_FAILURE() << "a terminated thread went on";
    return 0;
}

TEST_F(Win32, AProcessEndsWithItsMainThreadAndTakesItsThreadsAndHandles) {
    Resident r{};
    sim::Process p = w.Start("host", [&](const std::string&) {
        // Created inside the program, so the handle belongs to the new process and has to go with
        // it. The handles of the mutex and the two threads are likewise left open for the exit to
        // close.
        r.never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CreateMutexW(nullptr, FALSE, L"Host.Mutex");
        CreateThread(nullptr, 0, WaitForever, &r, 0, nullptr);
        CreateThread(nullptr, 0, WaitForever, &r, 0, nullptr);
        // Gives the two threads time to reach their waits, so that the process ends with threads
        // that are really blocked.
        Sleep(10);
        // Returning from the main thread ends the process with this code, although two other
        // threads are still waiting.
        return 3u;
    });
    ASSERT_TRUE(p.WaitForExit(sim::kSecond));
    EXPECT_EQ(p.ExitCode(), 3u);
    EXPECT_EQ(p.ThreadCount(), 0);
    EXPECT_EQ(p.HandleCount(), 0u);
    EXPECT_TRUE(w.NamedObjects().empty());
}

TEST_F(Win32, TerminateEndsThreadsWhereverTheyWait) {
    Resident r{};
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // The test's own thread holds the section, so the "enterer" thread below is sure to block on
    // it.
    EnterCriticalSection(&cs);
    sim::Process p = w.NewProcess("victim");
    p.Run([&] { r.never = CreateEventW(nullptr, TRUE, FALSE, nullptr); });
    p.StartThread("waiter", [&] { WaitForever(&r); });
    p.StartThread("sleeper", [] {
        Sleep(INFINITE);
        ADD_FAILURE() << "a terminated thread went on";
    });
    p.StartThread("enterer", [&] {
        EnterCriticalSection(&cs);
        ADD_FAILURE() << "a terminated thread went on";
    });
    // Each of the three threads has to be in its own kind of wait before the termination: on an
    // event, in a sleep and on a critical section.
    m().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ(p.ThreadCount(), 3);
    p.Terminate(9);
    EXPECT_TRUE(p.Exited());
    EXPECT_EQ(p.ExitCode(), 9u);
    EXPECT_EQ(p.ThreadCount(), 0);
    // The section belongs to the test and outlives the process, so the ended thread must be taken
    // off it. A count left behind would stand for a waiter that no longer exists.
    EXPECT_EQ(cs.LockCount, 0);  // the owner, no waiter left
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// ---- registry ----

class Win32Registry : public Win32 {
  protected:
    // Looks at the same machine's registry without going through the Win32 calls, so a test can
    // check how keys and values are stored and can deny access to them.
    sim::Registry reg{m()};

    // Opens or creates a key and returns its handle, which the caller closes. A failure is
    // recorded as a test failure, and the handle then stays null unless the call wrote it.
    HKEY Create(HKEY parent, const char* name, DWORD* disposition = nullptr) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &h, disposition),
                  ERROR_SUCCESS)
            << name;
        return h;
    }
};

TEST_F(Win32Registry, ClassesRootIsTheMachinesSoftwareClassesKey) {
    DWORD disposition = 0;
    HKEY clsid = Create(HKEY_CLASSES_ROOT, "QzTest", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // A different spelling must find the same key, which the disposition shows: opened, not
    // created.
    HKEY again = Create(HKEY_CLASSES_ROOT, "qztest", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_TRUE(reg.KeyExists("\\Registry\\Machine\\SOFTWARE\\Classes\\QzTest"));
    HKEY viaMachine = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\QzTest", 0, KEY_READ, &viaMachine),
              ERROR_SUCCESS);
    // A null value name addresses the key's default value, the same one the wide query below
    // reaches with an empty name. The length of 8 is the 7 letters and the NUL.
    EXPECT_EQ(RegSetValueExA(clsid, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("default"), 8),
              ERROR_SUCCESS);
    // Strings are stored as UTF-16 with what was given, the NUL included: what the kernel reads.
    EXPECT_EQ(reg.GetString("HKCR\\QzTest", ""), "default");
    // 8 characters at 2 bytes each. The A function converts on the way in, so the stored size is
    // twice the size given.
    EXPECT_EQ(reg.GetValue("HKCR\\QzTest", "")->data.size(), 16u);
    WCHAR wide[16];
    // The size goes in as the room in bytes, 32 here, and comes back as the bytes stored, 16.
    DWORD size = sizeof wide;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(viaMachine, L"", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(simtest::Narrow(wide), "default");
    // Several levels are created at once, as RegCreateKeyEx does.
    HKEY deep = Create(clsid, "{0}\\InprocServer32");
    EXPECT_TRUE(reg.KeyExists("HKCR\\QzTest\\{0}\\InprocServer32"));
    // The first three handles refer to one key but are separate, and each needs its own close. The
    // count of 0 after them shows that the predefined root keys take no handle of the process.
    for (HKEY h : {clsid, again, viaMachine, deep}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    EXPECT_EQ(w.TestProcess().HandleCount(), 0u);
}

TEST_F(Win32Registry, QueryReturnsTheSizeOrMoreDataAndAddsNoTerminator) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
    ASSERT_EQ(RegSetValueExA(k, "Terminated", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4),
              ERROR_SUCCESS);
    // Stored with 3 bytes and no NUL, to show that neither the store nor the query adds one.
    ASSERT_EQ(RegSetValueExA(k, "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("xyz"), 3), ERROR_SUCCESS);
    DWORD dword = 0x12345678;
    ASSERT_EQ(RegSetValueExA(k, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
              ERROR_SUCCESS);
    // One query: the room offered goes in through the size argument, and the expected size is what
    // comes back in it.
    struct Case {
        const char* name;
        bool nullBuffer;
        DWORD offered;
        LSTATUS expected;
        DWORD size;
        const char* bytes;  // what the buffer holds afterwards ('.' = untouched)
    };
    // A null buffer only asks for the size. Offering 3 bytes for the 4 of "abc" and its NUL gives
    // ERROR_MORE_DATA, the size 4 and an untouched buffer. For a missing value the size stays at
    // the 8 that was offered.
    const Case cases[] = {
        {"Terminated", true, 0, ERROR_SUCCESS, 4, "........"},
        {"Terminated", false, 3, ERROR_MORE_DATA, 4, "........"},
        {"Terminated", false, 8, ERROR_SUCCESS, 4, "abc\0...."},
        {"Bare", false, 8, ERROR_SUCCESS, 3, "xyz....."},
        {"Bare", false, 3, ERROR_SUCCESS, 3, "xyz....."},
        {"Missing", false, 8, ERROR_FILE_NOT_FOUND, 8, "........"},
    };
    for (const Case& c : cases) {
        char buffer[8];
        std::memset(buffer, '.', sizeof buffer);
        DWORD size = c.offered;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type,
                                   c.nullBuffer ? nullptr : reinterpret_cast<BYTE*>(buffer), &size),
                  c.expected)
            << c.name << " " << c.offered;
        EXPECT_EQ(size, c.size) << c.name << " " << c.offered;
        // Compared over the full 8 bytes with memcmp, because the expected text can contain a NUL
        // that would stop a string comparison.
        EXPECT_EQ(std::memcmp(buffer, c.bytes, sizeof buffer), 0) << c.name << " " << c.offered;
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        }
    }
    // A REG_DWORD comes back with the bytes that went in, as the A functions convert only strings.
    // The type pointer may be null.
    DWORD back = 0;
    DWORD size = sizeof back;
    EXPECT_EQ(RegQueryValueExA(k, "Number", nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(back, dword);
    RegCloseKey(k);
}

TEST_F(Win32Registry, EnumerationDeletionAndHandles) {
    HKEY parent = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum");
    // Created out of order so that the enumeration below can show its own sorting. Closing the
    // handles does not delete the keys.
    for (const char* n : {"b", "A", "c"}) RegCloseKey(Create(parent, n));
    // Gives "b" a subkey, which blocks its deletion, and keeps a handle that will outlive the key
    // it refers to.
    HKEY child = Create(parent, "b\\deeper");
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // Set anew in each round, because the call replaces the room offered with the length of
        // the name it returns.
        DWORD length = sizeof name;
        LSTATUS r = RegEnumKeyExA(parent, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        // The length returned leaves out the NUL, unlike the room that has to be offered.
        EXPECT_EQ(length, std::strlen(name));
        names.push_back(name);
    }
    // The names come sorted, not in the order b, A, c of their creation.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
    // A room of 1 cannot hold "A" and its NUL.
    DWORD small = 1;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &small, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // A key with subkeys cannot be deleted.
    EXPECT_EQ(RegDeleteKeyA(parent, "b"), ERROR_ACCESS_DENIED);
    // The deletion succeeds although a handle to the key is still open. That handle remains valid
    // to close, but a write through it now fails with ERROR_KEY_DELETED.
    EXPECT_EQ(RegDeleteKeyA(parent, "b\\deeper"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(child, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_KEY_DELETED);
    // With its only subkey gone, "b" can be deleted; a second attempt no longer finds it.
    EXPECT_EQ(RegDeleteKeyA(parent, "b"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(parent, "b"), ERROR_FILE_NOT_FOUND);
    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExA(parent, "b", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    // The parent and child handles are still open here, so at least one entry of the process's
    // handle list must have the type "key".
    bool keyHandles = false;
    for (auto& h : w.TestProcess().Handles()) keyHandles = keyHandles || h.type == "key";
    EXPECT_TRUE(keyHandles);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    // Closing a predefined root key is accepted, although it is not a handle that the process
    // opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Win32Registry, AccessCanBeDeniedPerRoot) {
    // Made before access is denied, so the open calls below meet an existing key and can fail only
    // because of the access they ask for.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID"));
    reg.DenyAccess("HKCR", sim::RegistryDenial::Write);
    HKEY h = nullptr;
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{1}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(HKEY_CLASSES_ROOT, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("v"), 2),
              ERROR_ACCESS_DENIED);
    // KEY_ALL_ACCESS includes write rights and is refused, while KEY_READ on the same key is
    // granted on the next line.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);
    // The rest of the machine's key is writable.
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\QM-530"));
}

// ---- files and DeviceIoControl ----

constexpr DWORD kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The method is part of the code itself: it settles how the caller's buffers reach the driver, and
// so which IRP fields Control may read.
constexpr DWORD kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr DWORD kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr DWORD kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_NEITHER, FILE_ANY_ACCESS);
// The log shows function numbers in decimal: 0x805 appears as "ioctl 2053", and 0x802 of the
// out-direct code as "ioctl 2050".
constexpr DWORD kPend = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Expects an event handle as 8 bytes of input. Control only takes a reference; the setting is done
// later by a DPC that the test queues.
constexpr DWORD kSetEventLater = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);

const wchar_t* const kDeviceName = L"\\Device\\W32Test";
const wchar_t* const kLinkName = L"\\DosDevices\\W32Test";

// A small driver: a named device with a DOS link; requests it keeps pending are cancellable and, when
// cleanupEnds is set, ended by the cleanup of their file object.
class UserIo : public Win32 {
  protected:
    // A cancel routine gets no context argument of its own, so Cancel finds the fixture through
    // this pointer. SetUp points it at the current test.
    static inline UserIo* self = nullptr;

    iotest::TestDriver driver;
    // The user process that most tests act as, so requests arrive in user mode with handles and
    // memory that belong to it.
    sim::Process app = w.NewProcess("app");
    PDEVICE_OBJECT device = nullptr;
    std::vector<std::string> log;
    // Status with which the driver completes a create. With an error status there is no open file,
    // and so no cleanup or close follows.
    NTSTATUS createStatus = STATUS_SUCCESS;
    bool cleanupEnds = true;
    // What the buffered request does: the system buffer as the driver saw it, what it writes, how it ends.
    std::vector<UCHAR> seen;
    // Number of bytes the driver overwrites in the system buffer. It must not exceed the larger of
    // the two lengths, which is the size of that buffer.
    ULONG writes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // The byte count the driver claims to return. It is set independently of the bytes written, so
    // a test can make the two disagree.
    ULONG_PTR information = 0;
    // The out-direct request's system view, kept while it is pending.
    UCHAR* mapped = nullptr;
    // Guards the queue of pending requests. Requests are completed only after it has been
    // released.
    KSPIN_LOCK queueLock = 0;
    std::vector<PIRP> queue;
    // A referenced event object, filled in by the kSetEventLater request. The reference stays
    // until the test gives it back.
    PKEVENT userEvent = nullptr;
    int setsPerDpc = 1;
    // Runs SetUserEvent. It may be queued only once userEvent has been filled in.
    KDPC dpc{};
    // Together with the two pointers after it, records what the latest request carried, for a test
    // to compare with what the caller passed.
    KPROCESSOR_MODE requestorMode = KernelMode;
    PVOID type3 = nullptr;
    PVOID userBuffer = nullptr;

    void SetUp() override {
        self = this;
        // Makes the device first and then the link that names it. The link's status is the result
        // of the entry routine.
        driver.entry = [this](PDRIVER_OBJECT) {
            device = iotest::NewDevice(kDeviceName);
            UNICODE_STRING link = iotest::U(kLinkName);
            UNICODE_STRING name = iotest::U(kDeviceName);
            return IoCreateSymbolicLink(&link, &name);
        };
        driver.unload = [](PDRIVER_OBJECT) {
            UNICODE_STRING link = iotest::U(kLinkName);
            IoDeleteSymbolicLink(&link);
        };
        driver.dispatch[IRP_MJ_CREATE] = [this](PDEVICE_OBJECT, PIRP irp) {
            log.push_back(std::string("create ") + (irp->RequestorMode == UserMode ? "user" : "kernel"));
            return iotest::CompleteIrp(irp, createStatus);
        };
        // Ends only the requests issued on the file object being cleaned up, and does so before
        // the cleanup itself completes. With cleanupEnds off they stay queued, which holds back
        // the close.
        driver.dispatch[IRP_MJ_CLEANUP] = [this](PDEVICE_OBJECT, PIRP irp) {
            log.push_back("cleanup");
            if (cleanupEnds) EndPending(IoGetCurrentIrpStackLocation(irp)->FileObject, STATUS_CANCELLED, 0);
            return iotest::CompleteIrp(irp, STATUS_SUCCESS);
        };
        driver.dispatch[IRP_MJ_CLOSE] = [this](PDEVICE_OBJECT, PIRP irp) {
            log.push_back("close");
            return iotest::CompleteIrp(irp, STATUS_SUCCESS);
        };
        driver.dispatch[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) { return Control(irp); };
        KeInitializeDpc(&dpc, SetUserEvent, this);
        // Loading comes last, because it runs the entry callback and the driver needs its dispatch
        // table from then on.
        ASSERT_EQ(driver.Load(m()), STATUS_SUCCESS);
    }

    // Serves the device control codes. Most are completed at once, while kPend and a successful
    // kOutDirect go through Pend and wait for Cancel or EndPending.
    NTSTATUS Control(PIRP irp) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
        auto* sb = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        requestorMode = irp->RequestorMode;
        log.push_back("ioctl " +
                      std::to_string(FUNCTION_FROM_CTL_CODE(s->Parameters.DeviceIoControl.IoControlCode)));
        switch (s->Parameters.DeviceIoControl.IoControlCode) {
            case kBuffered:
                // Taken before the buffer is overwritten, as input and output share it. With 4
                // bytes in and 16 out it holds 16 bytes, and the copy shows both the input and
                // what lies behind it.
                seen.assign(sb, sb + std::max(in, out));
                if (writes) std::memset(sb, 0xD5, writes);
                return iotest::CompleteIrp(irp, status, information);
            case kOutDirect: {
                // A request with an output length of 0 has no MDL, so there is nothing to map.
                if (!irp->MdlAddress) return iotest::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
                mapped =
                    static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                if (!mapped) return iotest::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
                // Six bytes without a NUL, written through the system view while the request is
                // still pending, so the caller can see them before any completion.
                std::memcpy(mapped, "driver", 6);
                return Pend(irp);
            }
            case kInDirect: {
                auto* data =
                    static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                // The caller's buffer arrives through the MDL and the small input through the
                // system buffer. The two are joined in that order, so "abcd" and "xy" give
                // "abcdxy".
                seen.assign(data, data + MmGetMdlByteCount(irp->MdlAddress));
                seen.insert(seen.end(), sb, sb + in);
                return iotest::CompleteIrp(irp, STATUS_SUCCESS, 0);
            }
            case kNeither:
                // With this method the driver gets the caller's raw addresses. They are only
                // recorded here, never read through.
                type3 = s->Parameters.DeviceIoControl.Type3InputBuffer;
                userBuffer = irp->UserBuffer;
                return iotest::CompleteIrp(irp, STATUS_SUCCESS, 0);
            case kPend:
                return Pend(irp);
            case kSetEventLater: {
                // The caller's event, named by a 64-bit handle field, referenced in the caller's mode and set
                // later by a DPC.
                if (in < 8) return iotest::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
                HANDLE h;
                // Copied out as bytes, so nothing depends on the alignment of the field in the
                // buffer.
                std::memcpy(&h, sb, sizeof h);
                PVOID object = nullptr;
                // The caller's mode matters: with UserMode the handle must be valid for that
                // caller and grant the access asked for. The type argument ensures that the
                // pointer can be treated as an event.
                NTSTATUS st = ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                        irp->RequestorMode, &object, nullptr);
                // Stored only on success, so a refused handle leaves userEvent as it was. The
                // reference keeps the event alive after the request ends, even if the caller
                // closes its handle.
                if (NT_SUCCESS(st)) userEvent = static_cast<PKEVENT>(object);
                return iotest::CompleteIrp(irp, st);
            }
            default:
                return iotest::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    // Called with the cancel spin lock held, which has to be released first, at the IRQL saved in
    // the request. The request is then taken off the queue under the queue lock and completed
    // after that lock is dropped.
    static void Cancel(PDEVICE_OBJECT, PIRP irp) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        KIRQL old;
        KeAcquireSpinLock(&self->queueLock, &old);
        auto& q = self->queue;
        q.erase(std::remove(q.begin(), q.end(), irp), q.end());
        KeReleaseSpinLock(&self->queueLock, old);
        self->log.push_back("cancel");
        iotest::CompleteIrp(irp, STATUS_CANCELLED);
    }

    // Keeps a request for later. It is marked pending before it becomes visible in the queue,
    // since it may be completed at any moment after that, and a request so marked must be answered
    // with STATUS_PENDING.
    NTSTATUS Pend(PIRP irp) {
        IoMarkIrpPending(irp);
        KIRQL old;
        KeAcquireSpinLock(&queueLock, &old);
        queue.push_back(irp);
        // Set under the same lock as the queue entry, so EndPending cannot find a queued request
        // that has no cancel routine yet.
        IoSetCancelRoutine(irp, Cancel);
        KeReleaseSpinLock(&queueLock, old);
        return STATUS_PENDING;
    }

    // Completes the pending requests of a file object (all with null) the way a driver does: each one whose
    // cancel routine it can still take back.
    int EndPending(PFILE_OBJECT file, NTSTATUS st, ULONG_PTR info) {
        // Requests are collected under the lock and completed after it is released, so no
        // completion runs with the lock held.
        std::vector<PIRP> ending;
        KIRQL old;
        KeAcquireSpinLock(&queueLock, &old);
        // Getting a null routine back means that cancellation has already taken the request. It
        // then stays in the queue for Cancel to remove and complete, so the two sides never
        // complete the same one.
        for (auto it = queue.begin(); it != queue.end();) {
            if ((!file || IoGetCurrentIrpStackLocation(*it)->FileObject == file) &&
                IoSetCancelRoutine(*it, nullptr)) {
                ending.push_back(*it);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        KeReleaseSpinLock(&queueLock, old);
        for (PIRP irp : ending) iotest::CompleteIrp(irp, st, info);
        return static_cast<int>(ending.size());
    }

    // Completes the pending requests from a DPC, at DISPATCH_LEVEL.
    void EndPendingFromDpc(NTSTATUS st, ULONG_PTR info) {
        // The DPC and its arguments can live on the stack only because the flush at the end waits
        // until the DPC has run.
        KDPC d;
        struct Args {
            UserIo* self;
            NTSTATUS st;
            ULONG_PTR info;
        } args{this, st, info};
        KeInitializeDpc(
            &d,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                auto* a = static_cast<Args*>(c);
                a->self->EndPending(nullptr, a->st, a->info);
            },
            &args);
        KeInsertQueueDpc(&d, nullptr, nullptr);
        KeFlushQueuedDpcs();
    }

    // Runs at DISPATCH_LEVEL, where KeSetEvent is allowed because its last argument, Wait, is
    // FALSE. Repeating the set lets a test show that several sets merge.
    static void SetUserEvent(PKDPC, PVOID context, PVOID, PVOID) {
        auto* t = static_cast<UserIo*>(context);
        for (int i = 0; i < t->setsPerDpc; ++i) KeSetEvent(t->userEvent, IO_NO_INCREMENT, FALSE);
    }

    // Opens for overlapped use, so a request passed with an OVERLAPPED can return while pending.
    // The caller owns the handle.
    static HANDLE Open(const char* path = "\\\\.\\W32Test") {
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
};

TEST_F(UserIo, CreateFileFollowsTheDosLinkAndCloseHandleSendsCleanupAndClose) {
    // From here to the end of the scope the test acts as the app process, so the handles it opens
    // are counted there.
    sim::ActAs as(app);
    // The device name is matched without regard to case.
    HANDLE a = Open("\\\\.\\w32TEST");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open();  // share mode 0 is not enforced on devices
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_NE(a, b);
    // Windows handle values are multiples of 4; the low two bits are not part of the handle's
    // identity.
    EXPECT_EQ(reinterpret_cast<uint64_t>(a) % 4, 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"create user", "create user"}));
    // Each open has its own file object, so closing one handle sends a single cleanup and close,
    // and the other handle stays open.
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(log, (std::vector<std::string>{"create user", "create user", "cleanup", "close"}));
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(b);
    log.clear();
    EXPECT_EQ(Open("\\\\.\\Missing"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Open("C:\\file.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Makes the driver refuse the next create. The caller sees the Win32 error this status maps
    // to, not the status itself.
    createStatus = STATUS_DELETE_PENDING;
    EXPECT_EQ(CreateFileW(L"\\\\.\\W32Test", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(log, std::vector<std::string>{"create user"});  // a failed create gets no cleanup or close
    // Both successful opens have been closed, so the count also shows that none of the failed ones
    // left a handle behind.
    EXPECT_EQ(app.HandleCount(), 0u);
}

// The copy-back rule of METHOD_BUFFERED: the system buffer has the larger length and holds the input, the
// bytes beyond it poisoned; Information bytes come back only for a status that is not an error.
TEST_F(UserIo, BufferedRequestsCopyBackInformationBytesOnlyWithoutAnError) {
    // The driver's part is given by writes, status and information; the last three fields are what
    // the caller must see.
    struct Case {
        const char* what;
        DWORD in, out;
        ULONG writes;
        NTSTATUS status;
        ULONG_PTR information;
        BOOL result;
        DWORD error;
        DWORD returned;
    };
    // STATUS_BUFFER_OVERFLOW is a warning: the call returns FALSE, yet 8 bytes arrive.
    // STATUS_INVALID_PARAMETER is an error, so the 16 bytes claimed are dropped and the count is
    // 0.
    const Case cases[] = {
        {"success", 4, 16, 16, STATUS_SUCCESS, 16, TRUE, ERROR_SUCCESS, 16},
        {"short answer", 4, 16, 16, STATUS_SUCCESS, 6, TRUE, ERROR_SUCCESS, 6},
        {"bytes the driver left", 4, 16, 2, STATUS_SUCCESS, 16, TRUE, ERROR_SUCCESS, 16},
        {"warning copies", 4, 16, 16, STATUS_BUFFER_OVERFLOW, 8, FALSE, ERROR_MORE_DATA, 8},
        {"error copies nothing", 4, 16, 16, STATUS_INVALID_PARAMETER, 16, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"input longer than output", 16, 4, 4, STATUS_SUCCESS, 4, TRUE, ERROR_SUCCESS, 4},
        {"no buffers", 0, 0, 0, STATUS_SUCCESS, 0, TRUE, ERROR_SUCCESS, 0},
    };
    sim::ActAs as(app);
    HANDLE h = Open();
    for (const Case& c : cases) {
        UCHAR input[16];
        // The input runs from 0x40 to 0x4F. These values differ from the driver's 0xD5, the poison
        // 0xCD and the output fill 0xEE, so the origin of each byte can be told.
        for (int i = 0; i < 16; ++i) input[i] = static_cast<UCHAR>(0x40 + i);
        UCHAR output[16];
        std::memset(output, 0xEE, sizeof output);
        writes = c.writes;
        status = c.status;
        information = c.information;
        seen.clear();
        // A value no row expects, so the check fails if the call leaves the count unwritten.
        DWORD returned = 12345;
        EXPECT_EQ(DeviceIoControl(h, kBuffered, c.in ? input : nullptr, c.in, c.out ? output : nullptr, c.out,
                                  &returned, nullptr),
                  c.result)
            << c.what;
        // A success row can follow a failing one, so the call is expected to reset the last error
        // and not leave the old one in place.
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(returned, c.returned) << c.what;
        EXPECT_EQ(requestorMode, UserMode) << c.what;
        // What the driver saw: the input, then poison.
        ASSERT_EQ(seen.size(), std::max(c.in, c.out)) << c.what;
        for (DWORD i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], i < c.in ? input[i] : 0xCD) << c.what << " byte " << i;
        // What came back: Information bytes of the system buffer as the driver left it, for a non-error only.
        for (DWORD i = 0; i < c.out; ++i) {
            // Take "bytes the driver left": bytes 0 and 1 are 0xD5 from the driver, 2 and 3 are
            // the input's 0x42 and 0x43, and 4 to 15 are poison. Bytes at or beyond the
            // information count keep the 0xEE fill.
            UCHAR expected = 0xEE;
            if (!NT_ERROR(c.status) && i < c.information)
                expected = i < c.writes ? 0xD5 : i < c.in ? input[i] : 0xCD;
            EXPECT_EQ(output[i], expected) << c.what << " byte " << i;
        }
    }
    // With the zero-fill mode the bytes the driver left come back as zeros.
    m().SetPoison(false);
    UCHAR output[8];
    std::memset(output, 0xEE, sizeof output);
    writes = 2;
    status = STATUS_SUCCESS;
    information = 8;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, kBuffered, nullptr, 0, output, 8, &returned, nullptr));
    EXPECT_EQ(output[1], 0xD5);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(output[i], 0) << i;
    CloseHandle(h);
}

TEST_F(UserIo, FailureStatusesMapToTheirWin32Errors) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    // The mapping is many to one, as several statuses share an error code, so a caller cannot work
    // back from the error to the status.
    const Case cases[] = {
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_IO_TIMEOUT, ERROR_GEN_FAILURE},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    };
    sim::ActAs as(app);
    HANDLE h = Open();
    for (const Case& c : cases) {
        // The driver simply completes the buffered request with this status. There are no buffers,
        // so only the translation is tested.
        status = c.status;
        information = 0;
        DWORD returned;
        EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
    }
    // A code the driver does not know, and a handle that is not a file.
    DWORD returned;
    // The device type matches the driver's other codes but the function does not, so the request
    // gets as far as the default branch of Control.
    EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(0x22, 0x900, 0, 0), nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // The handle is valid in this process, so the refusal can only come from its type.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(event, kBuffered, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(h);
}

TEST_F(UserIo, BadUserPointersFailWithoutReachingTheDriver) {
    auto* region = static_cast<UCHAR*>(app.Allocate(PAGE_SIZE));
    auto* readOnly = static_cast<UCHAR*>(app.Allocate(PAGE_SIZE));
    app.Protect(readOnly, sim::MemoryAccess::ReadOnly);
    sim::Process other = w.NewProcess("other");
    // Valid memory, but only in the other process; used from the app process the same address must
    // fail.
    auto* theirs = static_cast<UCHAR*>(other.Allocate(PAGE_SIZE));
    auto* freed = static_cast<UCHAR*>(app.Allocate(PAGE_SIZE));
    // The address is kept on purpose after the free, as a pointer that was valid once.
    app.Free(freed);
    struct Case {
        const char* what;
        DWORD code;
        void* in;
        DWORD inLength;
        void* out;
        DWORD outLength;
    };
    // The range that starts 4 bytes before the end of the page has 4 of its 8 bytes inside, so
    // looking at the start alone would not catch it. The guard page row uses the 16 bytes just
    // below the region.
    const Case cases[] = {
        {"buffered input in freed memory", kBuffered, freed, 8, nullptr, 0},
        {"buffered input over the region's end", kBuffered, region + PAGE_SIZE - 4, 8, nullptr, 0},
        {"buffered output in read-only memory", kBuffered, nullptr, 0, readOnly, 8},
        {"null input with a length", kBuffered, nullptr, 8, nullptr, 0},
        {"direct output of another process", kOutDirect, nullptr, 0, theirs, 16},
        {"direct output on a guard page", kOutDirect, nullptr, 0, region - 16, 16},
        {"out-direct into read-only memory", kOutDirect, nullptr, 0, readOnly, 16},
        {"in-direct from freed memory", kInDirect, nullptr, 0, freed, 16},
    };
    sim::ActAs as(app);
    HANDLE h = Open();
    for (const Case& c : cases) {
        // Cleared in each round, so the "create user" entry and earlier rows cannot hide a request
        // that did get through to the driver.
        log.clear();
        DWORD returned = 1;
        EXPECT_FALSE(DeviceIoControl(h, c.code, c.in, c.inLength, c.out, c.outLength, &returned, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS)) << c.what;
        // Preset to 1 so that the 0 must have been written by the failing call.
        EXPECT_EQ(returned, 0u) << c.what;
        EXPECT_TRUE(log.empty()) << c.what;
    }
    // A request refused during its setup must not leave pages locked.
    EXPECT_TRUE(w.LockedMdls().empty());
    // Reading into read-only memory is fine: METHOD_IN_DIRECT only reads the caller's buffer.
    std::memcpy(region, "abcd", 4);
    UCHAR in[2] = {'x', 'y'};
    DWORD returned;
    EXPECT_TRUE(DeviceIoControl(h, kInDirect, in, 2, region, 4, &returned, nullptr));
    // Control puts the bytes seen through the MDL first and the input after them.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "abcdxy");
    EXPECT_TRUE(DeviceIoControl(h, kInDirect, nullptr, 0, readOnly, 4, &returned, nullptr));
    CloseHandle(h);
}

TEST_F(UserIo, MethodNeitherHandsTheCallersAddressesOver) {
    auto* region = static_cast<UCHAR*>(app.Allocate(PAGE_SIZE));
    sim::ActAs as(app);
    HANDLE h = Open();
    DWORD returned;
    // Input and output point to different places in the region, so a mix-up of the two fields
    // would show.
    EXPECT_TRUE(DeviceIoControl(h, kNeither, region, 8, region + 100, 8, &returned, nullptr));
    EXPECT_EQ(type3, region);
    EXPECT_EQ(userBuffer, region + 100);
    EXPECT_EQ(requestorMode, UserMode);
    CloseHandle(h);
}

// The map-request shape: an overlapped METHOD_OUT_DIRECT request the driver keeps pending, its buffer shared
// live through the MDL's system view until it completes.
TEST_F(UserIo, OverlappedOutDirectRequestSharesTheBufferUntilItCompletes) {
    sim::ActAs as(app);
    HANDLE h = Open();
    HGLOBAL block = GlobalAlloc(GHND, 200);
    auto* data = static_cast<UCHAR*>(GlobalLock(block));
    // The block may be larger than the 200 bytes asked for. The actual size is passed, so the
    // whole block is shared.
    DWORD length = static_cast<DWORD>(GlobalSize(block));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // reset when the request is issued
    DWORD returned = 77;
    EXPECT_FALSE(DeviceIoControl(h, kOutDirect, nullptr, 0, data, length, &returned, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The Internal field of the OVERLAPPED carries the status and already reads STATUS_PENDING
    // when the call returns.
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    // The driver wrote through its view; the process sees it in its own memory, and the other way round.
    ASSERT_NE(mapped, nullptr);
    // The process and the driver use two addresses for the same memory. The writes in both
    // directions below show that it is shared and not copied.
    EXPECT_NE(mapped, data);
    EXPECT_EQ(std::memcmp(data, "driver", 6), 0);
    data[100] = 0x42;
    EXPECT_EQ(mapped[100], 0x42);
    ASSERT_EQ(w.LockedMdls().size(), 1u);
    EXPECT_EQ(w.LockedMdls()[0].length, length);
    EXPECT_TRUE(w.SystemViewLive(mapped));
    // With its last argument FALSE the function does not wait, so a pending request is reported as
    // incomplete.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &returned, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    // The information value of 123 should come back twice: in InternalHigh and as the byte count
    // of GetOverlappedResult.
    EndPendingFromDpc(STATUS_SUCCESS, 123);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_SUCCESS);
    EXPECT_EQ(ov.InternalHigh, 123u);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &returned, TRUE));
    EXPECT_EQ(returned, 123u);
    // The view is gone with the request: the driver's stale address faults; the memory stays the process's.
    EXPECT_TRUE(w.LockedMdls().empty());
    EXPECT_FALSE(w.SystemViewLive(mapped));
    // Volatile because it is changed inside the guarded block and read after the handler, so its
    // value must not be held in a register across the fault.
    volatile NTSTATUS read = STATUS_SUCCESS;
    SEH_TRY {
        read = mapped[100];
    }
    // Replaces the initial STATUS_SUCCESS with the exception code, so the check below fails if the
    // read did not fault.
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        read = GetExceptionCode();
    }
    SEH_END
    EXPECT_EQ(read, STATUS_ACCESS_VIOLATION);
    // Only the driver's view was taken away. The byte the process wrote while sharing is still
    // there.
    EXPECT_EQ(data[100], 0x42);
    EXPECT_EQ(w.RequestsInFlight(), 0u);
    GlobalUnlock(block);
    GlobalFree(block);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(UserIo, CancelIoCancelsTheCallingThreadsRequestsAndCancelIoExAnyThreads) {
    sim::ActAs as(app);
    HANDLE h = Open();
    // Two requests on one handle but from two threads, each with its own OVERLAPPED, so the scope
    // of each cancel call can be told apart.
    OVERLAPPED mine{};
    mine.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED other{};
    other.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned;
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, &returned, &mine));
    // Passed to the thread by address. It stays valid because the test waits for the thread before
    // it returns.
    std::pair<HANDLE, OVERLAPPED*> threadArgs(h, &other);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<std::pair<HANDLE, OVERLAPPED*>*>(p);
            DWORD r;
            DeviceIoControl(c->first, kPend, nullptr, 0, nullptr, 0, &r, c->second);
            // The thread waits: its end would cancel its request.
            WaitForSingleObject(c->second->hEvent, INFINITE);
            return 0;
        },
        &threadArgs, 0, nullptr);
    // The second request is issued by the other thread, so that thread has to run before both can
    // be in the queue.
    m().Settle();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_TRUE(CancelIo(h));  // only this thread's request
    // A wait of 0 is enough: the cancelled request has completed by the time CancelIo returns.
    EXPECT_EQ(WaitForSingleObject(mine.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(h, &mine, &returned, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_FALSE(CancelIoEx(h, &mine));  // nothing pending matches it any more
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    // Here the request is chosen by its OVERLAPPED and not by the thread that issued it.
    EXPECT_TRUE(CancelIoEx(h, &other));
    // The cancellation signals the event the other thread is waiting on, and that lets the thread
    // finish.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(other.Internal), STATUS_CANCELLED);
    EXPECT_EQ(std::count(log.begin(), log.end(), "cancel"), 2);
    CloseHandle(t);
    CloseHandle(h);
}

TEST_F(UserIo, AThreadEndingCancelsItsRequestsAndEndsOnlyOnceTheyCompleted) {
    sim::ActAs as(app);
    HANDLE h = Open();
    // Static so that the captureless lambda can reach it, and so that it does not lie on the
    // ending thread's stack while the request is still pending.
    static OVERLAPPED ov;
    ov = OVERLAPPED{};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            DWORD r;
            // The thread returns straight after issuing the request, so the request is still
            // pending when the thread ends.
            DeviceIoControl(static_cast<HANDLE>(p), kPend, nullptr, 0, nullptr, 0, &r, &ov);
            return 0;
        },
        h, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // Read right after the wait on the thread. The final status must already be there, since the
    // handle may be signalled only once the request has completed.
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
    EXPECT_EQ(log.back(), "cancel");
    EXPECT_EQ(w.RequestsInFlight(), 0u);
    CloseHandle(t);
    CloseHandle(h);
}

TEST_F(UserIo, ASynchronousRequestTheDriverPendsWaitsForItsCompletion) {
    sim::ActAs as(app);
    HANDLE h = Open();
    bool returned = false;
    DWORD bytes = 0;
    UCHAR out[8];
    // The call blocks, so it runs on a thread of its own while the test plays the driver's side.
    app.StartThread("caller", [&] {
        // Without an OVERLAPPED the call itself waits for the completion, although the handle was
        // opened for overlapped use.
        EXPECT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, out, 8, &bytes, nullptr));
        returned = true;
    });
    m().RunFor(50 * sim::kMillisecond);
    // 50 ms pass without a completion, so the caller must still be inside the call.
    EXPECT_FALSE(returned);
    EndPendingFromDpc(STATUS_SUCCESS, 5);
    m().Settle();
    EXPECT_TRUE(returned);
    EXPECT_EQ(bytes, 5u);
    // The simulation counts the requests made without an OVERLAPPED that the driver left pending.
    EXPECT_EQ(w.SynchronousRequestsPended(), 1u);
    CloseHandle(h);
}

// IRP_MJ_CLEANUP reaches the driver when the last handle goes, while a request is still pending: a driver
// that ends its requests there lets the close follow at once; one that does not delays the close until they
// end.
TEST_F(UserIo, CleanupEndsThePendingRequestsOfTheHandleAndCloseWaitsForThem) {
    // Both rounds issue the same request and differ only in whether the driver ends it at cleanup.
    for (bool ends : {true, false}) {
        cleanupEnds = ends;
        log.clear();
        sim::ActAs as(app);
        HANDLE h = Open();
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD r;
        EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, &r, &ov));
        // Succeeds in both rounds, even when the driver still holds the request.
        EXPECT_TRUE(CloseHandle(h));
        if (ends) {
            EXPECT_EQ(log, (std::vector<std::string>{"create user", "ioctl 2053", "cleanup", "close"}));
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
            EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
        } else {
            // No "close" yet: the pending request still keeps the file object in use.
            EXPECT_EQ(log, (std::vector<std::string>{"create user", "ioctl 2053", "cleanup"}));
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
            // Completing the last request releases the file object, and only then does the close
            // arrive. It must also happen before the OVERLAPPED goes out of scope.
            EndPendingFromDpc(STATUS_SUCCESS, 0);
            m().Settle();
            EXPECT_EQ(log.back(), "close");
            EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_SUCCESS);
        }
        CloseHandle(ov.hEvent);
    }
}

TEST_F(UserIo, ProcessExitCancelsItsRequestsAndClosesItsHandles) {
    sim::Process host = w.Start("host", [](const std::string&) {
        HANDLE h = Open();
        HGLOBAL block = GlobalAlloc(GHND, 64);
        // The request writes its result here when it is cancelled, at a time when the thread that
        // issued it is being ended. Static storage outlives that thread's stack.
        static OVERLAPPED ov;
        ov = OVERLAPPED{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD r;
        // The out-direct request keeps pages locked and a system view mapped, so the exit has more
        // to undo than a queue entry.
        DeviceIoControl(h, kOutDirect, nullptr, 0, GlobalLock(block), 64, &r, &ov);
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);  // until the process is terminated
        ADD_FAILURE() << "a terminated thread went on";
        return 0u;
    });
    // Time for the process to start, open the device and reach its endless wait.
    m().RunFor(10 * sim::kMillisecond);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(w.LockedMdls().size(), 1u);
    host.Terminate(1);
    EXPECT_EQ(host.ExitCode(), 1u);
    // The cancel comes before the cleanup, so the cleanup finds nothing left to end. 2050 is
    // function 0x802, the out-direct request.
    EXPECT_EQ(log, (std::vector<std::string>{"create user", "ioctl 2050", "cancel", "cleanup", "close"}));
    EXPECT_TRUE(w.LockedMdls().empty());
    EXPECT_TRUE(w.SystemViews().empty());
    EXPECT_EQ(host.HandleCount(), 0u);
    EXPECT_EQ(w.RequestsInFlight(), 0u);
}

// At a machine shutdown user mode ends first: handles still open get their cleanup and close before the
// driver is unloaded.
TEST_F(UserIo, ProcessesEndBeforeTheDriversAtShutdown) {
    // The handle is left open on purpose, because the shutdown has to close it.
    app.Run([] { ASSERT_NE(Open(), INVALID_HANDLE_VALUE); });
    // Replaces the routine from SetUp to add a log entry, and so it must still delete the link
    // itself.
    driver.unload = [this](PDRIVER_OBJECT) {
        log.push_back("unload");
        UNICODE_STRING link = iotest::U(kLinkName);
        IoDeleteSymbolicLink(&link);
    };
    auto v = ShutDown();
    EXPECT_TRUE(v.empty()) << simtest::Describe(v);
    // The cleanup and close come from the handle left open, and their place before "unload" shows
    // that the driver was still there to receive them.
    EXPECT_EQ(log, (std::vector<std::string>{"create user", "cleanup", "close", "unload"}));
}

// A driver references the caller's event by its handle in a request field (sign-extended from 32 bits) and
// sets it from a DPC: a thread of the process waiting on several events wakes with that event's index; sets
// that come while nobody waits merge into one signal.
TEST_F(UserIo, AUserEventSetByADpcWakesWaitForMultipleObjects) {
    DWORD results[3] = {};
    sim::Time wokeAt = 0;
    HANDLE gate = nullptr;
    // Created within the app process, because its waiter thread uses the handle. Auto-reset, so
    // one set lets the thread through once.
    app.Run([&] { gate = CreateEventW(nullptr, FALSE, FALSE, nullptr); });
    app.StartThread("waiter", [&] {
        HANDLE events[3];
        for (auto& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE h = Open();
        // Keeps the low 32 bits of the handle and sign-extends them: 0x44 stays 0x44, while
        // 0xFFFFFFF0 would become 0xFFFFFFFFFFFFFFF0. This works because Windows handles have only
        // 32 significant bits.
        int64_t field = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uint64_t>(events[1])));
        DWORD r;
        EXPECT_TRUE(DeviceIoControl(h, kSetEventLater, &field, 8, nullptr, 0, &r, nullptr));
        // The device handle is no longer needed. The driver's reference is to the event, so the
        // later sets still work.
        CloseHandle(h);
        results[0] = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        wokeAt = m().Now();
        // Parks the thread on another object, so the two sets that follow come while nobody waits
        // on the three events.
        WaitForSingleObject(gate, INFINITE);
        results[1] = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        results[2] = WaitForMultipleObjects(3, events, FALSE, 0);
    });
    // The waiter has to issue its request and reach the first wait before the event is set.
    m().RunFor(30 * sim::kMillisecond);
    ASSERT_NE(userEvent, nullptr);
    // Still the initial 0. The event used has index 1, so a real wake-up gives a different value.
    EXPECT_EQ(results[0], 0u);
    // One set while the thread waits wakes it.
    setsPerDpc = 1;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    m().Settle();
    EXPECT_EQ(results[0], WAIT_OBJECT_0 + 1);
    // No virtual time passes between the set and the wake-up, so the thread reads exactly the 30
    // ms that had run before.
    EXPECT_EQ(wokeAt, 30 * sim::kMillisecond);
    // Two sets while it waits for something else leave one signal.
    setsPerDpc = 2;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The DPC must have set the event twice before the gate opens, or the waiter could take the
    // first set and then find the second.
    KeFlushQueuedDpcs();
    app.Run([&] { SetEvent(gate); });
    m().Settle();
    // The merged signal satisfies one wait, so the poll after it finds nothing and times out.
    EXPECT_EQ(results[1], WAIT_OBJECT_0 + 1);
    EXPECT_EQ(results[2], static_cast<DWORD>(WAIT_TIMEOUT));
    // Gives back the reference that Control took when it looked up the handle.
    ObDereferenceObject(userEvent);
}

TEST_F(UserIo, AKernelHandleInARequestFieldIsRefusedFromUserMode) {
    HANDLE kernelEvent = nullptr;
    OBJECT_ATTRIBUTES oa;
    // With OBJ_KERNEL_HANDLE the new handle is for use from kernel mode only. That makes it the
    // kind of handle the request must refuse.
    InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, &oa, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    kernelEvent = thread;
    sim::ActAs as(app);
    HANDLE h = Open();
    // Passes the full 64-bit value unchanged, so the refusal is not due to a shortened handle.
    int64_t field = reinterpret_cast<int64_t>(kernelEvent);
    DWORD r;
    EXPECT_FALSE(DeviceIoControl(h, kSetEventLater, &field, 8, nullptr, 0, &r, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Control stores the pointer only after a successful lookup, so it must still be null.
    EXPECT_EQ(userEvent, nullptr);
    CloseHandle(h);
    ZwClose(thread);
}

}  // namespace
