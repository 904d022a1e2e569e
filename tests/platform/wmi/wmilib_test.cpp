// The WMI library driven by a provider with two one-byte data blocks (the
// two standard device power controls), through the host-side consumer.
#define INITGUID
#include <wdmguid.h>
#include <wmilib.h>

#include <gtest/gtest.h>

#include <cstring>

#include "testdriver.h"
#include "yk/verifier.hpp"
#include "yk/wmi.hpp"

namespace {

using yk::test::Complete;
using yk::test::TestDriver;

// Names the third block, the one with two instances and a method. It is the GUID the tests use for
// whole-block queries, method calls and events.
const GUID kMethodGuid = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
const GUID kUnknownGuid = {0xDEADBEEF, 0x0, 0x0, {0, 0, 0, 0, 0, 0, 0, 1}};

// A GUID's position here is the index the routines below receive: 0 and 1 select an entry of
// Provider::values, and 2 is the block with two instances. The order must therefore match those
// routines.
WMIGUIDREGINFO gGuids[] = {
    {&GUID_POWER_DEVICE_ENABLE, 1, 0},
    {&GUID_POWER_DEVICE_WAKE_ENABLE, 1, 0},
    {&kMethodGuid, 2, 0},
};

// State shared by the routines, which get no pointer to the fixture, and the tests. SetUp
// refreshes only pdo and registryPath. The values and the counter carry over from one test to the
// next in the same process, so a test that changes them affects later ones.
struct Provider {
    PDEVICE_OBJECT pdo = nullptr;
    UCHAR values[2] = {1, 0};
    UNICODE_STRING registryPath{};
    int functionControls = 0;
    BOOLEAN lastEnable = FALSE;
    WMIENABLEDISABLECONTROL lastControl = WmiDataBlockControl;
};
Provider gProvider;

// The path handed back points into gProvider, so it stays valid after the return. The MOF resource
// name is left alone, and the registration test expects it to come out empty.
NTSTATUS QueryRegInfo(PDEVICE_OBJECT, PULONG flags, PUNICODE_STRING, PUNICODE_STRING *path, PUNICODE_STRING,
                      PDEVICE_OBJECT *pdo)
{
    *flags = WMIREG_FLAG_INSTANCE_PDO;
    *path = &gProvider.registryPath;
    *pdo = gProvider.pdo;
    return STATUS_SUCCESS;
}

// Like the other routines that receive an IRP, this one ends in WmiCompleteRequest, which
// completes the IRP. Nothing may touch the IRP after that call, and its result is what the routine
// returns.
NTSTATUS QueryDataBlock(PDEVICE_OBJECT device, PIRP irp, ULONG index, ULONG instance, ULONG count, PULONG lengths,
                        ULONG avail, PUCHAR buffer)
{
    if (index == 2) {
        // Two instances of four bytes each, packed on 8-byte boundaries.
        if (avail < 12) {
            return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 12, IO_NO_INCREMENT);
        }
        std::memcpy(buffer, "AAAA\0\0\0\0BBBB", 12);
        // The lengths count data alone. The padding is left out, so the consumer gets "AAAA" and
        // "BBBB" without zero bytes.
        lengths[0] = 4;
        lengths[1] = 4;
        return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 12, IO_NO_INCREMENT);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (avail < 1) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        buffer[0] = gProvider.values[index];
        lengths[0] = 1;
    }
    // The size of 1 is passed on failure too. With STATUS_BUFFER_TOO_SMALL it tells the caller how
    // much to provide, which the short-buffer test reads as sizeNeeded.
    return WmiCompleteRequest(device, irp, status, 1, IO_NO_INCREMENT);
}

NTSTATUS SetDataBlock(PDEVICE_OBJECT device, PIRP irp, ULONG index, ULONG instance, ULONG size, PUCHAR buffer)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (size < 1) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (instance != 0) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        gProvider.values[index] = buffer[0];
    }
    return WmiCompleteRequest(device, irp, status, 1, IO_NO_INCREMENT);
}

