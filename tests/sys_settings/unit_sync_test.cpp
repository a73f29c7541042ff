// The unit sync table behind the settings store's codes 10 to 27.
#include <wdm.h>

#include "core/settings_store.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// Every test gets a new fixture from gtest, so no table contents carry over from one test to the
// next; within a test, state builds up until a reset code or Init clears it.
class UnitSync : public MachineTest {
  protected:
    UnitSync() { store.Init(); }
    // Signed arguments let a test pass negative indices; the cast to ULONG_PTR turns -1 into the
    // all-ones value before Dispatch sees it.
    int32_t Code(uint32_t code, int64_t a = 0, int64_t b = 0) {
        return CSettingsStore::Dispatch(&store, code, static_cast<ULONG_PTR>(a), static_cast<ULONG_PTR>(b),
                                        nullptr, nullptr);
    }
    // Activity and sync state are set by separate codes, and a unit needs the first to count as a
    // reference, so both are sent.
    void Activate(int unit, int state) {
        Code(SS_SET_UNIT_ACTIVE, unit);
        Code(SS_SET_SYNC_STATE, unit, state);
    }
    CSettingsStore store;
};

// These getters all read 0 for a fresh, reset or out-of-range unit. SS_GET_SYNC_STATE is left out
// because its resting value is -1.
const uint32_t kGetters[] = {SS_IS_UNIT_ACTIVE,    SS_GET_UNIT_VALUE_A,   SS_GET_UNIT_VALUE_B,
                             SS_IS_OUTPUT_STARTED, SS_GET_OUTPUT_VALUE_A, SS_GET_OUTPUT_VALUE_B};

TEST_F(UnitSync, AFreshTable) {
    for (int unit = 0; unit < 8; ++unit) {
        EXPECT_EQ(Code(SS_GET_SYNC_STATE, unit), -1);
        for (uint32_t g : kGetters) EXPECT_EQ(Code(g, unit), 0) << g;
        EXPECT_EQ(Code(SS_GET_REFERENCE_UNIT, unit), -1);
        // Read straight from the table, since none of the getters above returns this field.
        EXPECT_EQ(store.UnitSync.Output[unit].State, -1);
    }
}

TEST_F(UnitSync, SettersAndGettersPerTable) {
    struct Case {
        uint32_t set, get;
        int32_t value;
    };
    const Case cases[] = {
        {SS_SET_UNIT_VALUE_A, SS_GET_UNIT_VALUE_A, -123456},
        {SS_SET_UNIT_VALUE_B, SS_GET_UNIT_VALUE_B, 77},
        {SS_SET_OUTPUT_VALUE_A, SS_GET_OUTPUT_VALUE_A, 0x7FFF},
        {SS_SET_OUTPUT_VALUE_B, SS_GET_OUTPUT_VALUE_B, -1},
        {SS_SET_SYNC_STATE, SS_GET_SYNC_STATE, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Code(c.set, 5, c.value), 0);
        EXPECT_EQ(Code(c.get, 5), c.value) << c.get;
        // Unit 4 is never written here, so it must still give its resting value: a write to unit 5
        // may not spill into its neighbour.
        EXPECT_EQ(Code(c.get, 4), c.get == SS_GET_SYNC_STATE ? -1 : 0) << "another unit";
    }
    EXPECT_EQ(Code(SS_SET_UNIT_ACTIVE, 5), 0);
    EXPECT_EQ(Code(SS_SET_OUTPUT_STARTED, 5), 0);
    EXPECT_EQ(Code(SS_IS_UNIT_ACTIVE, 5), 1);
    EXPECT_EQ(Code(SS_IS_OUTPUT_STARTED, 5), 1);
    // The sync state never goes above 6; lower values are kept.
    const int32_t states[][2] = {{9, 6}, {6, 6}, {-1, -1}, {0, 0}, {0x7FFFFFFF, 6}};
    for (auto& s : states) {
        Code(SS_SET_SYNC_STATE, 5, s[0]);
        EXPECT_EQ(Code(SS_GET_SYNC_STATE, 5), s[1]) << s[0];
    }
}

