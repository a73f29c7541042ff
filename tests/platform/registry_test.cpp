// The machine's registry: key opens and creates, the value query layouts, access, the verifier's checks,
// device driver keys and the store's file form.
#include <wdm.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kernel/registry_internal.h"
#include "sim/registry.h"
#include "support/sim_test.h"

namespace {

using simtest::MachineTest;

// Absolute kernel path of the service key that most tests here work under. A new machine does not
// hold it: OpenAndCreate depends on creation below it failing until reg.CreateKey has run.
constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Qzwm3517";

// A UNICODE_STRING over its own copy of the text.
struct WideName {
    // Buffer points into this object's own text, so a WideName has to outlive the call that reads
    // u, and a copied one would still point at the source's characters. Length counts bytes, not
    // characters, and leaves out a terminator: "BufSize2" gives 16. An empty name gives Length 0,
    // which names a key's default value.
    explicit WideName(std::string_view utf8) : text(sim::detail::reg::Widen(utf8)) {
        u.Buffer = reinterpret_cast<PWSTR>(text.data());
        u.Length = static_cast<USHORT>(text.size() * 2);
        u.MaximumLength = u.Length;
    }
    std::u16string text;
    UNICODE_STRING u{};
};

// With a root handle the path is taken relative to that key; without one it must be absolute. The
// raw status is returned, so tests can check failures as well as success. The name and attributes
// live on this stack frame, which is enough because ZwOpenKey is done with them when it returns.
NTSTATUS Open(std::string_view path, HANDLE* h, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr) {
    WideName name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(h, access, &oa);
}

// Asks for KEY_ALL_ACCESS in each call, so a write denial on the parent path shows up here as a
// failed create. A null disposition is passed on as it is, for callers that do not care whether
// the key was new.
NTSTATUS Create(std::string_view path, HANDLE* h, ULONG* disposition = nullptr, HANDLE root = nullptr,
                ULONG options = REG_OPTION_NON_VOLATILE) {
    WideName name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disposition);
}

// The size 4 is that of a ULONG, and value is the local parameter, so the data is read straight
// from this frame during the call.
NTSTATUS SetDword(HANDLE h, std::string_view name, ULONG value) {
    WideName n(name);
    return ZwSetValueKey(h, &n.u, 0, REG_DWORD, &value, 4);
}

