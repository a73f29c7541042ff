// Start-up alignment and pacing of one unit's streams, run at every completed transfer.
//
// A unit's input transfers are brought onto the same frame phase, modulo the period, as those of a
// reference unit (another active unit, the one already running if there is one); then its output start is
// brought onto its input start, modulo the period; from then on every input transfer produces one output
// transfer with as many frames as the input delivered, so the output follows the device's input clock.
// The states live in the shared unit sync table so that units of several devices, and linked units of the
// expansion-unit driver, see each other.
//
// Frame numbers are the host controller's 32-bit USB frame counter (one count per 1 ms frame) and are
// compared modulo 2^32.
//
// The completion work is written against a Unit (the stream engine, or a test's fake) with:
//   Sync& Sync()                      the unit sync table, with the operations of UnitSyncTable:
//                                     ResetUnit, GetReferenceUnit, SetUnitActive, SetSyncState,
//                                     GetSyncState, SetUnitValueA/B, GetUnitValueA/B, IsOutputStarted,
//                                     SetOutputStarted, SetOutputValueA, SetOutputValueB, GetOutputValueB
//   int32_t UnitIndex()               the unit's index in the table
//   ULONG PeriodMs()                  the transfer length in frames of the running start
//   ULONG PacketsPerMs()              8 at high speed, 1 at full speed
//   int ErrorRaised(), void RaiseError()   the error flag; raising it also sets the input-sync event
//   void ResetStall()                 the stall counter
//   void LockRouter(), void UnlockRouter()
//   int Rearm(), int RearmWithLength(ULONG packets)           the input ring
//   void SignalInputSync()            releases the output priming of the start
//   ULONG AlignmentPacketCount(), void SetAlignmentPacketCount(ULONG)
//   ULONG CountInputFrames()          frames of the completed input transfer, not delivered
//   int SubmitSilenceTransfer(ULONG frames), int SubmitShortenedSilence(ULONG frames, ULONG packets)
//   void Tick(ULONG frame), ULONG DeliverInputTransfer(), int SubmitOutputTransfer(ULONG frames),
//   void Advance(ULONG frames)        one running period: the router's calls and the output submission
#pragma once

#include <wdm.h>

#include "core/settings_callback.h"

enum : int32_t {
    SYNC_STATE_RESET = -1,
    SYNC_STATE_SEARCHING = 0,
    SYNC_STATE_INPUT_SHORTENED = 1,
    SYNC_STATE_INPUT_ALIGNED = 2,
    SYNC_STATE_OUTPUT_RELEASED = 3,
    SYNC_STATE_OUTPUT_ALIGNMENT = 4,
    SYNC_STATE_ALIGNED = 5,
    SYNC_STATE_RUNNING = 6,
};

// The unit sync table as the stream engine reaches it: the settings store's unit-sync codes through the
// unit's settings callback, which a linked unit replaces by its master's, so that every unit of a group
// shares one table.
class CUnitSyncCodes {
  public:
    explicit CUnitSyncCodes(const CommandCallback* settingsCallback) : settings(settingsCallback) {}

    void ResetUnit(int32_t unit);
    int32_t GetReferenceUnit(int32_t unit);
    int32_t IsUnitActive(int32_t unit);
    void SetUnitActive(int32_t unit);
    void SetSyncState(int32_t unit, int32_t state);
    int32_t GetSyncState(int32_t unit);
    void SetUnitValueA(int32_t unit, int32_t value);
    int32_t GetUnitValueA(int32_t unit);
    void SetUnitValueB(int32_t unit, int32_t value);
    int32_t GetUnitValueB(int32_t unit);
    int32_t IsOutputStarted(int32_t unit);
    void SetOutputStarted(int32_t unit);
    void SetOutputValueA(int32_t unit, int32_t value);
    void SetOutputValueB(int32_t unit, int32_t value);
    int32_t GetOutputValueB(int32_t unit);

