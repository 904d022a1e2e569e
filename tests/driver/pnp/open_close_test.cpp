// Open (exclusive), close, cleanup, file information and WMI routing of a
// port, as an application and the system reach it.
#include "port_access.hpp"

#include <cstring>

#include "yk/threads.hpp"

namespace ykusb {
namespace {

// gtest builds a new fixture for each test, so each one starts from a freshly plugged, closed port
// that answers to COM5. A fatal failure in SetUp keeps the test body from running on a port that
// never started.
class OpenPort : public testing::Test {
protected:
    void SetUp() override
    {
        auto ports = rig_.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
        ASSERT_EQ(ports.size(), 1u);
        ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
        port_ = ports[0];
    }
    Rig rig_;
    Port port_;
};

// Follows OutstandingGeneral through the sequence: 1 after the first open, still 1 after the
// refused one, 0 after the close, and 0 again after a further open and close. A hold leaked by the
// refused open would read 2.
TEST_F(OpenPort, IsExclusiveAndASecondOpenLeavesTheFirstAlone)
{
    yk::host::FileHandle first = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &first), STATUS_SUCCESS);
    YkUsbPortView v = port_.View();
    EXPECT_EQ(v.PortOpen, 1);
    EXPECT_EQ(v.OpenedThroughStack, 1);
    EXPECT_NE(v.DeviceState & 0x40, 0);
    EXPECT_EQ(v.OutstandingGeneral, 1) << "the open keeps its hold";

    yk::host::FileHandle second = 0;
    EXPECT_EQ(yk::host::OpenFile("\\\\.\\COM5", &second), STATUS_DEVICE_BUSY);
    v = port_.View();
    EXPECT_EQ(v.PortOpen, 1);
    EXPECT_EQ(v.OutstandingGeneral, 1) << "the refused open gave its hold back";

    ASSERT_EQ(yk::host::CloseFile(first), STATUS_SUCCESS);
    v = port_.View();
    EXPECT_EQ(v.PortOpen, 0);
    EXPECT_EQ(v.OpenedThroughStack, 0);
    EXPECT_EQ(v.DeviceState & 0x40, 0);
    EXPECT_EQ(v.OutstandingGeneral, 0);

    // Cleanup and close left the port ready for the next application.
    yk::host::FileHandle third = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &third), STATUS_SUCCESS);
    ASSERT_EQ(yk::host::CloseFile(third), STATUS_SUCCESS);
    EXPECT_EQ(port_.View().OutstandingGeneral, 0);
}

