// The unit sync table: short operations, each under the table's own spin lock.
#include "core/unit_sync_table.h"

#include "core/settings_lock.h"

namespace {

// The values follow the field order Flag, State, ValueB, ValueA, so the -1 lands in State.
constexpr UnitSyncEntry kResetEntry = {0, -1, 0, 0};

}  // namespace

UnitSyncTable::UnitSyncTable() : Lock(0) {
    for (int32_t i = 0; i < kUnits; ++i) Input[i] = Output[i] = kResetEntry;
}

// Runs without the lock because it initializes that lock; no other thread may use the table
// meanwhile.
void UnitSyncTable::ResetAll() {
    for (int32_t i = 0; i < kUnits; ++i) Input[i] = Output[i] = kResetEntry;
    KeInitializeSpinLock(&Lock);
}

// Takes no lock itself, so that ResetUnit can call it while holding the lock.
void UnitSyncTable::ResetUnitUnlocked(int32_t index) {
    if (!Valid(index)) return;
    Input[index] = kResetEntry;
    Output[index] = kResetEntry;
}

int32_t UnitSyncTable::FindReferenceUnit(int32_t index) const {
    int32_t best = -1;
    for (int32_t i = 0; i < kUnits; ++i) {
        if (Input[i].Flag == 0 || i == index) continue;
        // SetSyncState caps states at 6, so no later unit can beat this one and the search may
        // stop.
        if (Input[i].State == kMaxSyncState) return i;
        // The first active unit is taken even in state -1. With units 1 and 3 both in state 5,
        // unit 1 stays, since only a higher state replaces it.
        if (best == -1 || Input[i].State > Input[best].State) best = i;
    }
    return best;
}

// The body runs with the spin lock held and must not call a method that takes it again, or the
// processor would wait for itself forever.
template <class Body>
void UnitSyncTable::Change(UnitSyncEntry* table, int32_t index, Body body) {
    if (Valid(index)) UnderSpinLock(&Lock, [&] { body(table[index]); });
}

template <class Body>
int32_t UnitSyncTable::Read(const UnitSyncEntry* table, int32_t index, int32_t invalid, Body body) {
    return Valid(index) ? UnderSpinLock(&Lock, [&] { return body(table[index]); }) : invalid;
}

void UnitSyncTable::ResetUnit(int32_t index) {
    if (Valid(index)) UnderSpinLock(&Lock, [&] { ResetUnitUnlocked(index); });
}

// The index only names the unit to leave out, so one outside 0..7 leaves out none and all active
// units compete.
int32_t UnitSyncTable::GetReferenceUnit(int32_t index) {
    return UnderSpinLock(&Lock, [&] { return FindReferenceUnit(index); });
}

int32_t UnitSyncTable::IsUnitActive(int32_t index) {
    return Read(Input, index, 0, [](const UnitSyncEntry& e) { return e.Flag; });
}
// State and the start frames keep their values.
void UnitSyncTable::SetUnitActive(int32_t index) {
    Change(Input, index, [](UnitSyncEntry& e) { e.Flag = 1; });
}
// Also clears Flag, so the unit stops being a reference candidate. Unlike ResetUnit it leaves the
// output entry alone.
void UnitSyncTable::ResetUnitSync(int32_t index) {
    Change(Input, index, [](UnitSyncEntry& e) { e = kResetEntry; });
}
// Only the upper end is capped; a negative state is stored as given.
void UnitSyncTable::SetSyncState(int32_t index, int32_t state) {
    Change(Input, index,
           [state](UnitSyncEntry& e) { e.State = state > kMaxSyncState ? kMaxSyncState : state; });
}
// An answer of -1 means either a reset entry or an invalid index.
int32_t UnitSyncTable::GetSyncState(int32_t index) {
    return Read(Input, index, -1, [](const UnitSyncEntry& e) { return e.State; });
}
void UnitSyncTable::SetUnitValueA(int32_t index, int32_t value) {
    Change(Input, index, [value](UnitSyncEntry& e) { e.ValueA = value; });
}
int32_t UnitSyncTable::GetUnitValueA(int32_t index) {
    return Read(Input, index, 0, [](const UnitSyncEntry& e) { return e.ValueA; });
}
// Each setter locks on its own, so a reader can see a new ValueA beside an old ValueB.
void UnitSyncTable::SetUnitValueB(int32_t index, int32_t value) {
    Change(Input, index, [value](UnitSyncEntry& e) { e.ValueB = value; });
}
int32_t UnitSyncTable::GetUnitValueB(int32_t index) {
    return Read(Input, index, 0, [](const UnitSyncEntry& e) { return e.ValueB; });
}
int32_t UnitSyncTable::IsOutputStarted(int32_t index) {
    return Read(Output, index, 0, [](const UnitSyncEntry& e) { return e.Flag; });
}
void UnitSyncTable::SetOutputStarted(int32_t index) {
    Change(Output, index, [](UnitSyncEntry& e) { e.Flag = 1; });
}
// The input entry keeps its flag and state, so the unit still takes part in alignment.
void UnitSyncTable::ResetOutput(int32_t index) {
    Change(Output, index, [](UnitSyncEntry& e) { e = kResetEntry; });
}
void UnitSyncTable::SetOutputValueA(int32_t index, int32_t value) {
    Change(Output, index, [value](UnitSyncEntry& e) { e.ValueA = value; });
}
int32_t UnitSyncTable::GetOutputValueA(int32_t index) {
    return Read(Output, index, 0, [](const UnitSyncEntry& e) { return e.ValueA; });
}
void UnitSyncTable::SetOutputValueB(int32_t index, int32_t value) {
    Change(Output, index, [value](UnitSyncEntry& e) { e.ValueB = value; });
}
int32_t UnitSyncTable::GetOutputValueB(int32_t index) {
    return Read(Output, index, 0, [](const UnitSyncEntry& e) { return e.ValueB; });
}