  private:
    int32_t Code(uint32_t code, int32_t unit, int32_t value = 0);
    const CommandCallback* settings;
};

// What the completion work reads of a completed transfer.
struct TransferCompletion {
    int failed;         // error URB status or any IRP status but success
    ULONG startFrame;   // the URB's StartFrame
    ULONG packetCount;  // the URB's NumberOfPackets
};

namespace alignment_detail {

template <class Unit>
void StoreState(Unit& unit, int32_t state) {
    unit.Sync().SetSyncState(unit.UnitIndex(), state);
}

template <class Unit>
void StoreStateLocking(Unit& unit, int32_t state) {
    unit.LockRouter();
    StoreState(unit, state);
    unit.UnlockRouter();
}

// Searching: find the reference and, if it is ahead, shorten one input transfer so that every later
// boundary falls on its phase. Returns true, with the state in *next, when that state's work follows in the
// same call. The router lock is held.
template <class Unit>
bool Search(Unit& unit, ULONG frame, ULONG period, ULONG packetsPerMs, int32_t* next) {
    auto& sync = unit.Sync();
    const int32_t self = unit.UnitIndex();
    sync.SetUnitActive(self);
    int32_t reference = sync.GetReferenceUnit(self);
    int32_t referenceState = reference >= 0 ? sync.GetSyncState(reference) : SYNC_STATE_RESET;
    // Two units that start together can each find the other still searching and wait for ever: a
    // reference that has not released its output yet and has a higher index than ours is ignored, so the
    // lower index goes ahead and the others align to it.
    if (reference > self && referenceState < SYNC_STATE_OUTPUT_RELEASED) reference = -1;
    if (reference >= 0 && referenceState < SYNC_STATE_OUTPUT_RELEASED) {
        unit.Rearm();
        return false;
    }
    ULONG offset = 0;
    if (reference >= 0) offset = (frame - static_cast<ULONG>(sync.GetUnitValueA(reference))) % period;
    if (offset == 0) {
        StoreState(unit, SYNC_STATE_INPUT_ALIGNED);
        *next = SYNC_STATE_INPUT_ALIGNED;
        return true;
    }
    ULONG packets = (period - offset) * packetsPerMs;
    if (!unit.RearmWithLength(packets)) return false;
    unit.SetAlignmentPacketCount(packets);
    StoreState(unit, SYNC_STATE_INPUT_SHORTENED);
    return false;
}

// Output alignment: feed silence until the output has started, then bring its start onto the input start
// modulo the period. Returns as Search does. The router lock is held.
template <class Unit>
bool AlignOutput(Unit& unit, ULONG period, ULONG packetsPerMs, int32_t* next) {
    auto& sync = unit.Sync();
    const int32_t self = unit.UnitIndex();
    if (!sync.IsOutputStarted(self)) {
        unit.SubmitSilenceTransfer(unit.CountInputFrames());
        // The input goes on even when no silence could be queued: a unit whose input stops here would stay
        // silent for ever with no error for the watchdog to see.
        unit.Rearm();
        return false;
    }
    ULONG outputStart = static_cast<ULONG>(sync.GetOutputValueB(self));
    ULONG inputStart = static_cast<ULONG>(sync.GetUnitValueB(self));
    ULONG diff = outputStart - inputStart;
    if (static_cast<int32_t>(diff) < 0) {
        // The output started before the input start: reducing that by whole periods would take some 2^32
        // completions; its phase is the same distance taken modulo the period.
        ULONG behind = (inputStart - outputStart) % period;
        diff = behind == 0 ? 0 : period - behind;
    }
    if (diff == 0) {
        StoreState(unit, SYNC_STATE_ALIGNED);
        *next = SYNC_STATE_ALIGNED;
        return true;
    }
    if (!unit.Rearm()) return false;
    if (diff > period) {
        sync.SetOutputValueB(self, static_cast<int32_t>(outputStart - period));
        return false;
    }
    StoreState(unit, SYNC_STATE_ALIGNED);
    if (diff < period) unit.SubmitShortenedSilence(unit.CountInputFrames(), (period - diff) * packetsPerMs);
    return false;
}

}  // namespace alignment_detail

