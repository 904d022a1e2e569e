/*
 * vendor_config.cpp - loading of the driver's tuning record from the
 * device's driver key, and its diagnostic dump.
 */
#include "device/vendor_config.h"
#include "core/atomic.h"
#include "core/driver.h"

/* YKDriverConfig bits */
#define CFG_CONTINUE_ON_OVERFLOW 0x00000001
#define CFG_CONTINUE_ON_DATA_ERROR 0x00000002
#define CFG_IN_PKT_128 0x00000004
#define CFG_IN_PKT_256 0x00000008
#define CFG_IN_PKT_512 0x00000010
#define CFG_IN_PKT_1024 0x00000020
#define CFG_IN_PKT_2048 0x00000040
#define CFG_OUT_PKT_1K 0x00000080
#define CFG_OUT_PKT_2K 0x00000100
#define CFG_OUT_PKT_4K 0x00000200
#define CFG_READ_BUFFER_128K 0x00000400
#define CFG_READ_BUFFER_256K 0x00000800
#define CFG_NO_TIMEOUT_ON_CTL_REQ 0x00001000
#define CFG_RETRY_ON_TX_ERROR 0x00002000
// This bit and the next work the other way round from the rest: their settings default to 1, and a
// clear bit turns them off.
#define CFG_USE_READ_ARRAY 0x00004000
#define CFG_USE_MULTI_WRITES 0x00008000
// Bits 16 to 27 and bit 30 have no name here and are ignored by ApplyConfigBits.
#define CFG_LOGGING_WRITE_THROUGH 0x10000000
#define CFG_LOG_LATEST_PKTS 0x20000000
#define CFG_ENABLE_LOGGING 0x80000000

// Sets the values that hold when the driver key cannot be opened. NumberOfL2Buffers, DebugMask,
// DebugLevel and PortNames are not touched, so the list of served ports survives a reload.
static VOID ResetVendorDefaults(PVENDOR_CONFIG Config)
{
    Config->ContinueOnOverflow = 0;
    Config->ContinueOnDataError = 0;
    Config->Use128ByteInPkt = 0;
    Config->Use256ByteInPkt = 0;
    Config->Use512ByteInPkt = 0;
    Config->Use1024ByteInPkt = 0;
    Config->Use2048ByteInPkt = 0;
    Config->Use1kByteOutPkt = 0;
    Config->Use2kByteOutPkt = 0;
    Config->Use4kByteOutPkt = 0;
    Config->Use128KReadBuffer = 0;
    Config->Use256KReadBuffer = 0;
    Config->NoTimeoutOnCtlReq = 0;
    Config->RetryOnTxError = 0;
    // These two stay 1 only if YKDriverConfig is absent or has their bits set; a value of 0
    // switches both off.
    Config->UseReadArray = 1;
    Config->UseMultiWrites = 1;
    Config->LoggingWriteThrough = 0;
    Config->EnableLogging = 0;
    Config->LogLatestPkts = 0;
    Config->MinInPktSize = 64;
    Config->WriteUnitSize = 256;
    Config->InternalReadBufSize = 81920;
    Config->NumOfRetriesOnError = 500;
    Config->MaxPipeXferSize = 4096;
}

/* Applies the YKDriverConfig flag word in ascending bit order; returns the
 * write-unit candidate it chose. */