NTSTATUS SetDataItem(PDEVICE_OBJECT device, PIRP irp, ULONG index, ULONG instance, ULONG item, ULONG size,
                     PUCHAR buffer)
{
    NTSTATUS status = STATUS_SUCCESS;
    // Item ids other than 1 are refused before anything is stored, so the value keeps its old
    // content.
    if (item != 1) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        gProvider.values[index] = buffer[0];
    }
    return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS ExecuteMethod(PDEVICE_OBJECT device, PIRP irp, ULONG index, ULONG instance, ULONG method, ULONG inSize,
                       ULONG outSize, PUCHAR buffer)
{
    // Method 7 reverses its input.
    if (method != 7) {
        return WmiCompleteRequest(device, irp, STATUS_WMI_ITEMID_NOT_FOUND, 0, IO_NO_INCREMENT);
    }
    // The answer is as long as the input and is written over it in the same buffer, so the output
    // size must be at least inSize. Otherwise inSize is reported as the size needed.
    if (outSize < inSize) {
        return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, inSize, IO_NO_INCREMENT);
    }
    // Swaps from both ends towards the middle. For "abc" the loop runs once, exchanging bytes 0
    // and 2, and the middle byte stays. Empty or one-byte input makes no swap.
    for (ULONG i = 0; i < inSize / 2; ++i) {
        std::swap(buffer[i], buffer[inSize - 1 - i]);
    }
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, inSize, IO_NO_INCREMENT);
}

