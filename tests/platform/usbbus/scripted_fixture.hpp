// One scripted single-function device on the bus, configured.
#pragma once

#include "urb_client.hpp"

namespace yk::usbbus::test {

// Gives each test a freshly plugged scripted device: SetUp selects its configuration and looks up
// one handle per endpoint, and TearDown removes whatever PDOs the unplug hands back.
class ScriptedOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        plugged = Plug(ScriptedDevice());
        pdo = plugged.functions.at(0).pdo;
        selected = SelectAllInterfaces(pdo);
        ASSERT_EQ(selected.status, STATUS_SUCCESS);
        in = PipeFor(selected, 0x82);
        out = PipeFor(selected, 0x02);
        notify = PipeFor(selected, 0x81);
    }
    void TearDown() override
    {
        // A test that leaves force-pending on, or is cut short by an ASSERT, must not pass the
        // mode on to the next one.
        SetForcePending(false);
        for (PDEVICE_OBJECT p : Unplug(plugged.id)) {
            RemoveGone(p);
        }
        EXPECT_TRUE(ReleaseDriver());
    }
    sim::ScriptedModel &Model() { return Script(pdo); }

    PluggedDevice plugged;
    PDEVICE_OBJECT pdo = nullptr;
    Selected selected;
    USBD_PIPE_HANDLE in = nullptr, out = nullptr, notify = nullptr;
};

constexpr ULONG kReadFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

}  // namespace yk::usbbus::test