TEST_F(UnitSync, ResetsTouchTheirTablesOnly) {
    // Run again before each reset, so that every block starts from the same full table and what an
    // earlier reset cleared cannot hide a fault. Unit 3 is the neighbour that must survive.
    auto fill = [&] {
        for (uint32_t set :
             {SS_SET_UNIT_VALUE_A, SS_SET_UNIT_VALUE_B, SS_SET_OUTPUT_VALUE_A, SS_SET_OUTPUT_VALUE_B})
            Code(set, 2, 40);
        Activate(2, 4);
        Code(SS_SET_OUTPUT_STARTED, 2);
        Activate(3, 5);
    };
    fill();
    Code(SS_RESET_UNIT_SYNC, 2);
    EXPECT_EQ(Code(SS_IS_UNIT_ACTIVE, 2), 0);
    EXPECT_EQ(Code(SS_GET_SYNC_STATE, 2), -1);
    EXPECT_EQ(Code(SS_GET_UNIT_VALUE_A, 2), 0);
    EXPECT_EQ(Code(SS_IS_OUTPUT_STARTED, 2), 1);
    EXPECT_EQ(Code(SS_GET_OUTPUT_VALUE_A, 2), 40);
    EXPECT_EQ(Code(SS_GET_OUTPUT_VALUE_B, 2), 40);
    fill();
    Code(SS_RESET_OUTPUT, 2);
    EXPECT_EQ(Code(SS_IS_OUTPUT_STARTED, 2), 0);
    EXPECT_EQ(Code(SS_GET_OUTPUT_VALUE_B, 2), 0);
    EXPECT_EQ(Code(SS_GET_SYNC_STATE, 2), 4);
    EXPECT_EQ(Code(SS_GET_UNIT_VALUE_B, 2), 40);
    fill();
    Code(SS_RESET_UNIT, 2);
    for (uint32_t g : kGetters) EXPECT_EQ(Code(g, 2), 0) << g;
    EXPECT_EQ(Code(SS_GET_SYNC_STATE, 2), -1);
    EXPECT_EQ(Code(SS_GET_SYNC_STATE, 3), 5) << "another unit";
}

TEST_F(UnitSync, InvalidIndicesChangeNothing) {
    Activate(0, 2);
    // 8 is the first index past the table. Where ULONG_PTR has 64 bits, 0xFFFFFFFF and -1 are
    // different arguments that share their low 32 bits.
    const int64_t bad[] = {8, -1, 100, INT32_MIN, static_cast<int64_t>(0xFFFFFFFFull)};
    for (int64_t index : bad) {
        // The loop relies on the codes between these two being consecutive. A stray write or reset
        // landing on unit 0 would replace its state 2, with 6 (9 capped) or -1, and fail the check
        // below.
        for (uint32_t code = SS_RESET_UNIT; code <= SS_GET_OUTPUT_VALUE_B; ++code) Code(code, index, 9);
        EXPECT_EQ(Code(SS_GET_SYNC_STATE, index), -1) << index;
        for (uint32_t g : kGetters) EXPECT_EQ(Code(g, index), 0) << g << " " << index;
    }
    for (int unit = 1; unit < 8; ++unit) EXPECT_EQ(Code(SS_GET_SYNC_STATE, unit), -1);
    EXPECT_EQ(Code(SS_GET_SYNC_STATE, 0), 2);
    EXPECT_EQ(Code(SS_IS_UNIT_ACTIVE, 0), 1);
    EXPECT_EQ(Code(SS_GET_REFERENCE_UNIT, 8), 0);  // an outside caller skips nobody
}

TEST_F(UnitSync, ReferenceUnit) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> active;  // unit, state
        int caller;
        int reference;
    };
    // Ties go to the lower index, so a later unit must have a strictly higher state to replace an
    // earlier one: states 1, 3, 2 on units 0, 2, 5 give unit 2. An active unit in state -1 must
    // still beat having no candidate, which gives -1.
    const Case cases[] = {
        {"two in state 4: the lower index", {{0, 4}, {2, 4}}, 1, 0},
        {"state 6 wins at once", {{0, 4}, {2, 6}}, 1, 2},
        {"the highest state", {{0, 1}, {2, 3}, {5, 2}}, 1, 2},
        {"the first in state 6", {{3, 6}, {4, 6}}, 0, 3},
        {"only the caller", {{1, 6}}, 1, -1},
        {"the caller is skipped", {{1, 6}, {7, 0}}, 1, 7},
        {"state -1 still counts when active", {{4, -1}}, 0, 4},
        {"nobody", {}, 0, -1},
    };
    for (const Case& c : cases) {
        // Without this, units activated by an earlier case would still be candidates in the next.
        store.Init();
        for (auto [unit, state] : c.active) Activate(unit, state);
        EXPECT_EQ(Code(SS_GET_REFERENCE_UNIT, c.caller), c.reference) << c.what;
    }
    // A unit that is not active does not count, whatever its state.
    store.Init();
    Code(SS_SET_SYNC_STATE, 3, 6);
    EXPECT_EQ(Code(SS_GET_REFERENCE_UNIT, 0), -1);
}

}  // namespace
