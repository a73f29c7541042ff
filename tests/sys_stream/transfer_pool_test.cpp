// Transfer entries and pools: the isochronous URB and buffer sizes, the packet layouts of both rings, the
// pools' in-flight limits and give-back, creation that fails part-way, and the submission preparation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/device_core.h"
#include "core/transfer_pool.h"
#include "engine/stream_engine.h"
#include "support/sim_test.h"
#include "sys_stream/stream_fixture.h"

namespace {

// A pipe binder whose device core has only a lower device of stack size 3: what the entries read of it.
class PoolTest : public simtest::MachineTest {
  protected:
    // The core is built by placement new in storage that make_unique has value-initialised, so its
    // constructor runs over zeroed bytes.
    PoolTest() {
        storage = std::make_unique<Storage>();
        core = new (storage.get()) CDeviceCore();
        // The pool tests rely on this number: created entries are expected to have an IRP stack of
        // 3 + 1 = 4 locations.
        lower.StackSize = 3;
        core->lowerDevice = &lower;
        binder.core = core;
        m().calls().Select({"IoAllocateIrp", "IoFreeIrp"});
    }
    // Placement new needs this explicit destructor call, because the storage holder releases only
    // raw bytes and knows nothing of the object in them. The body runs before the members are
    // destroyed, so the storage is still there.
    ~PoolTest() override { core->~CDeviceCore(); }

    // Finds a live pool block by its exact start address and returns its size. A pointer into the
    // middle of a block, or one already freed, gives 0, so comparing the result with a size also
    // proves that the block is still allocated.
    uint64_t PoolBlockSize(const void* address) {
        for (const sim::PoolBlock& b : m().PoolInUse())
            if (b.address == address) return b.size;
        return 0;
    }
    int64_t IrpsNotFreed() { return streamtest::IrpsNotFreed(m()); }
    // Covers only the IRP, the busy mark and the owner; tests that care about the URB and the
    // buffer ask HasUrb and HasBuffer as well.
    static bool Empty(const CTransferEntry& e) { return !e.irp && !e.busy && !e.owner; }

