// The memory manager: user regions of processes, MDLs, locked pages, second mappings in system space, probes
// and structured exceptions.
#include <wdm.h>

#include <cstring>
#include <string>

#include "sim/process.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// The product's way of reaching caller memory: one small guarded helper per kind of access.
NTSTATUS Lock(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
    // Volatile because the handler assigns it and the return after the block reads it; a copy kept
    // in a register across the jump into the handler could be stale.
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        MmProbeAndLockPages(mdl, mode, op);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END
    return status;
}

// Turns the exception a failed probe raises into a returned status, so a table of cases can
// compare it. A success describes the range at the moment of the call and does not cover later
// accesses, which need their own guard.
NTSTATUS Probe(const void* address, SIZE_T length, ULONG alignment, bool write) {
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        if (write)
            ProbeForWrite(const_cast<void*>(address), length, alignment);
        else
            ProbeForRead(address, length, alignment);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END
    return status;
}

// The load comes before the store, so a faulting address leaves *value as it was. The pointer is
// volatile so that the access really takes place and can fault.
NTSTATUS ReadByte(const volatile UCHAR* address, UCHAR* value) {
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        *value = *address;
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END
    return status;
}

// The write counterpart of ReadByte: a fault on the store comes back as the exception code, and
// STATUS_SUCCESS means the store completed.
NTSTATUS WriteByte(volatile UCHAR* address, UCHAR value) {
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        *address = value;
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END
    return status;
}

// Two client processes on one machine, so that a test can offer one process's memory while acting
// as the other. The order of the members matters: w must exist before NewProcess is called to
// initialise p and other.
class Memory : public MachineTest {
  protected:
    sim::Win32 w{m()};
    sim::Process p = w.NewProcess("client");
    sim::Process other = w.NewProcess("other");
};

TEST_F(Memory, UserRegionsLieBelowTheProbeAddressAndPoolAbove) {
    // The request is for 100 bytes, but the test below reads and writes a whole page: regions come
    // in page units.
    auto* a = static_cast<UCHAR*>(p.Allocate(100));
    ASSERT_NE(a, nullptr);
    // Adding PAGE_SIZE puts the end of the page under the limit as well, not just its first byte.
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(a) + PAGE_SIZE, MmUserProbeAddress);
    // Below 2^31 as well, so a 32-bit process's addresses survive sign extension.
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(a), 0x80000000ULL);
    void* pool = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
    EXPECT_GE(reinterpret_cast<ULONG_PTR>(pool), MmUserProbeAddress);
    ExFreePoolWithTag(pool, 'tseT');
    // Zero-filled, whole pages usable.
    for (int i = 0; i < PAGE_SIZE; ++i) ASSERT_EQ(a[i], 0);
    a[PAGE_SIZE - 1] = 7;
    p.Free(a);
}