static ULONG ApplyConfigBits(PVENDOR_CONFIG Config, ULONG Bits)
{
    ULONG candidate;

    if (Bits & CFG_CONTINUE_ON_OVERFLOW) {
        Config->ContinueOnOverflow = 1;
    }
    if (Bits & CFG_CONTINUE_ON_DATA_ERROR) {
        Config->ContinueOnDataError = 1;
    }
    // Each packet bit sets its own flag, but MinInPktSize is shared, so the largest size wins.
    // Bits 0x0C set both the 128 and 256 flags and leave MinInPktSize at 256. Reordering these
    // tests would change the result.
    if (Bits & CFG_IN_PKT_128) {
        Config->Use128ByteInPkt = 1;
        Config->MinInPktSize = 128;
    }
    if (Bits & CFG_IN_PKT_256) {
        Config->Use256ByteInPkt = 1;
        Config->MinInPktSize = 256;
    }
    if (Bits & CFG_IN_PKT_512) {
        Config->Use512ByteInPkt = 1;
        Config->MinInPktSize = 512;
    }
    if (Bits & CFG_IN_PKT_1024) {
        Config->Use1024ByteInPkt = 1;
        Config->MinInPktSize = 1024;
    }
    if (Bits & CFG_IN_PKT_2048) {
        Config->Use2048ByteInPkt = 1;
        Config->MinInPktSize = 2048;
    }
    if (Bits & CFG_OUT_PKT_1K) {
        Config->Use1kByteOutPkt = 1;
        candidate = 1024;
    } else {
        // Without an output bit the candidate is the current unit, 256 after a reset.
        // WriteUnitSize itself is not changed here, as LoadVendorConfig may still override and
        // round the candidate.
        candidate = Config->WriteUnitSize;
    }
    // Larger units again replace smaller ones: 0x180 sets the 1K and 2K flags and returns 2048.
    if (Bits & CFG_OUT_PKT_2K) {
        Config->Use2kByteOutPkt = 1;
        candidate = 2048;
    }
    if (Bits & CFG_OUT_PKT_4K) {
        Config->Use4kByteOutPkt = 1;
        candidate = 4096;
    }
    if (Bits & CFG_READ_BUFFER_128K) {
        Config->Use128KReadBuffer = 1;
        Config->InternalReadBufSize = 131072;
    }
    // Tested after the 128K bit, so 256K wins when both are set.
    if (Bits & CFG_READ_BUFFER_256K) {
        Config->Use256KReadBuffer = 1;
        Config->InternalReadBufSize = 262144;
    }
    if (Bits & CFG_NO_TIMEOUT_ON_CTL_REQ) {
        Config->NoTimeoutOnCtlReq = 1;
    }
    if (Bits & CFG_RETRY_ON_TX_ERROR) {
        Config->RetryOnTxError = 1;
    }
    if (!(Bits & CFG_USE_READ_ARRAY)) {
        Config->UseReadArray = 0;
    }
    if (!(Bits & CFG_USE_MULTI_WRITES)) {
        Config->UseMultiWrites = 0;
    }
    if (Bits & CFG_LOGGING_WRITE_THROUGH) {
        Config->LoggingWriteThrough = 1;
    }
    if (Bits & CFG_LOG_LATEST_PKTS) {
        Config->LogLatestPkts = 1;
    }
    if (Bits & CFG_ENABLE_LOGGING) {
        Config->EnableLogging = 1;
    }
    return candidate;
}

// Updates DriverVersion only where a readable string value is already there, and never creates
// one. The old text serves just as the test for presence, and a failed write is ignored.
static VOID RewriteDriverVersion(HANDLE Key)
{
    UNICODE_STRING current;
    UNICODE_STRING name;
    WCHAR version[] = ZR_DRIVER_VERSION_W;

    if (!NT_SUCCESS(ReadRegistryString(Key, L"DriverVersion", &current))) {
        return;
    }
    RtlInitUnicodeString(&name, L"DriverVersion");
    // sizeof of the array includes the terminating NUL, which REG_SZ data should carry.
    ZwSetValueKey(Key, &name, 0, REG_SZ, version, sizeof(version));
    FreeStringBuffer(&current);
}

// Fills gVendorConfig from defaults, then from the device's driver key. A missing value falls back
// to its default, so the only failure returned is that of opening the key. The order matters: the
// flag word can change the sizes that the final steps round and compare.
NTSTATUS LoadVendorConfig(PDEVICE_OBJECT Pdo)
{
    PVENDOR_CONFIG config = &gVendorConfig;
    HANDLE key = NULL;
    ULONG value;
    ULONG writeUnit = 0;
    ULONG candidate;
    ULONG debugMask = 0;
    NTSTATUS status;

    ResetVendorDefaults(config);

    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, ZR_KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RewriteDriverVersion(key);

    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverRetriesOnError", &value))) {
        // Limited to 6 through 1000, so 0 gives 6 and 5000 gives 1000.
        if (value < 6) {
            value = 6;
        } else if (value > 1000) {
            value = 1000;
        }
        config->NumOfRetriesOnError = value;
    } else {
        config->NumOfRetriesOnError = 500;
    }

    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverMaxPipeXferSize", &value))) {
        // Stored raw for now; rounding and limits follow below.
        config->MaxPipeXferSize = value;
    } else {
        config->MaxPipeXferSize = 4096;
    }

    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverL2Buffers", &value))) {
        // Held between 2 and 16; an absent value gives 6.
        if (value < 2) {
            value = 2;
        } else if (value > 16) {
            value = 16;
        }
        config->NumberOfL2Buffers = value;
    } else {
        config->NumberOfL2Buffers = 6;
    }

    if (!NT_SUCCESS(ReadRegistryDword(key, L"YKDriverDebugMask", &debugMask))) {
        debugMask = 0;
    }
    WriteULongNoFence(&config->DebugMask, debugMask);
    // The level is the low four bits of the mask: 0x1F3 gives level 3.
    WriteUCharNoFence(&config->DebugLevel, (UCHAR)(debugMask & 0xF));

    if (!NT_SUCCESS(ReadRegistryDword(key, L"YKDriverWriteUnit", &writeUnit))) {
        // Zero stands for no explicit unit and fails the test against 64 further down.
        writeUnit = 0;
    }
    // Rounds down to a multiple of 64, so 3000 becomes 2944. Both limits below are multiples of 64
    // themselves, so applying them keeps the alignment.
    config->MaxPipeXferSize &= ~(ULONG)0x3F;
    if (config->MaxPipeXferSize > 4096) {
        config->MaxPipeXferSize = 4096;
    }
    if (config->MaxPipeXferSize < 1024) {
        config->MaxPipeXferSize = 1024;
    }

    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverConfig", &value))) {
        // May also raise MinInPktSize, so it has to run before the comparison with
        // MaxPipeXferSize.
        candidate = ApplyConfigBits(config, value);
    } else {
        candidate = config->WriteUnitSize;
    }

    // An explicit unit above 64 takes precedence over the flag word; 64 or less is ignored and the
    // candidate stands. Only the low 16 bits are used.
    if (writeUnit > 64) {
        candidate = writeUnit & 0xFFFF;
    }
    // Rounds down to a multiple of 64 within 16 bits, so the cast to USHORT loses nothing. A unit
    // of 1000 becomes 960, and 65536, whose low 16 bits are zero, ends at the minimum of 64.
    candidate &= 0xFFC0;
    if (candidate < 64) {
        candidate = 64;
    }
    config->WriteUnitSize = (USHORT)candidate;

    // A transfer must hold at least one packet of the minimum size. With a limit of 1024 and the
    // 2048 packet bit set, the limit rises to 2048.
    if (config->MaxPipeXferSize < config->MinInPktSize) {
        config->MaxPipeXferSize = config->MinInPktSize;
    }

    ZwClose(key);
    // The dump comes last so that it shows the final values, and only when the debug level is not
    // zero.
    if (config->DebugLevel != 0) {
        DumpVendorConfig();
    }
    return STATUS_SUCCESS;
}

