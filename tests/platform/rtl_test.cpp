// Wide strings and the formatters with Windows' rules.
#include <wdm.h>

#include "support/sim_test.h"

namespace {

using simtest::Narrow;

// The return value counts characters without the terminator: 8 for \Device\, 8 for the name and 3
// for the zero-padded number make 19. In the wide formatter %s takes a wide string.
TEST(Rtl, SnwprintfFollowsWindowsRules) {
    wchar_t buf[48];
    EXPECT_EQ(_snwprintf(buf, 48, L"\\Device\\%s%03d", L"Qzwm3517", 1), 19);
    EXPECT_EQ(Narrow(buf), "\\Device\\Qzwm3517001");
    _snwprintf(buf, 48, L"%ws-%d-%d", L"Wave", 1, -2);
    EXPECT_EQ(Narrow(buf), "Wave-1--2");
    // %hs takes a narrow string inside a wide format, and the large %u argument must not come out
    // as a negative number.
    _snwprintf(buf, 48, L"%hs|%4d|%-3d|%x|%X|%08X|%u", "narrow", 48, 7, 255, 255, 0xBEEF, 4000000000u);
    EXPECT_EQ(Narrow(buf), "narrow|  48|7  |ff|FF|0000BEEF|4000000000");

    // Exactly filling the count: the characters count, no terminator is written.
    wchar_t small[6];
    for (auto& c : small) c = L'#';
    EXPECT_EQ(_snwprintf(small, 5, L"%s", L"abcde"), 5);
    EXPECT_EQ(small[5], L'#');
    EXPECT_EQ(Narrow(small, 5), "abcde");
    // Truncation: negative, no terminator, the first count characters written.
    for (auto& c : small) c = L'#';
    // Mid007 needs six characters and only three are allowed. The # left in small[3] proves that
    // nothing was written beyond the count.
    EXPECT_LT(_snwprintf(small, 3, L"%s%03d", L"Mid", 7), 0);
    EXPECT_EQ(Narrow(small, 4), "Mid#");
}

TEST(Rtl, NarrowFormatterAndCaseFolding) {
    char buf[64];
    EXPECT_EQ(_snprintf(buf, sizeof buf, "%s DrvConfig %d", "Qzdp3517.exe", 0), 24);
    EXPECT_STREQ(buf, "Qzdp3517.exe DrvConfig 0");
    _snprintf(buf, sizeof buf, "%ws", L"wide");
    EXPECT_STREQ(buf, "wide");
    EXPECT_EQ(_wcsicmp(L"\\DosDevices\\QZWM3517001", L"\\dosdevices\\qzwm3517001"), 0);
    EXPECT_LT(_wcsnicmp(L"abc", L"abd", 3), 0);
    // The strings differ at their third character, so a count of 2 stops before the difference.
    EXPECT_EQ(_wcsnicmp(L"abc", L"abd", 2), 0);
    EXPECT_EQ(_stricmp("Qzwm3628Ex", "QZWM3628EX"), 0);
}

TEST(Rtl, WideLibraryAndCountedStrings) {
    const wchar_t* s = L"Qzwm3517";
    EXPECT_EQ(wcslen(s), 8u);
    wchar_t buf[16];
    wcscpy(buf, s);
    wcscat(buf, L"001");
    EXPECT_EQ(wcscmp(buf, L"Qzwm3517001"), 0);
    EXPECT_EQ(wcsncmp(buf, L"Qzwm", 4), 0);
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, buf);
    // Lengths are in bytes: 11 characters give 22, and MaximumLength adds 2 for the terminator.
    EXPECT_EQ(u.Length, 22);
    EXPECT_EQ(u.MaximumLength, 24);
    UNICODE_STRING v;
    RtlInitUnicodeString(&v, L"QZWM3517001");
    EXPECT_TRUE(RtlEqualUnicodeString(&u, &v, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&u, &v, FALSE));
    // A null source is valid and yields an empty counted string.
    RtlInitUnicodeString(&v, nullptr);
    EXPECT_EQ(v.Length, 0);
    EXPECT_EQ(v.Buffer, nullptr);
}

}  // namespace
