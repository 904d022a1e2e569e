// Helpers shared by the registry tests.
#pragma once

#include <wdm.h>

#include <string>

// Lets the registry tests call the kernel routines with ordinary UTF-16 strings. KernelName owns a
// text and a UNICODE_STRING that points into it, and the functions build one on the stack for the
// length of a single call. A handle they return belongs to the caller, who closes it.
struct KernelName {
    std::u16string text;
    UNICODE_STRING us;
    explicit KernelName(std::u16string t) : text(std::move(t))
    {
        us.Buffer = reinterpret_cast<PWCH>(text.data());
        // Lengths are in bytes and leave out the terminator: "Name" gives 8.
        us.Length = static_cast<USHORT>(text.size() * 2);
        us.MaximumLength = static_cast<USHORT>(text.size() * 2);
    }
    // A copied UNICODE_STRING would still point into the text of the source object.
    KernelName(const KernelName &) = delete;
    PUNICODE_STRING get() { return &us; }
};

inline NTSTATUS OpenKey(const std::u16string &path, HANDLE *h, ACCESS_MASK access = KEY_ALL_ACCESS,
                        HANDLE root = nullptr)
{
    KernelName name(path);
    OBJECT_ATTRIBUTES oa;
    // With a null root the path must be absolute; otherwise it is relative to that key.
    InitializeObjectAttributes(&oa, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(h, access, &oa);
}

inline NTSTATUS CreateKey(const std::u16string &path, HANDLE *h, ULONG *disposition = nullptr,
                          ULONG options = REG_OPTION_NON_VOLATILE, HANDLE root = nullptr,
                          ACCESS_MASK access = KEY_ALL_ACCESS)
{
    KernelName name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(h, access, &oa, 0, nullptr, options, disposition);
}

inline NTSTATUS SetDwordValue(HANDLE h, const std::u16string &name, ULONG value)
{
    KernelName n(name);
    return ZwSetValueKey(h, n.get(), 0, REG_DWORD, &value, sizeof value);
}

// The DWORD data of a value through KeyValuePartialInformation.
inline NTSTATUS QueryDword(HANDLE h, const std::u16string &name, ULONG *value)
{
    KernelName n(name);
    alignas(8) unsigned char buffer[64];
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(h, n.get(), KeyValuePartialInformation, buffer, sizeof buffer, &result);
    if (NT_SUCCESS(status)) {
        auto *info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION *>(buffer);
        // Only the size is checked, not the type. Here and on a failed query the caller's value
        // stays untouched.
        if (info->DataLength != 4) return STATUS_OBJECT_TYPE_MISMATCH;
        __builtin_memcpy(value, info->Data, 4);
    }
    return status;
}

// There is no trailing backslash, so callers append their own with the key name.
inline const std::u16string kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