// Each case describes one range with an MDL and locks it while acting as p. The outcome depends on
// the range, the kind of access and the process that is current, so the table varies one of these
// at a time.
TEST_F(Memory, LockingInUserModeNeedsAccessibleMemoryOfTheCurrentProcess) {
    auto* a = static_cast<UCHAR*>(p.Allocate(2 * PAGE_SIZE));
    auto* ro = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    auto* theirs = static_cast<UCHAR*>(other.Allocate(PAGE_SIZE));
    // The same page then serves two cases: locking it for reading succeeds and for writing raises
    // an access violation.
    p.Protect(ro, sim::MemoryAccess::ReadOnly);
    void* pool = ExAllocatePoolWithTag(NonPagedPool, 64, 'tseT');
    struct Case {
        const char* what;
        void* va;
        ULONG length;
        LOCK_OPERATION op;
        NTSTATUS expected;
    };
    // The edges are exact. From a + 1, a length of 2 * PAGE_SIZE ends one byte beyond the region,
    // and from a - 1, a length of 2 starts one byte before it. In the last case the start is 2^64
    // - 9, so adding 64 wraps to 55; a check that looked at the end alone would take that for a
    // low user address.
    const Case cases[] = {
        {"whole region", a, 2 * PAGE_SIZE, IoWriteAccess, STATUS_SUCCESS},
        {"unaligned middle", a + 100, 3000, IoModifyAccess, STATUS_SUCCESS},
        {"read-only for reading", ro, 16, IoReadAccess, STATUS_SUCCESS},
        {"read-only for writing", ro, 16, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {"one byte past the end", a + 1, 2 * PAGE_SIZE, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"guard page below", a - 1, 2, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"another process's memory", theirs, 16, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel pool", pool, 64, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"null", nullptr, 16, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"wraps around", reinterpret_cast<void*>(~0ULL - 8), 64, IoReadAccess, STATUS_ACCESS_VIOLATION},
    };
    sim::ActAs as(p);
    for (const Case& c : cases) {
        // Allocating an MDL just describes the range and touches none of it, so it succeeds even
        // for the null and wrapping cases. The verdict comes from the lock.
        PMDL mdl = IoAllocateMdl(c.va, c.length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr) << c.what;
        EXPECT_EQ(Lock(mdl, UserMode, c.op), c.expected) << c.what;
        // The flag has to agree with the status. A failed lock leaves it clear, and then the pages
        // must not be unlocked: unlocking an MDL that is not locked is itself reported as misuse.
        EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.expected == STATUS_SUCCESS) << c.what;
        if (c.expected == STATUS_SUCCESS) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    ExFreePoolWithTag(pool, 'tseT');
}

TEST_F(Memory, SystemAddressIsASecondMappingOfTheSamePagesGoneAtUnlock) {
    auto* a = static_cast<UCHAR*>(p.Allocate(3 * PAGE_SIZE));
    UCHAR* va = a + PAGE_SIZE + 123;  // not page aligned: the offset must carry over
    // Starting 123 bytes into a page, the range ends PAGE_SIZE + 623 bytes after that page's
    // start, so it crosses one page boundary and its first and last bytes lie on different pages.
    const ULONG length = PAGE_SIZE + 500;
    sim::ActAs as(p);
    PMDL mdl = IoAllocateMdl(va, length, FALSE, FALSE, nullptr);
    ASSERT_EQ(Lock(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
    EXPECT_EQ(MmGetMdlByteCount(mdl), length);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), va);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 123u);
    // The pages must be locked first. This call maps them on first use and returns the existing
    // mapping afterwards, as the repeated call below shows.
    auto* sys = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(sys, nullptr);
    EXPECT_NE(sys, va);
    EXPECT_GE(reinterpret_cast<ULONG_PTR>(sys), MmUserProbeAddress);
    // Mapping works in whole pages, so the offset inside the first page is the same in both views.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(sys) & (PAGE_SIZE - 1), 123u);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), sys);  // the mapping it already has
    // Live shared memory in both directions, at both ends of the range.
    sys[0] = 0x5A;
    // The last byte lies on the second page, so this also shows that the view covers both pages in
    // one contiguous run.
    sys[length - 1] = 0xA5;
    EXPECT_EQ(va[0], 0x5A);
    EXPECT_EQ(va[length - 1], 0xA5);
    va[10] = 0x33;
    EXPECT_EQ(sys[10], 0x33);
    EXPECT_TRUE(w.SystemViewLive(sys));
    // The machine keeps its own list of locked MDLs, with the view and the process that owns the
    // pages. An unlock has to remove the entry as well as the view.
    ASSERT_EQ(w.LockedMdls().size(), 1u);
    EXPECT_EQ(w.LockedMdls()[0].systemView, sys);
    EXPECT_EQ(w.LockedMdls()[0].processId, p.Id());

    // Unlocking removes the view the driver did not unmap: the stale address faults.
    MmUnlockPages(mdl);
    EXPECT_FALSE(w.SystemViewLive(sys));
    EXPECT_TRUE(w.LockedMdls().empty());
    UCHAR v = 0;
    // The address is stale on purpose, so both accesses go through the guarded helpers; a bare
    // access would fault outside any block and stop the machine.
    EXPECT_EQ(ReadByte(sys, &v), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(WriteByte(sys + 10, 1), STATUS_ACCESS_VIOLATION);
    // The write through the stale address changed nothing: the user's byte still holds the value
    // stored before the unlock.
    EXPECT_EQ(va[10], 0x33);
    IoFreeMdl(mdl);

    // An explicit unmap does the same and leaves the pages locked.
    mdl = IoAllocateMdl(va, 16, FALSE, FALSE, nullptr);
    ASSERT_EQ(Lock(mdl, UserMode, IoReadAccess), STATUS_SUCCESS);
    // Calls the mapping routine directly. The FALSE argument asks for a null result instead of a
    // bug check when no mapping can be made, which is why sys is checked next.
    sys = static_cast<UCHAR*>(
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority));
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys[10], 0x33);
    // The unmap needs the mapped address together with the MDL it came from, and has to come
    // before the unlock, which would otherwise remove the view itself.
    MmUnmapLockedPages(sys, mdl);
    EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(ReadByte(sys, &v), STATUS_ACCESS_VIOLATION);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// Pool is already visible in system space, so no second view is made and the system address equals
// the pool pointer. Compare user memory, where the two addresses differ.
TEST_F(Memory, KernelMemoryLocksInKernelModeAndIsItsOwnSystemAddress) {
    auto* pool = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 256, 'tseT'));
    PMDL mdl = IoAllocateMdl(pool, 256, FALSE, FALSE, nullptr);
    ASSERT_EQ(Lock(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), pool);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = IoAllocateMdl(pool, 256, FALSE, FALSE, nullptr);
    // This fills in the MDL for nonpaged pool without locking anything, so the MDL is freed below
    // with no MmUnlockPages in between.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), pool);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, 'tseT');
}