// Starting the port already sends a 0x02 request that reports it idle, so the test compares the
// device's log before and after each step instead of looking at totals.
TEST_F(OpenPort, OpenSetsTheDeviceActiveAndCloseDropsTheLinesBeforeGoingIdle)
{
    size_t featuresBefore = ClassRequests(*port_.model, 0x02).size();
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
    auto features = ClassRequests(*port_.model, 0x02);
    ASSERT_EQ(features.size(), featuresBefore + 1);
    EXPECT_EQ(features.back().out, (yk::sim::Bytes{0, 0})) << "active";

    size_t logBefore = port_.model->Log().size();
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    auto log = port_.model->Log();
    // Keeps what the close added: with 7 entries logged before it, the slice starts at index 7.
    std::vector<ScriptedModel::Seen> atClose(log.begin() + static_cast<long>(logBefore), log.end());
    ASSERT_GE(atClose.size(), 2u);
    // SET_CONTROL_LINE_STATE 0 to the control interface, then idle to the
    // data interface.
    EXPECT_EQ(atClose[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(atClose[0].setup.bRequest, 0x22);
    // Bit 0 of wValue is DTR and bit 1 is RTS, so 0 drops both lines.
    EXPECT_EQ(atClose[0].setup.wValue, 0);
    EXPECT_EQ(atClose[0].setup.wIndex, 0);
    EXPECT_EQ(atClose[1].setup.bRequest, 0x02);
    EXPECT_EQ(atClose[1].setup.wIndex, 1);
    EXPECT_EQ(atClose[1].out, (yk::sim::Bytes{1, 0})) << "idle";
}

TEST_F(OpenPort, RequestsToTheOpenedPortTravelThroughTheFdoStack)
{
    // Goes on before the open so that the create request is counted too. The application opens the
    // port by its name, so a count of 1 shows that the request was sent through the top of the
    // device's stack.
    CountingFilter filter(port_.node->top);
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
    EXPECT_EQ(filter.Major(IRP_MJ_CREATE), 1);
    FILE_POSITION_INFORMATION position;
    EXPECT_EQ(FileInformation(handle, IRP_MJ_QUERY_INFORMATION, FilePositionInformation, &position, sizeof(position))
                  .Status,
              STATUS_SUCCESS);
    EXPECT_EQ(filter.Major(IRP_MJ_QUERY_INFORMATION), 1);
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
    EXPECT_EQ(filter.Major(IRP_MJ_CLEANUP), 1);
    EXPECT_EQ(filter.Major(IRP_MJ_CLOSE), 1);
    filter.Detach();
}

// One request and its expected outcome. The test's buffer has 64 bytes whatever length says, so no
// row may ask for more than 64.
struct InfoCase {
    const char *name;
    UCHAR major;
    FILE_INFORMATION_CLASS infoClass;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR information;
    size_t zeroed;  // leading bytes the port sets to 0
};

// The sizes are tried on both sides of the limit: 24 and 8 pass, 23 and 7 are refused. The
// standard structure holds two 8-byte sizes, a 4-byte link count and two 1-byte flags, 22 bytes in
// all; the last 2 of its 24 are padding and are not checked.
const InfoCase kInfoCases[] = {
    {"standard", IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 24, STATUS_SUCCESS, 24, 22},
    {"standard, 23 bytes", IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0, 0},
    {"position", IRP_MJ_QUERY_INFORMATION, FilePositionInformation, 8, STATUS_SUCCESS, 8, 8},
    {"position, 7 bytes", IRP_MJ_QUERY_INFORMATION, FilePositionInformation, 7, STATUS_BUFFER_TOO_SMALL, 0, 0},
    {"query basic", IRP_MJ_QUERY_INFORMATION, FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0, 0},
    {"set allocation", IRP_MJ_SET_INFORMATION, FileAllocationInformation, 8, STATUS_SUCCESS, 0, 0},
    {"set end of file", IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, 8, STATUS_SUCCESS, 0, 0},
    {"set basic", IRP_MJ_SET_INFORMATION, FileBasicInformation, 40, STATUS_INVALID_PARAMETER, 0, 0},
    {"set position", IRP_MJ_SET_INFORMATION, FilePositionInformation, 8, STATUS_INVALID_PARAMETER, 0, 0},
};

TEST_F(OpenPort, FileInformationClassesAndBufferSizes)
{
    yk::host::FileHandle handle = 0;
    ASSERT_EQ(yk::host::OpenFile("\\\\.\\COM5", &handle), STATUS_SUCCESS);
    for (const InfoCase &c : kInfoCases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[64];
        // Refilled for each row, so a byte that reads 0 was written by this request, and 0xAB in
        // byte 0 shows that a set or a refused query left the buffer alone.
        std::memset(buffer, 0xAB, sizeof(buffer));
        IO_STATUS_BLOCK result = FileInformation(handle, c.major, c.infoClass, buffer, c.length);
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.Information, c.information);
        for (size_t i = 0; i < c.zeroed; ++i) {
            EXPECT_EQ(buffer[i], 0) << "byte " << i;
        }
        if (c.major == IRP_MJ_SET_INFORMATION || !NT_SUCCESS(c.status)) {
            EXPECT_EQ(buffer[0], 0xAB) << "nothing written";
        }
    }
    EXPECT_EQ(port_.View().OutstandingGeneral, 1);
    ASSERT_EQ(yk::host::CloseFile(handle), STATUS_SUCCESS);
}

TEST(SystemControl, WmiRequestsForAnotherProviderGoDownTheStack)
{
    Rig rig;
    std::unique_ptr<CountingFilter> below;
    // The filter has to be attached before the driver adds its own device: that puts it between
    // the PDO and the port, where it counts what the port passes down.
    rig.beforeAddDevice = [&](yk::host::DevNode &node) { below = std::make_unique<CountingFilter>(node.pdo); };
    auto ports = rig.Plug(CdcDevice(), {CdcTwoInterfaceConfig()}, {FunctionPlan{}});
    ASSERT_EQ(ports[0].startStatus, STATUS_SUCCESS);
    int before = below->Major(IRP_MJ_SYSTEM_CONTROL);

    PDEVICE_OBJECT top = ports[0].node->top;
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_QUERY_ALL_DATA;
    // The provider named here is the PDO, not the port's own device object, so the port has to
    // forward the request instead of answering it.
    next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(ports[0].pdo);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STATUS_BLOCK result = yk::io::CallDriverAndWait(top, irp);
    EXPECT_NE(result.Status, STATUS_PENDING);
    EXPECT_EQ(below->Major(IRP_MJ_SYSTEM_CONTROL), before + 1) << "passed to the device below";
    // The dispatch thread gives the hold back once the call down returned,
    // which may be just after the request completed.
    for (int i = 0; i < 1000 && ports[0].View().OutstandingGeneral != 0; ++i) {
        yk::platform::Sleep(1);
    }
    EXPECT_EQ(ports[0].View().OutstandingGeneral, 0) << "the request's hold was given back";

    // The port's device sits on top of the filter, so it is removed before the filter is detached.
    ASSERT_EQ(rig.Pnp().RequestRemove(*ports[0].node), STATUS_SUCCESS);
    below->Detach();
}

}  // namespace
}  // namespace ykusb
