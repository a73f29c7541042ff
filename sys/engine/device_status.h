// What the sync hub knows of one running ASIO unit: five pointers into the unit's kernel ASIO state, read
// through a CommandCallback dispatcher so that the expansion-unit driver's units answer the same way.
#pragma once

#include <wdm.h>

#include <stddef.h>

#include "core/settings_callback.h"

// The index (0..63) and system time in milliseconds of one period boundary.
struct PeriodStamp {
    int32_t index;
    uint32_t ms;
};
static_assert(sizeof(PeriodStamp) == 8, "PeriodStamp layout");
static_assert(offsetof(PeriodStamp, index) == 0 && offsetof(PeriodStamp, ms) == 4, "PeriodStamp layout");

// System time in milliseconds: the interrupt time (100 ns units) divided by 10,000, cut to 32 bits, so it
// wraps about every 49.7 days; compare such times only by unsigned difference.
uint32_t KernelTimeMs();

// Codes of CDeviceStatusRecord::Dispatch.
enum DeviceStatusCode : uint32_t {
    DSR_IS_STOPPING = 0,        // the unit's position pair asked for PP_IS_STOPPING
    DSR_GET_TICK_POSITION = 1,  // the ring position at the unit's latest period start
    DSR_GET_FRAME_STAMP = 2,    // the frame stamp at the unit's latest period start
    DSR_GET_PERIOD_INDEX = 3,   // the index of the unit's published period
    DSR_GET_SYNC_STATE = 4,     // the unit's period-start state, 0..4
};

// The driver has eight, indexed by hub slot. A record is filled and cleared only under the hub lock of the
// unit's group, which is also what every reader holds, so its pointers stay valid while they can be reached.
class CDeviceStatusRecord {
  public:
    // All five pointers null.
    void Clear();

    // The CommandCallback function; context is the record. A null context or an unfilled record answers -1.
    static int32_t Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p, int32_t* q);
    CommandCallback Callback() { return CommandCallback{&CDeviceStatusRecord::Dispatch, this}; }

    CommandCallback* positionPair;  // {CPositionPair::Dispatch, mapped block}
    PeriodStamp* published;
    int32_t* tickPosition;
    int32_t* frameStamp;
    int32_t* syncState;
};

static_assert(sizeof(CDeviceStatusRecord) == 5 * sizeof(void*), "CDeviceStatusRecord layout");
static_assert(sizeof(CommandCallback) == 2 * sizeof(void*), "a hub slot is one CommandCallback pair");

inline constexpr int32_t kDeviceStatusRecordCount = 8;

// The driver's eight records, set by the driver entry and dropped by its unload; null in between.
extern CDeviceStatusRecord* g_deviceStatusRecords;
