// The routing of every private request code, and the start sequence's step runner.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/request_dispatcher.h"
#include "support/sim_test.h"

namespace {

// The routing table as the product is to have it, written out independently of the dispatcher.
std::map<uint32_t, RequestRoute> ExpectedRoutes() {
    // The map is keyed by function number alone. A function missing from it is expected to route
    // to Unknown, so a new request code has to be entered here before the sweep accepts it.
    std::map<uint32_t, RequestRoute> routes;
    // Assignment by key means a function listed under two routes would silently keep the later
    // one.
    auto add = [&](RequestRoute route, std::initializer_list<uint32_t> functions) {
        for (uint32_t f : functions) routes[f] = route;
    };
    add(RequestRoute::DeviceLevel, {0x80d, 0x80e, 0x80f, 0x810, 0x811, 0x812, 0x813, 0x87a, 0x87b});
    add(RequestRoute::Asio, {0x814, 0x847, 0x848, 0x849, 0x84a, 0x84c, 0x84e, 0x84f, 0x850, 0x851, 0x856,
                             0x857, 0x858, 0x8fa, 0x84b, 0x84d, 0x854, 0x855, 0x852});
    add(RequestRoute::QueueChannel,
        {0x815, 0x816, 0x819, 0x81a, 0x81b, 0x81d, 0x822, 0x829, 0x82a, 0x82d, 0x82e,
         0x82f, 0x830, 0x836, 0x81c, 0x81e, 0x81f, 0x820, 0x831, 0x832, 0x833, 0x834});
    add(RequestRoute::DescriptorChannel, {0x83d, 0x83e, 0x83f, 0x841, 0x842, 0x843, 0x844, 0x845, 0x840});
    add(RequestRoute::MidiOut, {0x85a, 0x85b, 0x85c, 0x85d, 0x85e, 0x85f});
    add(RequestRoute::MidiIn, {0x865, 0x866, 0x867, 0x868, 0x869, 0x86a});
    add(RequestRoute::CheckStarted, {0x88c, 0x88d, 0x88e, 0x88f, 0x890});
    return routes;
}

// The method sits in the low two bits of a control code: 2 is METHOD_OUT_DIRECT, 0 is
// METHOD_BUFFERED. Each function is known under exactly one of them.
uint32_t ExpectedMethod(uint32_t function) {
    return function == 0x822 || function == 0x836 || function == 0x850 ? 2 : 0;
}

class Routing : public simtest::MachineTest {};

TEST_F(Routing, EveryFunctionAndMethod) {
    const auto routes = ExpectedRoutes();
    int routed = 0;
    for (uint32_t function = 0; function < 0x1000; ++function) {
        for (uint32_t method = 0; method < 4; ++method) {
            uint32_t code = QzPrivateCode(function, method);
            auto it = routes.find(function);
            RequestRoute expected =
                it != routes.end() && method == ExpectedMethod(function) ? it->second : RequestRoute::Unknown;
            // An assertion rather than an expectation: the sweep covers 4096 * 4 = 16384 codes,
            // and one wrong rule could otherwise report thousands of failures.
            ASSERT_EQ(RouteForCode(code), expected)
                << std::hex << "function 0x" << function << " method " << method;
            if (expected != RequestRoute::Unknown) ++routed;
        }
    }
    // This checks the table, not the dispatcher: each entry must have been met once in the sweep,
    // so none lies at 0x1000 or above.
    EXPECT_EQ(routed, static_cast<int>(routes.size()));
    // Whole codes are compared: another device type or an access right makes a known function unknown.
    EXPECT_EQ(RouteForCode(IOCTL_GET_HIGH_SPEED), RequestRoute::DeviceLevel);
    // Bits 14 and 15 of a control code hold the required access; setting bit 14 asks for read
    // access.
    EXPECT_EQ(RouteForCode(IOCTL_GET_HIGH_SPEED | (1u << 14)), RequestRoute::Unknown);
    // The low 16 bits keep access, function and method, so only the device type in the upper half
    // differs.
    EXPECT_EQ(RouteForCode((IOCTL_GET_HIGH_SPEED & 0xFFFF) | (0x2Fu << 16)), RequestRoute::Unknown);
    EXPECT_EQ(RouteForCode(IOCTL_NOTIFY_SETTINGS_WRITE), RequestRoute::Unknown);
    // 0x811 << 2 is 0x2044, and method 2 makes it 0x2046 below device type 0x22.
    EXPECT_EQ(RouteForCode(0x222046), RequestRoute::Unknown);  // 0x811 with method 2
}

// The whole-machine routing sweep takes its expected statuses from this same function, so the
// literal values are pinned here. DeviceLevel is left out, as the sweep skips it too.
TEST_F(Routing, AnswersWithoutAnEngine) {
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::Asio), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::QueueChannel), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::DescriptorChannel), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::CheckStarted), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::MidiOut), STATUS_SUCCESS);
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::MidiIn), STATUS_SUCCESS);
    EXPECT_EQ(AnswerWithoutEngine(RequestRoute::Unknown), STATUS_INVALID_PARAMETER);
}

