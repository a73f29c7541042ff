// The transfer block's header accessor: cursor arithmetic, the order rule, the period counters and the
// stop flags, by code.
#include "engine/position_pair.h"

namespace {

using Ring = CPositionPair::Ring;

// One position and its lap after a move by n: Size is subtracted once, not repeatedly.
struct Moved {
    // A plain local copy, so CanAdvanceA and CanAdvanceB can try a move without storing into the
    // shared header.
    uint32_t pos;
    uint32_t lap;
};

// With pos below size and n at most size, the result is again below size. With size 4096, a cursor
// at 3584 in lap 2 that moves by 1024 reaches 4608, so it ends at 512 in lap 3. With size 0 the
// test is true for every pos, so the lap grows by one and pos is left unreduced.
Moved Move(uint32_t pos, uint32_t lap, uint32_t size, uint32_t n) {
    pos += n;
    if (pos >= size) {
        pos -= size;
        lap += 1;
    }
    return Moved{pos, lap};
}

// A and B in order: equal laps need A at or before B, different laps A at or after B.
int32_t Ordered(uint32_t posA, uint32_t lapA, uint32_t posB, uint32_t lapB) {
    // Equal positions mean an empty ring when the laps are equal and a full one when B is a lap
    // ahead; both count as in order. With A at 3584 in lap 2 and B at 512 in lap 3, 3584 >= 512
    // holds: in a 4096-byte ring B leads by 1024 bytes.
    if (lapA == lapB) return posA <= posB ? 1 : 0;
    return posA >= posB ? 1 : 0;
}

// The fourteen codes that every direction has, numbered from its SET_SIZE code.
enum RingCode : uint32_t {
    RING_SET_SIZE = 0,
    RING_RESET = 1,
    RING_GET_POS_A = 2,
    RING_GET_POS_B = 3,
    RING_GET_LAP_A = 4,
    RING_GET_LAP_B = 5,
    RING_GET_SIZE = 6,
    RING_SET_POS_A = 7,
    RING_SET_POS_B = 8,
    RING_ADVANCE_A = 9,
    RING_ADVANCE_B = 10,
    RING_CAN_ADVANCE_A = 11,
    RING_CAN_ADVANCE_B = 12,
    RING_CHECK_ORDER = 13,
};
// Dispatch subtracts a direction's SET_SIZE code to get a RingCode, so both code blocks must keep
// this order and length.
static_assert(PP_IN_CHECK_ORDER - PP_IN_SET_SIZE == RING_CHECK_ORDER, "input codes");
static_assert(PP_OUT_CHECK_ORDER - PP_OUT_SET_SIZE == RING_CHECK_ORDER, "output codes");

// Leaves both cursors equal in the same lap, which reads as an empty ring. Size, Base and End keep
// their values.
void ResetCursors(Ring& ring) {
    ring.PosA = 0;
    ring.PosB = 0;
    ring.LapB = 0;
    ring.LapA = 0;
}

int32_t RingDispatch(Ring& ring, uint32_t code, uint32_t a) {
    switch (code) {
        case RING_SET_SIZE:
            // The cursors restart because an old position could lie at or past the new Size, where
            // one subtraction in Move would no longer bring it back into range.
            ring.Size = a;
            ResetCursors(ring);
            return 0;
        case RING_RESET:
            ResetCursors(ring);
            return 0;
        case RING_GET_POS_A:
            return static_cast<int32_t>(ring.PosA);
        case RING_GET_POS_B:
            return static_cast<int32_t>(ring.PosB);
        case RING_GET_LAP_A:
            return static_cast<int32_t>(ring.LapA);
        case RING_GET_LAP_B:
            return static_cast<int32_t>(ring.LapB);
        case RING_GET_SIZE:
            return static_cast<int32_t>(ring.Size);
        case RING_SET_POS_A:
            // A position outside the ring is dropped without a sign to the caller: the answer is 0
            // either way. The lap is left alone, and while Size is 0 every position is refused.
            if (a < ring.Size) ring.PosA = a;
            return 0;
        case RING_SET_POS_B:
            if (a < ring.Size) ring.PosB = a;
            return 0;
        case RING_ADVANCE_A:
            return static_cast<int32_t>(CPositionPair::AdvanceCursor(ring, false, a));
        case RING_ADVANCE_B:
            return static_cast<int32_t>(CPositionPair::AdvanceCursor(ring, true, a));
        case RING_CAN_ADVANCE_A:
            return CPositionPair::CanAdvanceA(ring, a);
        case RING_CAN_ADVANCE_B:
            return CPositionPair::CanAdvanceB(ring, a);
        case RING_CHECK_ORDER:
        default:
            return CPositionPair::InOrder(ring);
    }
}

}  // namespace

