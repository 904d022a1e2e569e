// Requests built for a driver (device controls, synchronous reads and
// writes) and the memory descriptor lists they use.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testdriver.h"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::test::Complete;
using yk::test::TestDriver;

struct MethodCase {
    ULONG method;
    BOOLEAN internal;
};

class DeviceControl : public testing::TestWithParam<MethodCase> {};

// The driver reads the input and writes "out!" + the input length where the
// method says the buffers are; the caller gets the output back.
TEST_P(DeviceControl, BuffersArePlacedAsTheMethodSays)
{
    const MethodCase c = GetParam();
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, c.method, FILE_ANY_ACCESS);
    char input[6] = "hello";
    char output[16] = {};
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->MajorFunction, c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, code);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, sizeof input);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, sizeof output);
        const char *in = nullptr;
        char *out = nullptr;
        switch (c.method) {
        case METHOD_BUFFERED:
            in = static_cast<const char *>(irp->AssociatedIrp.SystemBuffer);
            out = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
            EXPECT_NE(in, input) << "buffered input is a copy";
            EXPECT_EQ(irp->MdlAddress, nullptr);
            // Past the input, stale pool as the system buffer is ordinary
            // pool: a driver that reports bytes it never wrote shows.
            for (size_t i = sizeof input; i < sizeof output; i++) {
                EXPECT_EQ(static_cast<unsigned char>(in[i]), 0xCD) << i;
            }
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            in = static_cast<const char *>(irp->AssociatedIrp.SystemBuffer);
            EXPECT_NE(in, input);
            EXPECT_NE(irp->MdlAddress, nullptr);
            if (irp->MdlAddress != nullptr) {
                EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof output);
                EXPECT_TRUE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED);
                out = static_cast<char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            }
            break;
        case METHOD_NEITHER:
            in = static_cast<const char *>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
            out = static_cast<char *>(irp->UserBuffer);
            EXPECT_EQ(in, input);
            EXPECT_EQ(out, output);
            break;
        }
        EXPECT_STREQ(in, "hello");
        std::memcpy(out, "out!6", 6);
        Complete(irp, STATUS_SUCCESS, 6);
        return STATUS_SUCCESS;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    iosb.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(code, dev, input, sizeof input, output, sizeof output, c.internal,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_SUCCESS);
    // Final completion filled the status block, set the event and freed the
    // IRP and its buffers (the leak check at the end of the test sees that).
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    EXPECT_STREQ(output, "out!6");
}

std::string MethodName(const testing::TestParamInfo<MethodCase> &info)
{
    static const char *names[] = {"Buffered", "InDirect", "OutDirect", "Neither"};
    return std::string(names[info.param.method]) + (info.param.internal ? "Internal" : "");
}

INSTANTIATE_TEST_SUITE_P(Methods, DeviceControl,
                         testing::Values(MethodCase{METHOD_BUFFERED, FALSE}, MethodCase{METHOD_BUFFERED, TRUE},
                                         MethodCase{METHOD_IN_DIRECT, FALSE}, MethodCase{METHOD_OUT_DIRECT, FALSE},
                                         MethodCase{METHOD_NEITHER, TRUE}),
                         MethodName);

// A device that pends its requests, and a device control with buffered
// output built for it by the calling thread.
struct PendingControl : yk::test::HoldingDevice {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};

    // Sends a request whose output goes to `output`; the device holds it.
    void Send(ULONG function, void *output, ULONG outputLength)
    {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        iosb.Status = STATUS_PENDING;
        iosb.Information = 0;
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, 0), device,
                                                 nullptr, 0, output, outputLength, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    }
    // Completes the held request from another thread with `bytes` of output
    // and `information`.
    void CompleteElsewhere(const void *bytes, size_t length, ULONG_PTR information)
    {
        yk::platform::HostThread completer([&] {
            std::memcpy(held->AssociatedIrp.SystemBuffer, bytes, length);
            Complete(held, STATUS_SUCCESS, information);
        });
    }
};

