// The accessor of a transfer block's header: a CommandCallback dispatcher whose context is the system-space
// address of the mapped header. The expansion-unit driver applies the same function to its own blocks, so
// the code table is fixed.
#pragma once

#include <wdm.h>

#include "core/settings_callback.h"
#include "engine/asio_block.h"

// Codes of CPositionPair::Dispatch. Only a is used, as an unsigned 32-bit byte count or position.
enum PositionPairCode : uint32_t {
    PP_CHECK_INPUT_ORDER = 0,
    PP_GET_POSITION = 1,
    PP_SET_POSITION = 2,
    PP_KERNEL_CAN_MOVE = 3,  // out cursor A and in cursor B may both move by a
    PP_CLIENT_CAN_MOVE = 4,  // out cursor B and in cursor A may both move by a
    PP_IS_STOP_COMPLETE = 5,
    PP_IS_STOPPING = 6,
    PP_IS_STOP_ACKED = 7,
    PP_IS_STOPPED = 8,
    PP_SET_STOP_ACK = 9,
    PP_SET_STOPPED = 10,
    PP_CLEAR_STOP = 11,
    PP_RESET_ALL = 12,
    PP_NEXT_KERNEL_PERIOD = 13,
    PP_NEXT_CLIENT_PERIOD = 14,
    PP_GET_KERNEL_PERIOD = 15,
    PP_GET_CLIENT_PERIOD = 16,
    PP_RESET_KERNEL_PERIOD = 17,
    PP_RESET_CLIENT_PERIOD = 18,
    PP_GET_HEADER_SIZE = 19,
    PP_IN_SET_SIZE = 20,
    PP_IN_RESET = 21,
    PP_IN_GET_POS_A = 22,
    PP_IN_GET_POS_B = 23,
    PP_IN_GET_LAP_A = 24,
    PP_IN_GET_LAP_B = 25,
    PP_IN_GET_SIZE = 26,
    PP_IN_SET_POS_A = 27,
    PP_IN_SET_POS_B = 28,
    PP_IN_ADVANCE_A = 29,
    PP_IN_ADVANCE_B = 30,
    PP_IN_CAN_ADVANCE_A = 31,
    PP_IN_CAN_ADVANCE_B = 32,
    PP_IN_CHECK_ORDER = 33,
    PP_OUT_SET_SIZE = 34,
    PP_OUT_RESET = 35,
    PP_OUT_GET_POS_A = 36,
    PP_OUT_GET_POS_B = 37,
    PP_OUT_GET_LAP_A = 38,
    PP_OUT_GET_LAP_B = 39,
    PP_OUT_GET_SIZE = 40,
    PP_OUT_SET_POS_A = 41,
    PP_OUT_SET_POS_B = 42,
    PP_OUT_ADVANCE_A = 43,
    PP_OUT_ADVANCE_B = 44,
    PP_OUT_CAN_ADVANCE_A = 45,
    PP_OUT_CAN_ADVANCE_B = 46,
    PP_OUT_CHECK_ORDER = 47,
};

// No fields: the only state is the context, the mapped header. The kernel and the library's worker thread
// touch the header at the same time, so every access goes through a volatile view and is one plain aligned
// 32-bit load or store; nothing is interlocked and nothing is cached across calls.
class CPositionPair {
  public:
    using Header = volatile AsioTransferHeader;
    using Ring = volatile LapCursorRing;

    // Moves a cursor by n bytes: one subtraction of Size and one more lap when it reaches Size. Returns the
    // new position. All arithmetic wraps modulo 2^32.
    static uint32_t AdvanceCursor(Ring& ring, bool cursorB, uint32_t n);
    // Whether the record would still be in order after cursor A (or B) moved by n; writes nothing.
    static int32_t CanAdvanceA(const Ring& ring, uint32_t n);
    static int32_t CanAdvanceB(const Ring& ring, uint32_t n);
    // Cursor A has not passed cursor B, and B is at most one lap ahead (laps compared only for equality).
    static int32_t InOrder(const Ring& ring);
    // (counter + 1) modulo 64, stored and returned.
    static uint32_t NextPeriod(volatile uint32_t& counter);

    // The CommandCallback function; context is the mapped header. A null context answers -1.
    static int32_t Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p, int32_t* q);
    static CommandCallback Callback(AsioTransferHeader* header) {
        return CommandCallback{&CPositionPair::Dispatch, header};
    }
};
