/*
 * Gives each test its simulated machine and gathers the machine's verifier reports in one list,
 * which fails the test if anything is left in it at the end. The handler appends to that list, so
 * a test that expects reports has to empty it through one of the taking calls. The text helpers
 * turn wide strings and reports into readable messages.
 */
#include "support/sim_test.h"

namespace simtest {

MachineTest::MachineTest(sim::MachineOptions options) {
    machine_.emplace(options);
    machine_->SetViolationHandler([this](const sim::Violation& v) { seen_.push_back(v); });
}

MachineTest::~MachineTest() {
    if (machine_) ShutDown();
    if (!seen_.empty()) ADD_FAILURE() << "verifier: " << Describe(seen_);
}

void MachineTest::TearDown() {
    if (machine_) {
        // Destroyed before the check so that reports raised during shutdown count too.
        machine_.reset();
    }
    if (!seen_.empty()) ADD_FAILURE() << "verifier: " << Describe(seen_);
    seen_.clear();
}

std::vector<sim::Violation> MachineTest::ShutDown() {
    machine_.reset();
    return std::move(seen_);
}

std::vector<sim::Violation> MachineTest::TakeViolations() { return std::move(seen_); }

bool MachineTest::Reported(const std::string& check, const std::string& text) {
    bool found = false;
    for (auto& v : seen_)
        if (v.check == check && v.message.find(text) != std::string::npos) found = true;
    // Cleared on a miss as well, so a second query sees only later reports.
    seen_.clear();
    return found;
}

std::string Narrow(const wchar_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned c = static_cast<unsigned short>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // For example, 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Narrow(const wchar_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return Narrow(s, n);
}

std::string Describe(const std::vector<sim::Violation>& v) {
    std::string s;
    for (auto& x : v) s += "\n  [" + x.check + "] " + x.message;
    return s;
}

}  // namespace simtest
