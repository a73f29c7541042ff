// The driver-wide settings store: the current record that running streams use, the pending record last
// written, the count of active streams, and the dispatcher through which other driver objects (and linked
// units of other drivers) ask latency questions and drive the unit sync table.
#pragma once

#include <wdm.h>

#include "core/settings_callback.h"
#include "core/settings_record.h"
#include "core/unit_sync_table.h"

// Codes of CSettingsStore::Dispatch.
enum SettingsStoreCode : uint32_t {
    SS_GET_RATE_LATENCY = 0,          // a = rate: rate latency in samples
    SS_GET_BUFFER_LATENCY = 1,        // a = rate: buffer latency in samples
    SS_COMPUTE_BUFFER_LATENCIES = 2,  // a = frames, b = rate, p and q receive the figures: 1, or 0
    SS_GET_TOTAL_PERIOD_MS = 3,
    SS_GET_PERIOD_MS = 4,
    SS_GET_PERIOD_COUNT = 5,
    SS_ADD_STREAM = 6,
    SS_REMOVE_STREAM = 7,
    SS_ADD_STREAM_WAITER = 8,  // a = address of a KEVENT
    SS_REMOVE_STREAM_COMMIT = 9,
    // The unit sync table: a = unit index 0..7, b = the value to store.
    SS_RESET_UNIT = 10,
    SS_GET_REFERENCE_UNIT = 11,
    SS_IS_UNIT_ACTIVE = 12,
    SS_SET_UNIT_ACTIVE = 13,
    SS_RESET_UNIT_SYNC = 14,
    SS_SET_SYNC_STATE = 15,
    SS_GET_SYNC_STATE = 16,
    SS_SET_UNIT_VALUE_A = 17,
    SS_GET_UNIT_VALUE_A = 18,
    SS_SET_UNIT_VALUE_B = 19,
    SS_GET_UNIT_VALUE_B = 20,
    SS_IS_OUTPUT_STARTED = 21,
    SS_SET_OUTPUT_STARTED = 22,
    SS_RESET_OUTPUT = 23,
    SS_SET_OUTPUT_VALUE_A = 24,
    SS_GET_OUTPUT_VALUE_A = 25,
    SS_SET_OUTPUT_VALUE_B = 26,
    SS_GET_OUTPUT_VALUE_B = 27,
};

// One instance in static storage for the whole driver. Lock is innermost: it nests inside the router's lock
// and nothing is called while it is held except KeSetEvent on the waiter. Every test of "no stream active"
// is made in one critical section with the record copy it decides, so that a stream starting on another
// device never sees a new level with buffers sized for the old one.
class CSettingsStore {
  public:
    CSettingsStore();
    // Defaults in both records, no stream, no waiter, the lock cleared, the unit sync table reset.
    void Init();

    // Both unset, or both set with equal values.
    static bool CompareOptionalInt(const OptionalInt& x, const OptionalInt& y);
    static bool LatencyFieldsEqual(const SettingsRecord& pending, const SettingsRecord& current);
    // SETTINGS_CHANGE_RESTART when Use2ch or Reserved320 differ, SETTINGS_CHANGE_PENDING when a latency
    // field does.
    uint32_t GetChangeMask();
    bool IsStreamActive();

    // Copies the committed part of Pending into Current when no stream is active; returns the mask from
    // before the copy.
    uint32_t CommitPending();
    // Takes the record as Pending (BufSize2 at most 8), commits when idle and returns the mask after it.
    uint32_t StagePending(const SettingsRecord& record);
    // The device start's load: the whole record into Current and Pending, only when no stream is active.
    // Returns whether it was applied.
    bool ApplyLoaded(const SettingsRecord& record);
    void SetPendingRateRows(const RateTableRow* rows);
    // A consistent copy of Pending (the answer of a GET).
    void ReadPending(SettingsRecord* out);
    void SetMidiInLiteOverride(uint32_t override, uint32_t value);

    void AddStream();
    void AddStreamWithWaiter(PKEVENT event);
    // When the count drops to exactly 1 with a waiter and a latency change pending, the waiter is signalled
    // and cleared: the one stream left learns that a change waits for it to end. Then commits.
    void RemoveStream();
    void RemoveStreamAndCommit();

    // The latency figures on the current level.
    int32_t GetRateLatency(uint32_t rate);
    int32_t GetBufferLatency(uint32_t rate);
    int32_t ComputeBufferLatencies(int32_t frames, uint32_t rate, uint32_t* first, int32_t* second);
    int32_t GetTotalPeriodMs();
    int32_t GetPeriodMs();
    int32_t GetPeriodCount();

    // The CommandCallback function; context is the store.
    static int32_t Dispatch(void* context, uint32_t code, ULONG_PTR a, ULONG_PTR b, uint32_t* p, int32_t* q);
    CommandCallback Callback() { return CommandCallback{&CSettingsStore::Dispatch, this}; }

    SettingsRecord Current;
    SettingsRecord Pending;
    int32_t ActiveStreams;  // zero or less: no stream active
    PKEVENT Waiter;
    KSPIN_LOCK Lock;  // guards ActiveStreams, Waiter and every record copy
    // Samples by which a linked partner's rate latency exceeds this unit's (written by unit linking).
    int32_t LinkedExtraLatency;
    UnitSyncTable UnitSync;

  private:
    uint32_t Level() const { return LatencyLevelTables::Clamp(Current.BufSize2); }
    uint32_t ChangeMaskLocked() const;
    void CommitLocked();
    uint32_t CommitPendingLocked();
};