TEST_F(Memory, ProbesCheckRangeAlignmentAndAccess) {
    auto* a = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    auto* ro = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    p.Protect(ro, sim::MemoryAccess::ReadOnly);
    auto* theirs = other.Allocate(PAGE_SIZE);
    struct Case {
        const char* what;
        const void* address;
        SIZE_T length;
        ULONG alignment;
        bool write;
        NTSTATUS expected;
    };
    // Regions start on a page boundary, so a + 2 is not a multiple of 4 and fails on alignment
    // before access matters. With alignment 1, a + PAGE_SIZE - 2 and length 4 reach two bytes
    // beyond the region. A length of 0 succeeds even for null. The last case passes the test
    // object itself, which lies outside user space and counts as a kernel address.
    const Case cases[] = {
        {"read", a, PAGE_SIZE, 4, false, STATUS_SUCCESS},
        {"write", a + 8, 8, 8, true, STATUS_SUCCESS},
        {"length 0 checks nothing", nullptr, 0, 4, true, STATUS_SUCCESS},
        {"misaligned", a + 2, 4, 4, false, STATUS_DATATYPE_MISALIGNMENT},
        {"read-only read", ro, 4, 1, false, STATUS_SUCCESS},
        {"read-only write", ro, 4, 1, true, STATUS_ACCESS_VIOLATION},
        {"past the region", a + PAGE_SIZE - 2, 4, 1, false, STATUS_ACCESS_VIOLATION},
        {"another process", theirs, 4, 1, false, STATUS_ACCESS_VIOLATION},
        {"at the probe address", reinterpret_cast<void*>(MmUserProbeAddress), 1, 1, false,
         STATUS_ACCESS_VIOLATION},
        {"kernel address", this, 4, 1, false, STATUS_ACCESS_VIOLATION},
    };
    // Probes judge the current process, so p has to be acted as here; that makes the region of the
    // other process unreadable although its address is in the user range.
    sim::ActAs as(p);
    for (const Case& c : cases)
        EXPECT_EQ(Probe(c.address, c.length, c.alignment, c.write), c.expected) << c.what;
}

