/*
 * Turns each unit-sync operation of the alignment work into one settings callback call carrying a
 * code, a unit index and a value; nothing is cached here, and no lock is taken.
 */
#include "engine/alignment.h"

#include "core/settings_store.h"

// The store takes the unit index and the value as 32-bit integers from the pointer-sized arguments.
int32_t CUnitSyncCodes::Code(uint32_t code, int32_t unit, int32_t value) {
    // Widening through LONG_PTR sign-extends, so SYNC_STATE_RESET (-1) keeps its value in the low
    // 32 bits.
    return settings->Call(code, static_cast<ULONG_PTR>(static_cast<LONG_PTR>(unit)),
                          static_cast<ULONG_PTR>(static_cast<LONG_PTR>(value)));
}

void CUnitSyncCodes::ResetUnit(int32_t unit) {
    Code(SS_RESET_UNIT, unit);
}
// Search treats a negative result as no reference.
int32_t CUnitSyncCodes::GetReferenceUnit(int32_t unit) {
    return Code(SS_GET_REFERENCE_UNIT, unit);
}
int32_t CUnitSyncCodes::IsUnitActive(int32_t unit) {
    return Code(SS_IS_UNIT_ACTIVE, unit);
}
void CUnitSyncCodes::SetUnitActive(int32_t unit) {
    Code(SS_SET_UNIT_ACTIVE, unit);
}
void CUnitSyncCodes::SetSyncState(int32_t unit, int32_t state) {
    Code(SS_SET_SYNC_STATE, unit, state);
}
int32_t CUnitSyncCodes::GetSyncState(int32_t unit) {
    return Code(SS_GET_SYNC_STATE, unit);
}
// Holds the latest input start frame; frames from 0x80000000 up travel as negative numbers and are
// cast back to ULONG before subtraction.
void CUnitSyncCodes::SetUnitValueA(int32_t unit, int32_t value) {
    Code(SS_SET_UNIT_VALUE_A, unit, value);
}
int32_t CUnitSyncCodes::GetUnitValueA(int32_t unit) {
    return Code(SS_GET_UNIT_VALUE_A, unit);
}
void CUnitSyncCodes::SetUnitValueB(int32_t unit, int32_t value) {
    Code(SS_SET_UNIT_VALUE_B, unit, value);
}
int32_t CUnitSyncCodes::GetUnitValueB(int32_t unit) {
    return Code(SS_GET_UNIT_VALUE_B, unit);
}
int32_t CUnitSyncCodes::IsOutputStarted(int32_t unit) {
    return Code(SS_IS_OUTPUT_STARTED, unit);
}
void CUnitSyncCodes::SetOutputStarted(int32_t unit) {
    Code(SS_SET_OUTPUT_STARTED, unit);
}
void CUnitSyncCodes::SetOutputValueA(int32_t unit, int32_t value) {
    Code(SS_SET_OUTPUT_VALUE_A, unit, value);
}
// Set by the first output completion, then lowered by AlignOutput one period per input completion:
// with period 8 and input start 100, 120 becomes 112, then 104.
void CUnitSyncCodes::SetOutputValueB(int32_t unit, int32_t value) {
    Code(SS_SET_OUTPUT_VALUE_B, unit, value);
}
int32_t CUnitSyncCodes::GetOutputValueB(int32_t unit) {
    return Code(SS_GET_OUTPUT_VALUE_B, unit);
}
