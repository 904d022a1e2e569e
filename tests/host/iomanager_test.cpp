// The I/O manager's buffered requests: a driver that claims more bytes than
// the application's buffer holds is reported, and only the buffer's worth
// comes back; a device not yet ready cannot be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../platform/io/testdriver.h"
#include "yk/host/iomanager.hpp"
#include "yk/verifier.hpp"

namespace {

using yk::test::Complete;

// Each test builds a small driver with one named device whose dispatch lambda completes requests
// on the spot, then reaches that device through the host's open, read, control and close calls.
// The lambda fills the system buffer, and the host copies from there into a local array that the
// test inspects. The first test also varies the byte count the driver reports and collects the
// violations this raises; the second changes only a flag on the device object.
TEST(IoManager, BufferedInformationBeyondTheBufferIsCaughtAndClamped)
{
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // Static storage lets the lambda, which captures nothing, read the value that the loop below
    // changes between requests.
    static ULONG_PTR claimed;
    yk::test::TestDriver drv(u"clamp");
    drv.AddDevice(
        [](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            if (sp->MajorFunction == IRP_MJ_READ) {
                // Only the requested length is copied, 2 of the 4 letters, so the driver
                // overstates its count without overrunning the buffer.
                std::memcpy(irp->AssociatedIrp.SystemBuffer, "abcd", sp->Parameters.Read.Length);
                Complete(irp, STATUS_SUCCESS, claimed);
            } else if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, "wxyz",
                            sp->Parameters.DeviceIoControl.OutputBufferLength);
                Complete(irp, STATUS_SUCCESS, claimed);
            } else {
                Complete(irp, STATUS_SUCCESS);
            }
            return STATUS_SUCCESS;
        },
        nullptr, u"\\Device\\YkClamp", DO_BUFFERED_IO);
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\Device\\YkClamp", &handle), STATUS_SUCCESS);
    // A claim of 2 fits the 2-byte requests and must raise nothing; a claim of 8 must raise one
    // violation for the read and one for the control request, hence 2.
    for (ULONG_PTR information : {ULONG_PTR(2), ULONG_PTR(8)}) {
        claimed = information;
        bool wrong = information > 2;
        {
            yk::platform::ViolationRecorder recorder;
            // The array is larger than the length passed, so the trailing dashes show whether
            // anything was copied beyond two bytes.
            char buffer[4] = {'-', '-', '-', '-'};
            yk::host::IoResult read = yk::host::ReadFile(handle, buffer, 2);
            EXPECT_EQ(read.status, STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(buffer, "ab--", 4), 0) << "only the buffer's two bytes come back";
            char output[4] = {'-', '-', '-', '-'};
            yk::host::DeviceIoControl(handle, code, nullptr, 0, output, 2);
            EXPECT_EQ(std::memcmp(output, "wx--", 4), 0);
            auto seen = recorder.Take();
            ASSERT_EQ(seen.size(), wrong ? 2u : 0u);
            for (const auto &v : seen) {
                EXPECT_EQ(v.rule, "IRP_INFORMATION_EXCEEDS_BUFFER");
            }
        }
    }
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
}

// A device its driver has not yet marked ready (DO_DEVICE_INITIALIZING)
// cannot be opened.
TEST(IoManager, ADeviceStillInitialisingCannotBeOpened)
{
    yk::test::TestDriver drv(u"initialising");
    PDEVICE_OBJECT device = drv.AddDevice(
        [](PDEVICE_OBJECT, PIRP irp) {
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        },
        nullptr, u"\\Device\\YkInitialising", DO_BUFFERED_IO);
    // The device already has its name, so the refused open below is down to this flag alone.
    device->Flags |= DO_DEVICE_INITIALIZING;
    yk::host::FileHandle handle = 0;
    EXPECT_EQ(yk::host::OpenFile("\\Device\\YkInitialising", &handle), STATUS_NO_SUCH_DEVICE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(yk::host::OpenFile("\\Device\\YkInitialising", &handle), STATUS_SUCCESS);
    EXPECT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
}

}  // namespace