// A probe followed by a bare read is not enough: the owner can change the protection in between.
// The test first shows that probe and read both succeed, then changes the protection and repeats
// the read.
TEST_F(Memory, MemoryInvalidatedAfterTheProbeFaultsInsideTheGuardedRead) {
    auto* a = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    a[5] = 9;
    sim::ActAs as(p);
    ASSERT_EQ(Probe(a, 16, 1, false), STATUS_SUCCESS);
    UCHAR v = 0;
    ASSERT_EQ(ReadByte(a + 5, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 9);
    p.Protect(a, sim::MemoryAccess::None);
    EXPECT_EQ(ReadByte(a + 5, &v), STATUS_ACCESS_VIOLATION);
    // Guard pages fault the same way.
    EXPECT_EQ(ReadByte(a - 1, &v), STATUS_ACCESS_VIOLATION);
    // The first byte after the region. Together with a - 1 it shows that both neighbours of the
    // page are inaccessible.
    EXPECT_EQ(ReadByte(a + PAGE_SIZE, &v), STATUS_ACCESS_VIOLATION);
    // A freed region stays inaccessible.
    auto* b = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    p.Free(b);
    EXPECT_EQ(ReadByte(b, &v), STATUS_ACCESS_VIOLATION);
}

// After locking, the driver's view depends on the locked pages and not on the user's protection,
// so a process that revokes its own access cannot make the driver's access fault.
TEST_F(Memory, LockedPagesSurviveTheUserViewGoingInaccessible) {
    auto* a = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    sim::ActAs as(p);
    PMDL mdl = IoAllocateMdl(a, 64, FALSE, FALSE, nullptr);
    ASSERT_EQ(Lock(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
    auto* sys = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    p.Protect(a, sim::MemoryAccess::None);
    // A direct store with no guard, made after the user view became inaccessible. It must work
    // because the lock still holds the pages.
    sys[0] = 4;
    UCHAR v = 0;
    EXPECT_EQ(ReadByte(sys, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 4);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// Each misuse is recorded as a violation and the call returns, so one test can go through several
// in sequence, each building on the state the last one left.
TEST_F(Memory, VerifierCatchesMdlMisuse) {
    auto* a = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    sim::ActAs as(p);
    PMDL mdl = IoAllocateMdl(a, 64, FALSE, FALSE, nullptr);
    ASSERT_EQ(Lock(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
    // The returned status is ignored; what counts is the report about the second lock of the same
    // MDL.
    Lock(mdl, UserMode, IoWriteAccess);
    EXPECT_TRUE(Reported("mdl", "locked twice"));
    void* sys = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    // The Safe helper would just return the mapping it already has, so a second mapping can be
    // provoked only by calling the routine directly.
    MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
    EXPECT_TRUE(Reported("mdl", "mapped to system space twice"));
    p.Free(a);
    EXPECT_TRUE(Reported("mdl", "freed while 1 MDL(s) keep its pages locked"));
    // The MDL is still locked and mapped at this point. Freeing it is reported, and the view is
    // taken away too, so sys does not stay usable.
    IoFreeMdl(mdl);
    EXPECT_TRUE(Reported("mdl", "still mapped"));
    EXPECT_FALSE(w.SystemViewLive(sys));
    // Describing the freed region is enough here, since this MDL is never locked and the unlock
    // below is the misuse under test.
    PMDL unlocked = IoAllocateMdl(a, 64, FALSE, FALSE, nullptr);
    MmUnlockPages(unlocked);
    EXPECT_TRUE(Reported("mdl", "not locked"));
    IoFreeMdl(unlocked);
}

TEST_F(Memory, ProcessEndingWithLockedPagesIsAFailure) {
    sim::Process q = w.NewProcess("leaky");
    auto* a = static_cast<UCHAR*>(q.Allocate(PAGE_SIZE));
    // Declared outside the inner scope because it is still needed after the process has ended and
    // this code no longer acts as it.
    PMDL mdl;
    {
        sim::ActAs as(q);
        mdl = IoAllocateMdl(a, 64, FALSE, FALSE, nullptr);
        ASSERT_EQ(Lock(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
        // The result is not used. Mapping creates the system view that the second violation is
        // about; without it there would be just one.
        MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    }
    q.Terminate(0);
    EXPECT_TRUE(q.Exited());
    auto v = TakeViolations();
    // Termination reports the two leftovers separately and in this order: first the locked pages,
    // then the view.
    ASSERT_EQ(v.size(), 2u) << simtest::Describe(v);
    EXPECT_NE(v[0].message.find("ended while 1 MDL(s) keep pages"), std::string::npos);
    EXPECT_NE(v[1].message.find("system view"), std::string::npos);
    // The MDL can still be unlocked and freed after its process is gone, which clears the
    // leftovers before the machine stops.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

TEST_F(Memory, AllocationAndMappingFailCleanly) {
    auto* a = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    EXPECT_EQ(IoAllocateMdl(a, 0xFFFFFFFFu, FALSE, FALSE, nullptr), nullptr);
    // Counting starts when the fault is set, so the oversized request above does not count: the
    // next call succeeds and the one after it returns null.
    m().faults().FailNth("IoAllocateMdl", 2);
    PMDL first = IoAllocateMdl(a, 16, FALSE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IoAllocateMdl(a, 16, FALSE, FALSE, nullptr), nullptr);
    sim::ActAs as(p);
    ASSERT_EQ(Lock(first, UserMode, IoReadAccess), STATUS_SUCCESS);
    m().faults().FailNth("MmMapLockedPagesSpecifyCache", 1);
    // The helper maps through MmMapLockedPagesSpecifyCache, so the fault set for that routine
    // shows here as null. The fault is used up by one call, the pages stay locked, and the same
    // request then succeeds.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, HighPagePriority), nullptr);
    EXPECT_FALSE(first->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_NE(MmGetSystemAddressForMdlSafe(first, HighPagePriority), nullptr);
    MmUnlockPages(first);
    IoFreeMdl(first);
}

TEST_F(Memory, MdlOfAnIrpBecomesItsMdlAddressAndSecondaryOnesChain) {
    auto* a = static_cast<UCHAR*>(p.Allocate(PAGE_SIZE));
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(a, 16, FALSE, FALSE, irp);
    // TRUE makes this a secondary buffer: it is linked behind the first MDL and does not replace
    // the IRP's MdlAddress.
    PMDL second = IoAllocateMdl(a + 16, 16, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    // Detached before both MDLs are freed, so the IRP is not left pointing at freed memory when it
    // is freed itself.
    irp->MdlAddress = nullptr;
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
}

// ---- structured exceptions ----

NTSTATUS Inner(NTSTATUS raised, int disposition, bool* innerRan) {
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ExRaiseStatus(raised);
    }
    // The caller picks the filter's value. With EXCEPTION_CONTINUE_SEARCH this body is skipped,
    // the search moves on to the caller's block, and Inner does not return.
    SEH_EXCEPT(disposition) {
        *innerRan = true;
        status = GetExceptionCode();
    }
    SEH_END
    return status;
}

// Runs the same nested raise twice, handled once by the inner block and once by the outer, and
// checks that the code arrives unchanged either way.
TEST(Seh, NestedBlocksSearchOutwardAndKeepTheCode) {
    sim::Machine machine;
    for (int disposition : {EXCEPTION_EXECUTE_HANDLER, EXCEPTION_CONTINUE_SEARCH}) {
        bool innerRan = false;
        volatile NTSTATUS outer = STATUS_SUCCESS;
        volatile NTSTATUS inner = STATUS_SUCCESS;
        SEH_TRY {
            inner = Inner(STATUS_INVALID_PARAMETER, disposition, &innerRan);
        }
        // The filter reads the code before any handler runs and accepts just the expected one, so
        // a different exception would keep searching outward.
        SEH_EXCEPT(GetExceptionCode() == STATUS_INVALID_PARAMETER ? EXCEPTION_EXECUTE_HANDLER
                                                                  : EXCEPTION_CONTINUE_SEARCH) {
            outer = GetExceptionCode();
        }
        SEH_END
        if (disposition == EXCEPTION_EXECUTE_HANDLER) {
            EXPECT_TRUE(innerRan);
            EXPECT_EQ(inner, STATUS_INVALID_PARAMETER);
            // The inner block consumed the exception, so Inner returned normally and the outer
            // handler did not run.
            EXPECT_EQ(outer, STATUS_SUCCESS);
        } else {
            EXPECT_FALSE(innerRan);
            EXPECT_EQ(outer, STATUS_INVALID_PARAMETER);
        }
    }
    EXPECT_TRUE(machine.TakeViolations().empty());
}

NTSTATUS LeavesByReturn() {
    // The return skips SEH_END, so the block has to be taken off the list of live ones as the
    // scope is left. STATUS_UNSUCCESSFUL at the bottom would mean that the return did not leave.
    SEH_TRY {
        return STATUS_SUCCESS;
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {}
    SEH_END
    return STATUS_UNSUCCESSFUL;
}

// A block left by return no longer catches: the next raise reaches the block that is still live.
TEST(Seh, ABlockLeftByReturnCatchesNothingAfterwards) {
    sim::Machine machine;
    // Starts as success, so the final check fails unless this function's own handler received the
    // second raise.
    volatile NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        EXPECT_EQ(LeavesByReturn(), STATUS_SUCCESS);
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    SEH_END
    EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(machine.TakeViolations().empty());
}

TEST(SehDeath, AFaultOutsideAnyGuardedBlockStopsTheMachine) {
    // The statement runs in a child process, which may die without ending the test run, and its
    // error output must contain the given text. The machine is therefore built inside it. The
    // volatile read makes sure that the faulting load is performed.
    EXPECT_DEATH(
        {
            sim::Machine machine;
            sim::Win32 w(machine);
            auto* a = static_cast<volatile UCHAR*>(w.TestProcess().Allocate(PAGE_SIZE));
            w.TestProcess().Protect(const_cast<UCHAR*>(a), sim::MemoryAccess::None);
            (void)*a;
        },
        "outside any guarded block");
}

}  // namespace