// Moves without testing the order, so a caller that must not pass the other cursor asks
// CanAdvanceA or CanAdvanceB with the same n first.
uint32_t CPositionPair::AdvanceCursor(Ring& ring, bool cursorB, uint32_t n) {
    const uint32_t size = ring.Size;
    if (cursorB) {
        Moved m = Move(ring.PosB, ring.LapB, size, n);
        ring.PosB = m.pos;
        ring.LapB = m.lap;
        return m.pos;
    }
    Moved m = Move(ring.PosA, ring.LapA, size, n);
    ring.PosA = m.pos;
    ring.LapA = m.lap;
    return m.pos;
}

// Asks whether n bytes lie between A and B. With both in lap 0, A at 0 and B at 1024, a move by
// 1024 is allowed and one by 2048 is not.
int32_t CPositionPair::CanAdvanceA(const Ring& ring, uint32_t n) {
    Moved a = Move(ring.PosA, ring.LapA, ring.Size, n);
    return Ordered(a.pos, a.lap, ring.PosB, ring.LapB);
}

// Asks whether n bytes of room are left. With Size 4096, A at 0 and B at 3072 in the same lap,
// 1024 is allowed and fills the ring, while 2048 would put B at 1024 in the next lap, past A.
int32_t CPositionPair::CanAdvanceB(const Ring& ring, uint32_t n) {
    Moved b = Move(ring.PosB, ring.LapB, ring.Size, n);
    return Ordered(ring.PosA, ring.LapA, b.pos, b.lap);
}

int32_t CPositionPair::InOrder(const Ring& ring) {
    return Ordered(ring.PosA, ring.LapA, ring.PosB, ring.LapB);
}

uint32_t CPositionPair::NextPeriod(volatile uint32_t& counter) {
    // The sum is wrapped in a local before the single store, so the other side never sees 64: 63
    // is followed directly by 0.
    uint32_t next = counter + 1;
    if (next >= kAsioRingPeriods) next -= kAsioRingPeriods;
    counter = next;
    return next;
}

int32_t CPositionPair::Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR, uint32_t*, int32_t*) {
    auto* h = static_cast<Header*>(context);
    if (!h || code > PP_OUT_CHECK_ORDER) return -1;
    const uint32_t value = static_cast<uint32_t>(a);
    // The output block has the higher codes and must be tested first, or the input test would take
    // them too. Code 43 becomes 43 - 34 = 9, RING_ADVANCE_A.
    if (code >= PP_OUT_SET_SIZE) return RingDispatch(h->Output, code - PP_OUT_SET_SIZE, value);
    if (code >= PP_IN_SET_SIZE) return RingDispatch(h->Input, code - PP_IN_SET_SIZE, value);
    switch (code) {
        case PP_CHECK_INPUT_ORDER:
            return InOrder(h->Input);
        case PP_GET_POSITION:
            return static_cast<int32_t>(h->Position);
        case PP_SET_POSITION:
            h->Position = value;
            return 0;
        case PP_KERNEL_CAN_MOVE:
            // The kernel needs queued output to read and free input space to fill; one byte count
            // must suit both directions, as one period moves both.
            return CanAdvanceA(h->Output, value) && CanAdvanceB(h->Input, value) ? 1 : 0;
        case PP_CLIENT_CAN_MOVE:
            return CanAdvanceB(h->Output, value) && CanAdvanceA(h->Input, value) ? 1 : 0;
        case PP_IS_STOP_COMPLETE:
            return h->Stopped == 1 && h->StopAck == 1 ? 1 : 0;
        case PP_IS_STOPPING:
            return h->Stopped == 1 || h->StopAck == 1 ? 1 : 0;
        case PP_IS_STOP_ACKED:
            return h->StopAck == 1 ? 1 : 0;
        case PP_IS_STOPPED:
            return h->Stopped == 1 ? 1 : 0;
        case PP_SET_STOP_ACK:
            h->StopAck = 1;
            return 0;
        case PP_SET_STOPPED:
            h->Stopped = 1;
            return 0;
        case PP_CLEAR_STOP:
            h->StopAck = 0;
            h->Stopped = 0;
            return 0;
        case PP_RESET_ALL:
            // Sizes and HeaderSize survive, so the block can be used again without being set up
            // anew.
            ResetCursors(h->Input);
            ResetCursors(h->Output);
            h->Position = 0;
            h->Stopped = 0;
            h->StopAck = 0;
            h->KernelPeriod = 0;
            h->ClientPeriod = 0;
            return 0;
        case PP_NEXT_KERNEL_PERIOD:
            return static_cast<int32_t>(NextPeriod(h->KernelPeriod));
        case PP_NEXT_CLIENT_PERIOD:
            return static_cast<int32_t>(NextPeriod(h->ClientPeriod));
        case PP_GET_KERNEL_PERIOD:
            return static_cast<int32_t>(h->KernelPeriod);
        case PP_GET_CLIENT_PERIOD:
            return static_cast<int32_t>(h->ClientPeriod);
        case PP_RESET_KERNEL_PERIOD:
            h->KernelPeriod = 0;
            return 0;
        case PP_RESET_CLIENT_PERIOD:
            h->ClientPeriod = 0;
            return 0;
        case PP_GET_HEADER_SIZE:
        default:
            return static_cast<int32_t>(h->HeaderSize);
    }
}
