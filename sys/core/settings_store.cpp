// The settings store: defaults, staging and commit with the change mask, the stream count with its waiter,
// the latency figures and the dispatcher.
#include "core/settings_store.h"

#include "core/settings_lock.h"

namespace {

// Keeps the low half of a pointer-sized argument and reads it as signed, so 0xFFFFFFFF arrives as
// -1.
int32_t Low32(ULONG_PTR v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}
// The stream count has no floor or ceiling; it wraps rather than overflow.
int32_t Step(int32_t count, int32_t by) {
    // The sum is formed unsigned because signed overflow is undefined in C++. A step of -1 adds
    // 0xFFFFFFFF, which takes 1 to 0 and 0 to -1.
    return static_cast<int32_t>(static_cast<uint32_t>(count) + by);
}

}  // namespace

void SettingsRecord::SetBaseDefaults() {
    Reserved280 = 0;
    AsioSmaller = 0;
    BufSize2 = 5;
    // Set is 1 with a value of 0, which CompareOptionalInt treats as different from an adjustment
    // that is not set.
    LatencyAdjustA = {1, 0};
    LatencyAdjustB = {1, 0};
    Use32BitSamples = 1;
}

void SettingsRecord::SetLatencyDefaults() {
    LatencyAdjustA = {1, 0};
    LatencyAdjustB = {1, 0};
    SetBaseDefaults();
}

void SettingsRecord::SetDefaults() {
    SetBaseDefaults();
    MidiInLite = 0;
    Use2ch = 1;
    Reserved320 = 0;
    MidiInLiteOverride = 0;
    MidiInLiteOverrideValue = 0;
}

CSettingsStore::CSettingsStore() : ActiveStreams(0), Waiter(nullptr), Lock(0), LinkedExtraLatency(0) {
    // The defaults never write RateRows, so without the zeroing the rows would hold whatever the
    // memory held before.
    RtlZeroMemory(&Current, sizeof Current);
    RtlZeroMemory(&Pending, sizeof Pending);
    Current.SetLatencyDefaults();
    Current.SetDefaults();
    Pending.SetLatencyDefaults();
    Pending.SetDefaults();
}

// Resets the fields without taking Lock, which is itself initialized here, so nothing else may be
// using the store during the call. RateRows keep their contents.
void CSettingsStore::Init() {
    Current.SetDefaults();
    Pending.SetDefaults();
    ActiveStreams = 0;
    Waiter = nullptr;
    KeInitializeSpinLock(&Lock);
    LinkedExtraLatency = 0;
    UnitSync.ResetAll();
}

// The value of an unset adjustment is ignored: {0, 5} equals {0, 9}, but {1, 0} differs from {0,
// 0}.
bool CSettingsStore::CompareOptionalInt(const OptionalInt& x, const OptionalInt& y) {
    if (!x.Set && !y.Set) return true;
    return x.Set && y.Set && x.Value == y.Value;
}

// Reserved280 and AsioSmaller count as flags, so 1 and 2 are equal. Use32BitSamples, MidiInLite
// and RateRows are not compared: a change to them alone raises no mask bit, even while an active
// stream holds back its commit.
bool CSettingsStore::LatencyFieldsEqual(const SettingsRecord& pending, const SettingsRecord& current) {
    return CompareOptionalInt(pending.LatencyAdjustA, current.LatencyAdjustA) &&
           CompareOptionalInt(pending.LatencyAdjustB, current.LatencyAdjustB) &&
           pending.BufSize2 == current.BufSize2 && (pending.Reserved280 != 0) == (current.Reserved280 != 0) &&
           (pending.AsioSmaller != 0) == (current.AsioSmaller != 0);
}

// The caller holds Lock. Use2ch and Reserved320 lie beyond the committed bytes, so a commit can
// clear the pending bit but not the restart bit.
uint32_t CSettingsStore::ChangeMaskLocked() const {
    uint32_t mask = 0;
    if (Pending.Use2ch != Current.Use2ch || Pending.Reserved320 != Current.Reserved320)
        mask |= SETTINGS_CHANGE_RESTART;
    if (!LatencyFieldsEqual(Pending, Current)) mask |= SETTINGS_CHANGE_PENDING;
    return mask;
}

void CSettingsStore::CommitLocked() {
    RtlCopyMemory(&Current, &Pending, kSettingsCommitBytes);
}

