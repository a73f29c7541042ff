// The router: client lists, the per-period data path (mixing with clipping, capture delivery, the period
// calls) and the attach/detach protocol with the engine commands, the settings store and the MIDI-input
// re-evaluation, through a fake engine.
#include "engine/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// A client that logs every call and gives constant samples.
class LoggingClient : public CStreamClient {
  public:
    // Clients of a test share one journal, so it shows the order of calls across them. It is
    // borrowed and must outlive the client.
    LoggingClient(std::string n, std::vector<std::string>* journal) : name(std::move(n)), log(journal) {}

    void WriteToClient(const int32_t* data, int frames, uint32_t strideBytes) override {
        log->push_back(name + ".write");
        lastData = data;
        lastFrames = frames;
        lastStride = strideBytes;
    }
    // Overwrites work, or returns 0 and leaves it as it was, so that the router has to ask the
    // next client. The ramp value + j makes a sample in the wrong frame show.
    int ReadFromClient(int32_t* work, int frames) override {
        log->push_back(name + ".read");
        if (!gives) return 0;
        for (int j = 0; j < frames; ++j) work[j] = value + j;
        return 1;
    }
    // Adds to what work already holds, so the sum is right only after a ReadFromClient has filled
    // it.
    void MixFromClient(int32_t* work, int frames) override {
        log->push_back(name + ".mix");
        for (int j = 0; j < frames; ++j) work[j] += value + j;
    }
    void BeginPeriod() override { log->push_back(name + ".begin"); }
    void Advance(int frames) override { log->push_back(name + ".advance" + std::to_string(frames)); }

    std::string name;
    std::vector<std::string>* log;
    int gives = 1;
    int32_t value = 0;
    const int32_t* lastData = nullptr;
    // -1 tells a client that was never written to from one handed zero frames.
    int lastFrames = -1;
    uint32_t lastStride = 0;
};

// The stream engine as the router sees it: every call is logged with what the caller holds.
class FakeEngine : public IRouterEngine {
  public:
    FakeEngine() { InitializeEventMutex(&mutex); }

    PKEVENT EngineMutex() override { return &mutex; }
    // Only the start can fail; other codes report 1. startResult thus drives the path where Attach
    // has to undo its work.
    int32_t PostStreamCommand(int32_t code) override {
        Note("command" + std::to_string(code));
        if (code == STREAM_COMMAND_START) return startResult;
        return 1;
    }
    void ReevaluateMidiInLite() override { Note("reevaluate"); }
    void SendVendorRequest(uint16_t value) override { Note("vendor" + std::to_string(value)); }
    ULONG GetCurrentFrameNumber() override { return 0xFFFFFFF0u; }
    void AddStream() override { Note("add"); }
    void RemoveStream() override { Note("remove"); }
    ULONG GetSettingsChangeMask() override {
        Note("mask");
        return changeMask;
    }

    // name@irql/mutex: DISPATCH_LEVEL means the router's lock is held; "held" that the engine mutex is.
    void Note(const std::string& what) {
        std::string s = what + (KeGetCurrentIrql() == DISPATCH_LEVEL ? "@dispatch" : "");
        // The mutex is an event that is signalled while free, so state 0 means it is held.
        if (KeReadStateEvent(&mutex) == 0) s += "+mutex";
        // rfind at position 0 is a starts-with test. Commands carry the timer count to show
        // whether the resolution changed before or after the engine was told.
        if (timer && what.rfind("command", 0) == 0) s += "+timer" + std::to_string(timer->count);
        log.push_back(s);
    }

    KEVENT mutex;
    int32_t startResult = 1;
    ULONG changeMask = 0;
    TimerResolutionRef* timer = nullptr;
    std::vector<std::string> log;
};

class RouterTest : public MachineTest {
  protected:
    RouterTest() : router(std::make_unique<CRouter>()) {
        router->Init(&engine, nullptr);
        router->timerResolution = &timer;
        // Router and engine share one timer reference, so the log can record the count at the
        // moment of each command.
        engine.timer = &timer;
    }

    ChannelSet EmptySet() {
        ChannelSet s;
        s.Reset();
        return s;
    }

