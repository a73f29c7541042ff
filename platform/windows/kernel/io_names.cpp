// The object namespace of the I/O manager: \Device, \DosDevices (also \?? and \GLOBAL??), \Driver, and the
// symbolic links in them. Names compare without case; links resolve when a name is opened.
#include <cstdio>

#include "io_state.h"

namespace sim::detail {

namespace {

constexpr int kMaxLinkDepth = 32;

char16_t Upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
    // Latin-1 letters and the Latin Extended-A pairs, as RtlUpcaseUnicodeChar folds them.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x100 && c <= 0x17F && (c & 1)) return static_cast<char16_t>(c - 1);
    return c;
}

// The directory part of a folded path ("\DEVICE" of "\DEVICE\X"); empty when there is none.
std::u16string DirectoryOf(const std::u16string& folded) {
    size_t slash = folded.rfind(u'\\');
    if (slash == std::u16string::npos || slash == 0) return {};
    return folded.substr(0, slash);
}

}  // namespace

std::u16string IoPath(const WCHAR* s, size_t chars) {
    std::u16string out;
    out.reserve(chars);
    for (size_t i = 0; i < chars; ++i) out.push_back(static_cast<char16_t>(s[i]));
    return out;
}

std::u16string IoPath(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return IoPath(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string IoNarrow(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string IoFoldPath(const std::u16string& path) {
    std::u16string out;
    out.reserve(path.size());
    for (char16_t c : path) out.push_back(Upper(c));
    // The DOS-device directory has three spellings.
    static const std::u16string kQq = u"\\??";
    static const std::u16string kGlobal = u"\\GLOBAL??";
    for (const std::u16string* alias : {&kQq, &kGlobal}) {
        if (out.compare(0, alias->size(), *alias) == 0 &&
            (out.size() == alias->size() || out[alias->size()] == u'\\')) {
            out = u"\\DOSDEVICES" + out.substr(alias->size());
            break;
        }
    }
    return out;
}

NTSTATUS IoResolveDeviceLocked(const std::u16string& path, PDEVICE_OBJECT* device,
                               std::u16string* remainder) {
    IoManager& io = Io();
    // The path as written, each link replaced by its target; folding changes only the directory prefix, so
    // what follows a name keeps the caller's spelling.
    std::u16string spelled = path;
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        std::u16string p = IoFoldPath(spelled);
        if (p.empty() || p[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        // The longest name that is a prefix of the path at a component boundary.
        const NameEntry* found = nullptr;
        size_t cut = 0;
        for (size_t i = p.size(); i > 0; --i) {
            if (i != p.size() && p[i] != u'\\') continue;
            auto it = io.names.find(p.substr(0, i));
            if (it != io.names.end()) {
                found = &it->second;
                cut = i;
                break;
            }
        }
        if (!found) return STATUS_OBJECT_PATH_NOT_FOUND;
        std::u16string rest = spelled.substr(spelled.size() - (p.size() - cut));
        switch (found->kind) {
            case NameEntry::Device:
                *device = found->device;
                if (remainder) *remainder = rest;
                return STATUS_SUCCESS;
            case NameEntry::Link:
                spelled = found->link->target + rest;
                continue;
            case NameEntry::Directory:
                // A missing name in an existing directory, or the directory itself.
                if (cut == p.size()) return STATUS_OBJECT_TYPE_MISMATCH;
                return rest.find(u'\\', 1) == std::u16string::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                   : STATUS_OBJECT_PATH_NOT_FOUND;
            case NameEntry::Driver:
                return STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;  // a loop of links
}

NTSTATUS IoResolveDevice(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder) {
    Lock l(K().mu);
    return IoResolveDeviceLocked(path, device, remainder);
}

// Checks a name that is about to be created: "\Dir\Name" in an existing directory, not yet taken.
NTSTATUS IoCheckNewName(const std::u16string& name, std::u16string* folded) {
    IoManager& io = Io();
    std::u16string f = IoFoldPath(name);
    if (f.size() < 2 || f[0] != u'\\' || f.back() == u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::u16string dir = DirectoryOf(f);
    if (dir.empty()) return STATUS_OBJECT_NAME_INVALID;
    auto d = io.names.find(dir);
    if (d == io.names.end() || d->second.kind != NameEntry::Directory) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (io.names.count(f)) return STATUS_OBJECT_NAME_COLLISION;
    *folded = f;
    return STATUS_SUCCESS;
}

const char* MajorName(UCHAR major) {
    static const char* const kNames[] = {"IRP_MJ_CREATE",
                                         "IRP_MJ_CREATE_NAMED_PIPE",
                                         "IRP_MJ_CLOSE",
                                         "IRP_MJ_READ",
                                         "IRP_MJ_WRITE",
                                         "IRP_MJ_QUERY_INFORMATION",
                                         "IRP_MJ_SET_INFORMATION",
                                         "IRP_MJ_QUERY_EA",
                                         "IRP_MJ_SET_EA",
                                         "IRP_MJ_FLUSH_BUFFERS",
                                         "IRP_MJ_QUERY_VOLUME_INFORMATION",
                                         "IRP_MJ_SET_VOLUME_INFORMATION",
                                         "IRP_MJ_DIRECTORY_CONTROL",
                                         "IRP_MJ_FILE_SYSTEM_CONTROL",
                                         "IRP_MJ_DEVICE_CONTROL",
                                         "IRP_MJ_INTERNAL_DEVICE_CONTROL",
                                         "IRP_MJ_SHUTDOWN",
                                         "IRP_MJ_LOCK_CONTROL",
                                         "IRP_MJ_CLEANUP",
                                         "IRP_MJ_CREATE_MAILSLOT",
                                         "IRP_MJ_QUERY_SECURITY",
                                         "IRP_MJ_SET_SECURITY",
                                         "IRP_MJ_POWER",
                                         "IRP_MJ_SYSTEM_CONTROL",
                                         "IRP_MJ_DEVICE_CHANGE",
                                         "IRP_MJ_QUERY_QUOTA",
                                         "IRP_MJ_SET_QUOTA",
                                         "IRP_MJ_PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? kNames[major] : "IRP_MJ_?";
}

std::string StatusText(NTSTATUS s) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(s));
    return b;
}

std::string IoManager::DeviceText(const void* d) {
    DeviceRec* r = Device(d);
    if (!r) return "device " + Hex(reinterpret_cast<uint64_t>(d));
    if (!r->name.empty()) return "device '" + IoNarrow(r->name) + "'";
    return "unnamed device " + Hex(reinterpret_cast<uint64_t>(d)) + " of " + DriverText(r->driver);
}

std::string IoManager::DriverText(const void* driver) {
    if (!driver) return "the platform";
    DriverRec* r = DriverOf(driver);
    if (!r) return "driver " + Hex(reinterpret_cast<uint64_t>(driver));
    return "driver " + IoNarrow(r->shortName);
}

}  // namespace sim::detail

using namespace sim::detail;

namespace {

NTSTATUS CreateLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, const char* point) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql > PASSIVE_LEVEL) k.Fail("irql", std::string(point) + " above PASSIVE_LEVEL");
    if (!SymbolicLinkName || !DeviceName) return STATUS_INVALID_PARAMETER;
    std::u16string name = IoPath(SymbolicLinkName);
    std::u16string target = IoPath(DeviceName);
    std::string narrow = IoNarrow(name);
    if (k.faults.ShouldFail(sim::FaultCall{point, 0, 0, nullptr, narrow}))
        return STATUS_INSUFFICIENT_RESOURCES;
    IoManager& io = Io();
    std::u16string folded;
    NTSTATUS st = IoCheckNewName(name, &folded);
    k.calls.Record(point, narrow + " -> " + IoNarrow(target) + " = " + StatusText(st));
    if (!NT_SUCCESS(st)) return st;
    auto rec = std::make_unique<LinkRec>();
    rec->name = name;
    rec->target = target;
    rec->creatorDriver = self->driver;
    NameEntry e;
    e.kind = NameEntry::Link;
    e.link = rec.get();
    e.display = name;
    io.names[folded] = e;
    io.links.push_back(std::move(rec));
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return CreateLink(SymbolicLinkName, DeviceName, "IoCreateSymbolicLink");
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return CreateLink(SymbolicLinkName, DeviceName, "IoCreateUnprotectedSymbolicLink");
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql > PASSIVE_LEVEL) k.Fail("irql", "IoDeleteSymbolicLink above PASSIVE_LEVEL");
    if (!SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    IoManager& io = Io();
    std::u16string name = IoPath(SymbolicLinkName);
    auto it = io.names.find(IoFoldPath(name));
    NTSTATUS st = STATUS_SUCCESS;
    if (it == io.names.end())
        st = STATUS_OBJECT_NAME_NOT_FOUND;
    else if (it->second.kind != NameEntry::Link)
        st = STATUS_OBJECT_TYPE_MISMATCH;
    k.calls.Record("IoDeleteSymbolicLink", IoNarrow(name) + " = " + StatusText(st));
    if (!NT_SUCCESS(st)) return st;
    LinkRec* link = it->second.link;
    io.names.erase(it);
    io.links.remove_if([link](const std::unique_ptr<LinkRec>& r) { return r.get() == link; });
    return STATUS_SUCCESS;
}

}  // extern "C"
