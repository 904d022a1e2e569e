// URB paths against the scripted model: cancel, abort, stall and reset,
// packet rules, and malformed requests.

#include <cstring>
#include <string>

#include "scripted_fixture.hpp"
#include "yk/verifier.hpp"

namespace yk::usbbus::test {
namespace {

using Response = sim::ScriptedModel::Response;

TEST_F(ScriptedOnBus, TransferThatNeverCompletesIsCancelled)
{
    // The scripted answer is queued before the read goes out, so the read finds it and stays
    // pending instead of completing.
    Model().QueueTransfer(0x82, Response::NeverComplete());
    UCHAR buffer[64];
    Request read(pdo);
    Urb r = BulkRequest(in, buffer, sizeof buffer, kReadFlags);
    ASSERT_EQ(read.SendUrb(r.get()), STATUS_PENDING);
    EXPECT_FALSE(read.Done());
    read.Cancel();
    EXPECT_EQ(read.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(r->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(r->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    // Cancel is called from the test thread, yet the completion routine must still see
    // DISPATCH_LEVEL, as a client's routine would have to expect.
    EXPECT_EQ(read.CompletionIrql(), DISPATCH_LEVEL);
    // The model has to let go of the transfer as well; a leftover here would mean that only the
    // bus side was cancelled.
    EXPECT_EQ(Model().NeverPending(), 0u);

    // A control transfer the device never answers is cancelled the same way.
    Model().QueueControl(0x22, Response::NeverComplete());
    Request control(pdo);
    // There is no data stage (null buffer, length 0), so only the missing answer keeps this
    // request pending.
    Urb c = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x22, 3, 0, nullptr, 0);
    ASSERT_EQ(control.SendUrb(c.get()), STATUS_PENDING);
    control.Cancel();
    EXPECT_EQ(control.Wait(), STATUS_CANCELLED);
}

// Three reads wait on the bulk-in pipe and one on the interrupt pipe. Aborting the first pipe must
// end its three reads before the abort itself completes and leave the fourth alone.
TEST_F(ScriptedOnBus, AbortPipeEndsEveryTransferQueuedOnItFirst)
{
    UCHAR buffers[3][64];
    // Request can be neither copied nor moved, because its own address is the completion context,
    // so the vector holds pointers.
    std::vector<std::unique_ptr<Request>> reads;
    // Sized up front: each sent request keeps a pointer to its element, and a vector that grew
    // would move the URBs under the bus.
    std::vector<Urb> urbs(3);
    for (int i = 0; i < 3; ++i) {
        urbs[i] = BulkRequest(in, buffers[i], 64, kReadFlags);
        reads.push_back(std::make_unique<Request>(pdo));
        ASSERT_EQ(reads[i]->SendUrb(urbs[i].get()), STATUS_PENDING);
    }
    UCHAR notification[16];
    Request interrupt(pdo);
    // The short-transfer flag matters here, since the packet sent later holds 2 bytes against a
    // buffer of 16.
    Urb n = BulkRequest(notify, notification, 16, USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(interrupt.SendUrb(n.get()), STATUS_PENDING);

    Urb abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, in);
    Request aborter(pdo);
    // The return value is not checked because the abort may pend or finish at once; Wait gives the
    // final status in both cases.
    aborter.SendUrb(abort.get());
    EXPECT_EQ(aborter.Wait(), STATUS_SUCCESS);
    for (auto &r : reads) {
        // Done has to be asked before Wait. Wait blocks until completion, so asking afterwards
        // would always give true and hide a wrong order.
        EXPECT_TRUE(r->Done()) << "aborted transfers complete before the abort";
        EXPECT_EQ(r->Wait(), STATUS_CANCELLED);
    }
    EXPECT_FALSE(interrupt.Done()) << "other pipes are untouched";
    // A packet now completes the interrupt read normally, which proves that it was still queued
    // and not merely late in being cancelled.
    Model().SendPacket(0x81, sim::Bytes{0xA1, 0x20});
    EXPECT_EQ(interrupt.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(n->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
}

TEST_F(ScriptedOnBus, StallFailsTheTransferUntilThePipeIsResetWithClearStall)
{
    // The stall stays on the endpoint across transfers, so both r1 and r2 fail without a second
    // call to Stall.
    Model().Stall(0x82);
    UCHAR buffer[64];
    Urb r1 = BulkRequest(in, buffer, 64, kReadFlags);
    EXPECT_EQ(RunUrb(pdo, r1.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r1->UrbHeader.Status, USBD_STATUS_STALL_PID);

    // The sync reset only resets the host's side of the pipe, while URB_FUNCTION_RESET_PIPE also
    // clears the halt on the device. That is why r2 still fails after this one and r3 works after
    // the other.
    Urb sync = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, in);
    EXPECT_EQ(RunUrb(pdo, sync.get()), STATUS_SUCCESS);
    Urb r2 = BulkRequest(in, buffer, 64, kReadFlags);
    EXPECT_EQ(RunUrb(pdo, r2.get()), STATUS_UNSUCCESSFUL) << "a reset without clearing the stall leaves it";

    Urb reset = PipeRequest(URB_FUNCTION_RESET_PIPE, in);
    EXPECT_EQ(RunUrb(pdo, reset.get()), STATUS_SUCCESS);
    Model().SendIn(0x82, sim::Bytes{1, 2, 3});
    Urb r3 = BulkRequest(in, buffer, 64, kReadFlags);
    EXPECT_EQ(RunUrb(pdo, r3.get()), STATUS_SUCCESS);
    EXPECT_EQ(r3->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);

    // A class request the device stalls while the client waits.
    Model().QueueControl(0x20, Response::StallIt());
    UCHAR coding[7] = {};
    Urb set = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, false, 0x20, 0, 0, coding, 7);
    EXPECT_EQ(RunUrb(pdo, set.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(set->UrbHeader.Status, USBD_STATUS_STALL_PID);
    // A chosen failure status comes through as given.
    Model().QueueTransfer(0x82, Response::Fail(USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR));
    Urb r4 = BulkRequest(in, buffer, 64, kReadFlags);
    // The scripted failure has two parts that reach the client separately: the NTSTATUS through
    // the IRP and the USBD status through the URB header. Both are checked, since a driver may
    // look at either.
    EXPECT_EQ(RunUrb(pdo, r4.get()), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(r4->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST_F(ScriptedOnBus, WritesKeepPacketBoundariesAndReadsEndOnShortPackets)
{
    UCHAR data[128];
    for (int i = 0; i < 128; ++i) {
        data[i] = static_cast<UCHAR>(i);
    }
    Urb w = BulkRequest(out, data, 128, 0);
    EXPECT_EQ(RunUrb(pdo, w.get()), STATUS_SUCCESS);
    // 128 bytes fill two 64-byte packets exactly and the bus adds no empty packet by itself. The
    // trailing 0 in the expected sizes comes from this explicit zero-length write alone.
    Urb zlp = BulkRequest(out, nullptr, 0, 0);
    EXPECT_EQ(RunUrb(pdo, zlp.get()), STATUS_SUCCESS);
    std::vector<size_t> sizes;
    for (const auto &p : Model().OutPackets(0x02)) {
        sizes.push_back(p.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 0}));
    EXPECT_EQ(Model().OutData(0x02), sim::Bytes(data, data + 128));

    Model().SendIn(0x82, sim::Bytes(70, 0x5A), false);  // 64 + 6
    UCHAR buffer[512];
    // One read collects both packets: the first is full at 64 bytes, so the read goes on, and the
    // 6-byte one ends it with 70 of 512 bytes filled.
    Urb r = BulkRequest(in, buffer, sizeof buffer, kReadFlags);
    EXPECT_EQ(RunUrb(pdo, r.get()), STATUS_SUCCESS);
    EXPECT_EQ(r->UrbBulkOrInterruptTransfer.TransferBufferLength, 70u);
    Model().SendIn(0x82, sim::Bytes(10, 1), false);
    // Without the short-transfer flag the same kind of read fails, but the length field must still
    // report the 10 bytes that did arrive.
    Urb strict = BulkRequest(in, buffer, sizeof buffer, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(RunUrb(pdo, strict.get()), STATUS_UNSUCCESSFUL) << "short packet without USBD_SHORT_TRANSFER_OK";
    EXPECT_EQ(strict->UrbHeader.Status, USBD_STATUS_DATA_UNDERRUN);
    EXPECT_EQ(strict->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
}

TEST_F(ScriptedOnBus, MalformedRequestsFailAtOnceWithTheirStatus)
{
    UCHAR buffer[8];
    Urb unknown;
    unknown->UrbHeader.Function = 0x7F;
    // The length is that of a whole URB, so the function code is the only thing wrong with this
    // request.
    unknown->UrbHeader.Length = sizeof(URB);
    // This and the following requests are built the normal way with one part spoiled each, so
    // every expected status has a single cause. Here the length is cut below the size of a bulk
    // transfer after the builder has set it.
    Urb shortHeader = BulkRequest(in, buffer, 8, kReadFlags);
    shortHeader->UrbHeader.Length = 16;
    Urb forged = BulkRequest(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), buffer, 8, kReadFlags);
    Urb noBuffer = BulkRequest(in, nullptr, 8, kReadFlags);
    Urb badReset = PipeRequest(URB_FUNCTION_RESET_PIPE, nullptr);
    struct Case {
        const char *name;
        PURB urb;
        NTSTATUS status;
        USBD_STATUS usbd;
    } cases[] = {
        {"no URB", nullptr, STATUS_INVALID_PARAMETER, 0},
        {"unknown function", unknown.get(), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"header too short", shortHeader.get(), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"forged pipe handle", forged.get(), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"no buffer", noBuffer.get(), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"reset of no pipe", badReset.get(), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    for (const auto &c : cases) {
        Request r(pdo);
        EXPECT_EQ(r.SendUrb(c.urb), c.status) << c.name;
        // The status must also be in the IRP: a malformed request is completed like any other, not
        // just refused through the return value.
        EXPECT_EQ(r.Wait(), c.status) << c.name;
        // The case without a URB has no header to hold a USBD status, so its 0 in the table is
        // never compared.
        if (c.urb != nullptr) {
            EXPECT_EQ(c.urb->UrbHeader.Status, c.usbd) << c.name;
        }
    }
    Request other(pdo);
    // An unknown control code is told apart from a bad URB: it gives
    // STATUS_INVALID_DEVICE_REQUEST, not STATUS_INVALID_PARAMETER.
    EXPECT_EQ(other.Send(0x22FFFF, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    other.Wait();
}

// Force-pending mode: the URBs the bus would answer at once (malformed ones,
// the frame number) pend too and complete later from the bus thread.
TEST_F(ScriptedOnBus, ForcePendingPendsEveryUrbAndCompletesItElsewhere)
{
    SetForcePending(true);
    UCHAR buffer[8];
    Urb unknown;
    unknown->UrbHeader.Function = 0x7F;
    unknown->UrbHeader.Length = sizeof(URB);
    Urb forged = BulkRequest(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), buffer, 8, kReadFlags);
    Urb frame;
    frame->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    frame->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    UCHAR device[18];
    Urb descriptor = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, device, sizeof device);
    struct Case {
        const char *name;
        PURB urb;
        NTSTATUS status;
    } cases[] = {
        {"no URB", nullptr, STATUS_INVALID_PARAMETER},
        {"unknown function", unknown.get(), STATUS_INVALID_PARAMETER},
        {"forged pipe handle", forged.get(), STATUS_INVALID_PARAMETER},
        {"frame number", frame.get(), STATUS_SUCCESS},
        {"device descriptor", descriptor.get(), STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        Request r(pdo);
        // Even the missing URB must return STATUS_PENDING here; the real result shows only after
        // Wait, in the IRP.
        EXPECT_EQ(r.SendUrb(c.urb), STATUS_PENDING) << c.name;
        EXPECT_EQ(r.Wait(), c.status) << c.name;
        EXPECT_EQ(r.CompletionIrql(), DISPATCH_LEVEL) << c.name;
        EXPECT_NE(r.CompletionThread(), KeGetCurrentThread()) << c.name;
    }
    SetForcePending(false);
    Request now(pdo);
    // The same null URB that pended in the loop now fails directly, so switching the mode off
    // works from the next request on.
    EXPECT_EQ(now.SendUrb(nullptr), STATUS_INVALID_PARAMETER) << "answered at once again";
    now.Wait();
}

// Who runs a transfer the device answers at once: a driver's system thread
// at PASSIVE_LEVEL on an idle bus takes it to the device and completes it in
// its own context (the request is done when IoCallDriver returns); raised to
// DISPATCH_LEVEL, any other thread, or force-pending mode, leaves it to the
// bus thread.
struct SubmitterContext {
    // Also used as the suffix of the test name, so it may hold only letters and digits.
    const char *name;
    bool systemThread;
    // Level held around the send alone; Submit lowers it again before it waits.
    KIRQL irql;
    bool forcePending;
    // Expected outcome, not an input: whether the submitting thread itself should complete the
    // transfer.
    bool inline_;
};

// Submit runs the same write and read on the test thread or on a system thread and notes in Seen
// what happened. The test body judges the result afterwards, so no checks are needed on the system
// thread.
class BusWorkContext : public ScriptedOnBus, public ::testing::WithParamInterface<SubmitterContext> {
protected:
    // Index 0 is the write and index 1 the read. The submitting thread fills this in, and the test
    // reads it only after that thread has ended, so it needs no lock.
    struct Seen {
        bool doneOnReturn[2] = {};
        PKTHREAD completedOn[2] = {};
        PKTHREAD submitter = nullptr;
        // Starts as a failure, so a Submit that never ran cannot pass for a success.
        NTSTATUS status[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
        ULONG read = 0;
        UCHAR bytes[8] = {};
    };
    // A write of 8 bytes, then a read of the 8 bytes the device holds.
    void Submit(Seen &seen, KIRQL irql)
    {
        seen.submitter = KeGetCurrentThread();
        UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        Urb w = BulkRequest(out, data, sizeof data, 0);
        Urb r = BulkRequest(in, seen.bytes, sizeof seen.bytes, kReadFlags);
        // The data is handed to the model before the read is sent, so that the device can answer
        // at once; otherwise the read would pend whatever the thread.
        Model().SendIn(0x82, sim::Bytes(data, data + 8), false);
        Request write(pdo), read(pdo);
        Request *requests[2] = {&write, &read};
        PURB urbs[2] = {w.get(), r.get()};
        for (int i = 0; i < 2; ++i) {
            // Waited for before each request, because work left over from the write would keep the
            // read from running inline. It comes before the raise, since a thread may not block at
            // DISPATCH_LEVEL.
            WaitUntilBusIdle();
            KIRQL old;
            KeRaiseIrql(irql, &old);
            requests[i]->SendUrb(urbs[i]);
            // The level must be back down before Wait, which blocks.
            KeLowerIrql(old);
            // Sampled between the send and the wait; after Wait it would be true in every case.
            seen.doneOnReturn[i] = requests[i]->Done();
            seen.status[i] = requests[i]->Wait();
            seen.completedOn[i] = requests[i]->CompletionThread();
        }
        seen.read = r->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    // A thread start routine is a plain function pointer, so this is static and receives the
    // fixture and the result through the context. GetParam is static in GoogleTest and can be
    // called from here.
    static VOID SystemThread(PVOID context)
    {
        auto *args = static_cast<std::pair<BusWorkContext *, Seen *> *>(context);
        args->first->Submit(*args->second, GetParam().irql);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_P(BusWorkContext, TransferRunsInTheSubmittersContextOnlyFromADriverThreadAtPassive)
{
    const SubmitterContext &c = GetParam();
    // Not undone in this test; the fixture's TearDown switches the mode off.
    SetForcePending(c.forcePending);
    Seen seen;
    if (c.systemThread) {
        // Lives on this stack frame, which is valid for the thread because the test waits for it
        // to end before leaving the block.
        std::pair<BusWorkContext *, Seen *> args{this, &seen};
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SystemThread, &args),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        // KeWaitForSingleObject takes an object, not a handle. The reference taken here keeps the
        // thread object alive after ZwClose, until it is dropped below.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    } else {
        Submit(seen, c.irql);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen.status[i], STATUS_SUCCESS) << i;
        // Checked in one direction only: when the bus thread does the work it may finish before
        // Done is sampled, so either value is correct then.
        if (c.inline_) {
            EXPECT_TRUE(seen.doneOnReturn[i]) << i;
        }
        // Compares two booleans, so it fails both when an inline transfer completes elsewhere and
        // when one meant for the bus thread completes on the submitter.
        EXPECT_EQ(seen.completedOn[i] == seen.submitter, c.inline_) << i;
    }
    ASSERT_EQ(seen.read, 8u);
    EXPECT_EQ(sim::Bytes(seen.bytes, seen.bytes + 8), (sim::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Model().OutData(0x02), (sim::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The first row meets every condition for running inline and each other row breaks exactly one:
// the level, the mode or the kind of thread.
INSTANTIATE_TEST_SUITE_P(Submitters, BusWorkContext,
                         ::testing::Values(SubmitterContext{"DriverThreadAtPassive", true, PASSIVE_LEVEL, false, true},
                                           SubmitterContext{"DriverThreadAtDispatch", true, DISPATCH_LEVEL, false, false},
                                           SubmitterContext{"DriverThreadForcePending", true, PASSIVE_LEVEL, true, false},
                                           SubmitterContext{"OtherThread", false, PASSIVE_LEVEL, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A URB, its transfer buffer or its MDL freed while the bus still serves the
// request is caught, and the memory stays until the request ends.
TEST_F(ScriptedOnBus, FreeingWhatTheBusHoldsIsCaughtAndTheMemoryStays)
{
    constexpr ULONG kTag = 0x74736554;
    for (const char *what : {"urb", "buffer", "mdl"}) {
        // An answer that never comes keeps the URB, buffer and MDL in use by the bus while the
        // test frees one of them.
        Model().QueueTransfer(0x82, sim::ScriptedModel::Response::NeverComplete());
        auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
        auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
        PMDL mdl = nullptr;
        if (std::string(what) == "mdl") {
            mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
        }
        std::memset(urb, 0, sizeof(URB));
        // In the MDL round the buffer pointer is null and the MDL alone describes the memory; in
        // the others it is the reverse.
        UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in,
                                               mdl != nullptr ? nullptr : buffer, mdl, 64, kReadFlags, nullptr);
        Request read(pdo);
        ASSERT_EQ(read.SendUrb(urb), STATUS_PENDING) << what;
        {
            // The block limits the recorder to the one wrong free, so the proper frees further
            // down run outside it.
            yk::platform::ViolationRecorder recorder;
            if (mdl != nullptr) {
                IoFreeMdl(mdl);  // wrong: the bus reads into it
            } else if (std::string(what) == "urb") {
                ExFreePoolWithTag(urb, kTag);  // wrong: the bus fills it in
            } else {
                ExFreePoolWithTag(buffer, kTag);  // wrong: the bus reads into it
            }
            EXPECT_TRUE(recorder.SawOnly("POOL_FREED_ACTIVE_OBJECT")) << what << ": " << recorder.Listing();
        }
        read.Cancel();
        EXPECT_EQ(read.Wait(), STATUS_CANCELLED) << what;
        // In the "urb" round this memory has already been passed to a free, so reading the cancel
        // status from it shows that it stayed.
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED) << what;
        // With the request ended, all the objects are freed for good, including the one whose
        // earlier free was caught.
        if (mdl != nullptr) {
            IoFreeMdl(mdl);
        }
        ExFreePoolWithTag(urb, kTag);
        ExFreePoolWithTag(buffer, kTag);
    }
}

}  // namespace
}  // namespace yk::usbbus::test