    // engine and timer are declared before router, so they are destroyed after it and its pointers
    // to them stay valid throughout its life.
    FakeEngine engine;
    TimerResolutionRef timer;
    std::unique_ptr<CRouter> router;
    std::vector<std::string> calls;
};

// The link is a field of the client itself, so a client cannot be chained to different neighbours
// in two lists at once.
TEST(ClientListTest, AppendsInCallOrderAndUnlinksAnywhere) {
    CStreamClient a, b, c, d;
    ClientList list;
    EXPECT_EQ(list.Append(&a), 1);
    EXPECT_EQ(list.Append(&b), 1);
    EXPECT_EQ(list.Append(&c), 1);
    EXPECT_EQ(list.Append(&b), 0) << "a listed client is not linked again (that would close a cycle)";
    EXPECT_EQ(list.head, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    EXPECT_FALSE(ClientList::HasNext(&c));
    EXPECT_EQ(list.Unlink(&d), nullptr);
    EXPECT_EQ(list.Unlink(&b), &b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(list.Unlink(&a), &a);
    EXPECT_EQ(list.head, &c);
    // d is about to become the tail. If Append kept this link, a walk would run on past d into a,
    // which is no longer listed.
    d.next = &a;  // stale link from elsewhere
    EXPECT_EQ(list.Append(&d), 1);
    EXPECT_EQ(d.next, nullptr) << "append clears the new tail's link";
    EXPECT_EQ(list.Unlink(&d), &d);
    EXPECT_EQ(list.Unlink(&c), &c);
    EXPECT_EQ(list.head, nullptr);
}

TEST_F(RouterTest, MixRenderCopiesTheFirstGiverAddsTheRestAndClips) {
    LoggingClient silent("silent", &calls), first("first", &calls), second("second", &calls),
        third("third", &calls);
    silent.gives = 0;
    first.value = 0x7FFFF0;  // with second, passes full scale from frame 2 on
    second.value = 0x0E;
    third.value = 0;
    LoggingClient low("low", &calls), lower("lower", &calls);
    low.value = -0x7FFFFF;
    lower.value = -2;  // frame 0 sums to -0x800001
    LoggingClient only("only", &calls);
    only.value = -5;

    ChannelSet set = EmptySet();
    // Channel 0: nobody gives. Channel 1: a silent client, then two that clip, then one more mixer.
    // Channel 2: two that clip below. Channel 3: one client. Channels 4 and 5: no clients.
    LoggingClient nobody("nobody", &calls);
    nobody.gives = 0;
    set.render[0] = &nobody;
    set.render[1] = &silent;
    set.render[2] = &low;
    set.render[3] = &only;
    set.render[6] = &third;  // beyond the unit's six render channels: never listed
    ASSERT_EQ(router->Attach(&set), 1);
    // A set holds one client per channel, so further clients need further sets, and attach order
    // becomes list order. On channel 1, silent declines, first overwrites the scratch and second
    // adds to it.
    ChannelSet more = EmptySet();
    more.render[1] = &first;
    more.render[2] = &lower;
    ASSERT_EQ(router->Attach(&more), 1);
    ChannelSet last = EmptySet();
    last.render[1] = &second;
    ASSERT_EQ(router->Attach(&last), 1);
    EXPECT_EQ(router->clientCount, 7) << "render slot 6 is beyond the unit's channels";

    // Leave stale samples in the scratch: a channel nobody fills must not reuse them.
    for (int32_t& s : router->mixScratch) s = 0x123456;
    const int frames = 4;
    std::vector<int32_t> out(frames * 6 + 6, 0x5A5A5A5A);
    calls.clear();
    // The data path runs with the router lock held, so the client lists cannot change while they
    // are walked.
    SpinLockHolder lock(&router->lock);
    lock.Acquire();
    EXPECT_EQ(router->MixRender(out.data(), frames), frames);
    lock.Release();

    EXPECT_EQ(calls, (std::vector<std::string>{"nobody.read", "silent.read", "first.read", "second.mix",
                                               "low.read", "lower.mix", "only.read"}));
    for (int j = 0; j < frames; ++j) {
        const int32_t* frame = &out[j * 6];
        EXPECT_EQ(frame[0], 0) << "frame " << j;
        // Frame 0 sums to 0x7FFFFE and fits; frame 1 sums to 0x800000 and is held at 0x7FFFFF. The
        // shift by 8 puts the 24-bit sample at the top of its 32-bit slot, and is done unsigned
        // because older C++ standards leave shifting a negative value left undefined.
        int32_t up = 0x7FFFF0 + j + 0x0E + j;
        EXPECT_EQ(frame[1], static_cast<int32_t>(static_cast<uint32_t>(up > 0x7FFFFF ? 0x7FFFFF : up) << 8))
            << "frame " << j;
        // Frame 0 sums to -0x800001 and is held at -0x800000; frame 1 gives -0x7FFFFF and passes
        // unchanged.
        int32_t down = -0x7FFFFF + j - 2 + j;
        EXPECT_EQ(frame[2],
                  static_cast<int32_t>(static_cast<uint32_t>(down < -0x800000 ? -0x800000 : down) << 8))
            << "frame " << j;
        EXPECT_EQ(frame[3], static_cast<int32_t>(static_cast<uint32_t>(-5 + j) << 8)) << "frame " << j;
        EXPECT_EQ(frame[4], 0);
        EXPECT_EQ(frame[5], 0);
    }
    EXPECT_EQ(static_cast<uint32_t>(out[1 * 6 + 1]), 0x7FFFFF00u) << "the sum clips to full scale";
    EXPECT_EQ(static_cast<uint32_t>(out[0 * 6 + 2]), 0x80000000u) << "the sum clips to negative full scale";
    EXPECT_EQ(out[frames * 6], 0x5A5A5A5A) << "nothing is written past the last frame";

    // Clients and sets are locals that end before the fixture's router, so the router must drop
    // its pointers to them here.
    router->Detach(&last);
    router->Detach(&more);
    router->Detach(&set);
}

TEST_F(RouterTest, OutputIsBoundedByTheScratch) {
    const int cap = kMixScratchFrames;
    std::vector<int32_t> out(static_cast<size_t>(cap + 2) * 6, 0x77);
    SpinLockHolder lock(&router->lock);
    lock.Acquire();
    // The buffer has room for all cap + 2 frames, so the limit seen is the router's own. A larger
    // request is cut short, not refused, so callers must use the returned count.
    EXPECT_EQ(router->MixRender(out.data(), cap + 2), cap);
    EXPECT_EQ(out[static_cast<size_t>(cap) * 6], 0x77)
        << "mix: the frame after the scratch's last is untouched";
    EXPECT_EQ(router->WriteSilence(out.data(), cap + 1), cap);
    EXPECT_EQ(out[static_cast<size_t>(cap) * 6], 0x77);
    EXPECT_EQ(out[static_cast<size_t>(cap) * 6 - 1], 0);
    EXPECT_EQ(router->MixRender(out.data(), -3), 0);
    EXPECT_EQ(router->WriteSilence(out.data(), -1), 0);
    lock.Release();
}

TEST_F(RouterTest, CaptureReachesEveryClientOfItsChannelAndPeriodCallsRunCaptureFirst) {
    LoggingClient c0("c0", &calls), c0b("c0b", &calls), c9("c9", &calls), r0("r0", &calls), r5("r5", &calls),
        c10("c10", &calls);
    ChannelSet a = EmptySet();
    a.capture[0] = &c0;
    a.capture[9] = &c9;
    a.capture[10] = &c10;  // beyond the unit's ten capture channels
    a.render[5] = &r5;
    ChannelSet b = EmptySet();
    b.capture[0] = &c0b;
    b.render[0] = &r0;
    ASSERT_EQ(router->Attach(&a), 1);
    ASSERT_EQ(router->Attach(&b), 1);
    EXPECT_EQ(router->clientCount, 5);

    // Ten capture channels of 4 bytes make a 40-byte frame. The samples can stay unset because
    // LoggingClient records the pointer without reading through it.
    uint8_t frames[40 * 3];
    calls.clear();
    SpinLockHolder lock(&router->lock);
    lock.Acquire();
    router->Tick(0x7FFFFFFF);
    router->DistributeCapture(frames, 3);
    router->Advance(3);
    router->DistributeCapture(frames, 0);  // an empty delivery reaches nobody
    lock.Release();
    EXPECT_EQ(router->frameNumber, 0x7FFFFFFF);
    // Lists are walked capture before render, then by channel, then in attach order: r0 precedes
    // r5 although its set came second. Each capture client has one write entry, so the zero-frame
    // delivery added none.
    EXPECT_EQ(calls, (std::vector<std::string>{"c0.begin", "c0b.begin", "c9.begin", "r0.begin", "r5.begin",
                                               "c0.write", "c0b.write", "c9.write", "c0.advance3",
                                               "c0b.advance3", "c9.advance3", "r0.advance3", "r5.advance3"}));
    EXPECT_EQ(c0.lastData, reinterpret_cast<const int32_t*>(frames));
    // Channel 9 starts 9 * 4 = 36 bytes into the frame and finds its next sample 40 bytes on; the
    // client is given the interleaved buffer in place.
    EXPECT_EQ(c9.lastData, reinterpret_cast<const int32_t*>(frames + 36));
    EXPECT_EQ(c9.lastFrames, 3);
    EXPECT_EQ(c9.lastStride, 40u);
    EXPECT_EQ(c10.lastFrames, -1);

    router->Detach(&a);
    EXPECT_EQ(router->clientCount, 2);
    EXPECT_EQ(router->captureLists[0].head, &c0b) << "detach unlinks the set's clients wherever they are";
    router->Detach(&b);
    EXPECT_EQ(router->clientCount, 0);
    EXPECT_EQ(router->HasClients(), 0);
}

TEST_F(RouterTest, FirstAttachStartsTheEngineAndLastDetachStopsIt) {
    LoggingClient x("x", &calls), y("y", &calls);
    ChannelSet a = EmptySet();
    a.render[0] = &x;
    ChannelSet b = EmptySet();
    b.capture[3] = &y;

    ASSERT_EQ(router->Attach(&a), 1);
    // AddStream runs under both locks; the commands follow with the router lock released and just
    // the mutex held. The timer count is already 1 at the first command, so the resolution is
    // raised before the engine is told anything.
    EXPECT_EQ(engine.log, (std::vector<std::string>{"add@dispatch+mutex", "command2+mutex+timer1",
                                                    "command0+mutex+timer1"}));
    EXPECT_EQ(a.attached, 1);
    engine.log.clear();

    ASSERT_EQ(router->Attach(&b), 1);
    EXPECT_EQ(router->Attach(&b), 0) << "an attached set is refused";
    EXPECT_EQ(engine.log, (std::vector<std::string>{"add@dispatch+mutex"}))
        << "only the first set starts the engine";
    EXPECT_EQ(router->clientCount, 2);
    engine.log.clear();

    router->Detach(&a);
    EXPECT_EQ(engine.log, (std::vector<std::string>{"remove+mutex", "mask+mutex", "reevaluate"}))
        << "a detach that leaves a set attached sends no engine command; the re-evaluation runs after the "
           "mutex";
    EXPECT_EQ(timer.count, 1);
    engine.log.clear();

    router->Detach(&a);
    EXPECT_TRUE(engine.log.empty()) << "detaching a detached set does nothing";

    engine.changeMask = 1;
    // RemoveStream comes after the stop command, so the stream is still registered while the
    // engine is being stopped.
    router->Detach(&b);
    EXPECT_EQ(engine.log, (std::vector<std::string>{"command1+mutex+timer0", "remove+mutex", "mask+mutex"}))
        << "the last detach releases the timer resolution, then stops; a pending change skips the "
           "re-evaluation";
    EXPECT_EQ(b.attached, 0);
    EXPECT_EQ(router->clientCount, 0);
    EXPECT_EQ(KeReadStateEvent(&engine.mutex), 1) << "the engine mutex is free again";
    // One request at the first attach and one release at the last detach; attaching b and
    // detaching a added none.
    EXPECT_EQ(m().TimerResolutionCalls().size(), 2u);
}

TEST_F(RouterTest, FailedStartDetachesTheSetAgain) {
    LoggingClient x("x", &calls);
    ChannelSet a = EmptySet();
    a.render[2] = &x;
    // One client can serve both directions here because it is alone in each list, so its single
    // link stays null.
    a.capture[2] = &x;
    engine.startResult = 0;
    EXPECT_EQ(router->Attach(&a), 0);
    // The start is refused after the set has been listed and the timer raised. Attach undoes both
    // with the steps of a last detach, then returns 0.
    EXPECT_EQ(engine.log, (std::vector<std::string>{"add@dispatch+mutex", "command2+mutex+timer1",
                                                    "command0+mutex+timer1", "command1+mutex+timer0",
                                                    "remove+mutex", "mask+mutex", "reevaluate"}));
    EXPECT_EQ(a.attached, 0);
    EXPECT_EQ(router->clientCount, 0);
    EXPECT_EQ(router->renderLists[2].head, nullptr);
    EXPECT_EQ(router->captureLists[2].head, nullptr);
    EXPECT_EQ(timer.count, 0);

    engine.log.clear();
    engine.startResult = 1;
    EXPECT_EQ(router->Attach(&a), 1) << "a refused set can attach once the engine starts";
    EXPECT_EQ(engine.log.size(), 3u);
    router->Detach(&a);
}

TEST_F(RouterTest, SetsWithoutClientsInRangeCountAsStreams) {
    LoggingClient x("x", &calls), far("far", &calls);
    ChannelSet empty = EmptySet();
    empty.render[6] = &far;  // out of range: the set lists nothing
    ChannelSet full = EmptySet();
    full.render[0] = &x;

    ASSERT_EQ(router->Attach(&empty), 1);
    EXPECT_EQ(router->clientCount, 0);
    EXPECT_EQ(engine.log.size(), 3u) << "a lone set without clients still starts the engine";
    engine.log.clear();
    // Starting and stopping follow the attached sets, not clientCount. This attach takes
    // clientCount from 0 to 1 and the next detach takes it back to 0, which would start the engine
    // twice and stop it too early if clientCount decided.
    ASSERT_EQ(router->Attach(&full), 1);
    EXPECT_EQ(engine.log, (std::vector<std::string>{"add@dispatch+mutex"}))
        << "the running engine is not started again";
    engine.log.clear();
    router->Detach(&full);
    EXPECT_EQ(engine.log, (std::vector<std::string>{"remove+mutex", "mask+mutex", "reevaluate"}))
        << "the engine keeps running for the set still attached";
    engine.log.clear();
    router->Detach(&empty);
    EXPECT_EQ(engine.log, (std::vector<std::string>{"command1+mutex+timer0", "remove+mutex", "mask+mutex",
                                                    "reevaluate"}));
}

TEST_F(RouterTest, FacadeForwardsToTheEngine) {
    router->SendVendorRequest(0x1234);
    EXPECT_EQ(router->GetCurrentFrameNumber(), 0xFFFFFFF0u);
    EXPECT_EQ(router->SyncEngine(), 1);
    // 4660 is 0x1234 in decimal. SyncEngine posts command2 with neither lock held and without
    // raising the timer resolution.
    EXPECT_EQ(engine.log, (std::vector<std::string>{"vendor4660", "command2+timer0"}));
    router->timerResolution = nullptr;
    router->AcquireTimerResolution();  // no reference yet: nothing to do
    router->ReleaseTimerResolution();
}

TEST_F(RouterTest, RunFlagWritesTakeTheRouterLockUnlessTheCallerHoldsIt) {
    RunFlag flag;
    flag.Set(1);
    EXPECT_EQ(flag.IsRunning(), 1) << "an unbound flag is stored plainly";
    // Bind also clears the flag, so the 1 stored before it is lost; a flag has to be bound before
    // its state matters.
    flag.Bind(&router->lock);
    EXPECT_EQ(flag.IsRunning(), 0);
    flag.SetRunning();
    EXPECT_EQ(flag.IsRunning(), 1);
    flag.ClearRunning();
    EXPECT_EQ(flag.IsRunning(), 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Inside the data path or a handler that already holds the lock.
    SpinLockHolder lock(&router->lock);
    lock.Acquire();
    // A spin lock is not recursive: SetRunning here would wait for the lock its own thread holds.
    // SetLocked writes without taking it and relies on the caller for that.
    flag.SetLocked(1);
    lock.Release();
    EXPECT_EQ(flag.IsRunning(), 1);
}

}  // namespace
