// The sync hub: group flags, the agreement rule, the event references and the session values.
#include "engine/sync_hub.h"

#include "core/kernel_utils.h"

// Keeps the state that several registered units share: whether they are all ready, which period
// they agree on, and the session and buffer values. Callers reach it through Dispatch, which turns
// a command code into a read, a store or a call of one of the helpers. The hub in turn questions
// units through the callbacks in its slots, for their sync state and period index. A period report
// can move the agreed stamp and wakes the waiter on the buffer event, while reset requests collect
// flags and set a second event. The session values sit under the hub lock, and the agreed stamp is
// written under its own.
CSyncHub* g_syncHub = nullptr;

CSyncHub::CSyncHub() {
    EmptySlots();
    resetFlags = 0;
}

void CSyncHub::EmptySlots() {
    for (CommandCallback& slot : slots) slot = CommandCallback{nullptr, nullptr};
}

// Event pointers are overwritten without a dereference, so any references still held must go
// through ReleaseEvents first. Rate, group stamp, agreed stamp and pending reset flags keep their
// values.
void CSyncHub::Init() {
    lock = 0;
    EmptySlots();
    started = 0;
    allReady = 0;
    bufferEvent = nullptr;
    resetEvent = nullptr;
    agreedLock = 0;
    sessionUnits = 0;
    sessionRate = 0;
    periodFrames = 0;
}

void CSyncHub::ReleaseEvents() {
    SpinLockHolder hold(&lock);
    hold.Acquire();
    ReplaceEvent(&bufferEvent, nullptr);
    ReplaceEvent(&resetEvent, nullptr);
    hold.Release();
}

// Empty slots don't count, so a hub with no units reports ready. States 3 and 4 give 1, while 3
// and 2 give 0. A failed check leaves allReady as it was; clearing it takes HUB_SET_ALL_READY or
// Init.
int32_t CSyncHub::CheckAllReady() {
    for (int32_t i = 0; i < kHubSlotCount; ++i)
        if (SlotInUse(i) && SlotSyncState(i) < 3) return 0;
    allReady = 1;
    return 1;
}

// The lowest running slot wins. The result points into the slot array, so a later registration in
// that slot changes what the caller sees.
CommandCallback* CSyncHub::FindRunningUnit() {
    for (int32_t i = 0; i < kHubSlotCount; ++i)
        if (SlotInUse(i) && SlotSyncState(i) == 4) return &slots[i];
    return nullptr;
}

// The agreed period moves only once every running unit has published the reported index, and then carries
// the time of the report that completed the agreement. The buffer event is set at every report: the library
// decides from the period counters whether each unit has a period ready.
void CSyncHub::ReportPeriod(const PeriodStamp& reported) {
    // With two running units at 8 and 7, a report of 8 moves nothing; once the second publishes 8
    // and reports it, the agreed index becomes 8 with that second report's time. Units not in
    // state 4 have no say.
    bool agreedByAll = true;
    for (int32_t i = 0; i < kHubSlotCount && agreedByAll; ++i)
        if (SlotInUse(i) && SlotSyncState(i) == 4 && slots[i].Call(DSR_GET_PERIOD_INDEX) != reported.index)
            agreedByAll = false;
    // A repeated report of the agreed index is skipped, so it cannot overwrite the time already
    // stored.
    if (agreedByAll && agreed.index != reported.index) SetAgreed(reported.index, reported.ms);
    if (bufferEvent) KeSetEvent(bufferEvent, IO_NO_INCREMENT, FALSE);
}

// Index and time change under one lock so that they stay a pair.
void CSyncHub::SetAgreed(int32_t index, uint32_t ms) {
    SpinLockHolder hold(&agreedLock);
    hold.Acquire();
    agreed.index = index;
    agreed.ms = ms;
    hold.Release();
}

// The field takes over the caller's reference, since none is added here. Passing null just gives
// up the old one.
void CSyncHub::ReplaceEvent(PKEVENT* field, PKEVENT event) {
    PKEVENT old = *field;
    *field = event;
    // Released under the hub lock, after the pointer is gone: whoever signals the event holds the same lock,
    // so nobody can signal an object the hub no longer keeps alive.
    if (old) ObDereferenceObject(old);
}

bool CSyncHub::AnySlotInUse() const {
    for (int32_t i = 0; i < kHubSlotCount; ++i)
        if (SlotInUse(i)) return true;
    return false;
}

void CSyncHub::ClearBufferSizes() {
    SpinLockHolder hold(&lock);
    hold.Acquire();
    periodFrames = 0;
    bufferSizes = AsioBufferSizes{0, 0, 0, 0};
    hold.Release();
}

void CSyncHub::SignalReset(uint32_t flag) {
    // The flag is stored before the event is set, so a woken waiter finds it. Without an event it
    // stays pending until HUB_TAKE_RESET_FLAGS collects it.
    resetFlags |= flag;
    if (resetEvent) KeSetEvent(resetEvent, IO_NO_INCREMENT, FALSE);
}

