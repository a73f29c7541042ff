// Test fixture: a fresh simulated machine per test, with every verifier violation failing the test unless
// the test takes it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace simtest {

class MachineTest : public ::testing::Test {
protected:
    explicit MachineTest(sim::MachineOptions options = {});
    ~MachineTest() override;
    void TearDown() override;

    sim::Machine& m() { return *machine_; }
    // Destroys the machine now and returns every violation it reported, shutdown's included.
    std::vector<sim::Violation> ShutDown();
    // Takes the violations so far; the test then judges them itself.
    std::vector<sim::Violation> TakeViolations();
    // True if a violation of that check whose message contains `text` was reported (and takes them all).
    bool Reported(const std::string& check, const std::string& text = "");

private:
    std::optional<sim::Machine> machine_;
    std::vector<sim::Violation> seen_;
};

// UTF-16 text (WCHAR with -fshort-wchar) as UTF-8 for comparisons and messages.
std::string Narrow(const wchar_t* s);
std::string Narrow(const wchar_t* s, size_t n);
std::string Describe(const std::vector<sim::Violation>& v);

}  // namespace simtest
