// Counted strings, the wide C library functions and the formatters, with Windows' rules.
#include <stdarg.h>

#include "../include/wdm.h"

namespace {

// Only the ASCII letters fold; accented and other letters compare by their exact code. Folding
// goes to lower case, which affects order: '_' (0x5F) sorts before 'A' here because 'A' becomes
// 0x61, though a plain comparison puts 'A' (0x41) first.
wchar_t FoldW(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }
char FoldA(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// One formatter for both widths. CharT is the output and format width; in a wide format %s is wide, in a
// narrow one narrow; %ws/%ls are always wide, %hs always narrow, %S the other width.
template <class CharT>
class Out {
public:
    Out(CharT* buf, size_t count) : buf_(buf), count_(count) {}
    // Counts the character even when the buffer is full, so n() ends up as the length the whole
    // output needs and can exceed count_. FormatImpl tells truncation from an exact fit by that.
    // With a count of 0 the buffer is never touched.
    void Put(CharT c) {
        if (n_ < count_) buf_[n_] = c;
        ++n_;
    }
    size_t n() const { return n_; }

private:
    CharT* buf_;
    size_t count_;
    size_t n_ = 0;
};

// Walks the format once, and for each conversion parses flags, width, precision and size prefix in
// that order before fetching the argument. Everything goes through Out, so the code below needs no
// bounds checks until the terminator is written. Arguments are taken from ap strictly in format
// order, including those for '*', so a wrong size here would misread every later argument.
template <class CharT>
int FormatImpl(CharT* buffer, size_t count, const CharT* fmt, va_list ap) {
    // Relies on Windows' 2-byte wchar_t. With a 4-byte one, %s in a wide format would be read as a
    // narrow string.
    constexpr bool kWide = sizeof(CharT) == 2;
    Out<CharT> out(buffer, count);
    // Writes width - len fill characters, or none when the text already reaches the width. Callers
    // invoke it before the text for right alignment and after it for left alignment.
    auto pad = [&](int width, size_t len, bool left, CharT fill) {
        (void)left;
        for (size_t i = len; static_cast<int>(i) < width; ++i) out.Put(fill);
    };
    for (const CharT* p = fmt; *p; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.Put('%');
            continue;
        }
        bool left = false, zero = false, plus = false, space = false, alt = false;
        // Flags may come in any order and may repeat. A leading 0 is taken here, so in "%08d" the
        // 0 is a flag and the width is 8.
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else if (*p == '+') plus = true;
            else if (*p == ' ') space = true;
            else if (*p == '#') alt = true;
            else break;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            // A negative width passed through '*' means left alignment: "%*d" with -6 acts like
            // "%-6d".
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        // -1 means no precision was given, which differs from a precision of 0. A negative value
        // passed through '*' lands in the same state, as the tests below check for less than 0.
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        // Size prefixes: h, l, w, ll, I64, I32, I, z.
        int size = 0;  // 0 default (int), 1 short/narrow, 2 long/wide, 3 64-bit, 4 pointer-sized
        for (;;) {
            if (*p == 'h') { size = 1; ++p; }
            else if (*p == 'l' || *p == 'w') {
                if (*p == 'l' && p[1] == 'l') { size = 3; p += 2; }
                else { size = 2; ++p; }
            } else if (*p == 'I' && p[1] == '6' && p[2] == '4') { size = 3; p += 3; }
            else if (*p == 'I' && p[1] == '3' && p[2] == '2') { size = 0; p += 3; }
            else if (*p == 'I' || *p == 'z') { size = 4; ++p; }
            else break;
        }
        CharT conv = *p;
        // The format ended inside a conversion. Leaving the loop here keeps its ++p from stepping
        // past the terminator.
        if (conv == 0) break;
        switch (conv) {
            case 'c':
            case 'C': {
                int c = va_arg(ap, int);
                pad(left ? 0 : width, 1, left, ' ');
                out.Put(static_cast<CharT>(c));
                if (left) pad(width, 1, left, ' ');
                break;
            }
            case 's':
            case 'S':
            case 'Z': {
                bool wideArg;
                // An explicit prefix beats the letter: %hS is narrow and %ls is wide in either
                // kind of format.
                if (size == 2) wideArg = true;
                else if (size == 1) wideArg = false;
                else if (conv == 'S') wideArg = !kWide;
                else wideArg = kWide;
                const void* arg = va_arg(ap, const void*);
                size_t len = 0;
                // A null pointer prints as "(null)". The replacement text is narrow, so wideArg is
                // cleared even in a wide format. Width and precision still apply: "%.3s" gives
                // "(nu".
                if (!arg) {
                    static const char kNull[] = "(null)";
                    arg = kNull;
                    wideArg = false;
                }
                if (wideArg) {
                    auto* s = static_cast<const wchar_t*>(arg);
                    while (s[len] && (precision < 0 || static_cast<int>(len) < precision)) ++len;
                    if (!left) pad(width, len, left, ' ');
                    for (size_t i = 0; i < len; ++i) out.Put(static_cast<CharT>(s[i]));
                } else {
                    auto* s = static_cast<const char*>(arg);
                    while (s[len] && (precision < 0 || static_cast<int>(len) < precision)) ++len;
                    if (!left) pad(width, len, left, ' ');
                    // Going through unsigned char keeps bytes from 0x80 up at 0x80 to 0xFF in wide
                    // output; a signed char would be sign-extended to 0xFF80 and above.
                    for (size_t i = 0; i < len; ++i) out.Put(static_cast<CharT>(static_cast<unsigned char>(s[i])));
                }
                if (left) pad(width, len, left, ' ');
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'p': {
                bool isSigned = conv == 'd' || conv == 'i';
                unsigned long long uv;
                bool neg = false;
                if (conv == 'p') {
                    uv = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
                    // Pointers get 16 upper-case digits by default, so 0x1000 prints as
                    // 0000000000001000. As this sets a precision, the 0 flag has no effect on %p.
                    if (precision < 0) precision = 16;
                } else if (size == 3 || size == 4) {
                    long long v = va_arg(ap, long long);
                    if (isSigned && v < 0) {
                        neg = true;
                        // Negating in unsigned arithmetic gives the right magnitude for the
                        // smallest 64-bit value too, where -v would overflow.
                        uv = 0ULL - static_cast<unsigned long long>(v);
                    } else {
                        uv = static_cast<unsigned long long>(v);
                    }
                } else {
                    // The l and w prefixes come here as well, because long is 32 bits on Windows.
                    int v = va_arg(ap, int);
                    // A short arrives promoted to int, so it is cut back to 16 bits: 65535 prints
                    // as -1 with %hd, and -1 prints as ffff with %hx.
                    if (size == 1) v = isSigned ? static_cast<short>(v) : static_cast<unsigned short>(v);
                    if (isSigned && v < 0) {
                        neg = true;
                        uv = 0ULL - static_cast<unsigned long long>(static_cast<long long>(v));
                    } else {
                        // The cast to unsigned int stops sign extension to 64 bits: -1 with %u
                        // prints 4294967295.
                        uv = isSigned ? static_cast<unsigned long long>(v) : static_cast<unsigned int>(v);
                    }
                }
                unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : conv == 'o' ? 8 : 10;
                const char* digits = (conv == 'X' || conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
                // Digits are produced lowest first and written out in reverse. The longest case, a
                // 64-bit value in octal, takes 22 characters.
                char tmp[32];
                int len = 0;
                do {
                    tmp[len++] = digits[uv % base];
                    uv /= base;
                } while (uv);
                // A zero value with an explicit precision of 0 prints no digits, though sign,
                // prefix and width still apply.
                if (precision == 0 && len == 1 && tmp[0] == '0') len = 0;
                int zeros = precision > len ? precision - len : 0;
                char sign = neg ? '-' : plus && isSigned ? '+' : space && isSigned ? ' ' : 0;
                const char* prefix = (alt && base == 16 && conv != 'p') ? (conv == 'X' ? "0X" : "0x") : "";
                int prefixLen = static_cast<int>(__builtin_strlen(prefix));
                int body = len + zeros + (sign ? 1 : 0) + prefixLen;
                // Zero fill is added to the digits' leading zeros so that it lands after the sign
                // and prefix. For "%08d" with -42, body is 3 and zeros becomes 5, giving -0000042.
                // Setting body to width makes the space padding below do nothing. A '-' flag or a
                // precision turns zero fill off.
                if (zero && !left && precision < 0 && width > body) {
                    zeros += width - body;
                    body = width;
                }
                if (!left) pad(width, static_cast<size_t>(body), left, ' ');
                if (sign) out.Put(sign);
                for (int i = 0; i < prefixLen; ++i) out.Put(prefix[i]);
                for (int i = 0; i < zeros; ++i) out.Put('0');
                while (len) out.Put(tmp[--len]);
                if (left) pad(width, static_cast<size_t>(body), left, ' ');
                break;
            }
            default:
                // Unknown conversion: copied as it stands.
                out.Put('%');
                // Flags, width and size prefix are already consumed and are not printed: "%5q"
                // comes out as "%q". No argument is fetched for the conversion itself, so the next
                // conversion gets it.
                out.Put(conv);
                break;
        }
    }
    size_t n = out.n();
    // With a count of 4, "abc" returns 3 and is terminated, "abcd" returns 4 without a terminator,
    // and "abcde" returns -1 with "abcd" in the buffer. Callers can rely on a terminator only when
    // the result is at least 0 and below count.
    if (n < count) {
        buffer[n] = 0;
        return static_cast<int>(n);
    }
    if (n == count) return static_cast<int>(n);  // fills the buffer exactly: no terminator
    return -1;                                  // truncated: no terminator
}

}  // namespace

extern "C" {

size_t QzCrt_wcslen(const wchar_t* s) noexcept {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// The limit is tested before the read, so s[maxlen] is never touched. Returns maxlen when no
// terminator is found.
size_t QzCrt_wcsnlen(const wchar_t* s, size_t maxlen) noexcept {
    size_t n = 0;
    while (n < maxlen && s[n]) ++n;
    return n;
}

wchar_t* QzCrt_wcscpy(wchar_t* dest, const wchar_t* src) noexcept {
    wchar_t* d = dest;
    while ((*d++ = *src++)) {
    }
    return dest;
}

// Fills the rest of dest with zeros up to n, but adds no terminator when src has n or more
// characters: "ab" with n = 5 writes three zeros, with n = 2 none.
wchar_t* QzCrt_wcsncpy(wchar_t* dest, const wchar_t* src, size_t n) noexcept {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dest[i] = src[i];
    for (; i < n; ++i) dest[i] = 0;
    return dest;
}

// dest must already be terminated and have room for both strings and one terminator; nothing here
// checks the size.
wchar_t* QzCrt_wcscat(wchar_t* dest, const wchar_t* src) noexcept {
    QzCrt_wcscpy(dest + QzCrt_wcslen(dest), src);
    return dest;
}

int QzCrt_wcscmp(const wchar_t* a, const wchar_t* b) noexcept {
    for (;; ++a, ++b) {
        // Compares as unsigned 16-bit units, so the order does not depend on whether wchar_t is
        // signed. The result is exactly -1, 0 or 1.
        if (*a != *b) return static_cast<unsigned short>(*a) < static_cast<unsigned short>(*b) ? -1 : 1;
        if (!*a) return 0;
    }
}

int QzCrt_wcsncmp(const wchar_t* a, const wchar_t* b, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned short>(a[i]) < static_cast<unsigned short>(b[i]) ? -1 : 1;
        // Both strings end here, since the units were just found equal; what lies behind the
        // terminator is not compared.
        if (!a[i]) return 0;
    }
    return 0;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        wchar_t x = FoldW(*a), y = FoldW(*b);
        if (x != y) return static_cast<unsigned short>(x) < static_cast<unsigned short>(y) ? -1 : 1;
        if (!x) return 0;
    }
}

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = FoldW(a[i]), y = FoldW(b[i]);
        if (x != y) return static_cast<unsigned short>(x) < static_cast<unsigned short>(y) ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

int _stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = FoldA(*a), y = FoldA(*b);
        // Through unsigned char, bytes from 0x80 up sort after ASCII even where char is signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        if (!x) return 0;
    }
}