// Prints the global record, not the registry, so rounded and limited values appear as the driver
// uses them.
VOID DumpVendorConfig(VOID)
{
    PVENDOR_CONFIG c = &gVendorConfig;

    DbgPrint("<%s> Vendor Config Info ------ \n", gDriverName);
    DbgPrint("    ContinueOnOverflow:  0x%x\n", (int)c->ContinueOnOverflow);
    DbgPrint("    ContinueOnDataError: 0x%x\n", (int)c->ContinueOnDataError);
    DbgPrint("    Use128ByteInPkt:     0x%x\n", (int)c->Use128ByteInPkt);
    DbgPrint("    Use256ByteInPkt:     0x%x\n", (int)c->Use256ByteInPkt);
    DbgPrint("    Use512ByteInPkt:     0x%x\n", (int)c->Use512ByteInPkt);
    DbgPrint("    Use1024ByteInPkt:    0x%x\n", (int)c->Use1024ByteInPkt);
    DbgPrint("    Use2048ByteInPkt:    0x%x\n", (int)c->Use2048ByteInPkt);
    DbgPrint("    Use1kByteOutPkt:     0x%x\n", (int)c->Use1kByteOutPkt);
    DbgPrint("    Use2kByteOutPkt:     0x%x\n", (int)c->Use2kByteOutPkt);
    DbgPrint("    Use4kByteOutPkt:     0x%x\n", (int)c->Use4kByteOutPkt);
    DbgPrint("    Use128KReadBuffer:   0x%x\n", (int)c->Use128KReadBuffer);
    DbgPrint("    Use256KReadBuffer:   0x%x\n", (int)c->Use256KReadBuffer);
    DbgPrint("    NoTimeoutOnCtlReq:   0x%x\n", (int)c->NoTimeoutOnCtlReq);
    DbgPrint("    EnableLogging:       0x%x\n", (int)c->EnableLogging);
    DbgPrint("    RetryOnTxError       0x%x\n", (int)c->RetryOnTxError);
    DbgPrint("    UseReadArray         0x%x\n", (int)c->UseReadArray);
    DbgPrint("    UseMultiWrites       0x%x\n", (int)c->UseMultiWrites);
    DbgPrint("    LogLatestPkts        0x%x\n", (int)c->LogLatestPkts);
    DbgPrint("    MinInPktSize:        %ld\n", (LONG)c->MinInPktSize);
    DbgPrint("    MaxPipeXferSize      %ld\n", (LONG)c->MaxPipeXferSize);
    DbgPrint("    WriteUnitSize:       %ld\n", (LONG)c->WriteUnitSize);
    // The shift turns bytes into whole kilobytes: the default 81920 prints as 80K.
    DbgPrint("    InternalReadBufSize: %ldK\n", (LONG)(c->InternalReadBufSize >> 10));
    DbgPrint("    NumOfRetriesOnError: %ld\n", (LONG)c->NumOfRetriesOnError);
    DbgPrint("    NumberOfL2Buffers:   %ld\n", (LONG)c->NumberOfL2Buffers);
    DbgPrint("    LoggingWriteThrough: %ld\n", (LONG)c->LoggingWriteThrough);
    // DebugMask and DebugLevel are read with the NoFence calls that match their writes in
    // LoadVendorConfig; these give atomic access but no memory ordering.
    DbgPrint("    DebugMask:           0x%x\n", ReadULongNoFence(&c->DebugMask));
    DbgPrint("    DebugLevel:          %ld\n", (LONG)ReadUCharNoFence(&c->DebugLevel));
}
