// The table through which the streaming engines of several units bring their isochronous streams into one
// phase: per unit an input entry (active flag, sync state, start frames) and an output entry.
#pragma once

#include <wdm.h>

struct UnitSyncEntry {
    int32_t Flag;    // input: the unit takes part in alignment; output: the first output transfer completed
    int32_t State;   // input: the sync state, -1 reset or 0..6; output: stays -1
    int32_t ValueB;  // input: the input start frame; output: the output start frame
    int32_t ValueA;  // input and output: the start frame of the latest completed transfer
};
static_assert(sizeof(UnitSyncEntry) == 16, "UnitSyncEntry layout");

class UnitSyncTable {
  public:
    static constexpr int32_t kUnits = 8;
    static constexpr int32_t kMaxSyncState = 6;

    // Every entry reset; the lock is cleared by ResetAll.
    UnitSyncTable();
    // Every entry reset and the lock cleared (the settings store's Init).
    void ResetAll();

    // Without the lock; an index outside 0..7 is ignored.
    void ResetUnitUnlocked(int32_t index);
    // The active unit other than `index` in sync state 6, else the active one with the highest state (the
    // lowest index on a tie); -1 when no other unit is active.
    int32_t FindReferenceUnit(int32_t index) const;

    // Each holds the lock for its whole body. Setters and resets ignore an index outside 0..7; getters then
    // answer 0, or -1 for the sync state.
    void ResetUnit(int32_t index);
    int32_t GetReferenceUnit(int32_t index);
    int32_t IsUnitActive(int32_t index);
    void SetUnitActive(int32_t index);
    void ResetUnitSync(int32_t index);
    void SetSyncState(int32_t index, int32_t state);  // a state above 6 is stored as 6
    int32_t GetSyncState(int32_t index);
    void SetUnitValueA(int32_t index, int32_t value);
    int32_t GetUnitValueA(int32_t index);
    void SetUnitValueB(int32_t index, int32_t value);
    int32_t GetUnitValueB(int32_t index);
    int32_t IsOutputStarted(int32_t index);
    void SetOutputStarted(int32_t index);
    void ResetOutput(int32_t index);
    void SetOutputValueA(int32_t index, int32_t value);
    int32_t GetOutputValueA(int32_t index);
    void SetOutputValueB(int32_t index, int32_t value);
    int32_t GetOutputValueB(int32_t index);

    UnitSyncEntry Input[kUnits];
    UnitSyncEntry Output[kUnits];
    KSPIN_LOCK Lock;

  private:
    static bool Valid(int32_t index) { return index >= 0 && index < kUnits; }
    // Runs body(entry) under the lock for a valid index.
    template <class Body>
    void Change(UnitSyncEntry* table, int32_t index, Body body);
    template <class Body>
    int32_t Read(const UnitSyncEntry* table, int32_t index, int32_t invalid, Body body);
};
