// The sync hub of an ASIO group: the slots of the running units, the start flags, the agreed period, the
// master's buffer event and the library's reset event, the session values and the shared sample rate. Every
// unit of a group, those of the expansion-unit driver included, calls the master driver's CSyncHub::Dispatch
// on the master's hub and takes its lock.
#pragma once

#include <wdm.h>

#include <stddef.h>

#include "core/settings_callback.h"
#include "engine/asio_block.h"
#include "engine/device_status.h"

// Codes of CSyncHub::Dispatch. Every code except HUB_SET_RATE, HUB_GET_SELF and the five that take the hub
// lock themselves (19, 20, 25, 26, 27) expects its caller to hold the hub lock; those five must be called
// without it, at PASSIVE_LEVEL.
enum SyncHubCode : uint32_t {
    HUB_CHECK_ALL_READY = 0,  // every registered unit in state 3 or 4: allReady := 1 and 1, else 0
    HUB_IS_STARTED = 1,
    HUB_IS_ALL_READY = 2,
    HUB_HAS_RESET_EVENT = 3,
    HUB_SET_RATE = 4,  // a = rate: 0 when unchanged, else stored and 1
    HUB_GET_GROUP_STAMP = 5,
    HUB_GET_RATE = 6,
    HUB_TAKE_RESET_FLAGS = 7,
    HUB_GET_AGREED = 8,         // a = address of a PeriodStamp*: receives &agreed
    HUB_FIND_RUNNING_UNIT = 9,  // a = address of a CommandCallback*: the first slot in state 4, or null
    HUB_GET_RESET_EVENT = 10,   // a = address of a PKEVENT
    HUB_GET_SELF = 11,          // a = address of a CSyncHub*: the hub whose lock the group shares
    HUB_SET_STARTED = 12,
    HUB_SET_ALL_READY = 13,
    HUB_SET_GROUP_STAMP = 14,
    HUB_REPORT_PERIOD = 15,      // a = address of the reporting unit's published PeriodStamp
    HUB_SET_BUFFER_EVENT = 16,   // a = PKEVENT or null; the hub takes over the caller's reference
    HUB_SET_RESET_EVENT = 17,    // as 16
    HUB_DROP_BUFFER_EVENT = 18,  // only when every slot is empty
    HUB_CLEAR_BUFFER_SIZES = 19,
    HUB_CLEAR_SESSION = 20,
    HUB_SIGNAL_RESET_A = 21,
    HUB_SIGNAL_RESET_B = 22,
    HUB_SET_AGREED = 23,        // a = index, b = ms
    HUB_REGISTER_SLOT = 24,     // a = slot 0..7, b = function, p = context; {null, null} empties it
    HUB_SET_SESSION = 25,       // a = address of an AsioSessionInfo
    HUB_GET_SESSION = 26,       // a = address of an AsioSessionInfo; its first four bytes are left alone
    HUB_SET_BUFFER_SIZES = 27,  // a = period frames, b = address of an AsioBufferSizes
};

// Why the reset event was set.
inline constexpr uint32_t kHubResetFlagA = 1u << 0;
inline constexpr uint32_t kHubResetFlagB = 1u << 1;

inline constexpr int32_t kHubSlotCount = 8;
// Slots 0..3 belong to this driver's units by control-device index, 4..7 to linked expansion units.
inline constexpr int32_t kHubFirstExpansionSlot = 4;
inline constexpr int32_t kHubSharedRateDefault = 44100;

// No base class and no virtual operations: another driver takes the lock by the hub's address, so the lock
// is the first field and the object is standard-layout.
class CSyncHub {
  public:
    // Empties the slots and clears resetFlags; every other field starts zero as in static storage.
    CSyncHub();
    // Zeroes the lock, the slots, both flags, both event pointers (without releasing them: only a fresh hub
    // is initialised), agreedLock and the session values.
    void Init();
    // Gives back the hub's references on both events (the driver's unload). Takes the hub lock.
    void ReleaseEvents();

    // The CommandCallback function; context is the hub. A null context answers -1.
    static int32_t Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p, int32_t* q);
    CommandCallback Callback() { return CommandCallback{&CSyncHub::Dispatch, this}; }

    KSPIN_LOCK lock = 0;
    CommandCallback slots[kHubSlotCount] = {};
    int32_t started = 0;
    int32_t allReady = 0;
    int32_t groupStamp = 0;
    PKEVENT bufferEvent = nullptr;
    PKEVENT resetEvent = nullptr;
    PeriodStamp agreed = {};
    KSPIN_LOCK agreedLock = 0;
    int32_t sessionUnits = 0;
    int32_t sessionRate = 0;
    int32_t periodFrames = 0;
    AsioBufferSizes bufferSizes = {};
    uint32_t resetFlags = 0;
    int32_t rate = 0;

  private:
    void EmptySlots();
    bool SlotInUse(int32_t i) const { return slots[i].Context && slots[i].Function; }
    int32_t SlotSyncState(int32_t i) const { return slots[i].Call(DSR_GET_SYNC_STATE); }
    int32_t CheckAllReady();
    CommandCallback* FindRunningUnit();
    void ReportPeriod(const PeriodStamp& reported);
    void SetAgreed(int32_t index, uint32_t ms);
    // Stores the new event, whose reference the caller hands over, and releases the one it replaces.
    static void ReplaceEvent(PKEVENT* field, PKEVENT event);
    bool AnySlotInUse() const;
    void ClearBufferSizes();
    void SignalReset(uint32_t flag);
};
static_assert(offsetof(CSyncHub, lock) == 0, "the hub lock is taken by the hub's address");

// The driver's hub, set by the driver entry and dropped by its unload; null in between.
extern CSyncHub* g_syncHub;
