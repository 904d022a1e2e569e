/*
 * vendor_config.h - the driver's tuning record, loaded from the registry at
 * every add-device, the per-port registry values and the registry readers
 * every registry access of the driver goes through.
 */
#pragma once

#include <wdm.h>

typedef struct _VENDOR_CONFIG {
    UCHAR ContinueOnOverflow;
    UCHAR ContinueOnDataError;
    UCHAR Use128ByteInPkt;
    UCHAR Use256ByteInPkt;
    UCHAR Use512ByteInPkt;
    UCHAR Use1024ByteInPkt;
    UCHAR Use2048ByteInPkt;
    UCHAR Use1kByteOutPkt;
    UCHAR Use2kByteOutPkt;
    UCHAR Use4kByteOutPkt;
    UCHAR Use128KReadBuffer;
    UCHAR Use256KReadBuffer;
    UCHAR NoTimeoutOnCtlReq;
    UCHAR RetryOnTxError;
    UCHAR UseReadArray;
    UCHAR UseMultiWrites;
    UCHAR LoggingWriteThrough;
    UCHAR EnableLogging;
    UCHAR LogLatestPkts;
    USHORT MinInPktSize;
    USHORT WriteUnitSize;
    ULONG InternalReadBufSize;
    ULONG NumOfRetriesOnError;
    ULONG MaxPipeXferSize;
    ULONG NumberOfL2Buffers;
    ULONG DebugMask;
    UCHAR DebugLevel;
    ULONG Resident;
    char PortNames[256];
} VENDOR_CONFIG, *PVENDOR_CONFIG;

extern VENDOR_CONFIG gVendorConfig;

/* Debug settings at driver entry, before the registry is read. */
#define ZR_DEFAULT_DEBUG_MASK 0x70000074
#define ZR_DEFAULT_DEBUG_LEVEL 4

/* Size of every string buffer read from the registry. */
#define ZR_REG_STRING_SIZE 2048

/* Registry access rights used by the driver. */
#define ZR_KEY_ALL_ACCESS 0xF003F
#define ZR_KEY_READ 0x20019

NTSTATUS QueryRegistryValue(HANDLE Key, PCWSTR ValueName, PKEY_VALUE_FULL_INFORMATION *Information);
NTSTATUS ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value);
NTSTATUS ReadRegistryString(HANDLE Key, PCWSTR ValueName, PUNICODE_STRING String);
NTSTATUS AllocateStringBuffer(PUNICODE_STRING String, USHORT Size, PCSTR Label);
VOID FreeStringBuffer(PUNICODE_STRING String);

NTSTATUS LoadVendorConfig(PDEVICE_OBJECT Pdo);
VOID DumpVendorConfig(VOID);
NTSTATUS LoadPortRegistrySettings(PDEVICE_OBJECT Pdo, PDEVICE_OBJECT PortDO);
struct _DEVICE_EXTENSION;
VOID LoadPowerSettings(struct _DEVICE_EXTENSION *Ext);