int _strnicmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = FoldA(a[i]), y = FoldA(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

// Uses up args; a caller that wants to format again, say into a larger buffer, needs a va_copy
// made beforehand.
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
    return FormatImpl<wchar_t>(buffer, count, format, args);
}

int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = FormatImpl<wchar_t>(buffer, count, format, ap);
    va_end(ap);
    return r;
}

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
    return FormatImpl<char>(buffer, count, format, args);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = FormatImpl<char>(buffer, count, format, ap);
    va_end(ap);
    return r;
}

// Returns how many leading bytes match, not an ordering: the blocks are equal when the result is
// Length, and 0 means the first byte already differs.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    auto* a = static_cast<const unsigned char*>(Source1);
    auto* b = static_cast<const unsigned char*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

// Copies no characters: the result points into SourceString, which must outlive it. Lengths are in
// bytes, so "abc" gives Length 6 and MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = QzCrt_wcslen(SourceString) * sizeof(WCHAR);
    // Keeps both lengths within a USHORT: MaximumLength is then at most 0xFFFE. A longer string is
    // cut to 32766 characters, and the unit after Length is then not a terminator.
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// The destination's Buffer and MaximumLength must be set beforehand; the copy is silently cut to
// fit. A null source only sets Length to 0.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                        : DestinationString->MaximumLength;
    memcpy(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // Terminates only when a whole character still fits. With MaximumLength 8, a 6-byte source
    // gets a zero at Buffer[3], while a 10-byte one is cut to 8 bytes and gets none.
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

// Goes by the counted lengths, so embedded zeros compare like other characters. The result is the
// difference of the first unequal units, or else of the lengths in characters: "ab" against "abcd"
// gives -2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        wchar_t a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = FoldW(a);
            b = FoldW(b);
        }
        if (a != b) return static_cast<LONG>(static_cast<unsigned short>(a)) - static_cast<unsigned short>(b);
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Strings of different length are rejected without reading either buffer.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

}  // extern "C"
