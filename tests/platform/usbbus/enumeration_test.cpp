// Plugging the built-in modem: PDOs, ids, capabilities, descriptors and the
// configuration a client selects, with the pipes that classify each port.

#include "urb_client.hpp"
#include "yk/sim/modem_model.hpp"

namespace yk::usbbus::test {
namespace {

// Plugs the built-in modem into the simulated bus for each test and talks to its three functions
// as a client driver would, through PnP requests and URBs sent to their PDOs. The tests go from
// identity and capabilities to selecting a configuration and moving data through its pipes.
// TearDown depends on order: Unplug hands back the PDOs of the departed device, RemoveGone
// finishes each one, and only then is ReleaseDriver expected to succeed.
class ModemOnBus : public ::testing::Test {
protected:
    void SetUp() override { plugged = Plug(sim::MakeBuiltinModem(), 3); }
    void TearDown() override
    {
        for (PDEVICE_OBJECT pdo : Unplug(plugged.id)) {
            RemoveGone(pdo);
        }
        EXPECT_TRUE(ReleaseDriver());
    }
    PDEVICE_OBJECT Pdo(size_t i) { return plugged.functions.at(i).pdo; }
    PluggedDevice plugged;
};

// Splits a list of NUL-terminated strings that ends with an empty one: "a", NUL, "b", NUL, NUL
// gives {a, b}. The inner loop stops on a string's own NUL and the increment after it steps to the
// next string. The closing empty string is required, since nothing else bounds the walk, and a
// list that starts with it gives an empty vector.
std::vector<std::u16string> MultiSz(PWCHAR p)
{
    std::vector<std::u16string> out;
    while (*p != 0) {
        std::u16string s;
        while (*p != 0) {
            s.push_back(static_cast<char16_t>(*p++));
        }
        ++p;
        out.push_back(s);
    }
    return out;
}

TEST_F(ModemOnBus, EachFunctionIsAPdoWithItsIdsClassAndComName)
{
    ASSERT_EQ(plugged.functions.size(), 3u);
    const char *classes[] = {"Modem", "Ports", "Ports"};
    for (size_t i = 0; i < 3; ++i) {
        const PluggedFunction &f = plugged.functions[i];
        EXPECT_EQ(f.setupClass, classes[i]);
        // The functions take consecutive names: COM5, COM6 and COM7.
        EXPECT_EQ(f.comName, "COM" + std::to_string(5 + i));
        // Adding the index to '0' yields a single digit, which is enough for interfaces 0 to 2.
        std::u16string mi = u"&MI_0" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        EXPECT_EQ(f.deviceId, u"USB\\VID_1209&PID_000A" + mi);
        EXPECT_TRUE(io::IsPdo(f.pdo));
        EXPECT_EQ(io::PdoInstanceId(f.pdo), f.instancePath);

        ULONG_PTR info = 0;
        // The answer comes back through info as a pointer to pool memory that now belongs to the
        // caller, hence the ExFreePool after each query.
        ASSERT_EQ(SendPnp(f.pdo, IRP_MN_QUERY_ID, &info, nullptr, BusQueryHardwareIDs), STATUS_SUCCESS);
        auto *ids = reinterpret_cast<PWCHAR>(info);
        EXPECT_EQ(MultiSz(ids), f.hardwareIds);
        // The first hardware id is the most specific: it carries the revision that deviceId leaves
        // out.
        EXPECT_EQ(MultiSz(ids)[0], u"USB\\VID_1209&PID_000A&REV_0100" + mi);
        ExFreePool(ids);
        ASSERT_EQ(SendPnp(f.pdo, IRP_MN_QUERY_ID, &info, nullptr, BusQueryInstanceID), STATUS_SUCCESS);
        std::u16string instance;
        // An instance id is one string rather than a list, so it is read up to its first NUL
        // instead of going through MultiSz.
        for (PWCHAR c = reinterpret_cast<PWCHAR>(info); *c != 0; ++c) {
            instance.push_back(static_cast<char16_t>(*c));
        }
        EXPECT_EQ(instance, f.instanceId);
        ExFreePool(reinterpret_cast<PVOID>(info));
    }
    EXPECT_NE(plugged.functions[0].instanceId, plugged.functions[1].instanceId);
    // Requests a PDO does not answer keep their status.
    EXPECT_EQ(SendPnp(Pdo(0), IRP_MN_QUERY_RESOURCES), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SendPnp(Pdo(0), IRP_MN_START_DEVICE), STATUS_SUCCESS);
}

TEST_F(ModemOnBus, CapabilitiesFollowTheDeviceFile)
{
    DEVICE_CAPABILITIES caps{};
    // Size and Version are inputs and must be filled in before the query. The second structure
    // below leaves Version at 0 and is refused for it.
    caps.Size = sizeof caps;
    caps.Version = 1;
    ASSERT_EQ(SendPnp(Pdo(0), IRP_MN_QUERY_CAPABILITIES, nullptr, &caps), STATUS_SUCCESS);
    EXPECT_TRUE(caps.DeviceD2);
    EXPECT_FALSE(caps.DeviceD1);
    EXPECT_TRUE(caps.WakeFromD2);
    EXPECT_TRUE(caps.Removable);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // This agrees with the wake limits above: the deepest sleep that allows wake, S3, pairs with
    // D2, the state the device can wake from.
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
    // The same number that SetUp passes to Plug.
    EXPECT_EQ(caps.Address, 3u);

    DEVICE_CAPABILITIES old{};
    old.Size = sizeof old;  // Version 0
    EXPECT_EQ(SendPnp(Pdo(0), IRP_MN_QUERY_CAPABILITIES, nullptr, &old), STATUS_INVALID_PARAMETER);
}

TEST_F(ModemOnBus, SelectedConfigurationGivesThePipesThatClassifyEachPort)
{
    UCHAR device[18] = {};
    Urb d = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, device, sizeof device);
    KIRQL irql = 0;
    ASSERT_EQ(RunUrb(Pdo(1), d.get(), &irql), STATUS_SUCCESS);
    EXPECT_EQ(irql, DISPATCH_LEVEL) << "completed from the bus at DISPATCH_LEVEL";
    // The length field goes in as the buffer's capacity and comes back as the number of bytes
    // moved, here a whole 18-byte device descriptor.
    EXPECT_EQ(d->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device)->idVendor, 0x1209);