int32_t CSyncHub::Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p, int32_t*) {
    auto* hub = static_cast<CSyncHub*>(context);
    if (!hub) return -1;
    // Only the low 32 bits count, so 0xFFFFFFFF arrives as -1.
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(a));
    switch (code) {
        case HUB_CHECK_ALL_READY:
            return hub->CheckAllReady();
        case HUB_IS_STARTED:
            return hub->started;
        case HUB_IS_ALL_READY:
            return hub->allReady;
        case HUB_HAS_RESET_EVENT:
            return hub->resetEvent ? 1 : 0;
        case HUB_SET_RATE:
            // The result tells the caller whether the rate changed: going from 44100 to 48000
            // returns 1, setting 48000 again returns 0.
            if (value == hub->rate) return 0;
            hub->rate = value;
            return 1;
        case HUB_GET_GROUP_STAMP:
            return hub->groupStamp;
        case HUB_GET_RATE:
            return hub->rate;
        case HUB_TAKE_RESET_FLAGS: {
            uint32_t flags = hub->resetFlags;
            hub->resetFlags = 0;
            return static_cast<int32_t>(flags);
        }
        case HUB_GET_AGREED:
            // The caller gets the address of the live stamp, not a copy, so later agreements show
            // through it.
            if (!a) return -1;
            *reinterpret_cast<PeriodStamp**>(a) = &hub->agreed;
            return 0;
        case HUB_FIND_RUNNING_UNIT:
            if (!a) return -1;
            *reinterpret_cast<CommandCallback**>(a) = hub->FindRunningUnit();
            return 0;
        case HUB_GET_RESET_EVENT:
            if (!a) return -1;
            *reinterpret_cast<PKEVENT*>(a) = hub->resetEvent;
            return 0;
        case HUB_GET_SELF:
            if (!a) return -1;
            *reinterpret_cast<CSyncHub**>(a) = hub;
            return 0;
        case HUB_SET_STARTED:
            hub->started = value;
            return 0;
        case HUB_SET_ALL_READY:
            hub->allReady = value;
            return 0;
        case HUB_SET_GROUP_STAMP:
            hub->groupStamp = value;
            return 0;
        case HUB_REPORT_PERIOD:
            if (!a) return -1;
            hub->ReportPeriod(*reinterpret_cast<const PeriodStamp*>(a));
            return 0;
        case HUB_SET_BUFFER_EVENT:
            // No lock is taken here; ReplaceEvent relies on the caller holding the hub lock.
            ReplaceEvent(&hub->bufferEvent, reinterpret_cast<PKEVENT>(a));
            return 0;
        case HUB_SET_RESET_EVENT:
            ReplaceEvent(&hub->resetEvent, reinterpret_cast<PKEVENT>(a));
            return 0;
        case HUB_DROP_BUFFER_EVENT:
            // The event outlives single units and goes only when the last slot is empty, so a unit
            // must clear its slot before this command has an effect.
            if (!hub->AnySlotInUse()) ReplaceEvent(&hub->bufferEvent, nullptr);
            return 0;
        case HUB_CLEAR_BUFFER_SIZES:
            hub->ClearBufferSizes();
            return 0;
        case HUB_CLEAR_SESSION: {
            SpinLockHolder hold(&hub->lock);
            hold.Acquire();
            hub->sessionUnits = 0;
            hub->sessionRate = 0;
            // Released first because ClearBufferSizes takes the same lock, and a spin lock cannot
            // be taken twice by one holder.
            hold.Release();
            hub->ClearBufferSizes();
            return 0;
        }
        case HUB_SIGNAL_RESET_A:
            hub->SignalReset(kHubResetFlagA);
            return 0;
        case HUB_SIGNAL_RESET_B:
            hub->SignalReset(kHubResetFlagB);
            return 0;
        case HUB_SET_AGREED:
            hub->SetAgreed(value, static_cast<uint32_t>(b));
            return 0;
        case HUB_REGISTER_SLOT: {
            // The index is unsigned, so a negative one becomes huge and is refused too.
            if (a >= static_cast<ULONG_PTR>(kHubSlotCount)) return -1;
            CommandCallback& slot = hub->slots[a];
            auto function = reinterpret_cast<CommandFunction>(b);
            // The context pointer travels in p, which is never read as a number here. Passing null
            // for it or for the function is also how a slot is emptied.
            void* slotContext = reinterpret_cast<void*>(p);
            // A slot with only one half set could be called through a null function: it is stored empty.
            if (!function || !slotContext) {
                function = nullptr;
                slotContext = nullptr;
            }
            slot = CommandCallback{function, slotContext};
            return 0;
        }
        case HUB_SET_SESSION: {
            if (!a) return -1;
            const auto* info = reinterpret_cast<const AsioSessionInfo*>(a);
            SpinLockHolder hold(&hub->lock);
            hold.Acquire();
            hub->sessionUnits = static_cast<int32_t>(info->UnitCount);
            hub->sessionRate = static_cast<int32_t>(info->SampleRate);
            hold.Release();
            return 0;
        }
        case HUB_GET_SESSION: {
            if (!a) return -1;
            auto* info = reinterpret_cast<AsioSessionInfo*>(a);
            SpinLockHolder hold(&hub->lock);
            // All values are copied under one hold, so the caller never gets a new rate with an
            // old unit count.
            hold.Acquire();
            info->UnitCount = static_cast<uint32_t>(hub->sessionUnits);
            info->SampleRate = static_cast<uint32_t>(hub->sessionRate);
            info->PeriodFrames = static_cast<uint32_t>(hub->periodFrames);
            info->BufferSizes = hub->bufferSizes;
            hold.Release();
            return 0;
        }
        case HUB_SET_BUFFER_SIZES: {
            if (!b) return -1;
            // Copied before the lock is taken, so the hold covers only the two stores. The frame
            // count comes in a, the sizes in b.
            const AsioBufferSizes sizes = *reinterpret_cast<const AsioBufferSizes*>(b);
            SpinLockHolder hold(&hub->lock);
            hold.Acquire();
            hub->periodFrames = value;
            hub->bufferSizes = sizes;
            hold.Release();
            return 0;
        }
        default:
            return -1;
    }
}