TEST(DeviceControl, PendingRequestSignalsTheCallersEvent)
{
    PendingControl control;
    ULONG value = 0;
    control.Send(0x802, &value, sizeof value);
    EXPECT_EQ(KeReadStateEvent(&control.event), 0);
    ULONG answer = 0xC0FFEE;
    control.CompleteElsewhere(&answer, sizeof answer, sizeof answer);
    yk::test::Wait(&control.event);
    EXPECT_EQ(control.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(value, 0xC0FFEEu);
}

TEST(DeviceControl, FailedRequestCopiesNothingBack)
{
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
    char output[4] = {'k', 'e', 'e', 'p'};
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        std::memset(irp->AssociatedIrp.SystemBuffer, 'x', sizeof output);
        Complete(irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, dev, nullptr, 0, output, sizeof output, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(output, "keep", 4), 0);
}

// The last step (copy back, status block, event, free) is an APC to the
// thread that built the request: it waits while that thread is at APC_LEVEL
// and runs as soon as the thread comes back below.
TEST(DeviceControl, LastStepRunsInTheIssuingThreadOnceItLetsApcsIn)
{
    PendingControl control;
    ULONG value = 0;
    control.Send(0x805, &value, sizeof value);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    ULONG answer = 0xFEED;
    control.CompleteElsewhere(&answer, sizeof answer, sizeof answer);
    EXPECT_EQ(KeReadStateEvent(&control.event), 0) << "the APC waits for the issuing thread";
    EXPECT_EQ(control.iosb.Status, STATUS_PENDING);
    EXPECT_EQ(value, 0u);
    KeLowerIrql(old);
    EXPECT_EQ(KeReadStateEvent(&control.event), 1);
    EXPECT_EQ(control.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(control.iosb.Information, sizeof value);
    EXPECT_EQ(value, 0xFEEDu);
}

// The rules around it: waiting for the event at APC_LEVEL (the APC that sets
// it cannot come), and an Information larger than the output buffer (only
// the buffer's worth comes back).
TEST(DeviceControl, WaitAtApcLevelAndOversizedInformationAreCaughtOnce)
{
    for (bool atApcLevel : {true, false}) {
        yk::platform::ViolationRecorder recorder;
        PendingControl control;
        char output[4] = {'k', 'e', 'e', 'p'};
        control.Send(0x806, output, 2);
        yk::platform::HostThread completer([&] {
            std::memcpy(control.held->AssociatedIrp.SystemBuffer, "ab", 2);
            Complete(control.held, STATUS_SUCCESS, atApcLevel ? 2 : 4);  // 4: wrong, the buffer holds 2
        });
        KIRQL old;
        KeRaiseIrql(atApcLevel ? APC_LEVEL : PASSIVE_LEVEL, &old);
        yk::test::Wait(&control.event);  // wrong at APC_LEVEL
        KeLowerIrql(old);
        completer.Join();
        EXPECT_TRUE(recorder.SawOnly(atApcLevel ? "IRP_EVENT_WAIT_AT_APC_LEVEL" : "IRP_INFORMATION_EXCEEDS_BUFFER"))
            << recorder.Listing();
        EXPECT_EQ(std::memcmp(output, "abep", 4), 0);
    }
}

TEST(DeviceControl, AllocationFailuresGiveNull)
{
    TestDriver drv;
    PDEVICE_OBJECT dev = drv.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    char buffer[8] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The IRP, the system buffer, or the MDL: every allocation may fail.
    for (uint64_t n = 1; n <= 3; ++n) {
        yk::platform::FailNthAllocation(n);
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_IN_DIRECT, 0), dev,
                                                 buffer, 4, buffer, sizeof buffer, FALSE, &event, &iosb);
        yk::platform::ClearAllocationFaults();
        EXPECT_EQ(irp, nullptr) << "failing allocation " << n;
        if (irp != nullptr) {
            IoCallDriver(dev, irp);
        }
    }
    // With no failure the request is built and runs.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_IN_DIRECT, 0), dev, buffer,
                                             4, buffer, sizeof buffer, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_SUCCESS);
}

TEST(SynchronousFsdRequest, BufferedReadAndDirectWrite)
{
    TestDriver drv;
    PDEVICE_OBJECT buffered = drv.AddDevice(
        [](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(sp->MajorFunction, IRP_MJ_READ);
            EXPECT_EQ(sp->Parameters.Read.Length, 5u);
            EXPECT_EQ(sp->Parameters.Read.ByteOffset.QuadPart, 100);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, "abc", 3);
            Complete(irp, STATUS_SUCCESS, 3);
            return STATUS_SUCCESS;
        },
        nullptr, nullptr, DO_BUFFERED_IO);
    std::vector<char> written;
    PDEVICE_OBJECT direct = drv.AddDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(sp->MajorFunction, IRP_MJ_WRITE);
            auto *data = static_cast<char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            written.assign(data, data + sp->Parameters.Write.Length);
            Complete(irp, STATUS_SUCCESS, sp->Parameters.Write.Length);
            return STATUS_SUCCESS;
        },
        nullptr, nullptr, DO_DIRECT_IO);

    char readBuffer[5] = {'-', '-', '-', '-', '-'};
    LARGE_INTEGER offset;
    offset.QuadPart = 100;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, buffered, readBuffer, sizeof readBuffer, &offset, &event,
                                            &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(buffered, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(std::memcmp(readBuffer, "abc--", 5), 0) << "only Information bytes come back";

    char data[] = "payload";
    KeClearEvent(&event);
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, direct, data, 7, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(direct, irp), STATUS_SUCCESS);
    EXPECT_EQ(std::string(written.begin(), written.end()), "payload");
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST(Mdl, DescribesLocksAndMapsABuffer)
{
    alignas(4096) static char page[8192];
    char *start = page + 4000;  // crosses a page boundary
    PMDL mdl = IoAllocateMdl(start, 200, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 200u);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 4000u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), start);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    MmUnlockPages(mdl);
    EXPECT_FALSE(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    IoFreeMdl(mdl);

    PMDL pool = IoAllocateMdl(page, 64, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(pool);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(pool, NormalPagePriority), page);
    IoFreeMdl(pool);
}

TEST(Mdl, ChainsOnAnIrpAndFailsByInjection)
{
    char a[16], b[16];
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(a, sizeof a, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(b, sizeof b, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);

    yk::platform::FailAllocationsWithTag(0x4D646C20);  // 'Mdl '
    EXPECT_EQ(IoAllocateMdl(a, sizeof a, FALSE, FALSE, nullptr), nullptr);
    yk::platform::ClearAllocationFaults();
}

TEST(Mdl, MisuseIsReported)
{
    char buffer[32];
    yk::platform::ViolationRecorder recorder;
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
    EXPECT_TRUE(recorder.Saw("INVALID_PARAMETER")) << "mapping pages that are not locked";
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    IoFreeMdl(mdl);
    EXPECT_TRUE(recorder.Saw("INVALID_PARAMETER")) << "freeing an MDL whose pages are locked";
}

}  // namespace
