// Structured exceptions: per-thread chains of guarded blocks, raises, and access faults in simulated memory.
//
// Every simulated thread is a host thread, so a thread-local chain is the simulated thread's own. A raise
// jumps to the innermost block with siglongjmp, which also restores the signal mask when the raise comes from
// the fault handler.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../include/km/seh.h"
#include "sched.h"
#include "seh_internal.h"

namespace sim::detail {

namespace {

// The innermost guarded block open on this thread; Previous links lead outwards and null means
// none is open. QzSehEnter pushes, while QzSehLeave and JumpTo pop, so the chain must follow the
// nesting of the blocks.
thread_local QZ_SEH_FRAME* t_top = nullptr;
thread_local NTSTATUS t_code = STATUS_SUCCESS;

// The bounds are atomics because the fault handler reads them without a lock, possibly while
// another thread registers a range.
struct Range {
    std::atomic<uintptr_t> low{0};
    std::atomic<uintptr_t> high{0};
};
constexpr int kMaxRanges = 8;
Range g_ranges[kMaxRanges];
std::atomic<int> g_rangeCount{0};
struct sigaction g_previous;
std::atomic<bool> g_installed{false};

// Runs inside the fault handler. The acquire load pairs with the release store of the count, so
// the bounds of the first n slots are already visible and relaxed loads are enough.
bool InSimulatedRange(uintptr_t a) {
    int n = g_rangeCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (a >= g_ranges[i].low.load(std::memory_order_relaxed) &&
            a < g_ranges[i].high.load(std::memory_order_relaxed))
            return true;
    return false;
}

void WriteText(const char* s) {
    ssize_t r = write(2, s, std::strlen(s));
    (void)r;
}

// Pops the block before jumping, so a raise from its own filter or handler goes to the next outer
// block instead of looping back here.
[[noreturn]] void JumpTo(QZ_SEH_FRAME* f, NTSTATUS code) {
    t_top = f->Previous;
    f->Active = 0;
    t_code = code;
    f->Code = code;
    siglongjmp(f->Jump, 1);
}

void OnFault(int sig, siginfo_t* info, void* context) {
    uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
    if (InSimulatedRange(a)) {
        // Leaves the signal handler by the jump; a plain return would run the faulting instruction
        // again.
        if (t_top) JumpTo(t_top, STATUS_ACCESS_VIOLATION);
        char text[160];
        std::snprintf(
            text, sizeof text,
            "verifier: seh: access violation at %#llx in simulated memory outside any guarded block\n",
            static_cast<unsigned long long>(a));
        WriteText(text);
        std::abort();
    }
    // Not ours: hand the fault to whoever handled it before (the sanitizers), or to the default action.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The signal is blocked while its handler runs, so the raised one arrives after the return and
    // then meets the default action.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void SehRegisterFaultRange(uintptr_t low, uintptr_t high) {
    int i = g_rangeCount.load();
    if (i >= kMaxRanges) {
        std::fprintf(stderr, "too many simulated memory ranges\n");
        std::abort();
    }
    g_ranges[i].low = low;
    g_ranges[i].high = high;
    // The count goes up only after both bounds are stored; the other way round, a fault could be
    // checked against a half-filled slot.
    g_rangeCount.store(i + 1, std::memory_order_release);
    bool expected = false;
    if (g_installed.compare_exchange_strong(expected, true)) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = OnFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous);
    }
}

bool SehGuarded() {
    return t_top != nullptr;
}

}  // namespace sim::detail

using sim::detail::t_code;
using sim::detail::t_top;

extern "C" {

void QzSehEnter(QZ_SEH_FRAME* Frame) {
    Frame->Previous = t_top;
    Frame->Code = STATUS_SUCCESS;
    Frame->Active = 1;
    t_top = Frame;
}

void QzSehLeave(QZ_SEH_FRAME* Frame) {
    if (t_top != Frame) {
        sim::detail::K().Fail("seh", "guarded blocks left out of order");
        return;
    }
    Frame->Active = 0;
    t_top = Frame->Previous;
}

// JumpTo has already popped this frame, so continuing the search raises into the next outer block.
// The code is reloaded from the frame because a raise handled within the filter would have
// overwritten t_code.
int QzSehDispatch(QZ_SEH_FRAME* Frame, int Disposition) {
    t_code = Frame->Code;
    if (Disposition == EXCEPTION_CONTINUE_SEARCH) ExRaiseStatus(Frame->Code);
    if (Disposition != EXCEPTION_EXECUTE_HANDLER)
        sim::detail::K().Fail("seh", "exception filter answered " + std::to_string(Disposition) +
                                         "; only EXCEPTION_EXECUTE_HANDLER and EXCEPTION_CONTINUE_SEARCH are "
                                         "supported");
    return 1;
}

NTSTATUS QzSehExceptionCode(void) {
    return t_code;
}

// Does not return: it either jumps to the innermost block or aborts, even when Fail comes back.
void ExRaiseStatus(NTSTATUS Status) {
    if (t_top) sim::detail::JumpTo(t_top, Status);
    std::string text =
        "exception " + sim::detail::Hex(static_cast<ULONG>(Status)) + " raised outside any guarded block";
    if (sim::Machine::Current()) sim::detail::K().Fail("seh", text);
    std::fprintf(stderr, "verifier: seh: %s; the machine stops\n", text.c_str());
    std::abort();
}

}  // extern "C"
