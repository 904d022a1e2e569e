/*
 * registry.cpp - the registry readers every registry access of the driver
 * goes through, and the string buffers they hand out.
 */
#include "device/vendor_config.h"
#include "core/driver.h"

/* First guess for a value's full information record; grown to the size the
 * registry reports. */
#define QUERY_FIRST_SIZE 24
/* A value that keeps growing between two queries is given up on. */
#define QUERY_ATTEMPTS 4

NTSTATUS AllocateStringBuffer(PUNICODE_STRING String, USHORT Size, PCSTR Label)
{
    String->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, Size, ZR_POOL_TAG);
    if (String->Buffer == NULL) {
        String->MaximumLength = 0;
        DbgPrint("<%s> no memory for %s\n", gDriverName, Label);
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(String->Buffer, Size);
    String->MaximumLength = Size;
    return STATUS_SUCCESS;
}

VOID FreeStringBuffer(PUNICODE_STRING String)
{
    if (String->Buffer != NULL) {
        ExFreePoolWithTag(String->Buffer, ZR_POOL_TAG);
    }
    String->Buffer = NULL;
    String->Length = 0;
    String->MaximumLength = 0;
}

NTSTATUS QueryRegistryValue(HANDLE Key, PCWSTR ValueName, PKEY_VALUE_FULL_INFORMATION *Information)
{
    UNICODE_STRING name;
    PKEY_VALUE_FULL_INFORMATION info;
    ULONG size = QUERY_FIRST_SIZE;
    ULONG resultLength;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG attempt;

    *Information = NULL;
    RtlInitUnicodeString(&name, ValueName);

    for (attempt = 0; attempt < QUERY_ATTEMPTS; attempt++) {
        info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, size, ZR_POOL_TAG);
        if (info == NULL) {
            return STATUS_NO_MEMORY;
        }
        resultLength = 0;
        status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, info, size, &resultLength);
        if (NT_SUCCESS(status)) {
            /* The data must lie inside what the registry filled in. */
            if (info->DataOffset > size || info->DataLength > size - info->DataOffset) {
                ExFreePoolWithTag(info, ZR_POOL_TAG);
                return STATUS_REGISTRY_CORRUPT;
            }
            *Information = info;
            return status;
        }
        ExFreePoolWithTag(info, ZR_POOL_TAG);
        if ((status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) || resultLength <= size) {
            return status;
        }
        size = resultLength;
    }
    return status;
}

/* A value whose data is shorter than four bytes is treated as absent: a
 * DWORD that cannot hold a DWORD is not used, rather than guessed at. */
NTSTATUS ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value)
{
    PKEY_VALUE_FULL_INFORMATION info;
    NTSTATUS status;

    status = QueryRegistryValue(Key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (info->DataLength < sizeof(ULONG)) {
        ExFreePoolWithTag(info, ZR_POOL_TAG);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    RtlCopyMemory(Value, (PUCHAR)info + info->DataOffset, sizeof(ULONG));
    ExFreePoolWithTag(info, ZR_POOL_TAG);
    return STATUS_SUCCESS;
}

/* The string buffer is 2048 bytes. A string that does not fit in it with its
 * terminating NUL, a value without even one whole character and a value that
 * is not a string are treated as absent (STATUS_INVALID_BUFFER_SIZE or
 * STATUS_OBJECT_TYPE_MISMATCH): a cut-off port name would name another port.
 * The string handed out is always NUL-terminated inside its buffer. */
NTSTATUS ReadRegistryString(HANDLE Key, PCWSTR ValueName, PUNICODE_STRING String)
{
    PKEY_VALUE_FULL_INFORMATION info;
    UNICODE_STRING copy;
    PWCH data;
    ULONG dataLength;
    ULONG textLength;
    NTSTATUS status;

    String->Buffer = NULL;
    String->Length = 0;
    String->MaximumLength = 0;

    status = QueryRegistryValue(Key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) {
        ExFreePoolWithTag(info, ZR_POOL_TAG);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }

    dataLength = info->DataLength & ~(ULONG)1;
    data = (PWCH)((PUCHAR)info + info->DataOffset);
    textLength = dataLength;
    if (textLength >= sizeof(WCHAR)) {
        WCHAR last;
        RtlCopyMemory(&last, (PUCHAR)data + textLength - sizeof(WCHAR), sizeof(WCHAR));
        if (last == 0) {
            textLength -= sizeof(WCHAR);
        }
    }
    if (dataLength < sizeof(WCHAR) || textLength + sizeof(WCHAR) > ZR_REG_STRING_SIZE) {
        ExFreePoolWithTag(info, ZR_POOL_TAG);
        return STATUS_INVALID_BUFFER_SIZE;
    }

    /* The value's data first goes to a buffer of its own, then to the
     * caller's string. */
    status = AllocateStringBuffer(&copy, ZR_REG_STRING_SIZE, "registry string");
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(info, ZR_POOL_TAG);
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(copy.Buffer, data, textLength);
    copy.Length = (USHORT)textLength;
    ExFreePoolWithTag(info, ZR_POOL_TAG);

    status = AllocateStringBuffer(String, ZR_REG_STRING_SIZE, "registry string");
    if (!NT_SUCCESS(status)) {
        FreeStringBuffer(&copy);
        return STATUS_NO_MEMORY;
    }
    RtlCopyUnicodeString(String, &copy);
    FreeStringBuffer(&copy);
    return STATUS_SUCCESS;
}