    // Raw bytes have an alignment of 1 by themselves, so the type takes over the core's alignment
    // to make the placement new valid.
    struct alignas(CDeviceCore) Storage {
        unsigned char bytes[sizeof(CDeviceCore)];
    };
    std::unique_ptr<Storage> storage;
    CDeviceCore* core = nullptr;
    DEVICE_OBJECT lower{};
    CAudioPipeBinder binder;
};

// An owner that records its completions.
class RecordingOwner : public CTransferOwner {
  public:
    // This status stops the I/O manager's completion processing and leaves the IRP with the owner.
    // It also differs from the base owner's success, so a test can tell whose answer came back.
    NTSTATUS OnTransferComplete(PDEVICE_OBJECT device, PIRP irp, CTransferEntry* entry) override {
        seen.push_back({device, irp, entry});
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    struct Seen {
        PDEVICE_OBJECT device;
        PIRP irp;
        CTransferEntry* entry;
    };
    std::vector<Seen> seen;
};

// High speed carries 8 packets per millisecond and full speed 1. The URB is a 140-byte head plus
// 12 bytes for each packet and one more: 3 ms at high speed is 24 packets, so 140 + 25 * 12 = 440
// bytes.
TEST_F(PoolTest, IsochronousUrbGeometryForEveryPeriodLength) {
    struct Row {
        int32_t ms;
        int highSpeed;
        int32_t packets;
        int32_t urbBytes;
    };
    const Row rows[] = {
        {1, 1, 8, 248},  {2, 1, 16, 344}, {3, 1, 24, 440}, {4, 1, 32, 536},  {5, 1, 40, 632},
        {6, 1, 48, 728}, {7, 1, 56, 824}, {8, 1, 64, 920}, {9, 1, 72, 1016}, {10, 1, 80, 1112},
        {1, 0, 1, 164},  {2, 0, 2, 176},  {3, 0, 3, 188},  {4, 0, 4, 200},   {5, 0, 5, 212},
        {6, 0, 6, 224},  {7, 0, 7, 236},  {8, 0, 8, 248},  {9, 0, 9, 260},   {10, 0, 10, 272},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ms << " ms, " << (r.highSpeed ? "high" : "full") << " speed");
        CIsoTransferEntry e;
        ASSERT_EQ(e.AllocateIsoUrb(r.ms, r.highSpeed, 6), 1);
        EXPECT_EQ(e.packetCount, r.packets);
        EXPECT_EQ(e.urbSize, r.urbBytes);
        // Four bytes for each unit of the third argument: 6 gives 24 here, and 10 gives 40 below.
        EXPECT_EQ(e.frameBytes, 24);
        EXPECT_EQ(PoolBlockSize(e.urb.buffer), static_cast<uint64_t>(r.urbBytes));
        // One descriptor more than the USB stack needs.
        EXPECT_EQ(static_cast<size_t>(r.urbBytes), offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                                                       (r.packets + 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
        InitIsoUrb(&e);
        const _URB_ISOCH_TRANSFER& urb = e.Urb()->UrbIsochronousTransfer;
        // The header length is the whole allocation, spare descriptor included, while
        // NumberOfPackets leaves the spare one out.
        EXPECT_EQ(urb.Hdr.Length, r.urbBytes);
        EXPECT_EQ(urb.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
        EXPECT_EQ(urb.NumberOfPackets, static_cast<ULONG>(r.packets));
        EXPECT_EQ(urb.TransferFlags, static_cast<ULONG>(USBD_START_ISO_TRANSFER_ASAP));
        EXPECT_EQ(urb.StartFrame, 0u);
        // Freeing also clears the sizes derived from the URB, so an entry without one can't report
        // a stale packet count.
        e.FreeUrb();
        EXPECT_FALSE(e.HasUrb());
        EXPECT_EQ(e.urbSize, 0);
        EXPECT_EQ(e.packetCount, 0);
        EXPECT_EQ(e.frameBytes, 0);
    }
    CIsoTransferEntry input;
    ASSERT_EQ(input.AllocateIsoUrb(1, 1, 10), 1);
    EXPECT_EQ(input.frameBytes, 40);
    input.FreeUrb();
}

// High speed rounds the request up to whole 4096-byte pages: 4097 takes two pages, and 80000 takes
// 20 pages or 81920 bytes. Full speed allocates just what was asked for.
TEST_F(PoolTest, BuffersArePagesAtHighSpeedAndExactAtFullSpeed) {
    struct Row {
        int highSpeed;
        int32_t bytes;
        uint64_t allocated;
    };
    for (const Row& r : {Row{1, 1000, 4096}, Row{0, 1000, 1000}, Row{1, 4096, 4096}, Row{1, 4097, 8192},
                         Row{1, 80000, 81920}, Row{0, 2240, 2240}}) {
        CIsoTransferEntry e;
        ASSERT_EQ(e.AllocateIsoBuffer(r.highSpeed, r.bytes), 1);
        ASSERT_TRUE(e.HasBuffer());
        EXPECT_EQ(PoolBlockSize(e.GetBuffer()), r.allocated) << r.bytes << " bytes";
        const auto* b = static_cast<const uint8_t*>(e.GetBuffer());
        // The check runs over the allocated size, not the requested one, so the tail added by the
        // page rounding must be zero too.
        EXPECT_TRUE(std::all_of(b, b + r.allocated, [](uint8_t x) { return x == 0; })) << "zero-filled";
        e.FreeBuffer();
        EXPECT_FALSE(e.HasBuffer());
    }
    // The bulk operations of an isochronous entry, and the isochronous ones of a bulk entry, refuse.
    CIsoTransferEntry iso;
    // A refused call must return 0 without allocating on the way, which the pool total at the end
    // of the test confirms.
    EXPECT_EQ(iso.AllocateBulkUrb(), 0);
    EXPECT_EQ(iso.AllocateBulkBuffer(64), 0);
    CBulkTransferEntry bulk;
    EXPECT_EQ(bulk.AllocateIsoUrb(1, 1, 6), 0);
    EXPECT_EQ(bulk.AllocateIsoBuffer(1, 64), 0);
    EXPECT_EQ(m().PoolBytesInUse(0), 0u);
}

// Packet i starts at frame i * frames / packets, rounded down. With 44 frames over 8 packets,
// packet 1 starts at 5 (5.5) and packet 3 at 16 (16.5), so lengths alternate between 5 and 6 and
// the rounding never loses a frame.
TEST_F(PoolTest, OutputPacketsSplitTheFramesEvenly) {
    struct Row {
        ULONG frames;
        ULONG packets;
        std::vector<ULONG> offsets;  // in frames
    };
    const Row rows[] = {
        {44, 8, {0, 5, 11, 16, 22, 27, 33, 38}},
        {45, 8, {0, 5, 11, 16, 22, 28, 33, 39}},
        {48, 8, {0, 6, 12, 18, 24, 30, 36, 42}},
        {0, 8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {3, 8, {0, 0, 0, 1, 1, 1, 2, 2}},
        {132, 24, {0,  5,  11, 16, 22, 27, 33, 38,  44,  49,  55,  60,
                   66, 71, 77, 82, 88, 93, 99, 104, 110, 115, 121, 126}},
    };
    CIsoTransferEntry e;
    // Three milliseconds at high speed give 24 descriptors, enough for the longest row; the
    // shorter rows reuse the same URB with fewer packets.
    ASSERT_EQ(e.AllocateIsoUrb(3, 1, 6), 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.frames << " frames over " << r.packets << " packets");
        InitIsoUrb(&e);
        // The return value is the byte total of the layout, such as 24 * 44 = 1056 for the first
        // row, and 0 when there are no frames.
        EXPECT_EQ(LayoutOutputPackets(&e, r.frames, r.packets), 24 * r.frames);
        const _URB_ISOCH_TRANSFER& urb = e.Urb()->UrbIsochronousTransfer;
        for (ULONG i = 0; i < r.packets; ++i) {
            // A packet ends where the next one starts, and the last ends at the frame count.
            // Checking lengths this way rules out gaps and overlaps.
            ULONG end = i + 1 < r.packets ? r.offsets[i + 1] : r.frames;
            EXPECT_EQ(urb.IsoPacket[i].Offset, 24 * r.offsets[i]) << "packet " << i;
            EXPECT_EQ(urb.IsoPacket[i].Length, 24 * (end - r.offsets[i])) << "packet " << i;
        }
    }
    e.FreeUrb();
}

// Input offsets advance by the full slot size whatever arrives: 8 slots of 280 bytes make 2240 in
// total, and the last starts at 7 * 280 = 1960.
TEST_F(PoolTest, InputPacketsTakeFixedSlots) {
    CIsoTransferEntry e;
    ASSERT_EQ(e.AllocateIsoUrb(1, 1, 10), 1);
    InitIsoUrb(&e);
    EXPECT_EQ(LayoutInputPackets(&e, 280, 8), 2240u);
    const _URB_ISOCH_TRANSFER& urb = e.Urb()->UrbIsochronousTransfer;
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(urb.IsoPacket[i].Offset, 280 * i);
        EXPECT_EQ(urb.IsoPacket[i].Length, 0u) << "lengths are the device's to fill";
    }
    EXPECT_EQ(urb.IsoPacket[7].Offset, 1960u);
    e.FreeUrb();
}

// The in-flight limit is separate from the array size, so a request can be refused while entries
// are still free.
TEST_F(PoolTest, InputPoolHandsOutEightOfItsTenEntries) {
    InputTransferPool pool;
    pool.InitInput(&binder);
    EXPECT_EQ(pool.entryCount, 10);
    EXPECT_EQ(pool.maxInFlight, 8);
    std::vector<CTransferEntry*> taken;
    for (int i = 0; i < 8; ++i) {
        CTransferEntry* e = pool.TakeFreeEntryLocked();
        ASSERT_NE(e, nullptr) << "request " << i + 1;
        EXPECT_EQ(e, &pool.entries[i]) << "the first free entry in array order";
        EXPECT_EQ(e->busy, 1);
        taken.push_back(e);
    }
    EXPECT_EQ(pool.TakeFreeEntryLocked(), nullptr) << "the ninth request gets nothing though two are free";
    EXPECT_EQ(pool.entries[8].busy, 0);
    EXPECT_EQ(pool.entries[9].busy, 0);
    EXPECT_EQ(pool.inFlight, 8);

    // A double give-back counts once; a free entry and null change nothing.
    pool.GiveBack(taken[3]);
    // By now the entry is no longer busy, and that is what must stop a second decrement. Otherwise
    // the count would fall to 6 and let a ninth entry out.
    pool.GiveBack(taken[3]);
    EXPECT_EQ(pool.inFlight, 7);
    pool.GiveBack(&pool.entries[9]);
    pool.GiveBack(nullptr);
    EXPECT_EQ(pool.inFlight, 7);
    // The search starts at the front of the array, so entry 3 is found before the unused entries 8
    // and 9.
    EXPECT_EQ(pool.TakeFreeEntryLocked(), taken[3]) << "the freed entry comes first again";
    EXPECT_EQ(pool.inFlight, 8);
    EXPECT_EQ(pool.IsIdle(), 0);
    for (CTransferEntry* e : taken) pool.GiveBack(e);
    EXPECT_EQ(pool.inFlight, 0);
    EXPECT_EQ(pool.IsIdle(), 1);

    // A count that would go below zero stays at zero.
    pool.entries[0].busy = 1;
    pool.GiveBack(&pool.entries[0]);
    EXPECT_EQ(pool.inFlight, 0);
}

TEST_F(PoolTest, OutputPoolHandsOutAllThirtyTwo) {
    OutputTransferPool pool;
    pool.InitOutput(&binder);
    EXPECT_EQ(pool.entryCount, 32);
    EXPECT_EQ(pool.maxInFlight, 32);
    for (int i = 0; i < 32; ++i) {
        CTransferEntry* e = pool.TakeFreeEntryLocked();
        ASSERT_EQ(e, &pool.entries[i]);
        // The walk steps by the concrete entry's size.
        EXPECT_EQ(pool.EntryAt(i), e);
    }
    EXPECT_EQ(pool.TakeFreeEntryLocked(), nullptr);
    // Every entry busy below the limit: still nothing.
    pool.maxInFlight = 33;
    EXPECT_EQ(pool.TakeFreeEntryLocked(), nullptr);
    // A request that finds nothing must not raise the count.
    EXPECT_EQ(pool.inFlight, 32);
}

// Nineteen entries are already complete when the failure strikes, so creation has to undo those as
// well as the one it was working on.
TEST_F(PoolTest, CreationFailingOnTheTwentiethEntryLeavesNoEntryHoldingAnything) {
    const uint64_t before = m().PoolBytesInUse(0);
    struct Row {
        const char* what;
        std::string point;
        sim::Faults::Match match;
    };
    // URB and buffer come from the same allocator, so the size tells them apart: 248 bytes is the
    // URB for 8 packets, and 4096 is the 1344-byte buffer rounded up to a page. The IRP needs no
    // filter.
    const Row rows[] = {
        {"IRP", "IoAllocateIrp", {}},
        {"URB", "ExAllocatePoolWithTag", [](const sim::FaultCall& c) { return c.size == 248; }},
        {"buffer", "ExAllocatePoolWithTag", [](const sim::FaultCall& c) { return c.size == 4096; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        OutputTransferPool pool;
        pool.InitOutput(&binder);
        m().faults().FailNth(r.point, 20, r.match);
        // 1 ms at high speed of a 168-byte endpoint: 1344 bytes, one page.
        EXPECT_EQ(pool.CreateOutputTransfers(1, 1344, 1, 6), 0);
        // The fault is withdrawn before the next row, and before the final creation that has to
        // succeed.
        m().faults().Clear();
        for (auto& e : pool.entries) {
            EXPECT_TRUE(Empty(e));
            EXPECT_FALSE(e.HasUrb());
            EXPECT_FALSE(e.HasBuffer());
        }
        EXPECT_EQ(m().PoolBytesInUse(0), before);
        EXPECT_EQ(IrpsNotFreed(), 0);
    }
    // Without a failure all 32 are complete, and destroying them frees everything.
    OutputTransferPool pool;
    pool.InitOutput(&binder);
    ASSERT_EQ(pool.CreateOutputTransfers(1, 1344, 1, 6), 1);
    for (auto& e : pool.entries) {
        EXPECT_NE(e.irp, nullptr);
        // The sum is 3 from the fixture's lower device plus 1.
        EXPECT_EQ(e.stackSize, 4) << "the lower device's stack and one location of our own";
        EXPECT_EQ(e.packetCount, 8);
        EXPECT_EQ(PoolBlockSize(e.GetBuffer()), 4096u);
    }
    pool.DestroyEntries();
    EXPECT_EQ(m().PoolBytesInUse(0), before);
    EXPECT_EQ(IrpsNotFreed(), 0);
}

TEST_F(PoolTest, DestroyOnAnEntryNeverCreatedDoesNothing) {
    CIsoTransferEntry iso;
    CBulkTransferEntry bulk;
    // Clearing the log and selecting the two freeing calls makes an empty log mean that Destroy
    // released nothing.
    m().calls().Clear();
    m().calls().Select({"IoFreeIrp", "ExFreePoolWithTag"});
    iso.Destroy();
    iso.Destroy();
    bulk.Destroy();
    EXPECT_TRUE(Empty(iso));
    EXPECT_TRUE(Empty(bulk));
    EXPECT_FALSE(iso.HasUrb() || iso.HasBuffer() || bulk.HasUrb() || bulk.HasBuffer());
    EXPECT_TRUE(m().calls().Entries().empty());
    // A created entry destroyed twice frees once.
    ASSERT_EQ(InitIsoTransfer(&iso, &binder, 2, 3000, 1, 10), 1);
    EXPECT_EQ(iso.packetCount, 16);
    iso.Destroy();
    iso.Destroy();
    // The log also holds pool frees by now, so only the IRP frees are counted.
    EXPECT_EQ(m().calls().Entries({"IoFreeIrp"}).size(), 1u);
    EXPECT_TRUE(Empty(iso));
    EXPECT_EQ(m().PoolBytesInUse(0), 0u);
}

TEST_F(PoolTest, BulkEntryIsOneUrbAndAnExactBuffer) {
    CBulkTransferEntry e;
    ASSERT_EQ(e.CreateBulk(&binder, 512), 1);
    EXPECT_EQ(PoolBlockSize(e.urb.buffer), 128u);
    EXPECT_EQ(PoolBlockSize(e.GetBuffer()), 512u);
    // Filling the URB with a non-zero pattern first proves that InitBulkUrb writes these fields
    // itself and does not lean on a zero-filled allocation.
    std::memset(e.urb.buffer, 0xCC, 128);
    CTransferEntry::InitBulkUrb(e.GetUrb());
    const auto& urb = e.Urb()->UrbBulkOrInterruptTransfer;
    EXPECT_EQ(urb.Hdr.Length, 128);
    EXPECT_EQ(urb.Hdr.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(urb.TransferBufferMDL, nullptr);
    EXPECT_EQ(urb.UrbLink, nullptr);
    EXPECT_EQ(urb.TransferBufferLength, 0u);
    e.Destroy();
    // The buffer failing ends the creation with nothing held.
    m().faults().FailNth("ExAllocatePoolWithTag", 1, [](const sim::FaultCall& c) { return c.size == 512; });
    // The entry destroyed above is created again here, so this also shows that Destroy leaves it
    // reusable up to the failing buffer.
    EXPECT_EQ(e.CreateBulk(&binder, 512), 0);
    EXPECT_TRUE(Empty(e));
    EXPECT_FALSE(e.HasUrb());
    EXPECT_EQ(m().PoolBytesInUse(0), 0u);
    EXPECT_EQ(IrpsNotFreed(), 0);
}

TEST_F(PoolTest, PrepareSubmitAimsTheIrpAndItsCompletionAtTheOwner) {
    CIsoTransferEntry e;
    ASSERT_EQ(InitIsoTransfer(&e, &binder, 1, 1000, 1, 6), 1);
    RecordingOwner owner;
    // Reuse has to come before PrepareSubmit: it reinitialises the IRP, and would wipe a stack
    // location that had already been filled in.
    IoReuseIrp(e.irp, STATUS_SUCCESS);
    e.PrepareSubmit(&owner);
    EXPECT_EQ(e.owner, &owner);
    // The next location is the one the lower driver will receive. It is read here without sending
    // the IRP.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(e.irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
    // Parameters is a union, but Argument1 and IoControlCode lie in different parts of it, so the
    // URB pointer and the control code can be set together.
    EXPECT_EQ(next->Parameters.Others.Argument1, e.Urb());
    EXPECT_EQ(next->CompletionRoutine, &CompleteTransferIrp);
    EXPECT_EQ(next->Context, &e);
    // With one of the three flags missing, a transfer ending that way would bypass the completion
    // routine, and its owner would never hear of it.
    EXPECT_EQ(next->Control & (SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL),
              SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL);
    // The shared completion routine hands the entry to its owner and returns the owner's status.
    EXPECT_EQ(CompleteTransferIrp(&lower, e.irp, &e), STATUS_MORE_PROCESSING_REQUIRED);
    ASSERT_EQ(owner.seen.size(), 1u);
    EXPECT_EQ(owner.seen[0].device, &lower);
    EXPECT_EQ(owner.seen[0].irp, e.irp);
    EXPECT_EQ(owner.seen[0].entry, &e);
    // The base owner answers success.
    struct BaseOwner : CTransferOwner {};
    BaseOwner base;
    // The qualified name calls the base implementation without virtual dispatch.
    EXPECT_EQ(base.CTransferOwner::OnTransferComplete(nullptr, e.irp, &e), STATUS_SUCCESS);
    e.Destroy();
}

}  // namespace