    // One row per function. The first has a bulk pair and an interrupt pipe, the second only the
    // bulk pair, and the third no pipes at all, so the pipe set alone tells them apart.
    struct Expect {
        int bulkIn, bulkOut, interrupt;
    } expect[] = {{1, 1, 1}, {1, 1, 0}, {0, 0, 0}};
    for (size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        Selected s = SelectAllInterfaces(Pdo(f));
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        EXPECT_EQ(s.usbd, USBD_STATUS_SUCCESS);
        EXPECT_NE(s.handle, nullptr);
        auto *config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.config.data());
        // Each PDO presents its function as a device of its own, so its configuration holds one
        // interface although the modem has three functions.
        EXPECT_EQ(config->bNumInterfaces, 1);
        ASSERT_EQ(s.pipes.size(), 1u);
        Expect got{};
        for (const auto &p : s.pipes[0]) {
            EXPECT_NE(p.PipeHandle, nullptr);
            // Bit 0x80 of an endpoint address marks the IN direction, so 0x82 counts as bulk in
            // and 0x02 as bulk out.
            if (p.PipeType == UsbdPipeTypeBulk) {
                (p.EndpointAddress & 0x80 ? got.bulkIn : got.bulkOut)++;
                EXPECT_EQ(p.MaximumPacketSize, 512);
            } else if (p.PipeType == UsbdPipeTypeInterrupt) {
                got.interrupt++;
                EXPECT_EQ(p.MaximumPacketSize, 16);
                EXPECT_EQ(p.Interval, 5);
            }
            EXPECT_EQ(p.MaximumTransferSize, (ULONG)USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        }
        EXPECT_EQ(got.bulkIn, expect[f].bulkIn);
        EXPECT_EQ(got.bulkOut, expect[f].bulkOut);
        EXPECT_EQ(got.interrupt, expect[f].interrupt);
    }
}