// Copies the bytes rather than casting the pointer, so the offset need not be aligned. The caller
// must keep offset + 4 within the buffer, as nothing is checked here.
uint32_t At(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

class Registry : public MachineTest {
  protected:
    // Built on the fixture's machine. googletest makes a new fixture object for each test, so keys
    // made through reg in one test are not carried over by this member into the next.
    sim::Registry reg{m()};
};

// Runs one table of queries against three values and checks four things for each: the status, the
// reported length, which bytes were touched, and the fields of the header. Short lengths sit right
// at the limits, such as 40, 39, 20 and 19 for a full query of "BufSize2".
TEST_F(Registry, QueryLayoutsAndBufferSizes) {
    reg.SetDword(kService, "BufSize2", 0x12345678);
    reg.SetString(kService, "InfPath", "oem7.inf");  // 18 bytes with the NUL
    reg.SetValue(kService, "", REG_BINARY, {0xAA, 0xBB, 0xCC});
    HANDLE h;
    ASSERT_EQ(Open(kService, &h, KEY_READ), STATUS_SUCCESS);

    struct Case {
        const char* value;
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG length;
        NTSTATUS status;
        // The size needed for the whole answer, also when the buffer was too short. 0xFFFFFFFF is
        // the preset from the loop, so the "missing" row expects ResultLength to be left alone.
        ULONG result;      // ResultLength
        // On overflow only the fixed header counts as written: a 39-byte full query fills 20
        // bytes, not 39.
        ULONG fixedBytes;  // bytes of the buffer written (0xEE elsewhere)
    };
    // Full: 20 fixed bytes, the name, the data at the next multiple of 4.
    //   "BufSize2": name 16 bytes, data at 36, total 40.  "InfPath": name 14 bytes, data at 36, total 54.
    //   Default value: no name, data at 20, total 23.
    // Partial: 12 fixed bytes, then the data.  Basic: 12 fixed bytes, then the name.
    const Case cases[] = {
        {"BufSize2", KeyValueFullInformation, 40, STATUS_SUCCESS, 40, 40},
        {"BufSize2", KeyValueFullInformation, 39, STATUS_BUFFER_OVERFLOW, 40, 20},
        {"BufSize2", KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 40, 20},
        {"BufSize2", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 40, 0},
        {"BufSize2", KeyValuePartialInformation, 16, STATUS_SUCCESS, 16, 16},
        {"BufSize2", KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, 16, 12},
        {"BufSize2", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16, 12},
        {"BufSize2", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16, 0},
        {"BufSize2", KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 16, 0},
        {"BufSize2", KeyValueBasicInformation, 28, STATUS_SUCCESS, 28, 28},
        {"BufSize2", KeyValueBasicInformation, 27, STATUS_BUFFER_OVERFLOW, 28, 12},
        {"InfPath", KeyValueFullInformation, 60, STATUS_SUCCESS, 54, 54},
        {"InfPath", KeyValuePartialInformation, 30, STATUS_SUCCESS, 30, 30},
        {"", KeyValueFullInformation, 23, STATUS_SUCCESS, 23, 23},
        {"missing", KeyValuePartialInformation, 64, STATUS_OBJECT_NAME_NOT_FOUND, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " class " + std::to_string(c.cls) + " length " +
                     std::to_string(c.length));
        // The vector is 64 bytes whatever length the call is told, so a write past the stated
        // length lands in the 0xEE filler and is caught instead of corrupting memory.
        std::vector<uint8_t> buf(64, 0xEE);
        ULONG result = 0xFFFFFFFF;
        WideName name(c.value);
        // A length of 0 goes with a null buffer, the usual way to ask only for the size needed.
        // For "BufSize2" that still has to report 16.
        EXPECT_EQ(ZwQueryValueKey(h, &name.u, c.cls, c.length ? buf.data() : nullptr, c.length, &result),
                  c.status);
        EXPECT_EQ(result, c.result);
        for (size_t i = c.fixedBytes; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " written";
        // Nothing was written in these rows, so the buffer holds only filler and there is no
        // header to check.
        if (c.fixedBytes == 0) continue;
        EXPECT_EQ(At(buf, 0), 0u);  // TitleIndex
        std::string v = c.value;
        ULONG type = v == "BufSize2" ? REG_DWORD : v == "InfPath" ? REG_SZ : REG_BINARY;
        ULONG dataLength = v == "BufSize2" ? 4 : v == "InfPath" ? 18 : 3;
        EXPECT_EQ(At(buf, 4), type);
        if (c.cls == KeyValueFullInformation) {
            ULONG nameBytes = static_cast<ULONG>(v.size() * 2);
            // Rounds the end of the name up to a multiple of 4. "InfPath" gives 20 + 14 + 3 = 37,
            // rounded down to 36; the default value gives 20 + 0 + 3 = 23, rounded down to 20.
            ULONG dataOffset = (20 + nameBytes + 3) & ~3u;
            // Checked on overflow too: a truncated answer still carries the true offset and
            // lengths, although the name and data they describe were not copied.
            EXPECT_EQ(At(buf, 8), dataOffset);
            EXPECT_EQ(At(buf, 12), dataLength);
            EXPECT_EQ(At(buf, 16), nameBytes);
            if (c.status == STATUS_SUCCESS) {
                // The name's length is passed explicitly because the name in the buffer has no
                // terminator: for "InfPath" it is followed by two bytes of padding up to the data.
                EXPECT_EQ(simtest::Narrow(reinterpret_cast<wchar_t*>(buf.data() + 20), v.size()), v);
                if (v == "BufSize2") {
                    EXPECT_EQ(At(buf, dataOffset), 0x12345678u);
                }
                if (v.empty()) {
                    // The data AA BB CC starts at 20, so offset 22 is its last byte.
                    EXPECT_EQ(buf[22], 0xCC);
                }
            }
        } else if (c.cls == KeyValuePartialInformation) {
            EXPECT_EQ(At(buf, 8), dataLength);
            if (c.status == STATUS_SUCCESS && v == "BufSize2") {
                EXPECT_EQ(At(buf, 12), 0x12345678u);
            }
            if (c.status == STATUS_SUCCESS && v == "InfPath") {
                // No length is needed here, as the stored data ends with its own NUL: 12 header
                // bytes and 18 data bytes make the 30 expected in the table.
                EXPECT_EQ(simtest::Narrow(reinterpret_cast<wchar_t*>(buf.data() + 12)), "oem7.inf");
            }
        } else {
            // In the basic layout offset 8 holds the name's length in bytes. The basic rows query
            // only "BufSize2", 8 characters, hence the constant 16.
            EXPECT_EQ(At(buf, 8), 16u);
        }
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// Reaches one key and one value through differing spellings and root names. A write under another
// spelling must replace the data of the existing value, neither adding a second one nor renaming
// it.
TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    // Creates the missing keys on the way as well, unlike ZwCreateKey, which makes only the last
    // part of a path.
    reg.SetDword(std::string(kService) + "\\Parameters\\Common", "BufSize2", 3);
    HANDLE h;
    ASSERT_EQ(
        Open("\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\SERVICES\\qzwm3517\\parameters\\COMMON", &h),
        STATUS_SUCCESS);
    UCHAR buf[32];
    ULONG result;
    WideName upper("BUFSIZE2");
    ASSERT_EQ(ZwQueryValueKey(h, &upper.u, KeyValuePartialInformation, buf, sizeof buf, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf)->Data[0], 3);
    EXPECT_EQ(SetDword(h, "bufsize2", 7), STATUS_SUCCESS);
    EXPECT_EQ(reg.ValueNames(std::string(kService) + "\\Parameters\\Common"),
              std::vector<std::string>{"BufSize2"});
    EXPECT_EQ(
        reg.GetDword("hklm\\system\\CurrentControlSet\\Services\\Qzwm3517\\Parameters\\Common", "BUFSIZE2"),
        7u);
    // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
    reg.SetDword("HKCR\\CLSID\\{EDD14490-8865-4902-913E-3558551809D1}\\QZID0517", "As44", 100);
    EXPECT_EQ(
        reg.GetDword("\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{edd14490-8865-4902-913e-3558551809d1}"
                     "\\qzid0517",
                     "as44"),
        100u);
    ZwClose(h);
}

TEST_F(Registry, OpenAndCreate) {
    // Starts as a non-null value so that the check for nullptr below proves the failed open
    // cleared it.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(Open(std::string(kService) + "\\Parameters", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    // The service key does not exist yet: creating below it fails and creates nothing.
    EXPECT_EQ(Create(std::string(kService) + "\\Parameters", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(reg.KeyExists(kService));

    reg.CreateKey(kService);
    HANDLE service, params, common, again;
    ULONG disposition = 0;
    ASSERT_EQ(Open(kService, &service), STATUS_SUCCESS);
    // Two missing levels in one call fail, since "Parameters" must exist first. The next calls
    // create the same path one level at a time.
    EXPECT_EQ(Create("Parameters\\Common", &common, &disposition, service), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create("Parameters", &params, &disposition, service), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Create("Common", &common, &disposition, params), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    // Same key by absolute path and in other case: it is opened, not created, and the Subkeys
    // check confirms that there is still one "Common" under its first spelling.
    ASSERT_EQ(Create(std::string(kService) + "\\PARAMETERS\\common", &again, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(reg.Subkeys(std::string(kService) + "\\Parameters"), std::vector<std::string>{"Common"});
    // A value set through one handle is seen through the other: both name one key.
    EXPECT_EQ(SetDword(again, "Use2ch", 0), STATUS_SUCCESS);
    UCHAR buf[32];
    ULONG result;
    WideName use2ch("Use2ch");
    EXPECT_EQ(ZwQueryValueKey(common, &use2ch.u, KeyValuePartialInformation, buf, sizeof buf, &result),
              STATUS_SUCCESS);
    // A multi-level relative open, and malformed names.
    HANDLE rel;
    EXPECT_EQ(Open("Parameters\\Common", &rel, KEY_READ, service), STATUS_SUCCESS);
    ZwClose(rel);
    // A name relative to a root handle may not begin with a backslash, while one without a root
    // must begin with it, as the next check shows.
    EXPECT_EQ(Open("\\Parameters", &rel, KEY_READ, service), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Open("Registry\\Machine", &rel), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // An empty component, whether in the middle or left by a trailing backslash, gives a different
    // status from a wrong start of the path.
    EXPECT_EQ(Open("\\Registry\\Machine\\\\SOFTWARE", &rel), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Open("\\Registry\\Machine\\SOFTWARE\\", &rel), STATUS_OBJECT_NAME_INVALID);
    // common and again name one key but are separate handles, so each needs its own close.
    for (HANDLE x : {service, params, common, again}) EXPECT_EQ(ZwClose(x), STATUS_SUCCESS);
    // A closed handle is no handle any more.
    EXPECT_EQ(SetDword(common, "Use2ch", 1), STATUS_INVALID_HANDLE);
    // Handles are counted until closed; the failed opens and creates above must not have left one
    // behind.
    EXPECT_EQ(reg.OpenKeyCount(), 0u);
}

TEST_F(Registry, VolatileKeysAndHandlesOfOtherObjects) {
    HANDLE vol, child;
    ASSERT_EQ(Create("\\Registry\\Machine\\SYSTEM\\Scratch", &vol, nullptr, nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    // A stable key below a volatile one would lose its parent when the volatile key goes, so the
    // create is refused until the child is made volatile too.
    EXPECT_EQ(Create("Child", &child, nullptr, vol), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(Create("Child", &child, nullptr, vol, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(child);
    ZwClose(vol);

    struct Ctx {
        KEVENT done;
    } ctx;
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    HANDLE thread;
    // A thread handle is a valid handle of the wrong object type. It is tried both as the key to
    // write to and as the root of an open, and must give a type mismatch rather than an invalid
    // handle.
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, 0, nullptr, nullptr, nullptr,
                  [](PVOID p) { KeSetEvent(&static_cast<Ctx*>(p)->done, 0, FALSE); }, &ctx),
              STATUS_SUCCESS);
    EXPECT_EQ(SetDword(thread, "x", 1), STATUS_OBJECT_TYPE_MISMATCH);
    HANDLE h;
    EXPECT_EQ(Open("SOFTWARE", &h, KEY_READ, thread), STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(thread);
    // Closing the thread handle does not end the thread. The wait keeps ctx, which lives on this
    // stack, in place until the thread has signalled it.
    KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
}

// Two separate checks are covered: the access granted to a handle when it was opened, and denials
// set on a subtree, which make the open itself fail.
TEST_F(Registry, AccessIsCheckedAtOpenAndPerHandle) {
    reg.SetDword("HKCR\\CLSID\\{EDD14490-8865-4902-913E-3558551809D1}\\QZID0517", "As48", 97);
    HANDLE h;
    // A read handle cannot write.
    ASSERT_EQ(Open("\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID", &h, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(h, "x", 1), STATUS_ACCESS_DENIED);
    ZwClose(h);

    struct Case {
        sim::RegistryDenial denial;
        const char* path;
        ACCESS_MASK access;
        NTSTATUS open;
    };
    // This path lies under HKEY_CLASSES_ROOT, which is the same key as SOFTWARE\Classes, so a
    // denial set under the short name has to hold for the full kernel path.
    const char* below =
        "\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{EDD14490-8865-4902-913E-3558551809D1}";
    const Case cases[] = {
        {sim::RegistryDenial::Write, below, KEY_READ, STATUS_SUCCESS},
        {sim::RegistryDenial::Write, below, KEY_ALL_ACCESS, STATUS_ACCESS_DENIED},
        {sim::RegistryDenial::Write, below, GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {sim::RegistryDenial::Write, "\\Registry\\Machine\\SOFTWARE", KEY_ALL_ACCESS, STATUS_SUCCESS},
        {sim::RegistryDenial::All, below, KEY_READ, STATUS_ACCESS_DENIED},
        // A sibling whose name merely starts the same is not below the protected key.
        {sim::RegistryDenial::All, "\\Registry\\Machine\\SOFTWARE\\ClassesX", KEY_ALL_ACCESS, STATUS_SUCCESS},
    };
    reg.CreateKey("\\Registry\\Machine\\SOFTWARE\\ClassesX");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " access " + std::to_string(c.access));
        // Clears the denial of the previous row before setting this one's; otherwise an earlier
        // Write denial could still decide a later result.
        reg.AllowAllAccess();
        reg.DenyAccess("HKEY_CLASSES_ROOT", c.denial);
        HANDLE k = nullptr;
        EXPECT_EQ(Open(c.path, &k, c.access), c.open);
        if (k) ZwClose(k);
    }
    // Creating below a write-protected key fails and leaves nothing behind.
    reg.AllowAllAccess();
    reg.DenyAccess("HKCR", sim::RegistryDenial::Write);
    HANDLE created;
    EXPECT_EQ(Create(std::string(below) + "\\Fresh", &created), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(reg.KeyExists(std::string(below) + "\\Fresh"));
    reg.AllowAllAccess();
    // The same create succeeds once the denial is lifted, which shows that the failure above came
    // from the denial and not from the path.
    ASSERT_EQ(Create(std::string(below) + "\\Fresh", &created), STATUS_SUCCESS);
    ZwClose(created);
}

TEST_F(Registry, CallsAbovePassiveLevelAreReported) {
    reg.SetDword(kService, "BufSize2", 5);
    HANDLE h;
    ASSERT_EQ(Open(kService, &h), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE other;
    Open(kService, &other);
    // The level goes back down before other is closed, because a close above PASSIVE_LEVEL is
    // itself reported, as the last entry of the table below checks.
    KeLowerIrql(old);
    EXPECT_TRUE(Reported("irql", "ZwOpenKey called at IRQL 2"));
    ZwClose(other);

    // Each call made at DISPATCH_LEVEL; what it opened is closed again at PASSIVE_LEVEL.
    const struct {
        // Text looked for in the "irql" report. It is a function name, except for the close, which
        // is matched by its wording.
        const char* fn;
        // Returns a handle that the loop must close at PASSIVE_LEVEL, or null when the call opened
        // nothing.
        std::function<HANDLE()> call;
    } calls[] = {
        {"ZwSetValueKey",
         [&] {
             SetDword(h, "BufSize2", 6);
             return HANDLE(nullptr);
         }},
        {"ZwQueryValueKey",
         [&] {
             UCHAR buf[16];
             ULONG r;
             WideName n("BufSize2");
             ZwQueryValueKey(h, &n.u, KeyValuePartialInformation, buf, sizeof buf, &r);
             return HANDLE(nullptr);
         }},
        {"ZwCreateKey",
         [&] {
             HANDLE c = nullptr;
             Create("Sub", &c, nullptr, h);
             return c;
         }},
        {"closed above PASSIVE_LEVEL",
         [&] {
             // Closes the handle the other entries use, so this entry has to stay last.
             ZwClose(h);
             return HANDLE(nullptr);
         }},
    };
    for (auto& c : calls) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE opened = c.call();
        KeLowerIrql(PASSIVE_LEVEL);
        if (opened) ZwClose(opened);
        EXPECT_TRUE(Reported("irql", c.fn)) << c.fn;
    }
}

// One handle is left open on purpose and another is closed properly. Exactly one report is
// expected, naming the key's path and the call that opened it.
TEST_F(Registry, HandleNeverClosedIsReportedOnceWithItsPath) {
    reg.CreateKey(std::string(kService) + "\\Parameters");
    HANDLE h, fine;
    ASSERT_EQ(Open(std::string(kService) + "\\Parameters", &h), STATUS_SUCCESS);
    ASSERT_EQ(Open(kService, &fine), STATUS_SUCCESS);
    ZwClose(fine);
    // Ends the machine early so that the leak report can be examined here, inside the test body.
    auto v = ShutDown();
    ASSERT_EQ(v.size(), 1u) << simtest::Describe(v);
    EXPECT_EQ(v[0].check, "registry");
    EXPECT_NE(v[0].message.find("Qzwm3517\\Parameters (ZwOpenKey) never closed"), std::string::npos);
}

TEST_F(Registry, OpensAndCreatesFailWhenInjected) {
    reg.CreateKey(std::string(kService) + "\\Parameters");
    // Limits a fault to calls whose name contains "Common"; calls that do not match do not use up
    // the count.
    auto common = [](const sim::FaultCall& c) { return c.name.find("Common") != std::string_view::npos; };
    m().faults().FailNth("ZwCreateKey", 1, common);
    // Without a filter each ZwOpenKey counts: the open of "Parameters" is the first and passes,
    // the open of "Common" is the second and fails.
    m().faults().FailNth("ZwOpenKey", 2);
    HANDLE params, h;
    ASSERT_EQ(Open(std::string(kService) + "\\Parameters", &params), STATUS_SUCCESS);
    // "Common" does not exist, so a normal lookup would say not found. The resource error shows
    // that the injected fault decided the result.
    EXPECT_EQ(Open("Common", &h, KEY_ALL_ACCESS, params), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Create("Other", &h, nullptr, params), STATUS_SUCCESS);  // the filter skips it
    ZwClose(h);
    EXPECT_EQ(Create("Common", &h, nullptr, params), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(reg.KeyExists(std::string(kService) + "\\Parameters\\Common"));
    // The fault hits one call only, so repeating the same create works.
    EXPECT_EQ(Create("Common", &h, nullptr, params), STATUS_SUCCESS);
    ZwClose(h);
    ZwClose(params);
    // Counts "Other" and both tries at "Common": the call skipped by the filter and the one made
    // to fail are included.
    EXPECT_EQ(m().faults().Calls("ZwCreateKey"), 3u);
}

TEST_F(Registry, DeviceDriverKeys) {
    // Only the addresses of these ints are used, cast to device object pointers to act as device
    // identities.
    int pdoA = 0, pdoB = 0;
    std::string a = reg.AssignDriverKey(&pdoA);
    std::string b = reg.AssignDriverKey(&pdoB);
    EXPECT_EQ(a,
              "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
              "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(b.substr(b.size() - 4), "0001");
    // Asking again for a device that already has a key returns the same path and does not take a
    // new number.
    EXPECT_EQ(reg.AssignDriverKey(&pdoA), a);
    reg.SetString(b, "InfPath", "oem7.inf");

    HANDLE h;
    ASSERT_EQ(IoOpenDeviceRegistryKey(reinterpret_cast<_DEVICE_OBJECT*>(&pdoB), PLUGPLAY_REGKEY_DRIVER,
                                      KEY_READ, &h),
              STATUS_SUCCESS);
    UCHAR buf[64];
    ULONG result;
    WideName inf("InfPath");
    ASSERT_EQ(ZwQueryValueKey(h, &inf.u, KeyValuePartialInformation, buf, sizeof buf, &result),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
    // "oem7.inf" has 8 characters; with the NUL that is 9 * 2 = 18 bytes.
    EXPECT_EQ(info->DataLength, 18u);
    EXPECT_EQ(simtest::Narrow(reinterpret_cast<wchar_t*>(info->Data)), "oem7.inf");
    EXPECT_EQ(SetDword(h, "x", 1), STATUS_ACCESS_DENIED);  // opened for reading
    ZwClose(h);

    int notPdo = 0;
    // A device never given a driver key is refused with its own status, different from that of a
    // mapped device whose key has been deleted.
    EXPECT_EQ(IoOpenDeviceRegistryKey(reinterpret_cast<_DEVICE_OBJECT*>(&notPdo), PLUGPLAY_REGKEY_DRIVER,
                                      KEY_READ, &h),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoOpenDeviceRegistryKey(reinterpret_cast<_DEVICE_OBJECT*>(&pdoA), PLUGPLAY_REGKEY_DEVICE,
                                      KEY_READ, &h),
              STATUS_INVALID_PARAMETER);
    // A key removed under the device: the open fails.
    reg.DeleteTree(a);
    EXPECT_EQ(IoOpenDeviceRegistryKey(reinterpret_cast<_DEVICE_OBJECT*>(&pdoA), PLUGPLAY_REGKEY_DRIVER,
                                      KEY_READ, &h),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // After the device goes, its number is free again.
    reg.UnmapDriverKey(&pdoA);
    int pdoC = 0;
    // The second device still holds 0001, so the third gets the freed 0000 and with it the same
    // path as the first.
    EXPECT_EQ(reg.AssignDriverKey(&pdoC), a);
}

// Drives the internal functions directly. They take the held lock as an argument and work on
// opened keys instead of handles, with names already in UTF-16.
TEST_F(Registry, InternalApiSharedWithWin32) {
    using namespace sim::detail;
    reg.CreateKey("HKCR\\CLSID\\{89FC6036-996E-4C35-B143-16A7DBB10EC1}\\InprocServer32");
    reg.CreateKey("HKCR\\CLSID\\{11111111-0000-0000-0000-000000000000}");
    // Held for the whole run of reg:: calls and released by hand before the public sim::Registry
    // calls at the end.
    Lock l(K().mu);
    reg::OpenedKey clsid;
    ASSERT_EQ(reg::OpenKey(l, reg::ClassesRoot(l), u"clsid", KEY_READ, &clsid), STATUS_SUCCESS);
    std::vector<std::string> names;
    reg::Name name;
    // Indexes run from 0 without gaps, and the first status other than success ends the list. The
    // names come back sorted, although the key beginning with 89 was created first.
    for (ULONG i = 0; reg::EnumerateSubkey(l, clsid, i, &name) == STATUS_SUCCESS; ++i)
        names.push_back(reg::Narrow(name));
    EXPECT_EQ(names, (std::vector<std::string>{"{11111111-0000-0000-0000-000000000000}",
                                               "{89FC6036-996E-4C35-B143-16A7DBB10EC1}"}));
    // A key with subkeys cannot be deleted. Once InprocServer32 is gone, the same call succeeds.
    EXPECT_EQ(reg::DeleteKey(l, clsid.key, u"{89FC6036-996E-4C35-B143-16A7DBB10EC1}"), STATUS_CANNOT_DELETE);
    EXPECT_EQ(reg::DeleteKey(l, clsid.key, u"{89FC6036-996E-4C35-B143-16A7DBB10EC1}\\InprocServer32"),
              STATUS_SUCCESS);
    EXPECT_EQ(reg::DeleteKey(l, clsid.key, u"{89FC6036-996E-4C35-B143-16A7DBB10EC1}"), STATUS_SUCCESS);
    // With no parent key the name is taken as absolute. Classes still contains CLSID at this
    // point.
    EXPECT_EQ(reg::DeleteKey(l, nullptr, u"\\Registry\\Machine\\SOFTWARE\\Classes"), STATUS_CANNOT_DELETE);
    reg::OpenedKey created;
    ULONG disposition;
    ASSERT_EQ(reg::CreateKey(l, reg::MachineRoot(l), u"SOFTWARE\\ASIO", KEY_ALL_ACCESS,
                             REG_OPTION_NON_VOLATILE, &created, &disposition),
              STATUS_SUCCESS);
    // "Q" and its terminator as UTF-16 in little-endian order, 4 bytes. The query returns those 4
    // bytes, while GetString at the end drops the terminator.
    const uint8_t text[] = {'Q', 0, 0, 0};
    EXPECT_EQ(reg::SetValue(l, created, u"", REG_SZ, text, 4), STATUS_SUCCESS);
    // clsid was opened with KEY_READ, and that access travels with the OpenedKey, so writing is
    // refused here as it is for a handle.
    EXPECT_EQ(reg::SetValue(l, clsid, u"x", REG_SZ, text, 4), STATUS_ACCESS_DENIED);  // read access only
    reg::Value v;
    EXPECT_EQ(reg::QueryValue(l, created, u"", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.data.size(), 4u);
    l.unlock();
    EXPECT_EQ(reg.Subkeys("HKCR\\CLSID"), std::vector<std::string>{"{11111111-0000-0000-0000-000000000000}"});
    EXPECT_EQ(reg.GetString("HKLM\\SOFTWARE\\ASIO", ""), "Q");
}

// Saves a store full of awkward content, changes it, loads it back and compares. Loading has to
// replace the store rather than merge into it, and a failed load must leave it as it was.
TEST_F(Registry, FileRoundTrip) {
    const std::string file = ::testing::TempDir() + "qm530_registry_round_trip.txt";
    const std::string common = std::string(kService) + "\\Parameters\\Common";
    reg.SetDword(common, "BufSize2", 0x00010005);
    reg.SetString("HKLM\\SYSTEM\\Driver\\0000", "InfPath", "oem7.inf");
    // The name mixes quotes, a percent sign and a non-ASCII letter, and the data includes a zero
    // byte and 0xFF, so neither may be altered or cut short by the text form.
    reg.SetValue(common, "Odd \"name\" 100% \xC3\xA4", 7, {0x00, 0xFF, 0x10});
    reg.SetValue(common, "", REG_SZ, {'a', 0, 'b', 0});  // no terminator: kept raw
    // A REG_DWORD of only 2 bytes: it must come back with that length, not padded to 4.
    reg.SetValue(common, "Short", REG_DWORD, {1, 2});
    // Key names are written between square brackets in the file, so a name with brackets of its
    // own tests where the reader finds the end.
    reg.CreateKey("HKCR\\Empty[key]");
    HANDLE vol;
    ASSERT_EQ(Create("\\Registry\\Machine\\SYSTEM\\Scratch", &vol, nullptr, nullptr, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    ZwClose(vol);
    std::string error;
    ASSERT_TRUE(reg.SaveToFile(file, &error)) << error;

    // Change everything, then load the file back.
    reg.DeleteTree(std::string(kService));
    reg.DeleteTree("HKCR\\Empty[key]");
    // This key is not in the saved file, so it must be gone after the load. The handle opened on
    // it next is kept across the load on purpose.
    reg.SetDword("HKLM\\SOFTWARE\\Later", "x", 1);
    HANDLE stale;
    ASSERT_EQ(Open("\\Registry\\Machine\\SOFTWARE\\Later", &stale), STATUS_SUCCESS);
    ASSERT_TRUE(reg.LoadFromFile(file, &error)) << error;

    EXPECT_EQ(reg.GetDword(common, "BufSize2"), 0x00010005u);
    EXPECT_EQ(reg.GetString("HKLM\\SYSTEM\\Driver\\0000", "InfPath"), "oem7.inf");
    // Looked up in another case, to show that a loaded name still matches without regard to case.
    // The result is checked before it is dereferenced.
    auto odd = reg.GetValue(common, "odd \"NAME\" 100% \xC3\xA4");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->type, 7u);
    EXPECT_EQ(odd->data, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
    EXPECT_EQ(reg.GetValue(common, "")->data, (std::vector<uint8_t>{'a', 0, 'b', 0}));
    EXPECT_EQ(reg.GetValue(common, "Short")->data, (std::vector<uint8_t>{1, 2}));
    // The values come back in the order in which they were first set, with the default value in
    // its place as an empty name.
    EXPECT_EQ(reg.ValueNames(common),
              (std::vector<std::string>{"BufSize2", "Odd \"name\" 100% \xC3\xA4", "", "Short"}));
    EXPECT_TRUE(reg.KeyExists("HKCR\\Empty[key]"));
    EXPECT_FALSE(reg.KeyExists("HKLM\\SYSTEM\\Scratch"));  // volatile keys do not outlive the run
    EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\Later"));
    // A handle from before the load names a key that is gone.
    EXPECT_EQ(SetDword(stale, "x", 2), STATUS_KEY_DELETED);
    ZwClose(stale);

    // A damaged file is refused and changes nothing.
    {
        std::ofstream out(file, std::ios::trunc);
        // The header and the key line are well formed and the third line is the one refused. The
        // key New, read before the error, must therefore not show up in the store.
        out << "QM530 REGISTRY 1\n[\\Registry\\Machine\\SOFTWARE\\New]\n\"x\"=dword:12\n";
    }
    EXPECT_FALSE(reg.LoadFromFile(file, &error));
    EXPECT_NE(error.find(":3: bad value line"), std::string::npos) << error;
    EXPECT_FALSE(reg.KeyExists("HKLM\\SOFTWARE\\New"));
    EXPECT_EQ(reg.GetDword(common, "BufSize2"), 0x00010005u);
    std::remove(file.c_str());
    // The file has just been removed, so this covers loading from a path that does not exist.
    EXPECT_FALSE(reg.LoadFromFile(file, &error));
}

}  // namespace