uint32_t CSettingsStore::CommitPendingLocked() {
    // The mask is taken before the commit and so reports differences the commit then removes. With
    // no stream active and BufSize2 going from 5 to 6, this call returns 1 and the next returns 0.
    uint32_t mask = ChangeMaskLocked();
    // The count can fall below zero, so anything not positive means that no stream is active.
    if (ActiveStreams <= 0) CommitLocked();
    return mask;
}

uint32_t CSettingsStore::GetChangeMask() {
    return UnderSpinLock(&Lock, [this] { return ChangeMaskLocked(); });
}

// The answer can be out of date once the lock is released; ApplyLoaded therefore tests the count
// again under its own hold.
bool CSettingsStore::IsStreamActive() {
    return UnderSpinLock(&Lock, [this] { return ActiveStreams > 0; });
}

uint32_t CSettingsStore::CommitPending() {
    return UnderSpinLock(&Lock, [this] { return CommitPendingLocked(); });
}

uint32_t CSettingsStore::StagePending(const SettingsRecord& record) {
    // The level is limited before the record is stored anywhere, so that no reader ever sees it above 8.
    SettingsRecord staged = record;
    if (staged.BufSize2 > kMaxBufSize2) staged.BufSize2 = kMaxBufSize2;
    // One hold covers storing, committing and comparing, so no stream can be added in between. The
    // mask is taken after the commit: a new BufSize2 answers 0 when idle and 1 while a stream
    // runs, and a changed Use2ch adds 2 in both cases.
    return UnderSpinLock(&Lock, [&] {
        Pending = staged;
        if (ActiveStreams <= 0) CommitLocked();
        return ChangeMaskLocked();
    });
}

bool CSettingsStore::ApplyLoaded(const SettingsRecord& record) {
    SettingsRecord loaded = record;
    if (loaded.BufSize2 > kMaxBufSize2) loaded.BufSize2 = kMaxBufSize2;
    return UnderSpinLock(&Lock, [&] {
        if (ActiveStreams > 0) return false;
        // Whole records are assigned here, including the fields a commit skips, so both agree
        // afterwards and the change mask is 0.
        Current = loaded;
        Pending = loaded;
        return true;
    });
}

// Copies 280 bytes, so rows must point to ten full rows. Current receives them only with a later
// commit.
void CSettingsStore::SetPendingRateRows(const RateTableRow* rows) {
    UnderSpinLock(&Lock, [&] { RtlCopyMemory(Pending.RateRows, rows, sizeof Pending.RateRows); });
}

void CSettingsStore::ReadPending(SettingsRecord* out) {
    UnderSpinLock(&Lock, [&] { *out = Pending; });
}

void CSettingsStore::SetMidiInLiteOverride(uint32_t override, uint32_t value) {
    UnderSpinLock(&Lock, [&] {
        // Written straight to Current, so it applies even while streams are active, and later
        // commits leave it alone.
        Current.MidiInLiteOverride = override;
        Current.MidiInLiteOverrideValue = value;
    });
}

void CSettingsStore::AddStream() {
    UnderSpinLock(&Lock, [this] { ActiveStreams = Step(ActiveStreams, 1); });
}

void CSettingsStore::AddStreamWithWaiter(PKEVENT event) {
    UnderSpinLock(&Lock, [&] {
        ActiveStreams = Step(ActiveStreams, 1);
        // There is one slot, and a later caller replaces the earlier event. The store keeps only
        // the pointer, so the event must stay valid until it is signaled, replaced or cleared.
        Waiter = event;
    });
}

void CSettingsStore::RemoveStream() {
    UnderSpinLock(&Lock, [this] {
        ActiveStreams = Step(ActiveStreams, -1);
        // With two streams counted, the first removal leaves 1. If a latency change is waiting,
        // the event is set, since the commit cannot happen until that last stream is removed too.
        if (ActiveStreams == 1 && Waiter && !LatencyFieldsEqual(Pending, Current)) {
            KeSetEvent(Waiter, 0, FALSE);
            // Clearing the slot makes the signal happen once per registration.
            Waiter = nullptr;
        }
    });
    // CommitPending acquires Lock itself and a spin lock is not recursive, so it must run after
    // the hold above ends. It checks the count again.
    CommitPending();
}

void CSettingsStore::RemoveStreamAndCommit() {
    UnderSpinLock(&Lock, [this] {
        ActiveStreams = Step(ActiveStreams, -1);
        // The event is dropped without being signaled, whatever the count, so its owner can
        // release it after this call.
        Waiter = nullptr;
    });
    CommitPending();
}

int32_t CSettingsStore::GetRateLatency(uint32_t rate) {
    return RateTable::Driver().GetOffsetPlusMsSamples(rate);
}