TEST_F(ModemOnBus, ClassRequestsReachTheModemAndDataLoopsBack)
{
    Selected s = SelectAllInterfaces(Pdo(0));
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    UCHAR coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
    Urb set = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x20, 0, 0, coding, 7);
    EXPECT_EQ(RunUrb(Pdo(0), set.get()), STATUS_SUCCESS);
    UCHAR back[7] = {};
    // Request 0x21 reads back what 0x20 stored, so identical bytes show that the data reached the
    // model and returned unchanged.
    Urb get = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, true, 0x21, 0, 0, back, 7);
    EXPECT_EQ(RunUrb(Pdo(0), get.get()), STATUS_SUCCESS);
    EXPECT_EQ(get->UrbControlVendorClassRequest.TransferBufferLength, 7u);
    EXPECT_EQ(0, memcmp(back, coding, 7));
    // Unknown request: the device stalls, the client sees a failure.
    Urb bad = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x55, 0, 0, nullptr, 0);
    EXPECT_EQ(RunUrb(Pdo(0), bad.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bad->UrbHeader.Status, USBD_STATUS_STALL_PID);
    // The vendor clock message on another function.
    UCHAR clock[4] = {0x2D, 0xE7, 0x1E, 0x72};
    Urb timer = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0xFD, 0, 0, clock, 4);
    EXPECT_EQ(RunUrb(Pdo(2), timer.get()), STATUS_SUCCESS);
    auto modem = std::dynamic_pointer_cast<sim::ModemModel>(ModelOf(Pdo(0)));
    ASSERT_TRUE(modem);
    // The four bytes are read with the lowest first: 2D E7 1E 72 becomes 0x721EE72D. The message
    // went through function 2 but is found in the model obtained from function 0, so the functions
    // share one modem state.
    EXPECT_EQ(modem->State()->ClockMessages(), std::vector<uint32_t>{0x721EE72Du});
    EXPECT_EQ(modem->State()->GetPort(0).lineCoding[1], 0xC2);

    // 600 bytes exceed the 512-byte packet size, so the transfer takes a full packet and a short
    // one of 88. The read buffer is larger than the data, which leaves the short packet to end the
    // read.
    UCHAR out[600], in[4096] = {};
    for (size_t i = 0; i < sizeof out; ++i) {
        out[i] = static_cast<UCHAR>(i * 7);
    }
    // The read is sent first and stays pending because the modem has nothing to return yet. The
    // write that follows supplies the looped-back data that completes it.
    Request read(Pdo(0));
    Urb r = BulkRequest(PipeFor(s, 0x82), in, sizeof in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(read.SendUrb(r.get()), STATUS_PENDING);
    Urb w = BulkRequest(PipeFor(s, 0x02), out, sizeof out, 0);
    EXPECT_EQ(RunUrb(Pdo(0), w.get()), STATUS_SUCCESS);
    EXPECT_EQ(w->UrbBulkOrInterruptTransfer.TransferBufferLength, 600u);
    EXPECT_EQ(read.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.CompletionIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(r->UrbBulkOrInterruptTransfer.TransferBufferLength, 600u);
    EXPECT_EQ(0, memcmp(in, out, 600));

    // Unconfigured: the old pipe handles are refused.
    Urb none;
    none->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    none->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    // Selecting a null configuration descriptor is how a client puts the device back into its
    // unconfigured state.
    none->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    EXPECT_EQ(RunUrb(Pdo(0), none.get()), STATUS_SUCCESS);
    // The Selected result still holds the handles of the former configuration, so this request
    // names a pipe that no longer exists.
    Urb stale = BulkRequest(PipeFor(s, 0x02), out, 1, 0);
    EXPECT_EQ(RunUrb(Pdo(0), stale.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

}  // namespace
}  // namespace yk::usbbus::test
