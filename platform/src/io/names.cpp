// The object namespace: device names and \??\ symbolic links.
#include "internal/object.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

// Keeps device names and symbolic links in one table, keyed by the upper-cased canonical name, so
// the two kinds compete for the same names and lookups ignore case. A link stores its target as
// text, and the target is looked up only when a path is resolved. The table is read and changed
// under Db().lock; ResolveLocked expects its caller to hold that lock, which lets
// ReferenceDeviceByName resolve a path and reference the device in one locked stretch.
constexpr int kMaxLinkDepth = 16;

NTSTATUS CreateLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, const char *routine,
                    const void *site)
{
    CheckIrql(PASSIVE_LEVEL, routine, site);
    std::u16string link;
    std::u16string target;
    if (!ToU16(SymbolicLinkName, &link, routine, site) || !ToU16(DeviceName, &target, routine, site)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both names must be absolute. The target is checked for form only, not for existence, so a
    // link may be created before its device; until then, resolving it finds nothing.
    if (link.empty() || link.front() != u'\\' || target.empty() || target.front() != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string key = UpperCase(CanonicalName(link));
    std::lock_guard<std::mutex> guard(Db().lock);
    // An existing entry is kept whether it is a device or a link, so a link has to be deleted
    // before it can be pointed elsewhere.
    if (Db().names.count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    Db().names[key] = NameEntry{NameKind::Link, CanonicalName(link), nullptr, target};
    return STATUS_SUCCESS;
}

// Resolves `path` to a device name (caller holds the lock).
std::optional<std::u16string> ResolveLocked(std::u16string_view path)
{
    std::u16string name = CanonicalName(path);
    // Each round does one lookup and the last must hit a device, so with a limit of 16 a path may
    // pass through at most 15 links. A missing name and a loop both end as nullopt.
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        auto it = Db().names.find(UpperCase(name));
        if (it == Db().names.end()) {
            return std::nullopt;
        }
        if (it->second.kind == NameKind::Device) {
            return it->second.display;
        }
        name = CanonicalName(it->second.target);
    }
    return std::nullopt;  // a loop of links
}

}  // namespace

std::optional<std::u16string> ResolveDeviceName(std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    return ResolveLocked(path);
}

PDEVICE_OBJECT ReferenceDeviceByName(std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    std::optional<std::u16string> name = ResolveLocked(path);
    if (!name) {
        return nullptr;
    }
    // ResolveLocked returns the display name, not the entry, hence the second lookup. The
    // reference is taken before the lock is released, so the entry cannot be removed in between;
    // the caller has to release that reference.
    auto it = Db().names.find(UpperCase(*name));
    if (it == Db().names.end() || it->second.kind != NameKind::Device) {
        return nullptr;
    }
    yk::ob::Reference(it->second.device, nullptr);
    return it->second.device;
}

// Goes one step only: the stored target is returned as it was given, even when it names another
// link. A device name gives nullopt.
std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view link)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    auto it = Db().names.find(UpperCase(CanonicalName(link)));
    if (it == Db().names.end() || it->second.kind != NameKind::Link) {
        return std::nullopt;
    }
    return it->second.target;
}

}  // namespace yk::io

using namespace yk::io;

extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return CreateLink(SymbolicLinkName, DeviceName, "IoCreateSymbolicLink", YK_CALLER());
}

// Links have no security descriptors here, so "unprotected" makes no
// difference.
extern "C" NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return CreateLink(SymbolicLinkName, DeviceName, "IoCreateUnprotectedSymbolicLink", YK_CALLER());
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoDeleteSymbolicLink", site);
    std::u16string link;
    if (!ToU16(SymbolicLinkName, &link, "IoDeleteSymbolicLink", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(Db().lock);
    auto it = Db().names.find(UpperCase(CanonicalName(link)));
    // A device's name is answered as not found, so this routine cannot remove a device from the
    // table.
    if (it == Db().names.end() || it->second.kind != NameKind::Link) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    Db().names.erase(it);
    return STATUS_SUCCESS;
}