int32_t CSettingsStore::GetBufferLatency(uint32_t rate) {
    return ComputeBufferLatency(RateTable::Driver(), Level(), rate);
}

int32_t CSettingsStore::ComputeBufferLatencies(int32_t frames, uint32_t rate, uint32_t* first,
                                               int32_t* second) {
    // The leading :: selects the free function; without it the name would resolve to this member.
    return ::ComputeBufferLatencies(Level(), frames, rate, first, second);
}

int32_t CSettingsStore::GetTotalPeriodMs() {
    // The level is read once so that both factors come from the same level even if a commit
    // happens meanwhile.
    uint32_t level = Level();
    return LatencyLevelTables::MsPerPeriod[level] * LatencyLevelTables::Periods[level];
}

int32_t CSettingsStore::GetPeriodMs() {
    return LatencyLevelTables::MsPerPeriod[Level()];
}

int32_t CSettingsStore::GetPeriodCount() {
    return LatencyLevelTables::Periods[Level()];
}

int32_t CSettingsStore::Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p,
                                 int32_t* q) {
    auto* store = static_cast<CSettingsStore*>(context);
    if (!store) return -1;
    UnitSyncTable& sync = store->UnitSync;
    // Both are decoded for every code but used only by the unit and output codes; where a is an
    // address, the shortened index is ignored.
    const int32_t index = Low32(a);
    const int32_t value = Low32(b);
    switch (code) {
        case SS_GET_RATE_LATENCY:
            return store->GetRateLatency(static_cast<uint32_t>(a));
        case SS_GET_BUFFER_LATENCY:
            return store->GetBufferLatency(static_cast<uint32_t>(a));
        case SS_COMPUTE_BUFFER_LATENCIES:
            return store->ComputeBufferLatencies(Low32(a), static_cast<uint32_t>(b), p, q);
        case SS_GET_TOTAL_PERIOD_MS:
            return store->GetTotalPeriodMs();
        case SS_GET_PERIOD_MS:
            return store->GetPeriodMs();
        case SS_GET_PERIOD_COUNT:
            return store->GetPeriodCount();
        case SS_ADD_STREAM:
            store->AddStream();
            return 0;
        case SS_REMOVE_STREAM:
            store->RemoveStream();
            return 0;
        case SS_ADD_STREAM_WAITER:
            // Takes the full-width a, because index has lost the upper half of a 64-bit address.
            store->AddStreamWithWaiter(reinterpret_cast<PKEVENT>(a));
            return 0;
        case SS_REMOVE_STREAM_COMMIT:
            store->RemoveStreamAndCommit();
            return 0;
        case SS_RESET_UNIT:
            sync.ResetUnit(index);
            return 0;
        case SS_GET_REFERENCE_UNIT:
            return sync.GetReferenceUnit(index);
        case SS_IS_UNIT_ACTIVE:
            return sync.IsUnitActive(index);
        case SS_SET_UNIT_ACTIVE:
            sync.SetUnitActive(index);
            return 0;
        case SS_RESET_UNIT_SYNC:
            sync.ResetUnitSync(index);
            return 0;
        case SS_SET_SYNC_STATE:
            sync.SetSyncState(index, value);
            return 0;
        case SS_GET_SYNC_STATE:
            return sync.GetSyncState(index);
        case SS_SET_UNIT_VALUE_A:
            sync.SetUnitValueA(index, value);
            return 0;
        case SS_GET_UNIT_VALUE_A:
            return sync.GetUnitValueA(index);
        case SS_SET_UNIT_VALUE_B:
            sync.SetUnitValueB(index, value);
            return 0;
        case SS_GET_UNIT_VALUE_B:
            return sync.GetUnitValueB(index);
        case SS_IS_OUTPUT_STARTED:
            return sync.IsOutputStarted(index);
        case SS_SET_OUTPUT_STARTED:
            sync.SetOutputStarted(index);
            return 0;
        case SS_RESET_OUTPUT:
            sync.ResetOutput(index);
            return 0;
        case SS_SET_OUTPUT_VALUE_A:
            sync.SetOutputValueA(index, value);
            return 0;
        case SS_GET_OUTPUT_VALUE_A:
            return sync.GetOutputValueA(index);
        case SS_SET_OUTPUT_VALUE_B:
            sync.SetOutputValueB(index, value);
            return 0;
        case SS_GET_OUTPUT_VALUE_B:
            return sync.GetOutputValueB(index);
        default:
            return -1;
    }
}