NTSTATUS FunctionControl(PDEVICE_OBJECT device, PIRP irp, ULONG, WMIENABLEDISABLECONTROL control, BOOLEAN enable)
{
    gProvider.functionControls++;
    gProvider.lastControl = control;
    gProvider.lastEnable = enable;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

// The count must equal the number of entries in gGuids, and the routines are matched to their
// slots by position.
WMILIB_CONTEXT gContext = {3, gGuids, QueryRegInfo, QueryDataBlock, SetDataBlock, SetDataItem, ExecuteMethod,
                           FunctionControl};

// Builds a stack of two devices. The FDO on top gives each request to WmiSystemControl and acts on
// the disposition that comes back, while the PDO below counts what was forwarded. Tests read
// lastDisposition_ and pdoRequests_ to tell where a request ended.
class Wmi : public testing::Test {
protected:
    void SetUp() override
    {
        RtlInitUnicodeString(&gProvider.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\yk");
        pdo_ = drv_.AddDevice([this](PDEVICE_OBJECT, PIRP irp) {
            pdoRequests_++;
            // The PDO completes the request with the status it arrived with, so passing through
            // here does not change the result.
            NTSTATUS status = irp->IoStatus.Status;
            Complete(irp, status);
            return status;
        });
        // Set before the FDO is registered, because QueryRegInfo hands this pointer out.
        gProvider.pdo = pdo_;
        fdo_ = drv_.AddDevice(
            [this](PDEVICE_OBJECT d, PIRP irp) {
                SYSCTL_IRP_DISPOSITION disposition;
                NTSTATUS status = WmiSystemControl(&gContext, d, irp, &disposition);
                lastDisposition_ = disposition;
                switch (disposition) {
                // A routine has already completed the IRP, so it must not be touched or completed
                // again here.
                case IrpProcessed:
                    return status;
                case IrpNotCompleted:
                    // The library has put the result in the IRP but left its completion to the
                    // driver. The status is copied first, because the IRP may be gone once it is
                    // completed.
                    status = irp->IoStatus.Status;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    return status;
                // Takes in both IrpForward and IrpNotWmi: the request belongs to someone further
                // down the stack.
                default:
                    return yk::test::PassDown(d, irp);
                }
            },
            pdo_);
        ASSERT_EQ(IoWMIRegistrationControl(fdo_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    }

    TestDriver drv_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    int pdoRequests_ = 0;
    SYSCTL_IRP_DISPOSITION lastDisposition_ = IrpNotWmi;
};

TEST_F(Wmi, RegistrationInformationComesFromTheContext)
{
    yk::wmi::RegInfo info = yk::wmi::QueryRegInfo(fdo_);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    // Registration data is assembled by the library itself, with no routine completing the IRP, so
    // the fixture's handler has to do it.
    EXPECT_EQ(lastDisposition_, IrpNotCompleted);
    EXPECT_EQ(info.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\yk");
    EXPECT_TRUE(info.mofResourceName.empty());
    ASSERT_EQ(info.guids.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(&info.guids[0].guid, &GUID_POWER_DEVICE_ENABLE));
    EXPECT_TRUE(IsEqualGUID(&info.guids[1].guid, &GUID_POWER_DEVICE_WAKE_ENABLE));
    for (const auto &g : info.guids) {
        // QueryRegInfo gives one flag and one PDO for the whole provider, and they show up on each
        // GUID.
        EXPECT_EQ(g.flags & WMIREG_FLAG_INSTANCE_PDO, ULONG(WMIREG_FLAG_INSTANCE_PDO));
        EXPECT_EQ(g.pdo, reinterpret_cast<ULONG_PTR>(pdo_));
    }
    EXPECT_EQ(info.guids[2].instanceCount, 2u);
    EXPECT_EQ(pdoRequests_, 0);
}

TEST_F(Wmi, QueriesAndSetsReachTheRoutines)
{
    yk::wmi::Result r = yk::wmi::QuerySingleInstance(fdo_, GUID_POWER_DEVICE_ENABLE, 0, 8);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    EXPECT_EQ(lastDisposition_, IrpProcessed);
    r = yk::wmi::QuerySingleInstance(fdo_, GUID_POWER_DEVICE_WAKE_ENABLE, 0, 8);
    EXPECT_EQ(r.data, std::vector<uint8_t>{0});

    EXPECT_EQ(yk::wmi::SetSingleInstance(fdo_, GUID_POWER_DEVICE_ENABLE, 0, {0}), STATUS_SUCCESS);
    EXPECT_EQ(gProvider.values[0], 0);
    EXPECT_EQ(yk::wmi::SetSingleItem(fdo_, GUID_POWER_DEVICE_WAKE_ENABLE, 0, 1, {1}), STATUS_SUCCESS);
    EXPECT_EQ(gProvider.values[1], 1);
    // Item 2 and, on the next line, instance 1 are refused by the provider's own checks. The value
    // stays 1, where an accepted write would have made it 0.
    EXPECT_EQ(yk::wmi::SetSingleItem(fdo_, GUID_POWER_DEVICE_WAKE_ENABLE, 0, 2, {0}), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(yk::wmi::SetSingleInstance(fdo_, GUID_POWER_DEVICE_WAKE_ENABLE, 1, {0}), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(gProvider.values[1], 1);
    r = yk::wmi::QuerySingleInstance(fdo_, GUID_POWER_DEVICE_WAKE_ENABLE, 0, 8);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
}

TEST_F(Wmi, ShortBufferReportsTheSizeNeeded)
{
    yk::wmi::Result r = yk::wmi::QuerySingleInstance(fdo_, GUID_POWER_DEVICE_ENABLE, 0, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.sizeNeeded, 1u);
    yk::wmi::AllData all = yk::wmi::QueryAllData(fdo_, kMethodGuid, 0);
    EXPECT_EQ(all.status, STATUS_BUFFER_TOO_SMALL);
    // Only a lower bound: QueryDataBlock asks for 12 bytes of data, and the total may include more
    // than the data.
    EXPECT_GE(all.sizeNeeded, 12u);
}

TEST_F(Wmi, AllDataListsEveryInstance)
{
    yk::wmi::AllData all = yk::wmi::QueryAllData(fdo_, kMethodGuid, 64);
    ASSERT_EQ(all.status, STATUS_SUCCESS);
    ASSERT_EQ(all.instances.size(), 2u);
    EXPECT_EQ(std::string(all.instances[0].begin(), all.instances[0].end()), "AAAA");
    EXPECT_EQ(std::string(all.instances[1].begin(), all.instances[1].end()), "BBBB");
}

TEST_F(Wmi, MethodsAndFunctionControl)
{
    yk::wmi::Result r = yk::wmi::ExecuteMethod(fdo_, kMethodGuid, 0, 7, {'a', 'b', 'c'}, 3);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "cba");
    // The provider's own status for an unknown method comes back to the caller unchanged.
    EXPECT_EQ(yk::wmi::ExecuteMethod(fdo_, kMethodGuid, 0, 8, {}, 0).status, STATUS_WMI_ITEMID_NOT_FOUND);

    // The first flag selects events or the data block, the second enables or disables. The two
    // calls use opposite values for both, so a mix-up in either would show.
    EXPECT_EQ(yk::wmi::Control(fdo_, GUID_POWER_DEVICE_ENABLE, true, true), STATUS_SUCCESS);
    EXPECT_EQ(gProvider.lastControl, WmiEventControl);
    EXPECT_TRUE(gProvider.lastEnable);
    EXPECT_EQ(yk::wmi::Control(fdo_, GUID_POWER_DEVICE_ENABLE, false, false), STATUS_SUCCESS);
    EXPECT_EQ(gProvider.lastControl, WmiDataBlockControl);
    EXPECT_FALSE(gProvider.lastEnable);
    // An absolute count works because no other test here sends a control request.
    EXPECT_EQ(gProvider.functionControls, 2);
}

TEST_F(Wmi, UnknownGuidsForeignProvidersAndDeregistration)
{
    EXPECT_EQ(yk::wmi::QuerySingleInstance(fdo_, kUnknownGuid, 0, 8).status, STATUS_WMI_GUID_NOT_FOUND);
    // The library found no such GUID in the context and set the status itself, so the FDO's
    // handler completed the request.
    EXPECT_EQ(lastDisposition_, IrpNotCompleted);

    // A request for the PDO travels through the FDO, which forwards it.
    ASSERT_EQ(IoWMIRegistrationControl(pdo_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    yk::wmi::QuerySingleInstance(pdo_, GUID_POWER_DEVICE_ENABLE, 0, 8);
    // The provider named in the request is the PDO, not the device that received it, so the
    // library asks for it to be forwarded even though the GUID is in its table.
    EXPECT_EQ(lastDisposition_, IrpForward);
    EXPECT_EQ(pdoRequests_, 1);

    EXPECT_EQ(IoWMIRegistrationControl(fdo_, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
    EXPECT_FALSE(yk::wmi::IsRegistered(fdo_));
    EXPECT_EQ(yk::wmi::QuerySingleInstance(fdo_, GUID_POWER_DEVICE_ENABLE, 0, 8).status, STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(IoWMIRegistrationControl(fdo_, WMIREG_ACTION_DEREGISTER), STATUS_INVALID_PARAMETER);
    // Deleting a device forgets its registration.
    IoDetachDevice(pdo_);
    IoDeleteDevice(fdo_);
    IoDeleteDevice(pdo_);
    // The PDO was still registered when it was deleted, so an empty list shows that the deletion
    // removed it.
    EXPECT_TRUE(yk::wmi::Providers().empty());
}

TEST_F(Wmi, NonWmiMinorIsLeftAlone)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    // Makes the single stack location the current one. WmiSystemControl reads its parameters from
    // there, as it would in a driver called through IoCallDriver.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    sp->MinorFunction = 0x0a;
    // Addressed to this very device, so the minor code is the only reason left to leave the
    // request alone.
    sp->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(fdo_);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Starts with a value other than the one expected, so the check shows that the library wrote
    // it.
    SYSCTL_IRP_DISPOSITION disposition = IrpProcessed;
    EXPECT_EQ(WmiSystemControl(&gContext, fdo_, irp, &disposition), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(disposition, IrpNotWmi);
    // The library did not complete the IRP, so it still belongs to the test and is freed here.
    IoFreeIrp(irp);
}

TEST_F(Wmi, FiredEventsReachTheConsumerAndTheirDataIsFreed)
{
    // Must come from pool: WmiFireEvent takes over the buffer and frees it, so the test does not
    // free it or use it after the call.
    auto *data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 3, 0x57457674 /* 'WEvt' */));
    std::memcpy(data, "ev!", 3);
    EXPECT_EQ(WmiFireEvent(fdo_, &kMethodGuid, 1, 3, data), STATUS_SUCCESS);
    auto events = yk::wmi::TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].provider, fdo_);
    EXPECT_EQ(events[0].instanceIndex, 1u);
    EXPECT_EQ(std::string(events[0].data.begin(), events[0].data.end()), "ev!");
}

}  // namespace