TEST_F(Routing, OnlyTheUnwindingRequestsReachATornDownDevice) {
    int unwinding = 0;
    for (const auto& [function, route] : ExpectedRoutes()) {
        uint32_t code = QzPrivateCode(function, ExpectedMethod(function));
        if (IsUnwindingRequest(code)) ++unwinding;
    }
    // The count closes the set: with the four names below it shows that no other routed code
    // passes as unwinding.
    EXPECT_EQ(unwinding, 4);
    EXPECT_TRUE(IsUnwindingRequest(IOCTL_ASIO_RELEASE_BUFFERS));
    EXPECT_TRUE(IsUnwindingRequest(IOCTL_ASIO_UNREGISTER_EVENTS));
    EXPECT_TRUE(IsUnwindingRequest(IOCTL_MIDI_OUT_CLOSE));
    EXPECT_TRUE(IsUnwindingRequest(IOCTL_MIDI_IN_CLOSE));
}

// ---- the start sequence ----

std::vector<std::string> g_ran;
// Steps are plain functions without state of their own, so the failing step is chosen through this
// global. -1 matches no step.
int g_failAt = -1;

// Each N gives a distinct function for the table. The call is recorded before the result is
// decided, so a failing step appears in g_ran too.
template <int N>
int Step(CDeviceCore*, const StartSequenceArgs& args) {
    g_ran.push_back("step" + std::to_string(N) + "/" + std::to_string(args.deviceIndex));
    return N == g_failAt ? 0 : 1;
}

// The third field is 1 for steps that run only at high speed. The null entry ends the list.
const StartStep kSteps[] = {
    {"first", Step<0>, 0},  {"second", Step<1>, 1}, {"third", Step<2>, 1},
    {"fourth", Step<3>, 0}, {nullptr, nullptr, 0},
};

class StartSteps : public simtest::MachineTest {
  protected:
    // The globals outlive a test: the failure test leaves g_failAt at 3, which would make the next
    // sequence fail.
    void SetUp() override {
        g_ran.clear();
        g_failAt = -1;
    }
    CDeviceCore core;
    StartSequenceArgs args{2, nullptr, nullptr, nullptr};
};

TEST_F(StartSteps, HighSpeedStepsRunOnlyAtHighSpeed) {
    core.highSpeed = 1;
    EXPECT_EQ(RunStartSteps(&core, args, kSteps), 1);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"step0/2", "step1/2", "step2/2", "step3/2"}));
    g_ran.clear();
    core.highSpeed = 0;
    EXPECT_EQ(RunStartSteps(&core, args, kSteps), 1);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"step0/2", "step3/2"}));
    // A high-speed step that would fail counts as done at full speed.
    g_ran.clear();
    // Step 1 is marked high speed only, so at full speed it is passed over and its failure never
    // happens.
    g_failAt = 1;
    EXPECT_EQ(RunStartSteps(&core, args, kSteps), 1);
}

TEST_F(StartSteps, TheFirstFailureEndsTheSequenceAndLeavesTheState) {
    // High speed keeps all four steps in play, so the failing step's number equals its position:
    // fail = 2 records steps 0, 1 and 2, three entries.
    core.highSpeed = 1;
    for (int fail = 0; fail < 4; ++fail) {
        SCOPED_TRACE(fail);
        g_ran.clear();
        g_failAt = fail;
        core.deviceState = DS_NOT_STARTED;
        EXPECT_EQ(core.StartSequence(args, kSteps), 0);
        EXPECT_EQ(static_cast<int>(g_ran.size()), fail + 1);
        EXPECT_EQ(core.deviceState, DS_NOT_STARTED);
    }
}

TEST_F(StartSteps, SuccessMakesTheDeviceRunUnlessItIsStartedAlready) {
    // Running, resuming and suspended count as started and are kept; the other three states become
    // running.
    const std::pair<int32_t, int32_t> transitions[] = {
        {DS_NOT_STARTED, DS_RUNNING}, {DS_RUNNING, DS_RUNNING},          {DS_RESUMING, DS_RESUMING},
        {DS_SUSPENDED, DS_SUSPENDED}, {DS_SURPRISE_REMOVED, DS_RUNNING}, {DS_STOPPED, DS_RUNNING},
    };
    for (auto [before, after] : transitions) {
        core.deviceState = before;
        EXPECT_EQ(core.StartSequence(args, kSteps), 1);
        EXPECT_EQ(core.deviceState, after) << "from " << before;
    }
    // The device's own sequence has no step that fails today.
    core.deviceState = DS_NOT_STARTED;
    EXPECT_EQ(core.StartSequence(2, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(core.deviceState, DS_RUNNING);
}

}  // namespace