// The input completion's work, in order: a failure raises the error; with the error raised nothing more
// happens (the ring gives the transfer back); otherwise the stall watch is reset, the unit's latest input
// frame is published and the alignment runs from the unit's state, several states in one call where a
// state's work goes straight on to the next.
template <class Unit>
void RunInputCompletion(Unit& unit, const TransferCompletion& done) {
    using namespace alignment_detail;
    if (done.failed) unit.RaiseError();
    if (unit.ErrorRaised()) return;
    unit.ResetStall();

    auto& sync = unit.Sync();
    const int32_t self = unit.UnitIndex();
    const ULONG frame = done.startFrame;
    const ULONG period = unit.PeriodMs() ? unit.PeriodMs() : 1;
    const ULONG packetsPerMs = unit.PacketsPerMs();
    int32_t state = sync.GetSyncState(self);

    unit.LockRouter();
    sync.SetUnitValueA(self, static_cast<int32_t>(frame));
    unit.UnlockRouter();

    for (bool more = true; more;) {
        switch (state) {
            case SYNC_STATE_SEARCHING:
                unit.LockRouter();
                more = Search(unit, frame, period, packetsPerMs, &state);
                unit.UnlockRouter();
                break;
            case SYNC_STATE_INPUT_SHORTENED:
                if (unit.Rearm() && done.packetCount == unit.AlignmentPacketCount()) {
                    StoreStateLocking(unit, SYNC_STATE_INPUT_ALIGNED);
                }
                more = false;
                break;
            case SYNC_STATE_INPUT_ALIGNED:
                if (unit.Rearm()) {
                    unit.SignalInputSync();
                    StoreStateLocking(unit, SYNC_STATE_OUTPUT_RELEASED);
                }
                more = false;
                break;
            case SYNC_STATE_OUTPUT_RELEASED:
                unit.LockRouter();
                sync.SetUnitValueB(self, static_cast<int32_t>(frame));
                StoreState(unit, SYNC_STATE_OUTPUT_ALIGNMENT);
                unit.UnlockRouter();
                state = SYNC_STATE_OUTPUT_ALIGNMENT;
                break;
            case SYNC_STATE_OUTPUT_ALIGNMENT:
                unit.LockRouter();
                more = AlignOutput(unit, period, packetsPerMs, &state);
                unit.UnlockRouter();
                break;
            case SYNC_STATE_ALIGNED:
                StoreStateLocking(unit, SYNC_STATE_RUNNING);
                state = SYNC_STATE_RUNNING;
                break;
            default: {  // running, and any state outside 0 to 5 (a reset by another party)
                unit.LockRouter();
                unit.Tick(frame);
                ULONG frames = unit.DeliverInputTransfer();
                if (unit.SubmitOutputTransfer(frames)) unit.Advance(frames);
                unit.UnlockRouter();
                if (!unit.ErrorRaised()) unit.Rearm();
                more = false;
                break;
            }
        }
    }
}

// The output completion's work: a failure raises the error; otherwise the unit's latest output start frame
// is published, and the first one after a start also becomes the output start frame.
template <class Unit>
void RunOutputCompletion(Unit& unit, const TransferCompletion& done) {
    if (done.failed) unit.RaiseError();
    if (unit.ErrorRaised()) return;
    auto& sync = unit.Sync();
    const int32_t self = unit.UnitIndex();
    const int32_t frame = static_cast<int32_t>(done.startFrame);
    const int32_t started = sync.IsOutputStarted(self);
    unit.LockRouter();
    if (!started) {
        sync.SetOutputStarted(self);
        sync.SetOutputValueB(self, frame);
    }
    sync.SetOutputValueA(self, frame);
    unit.UnlockRouter();
}
