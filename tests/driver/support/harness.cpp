// The driver's test harness: loading, a fake bus of PDOs, requests.
#include "harness.h"

#include "registry/devicekeys.h"
#include "yk/debuglog.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"

#include <atomic>
#include <cstring>

// Runs the driver under test without a real bus. Driver calls DriverEntry and AddDevice as the
// system would, FakeBus owns the PDOs at the bottom of the stacks and optional counting filters,
// and SendPnp and AsyncRequest send IRPs from the top. Requests that the driver passes down end in
// BusDispatch, which counts them and completes them or hands USB requests to
// FakeUsbInternalControl. A driver must be loaded before Plug, and its devices removed before the
// bus that owns their PDOs is destroyed.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykt {

// Widens byte by byte without decoding, so the text has to be ASCII.
std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

// Works on UTF-16 units, so a character outside the basic plane becomes two question marks.
std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Borrows the string's storage: the result is valid only while text lives and keeps its size.
// Lengths are in bytes without a terminator, so four characters give 8, and the text must fit the
// USHORT length.
static UNICODE_STRING Counted(std::u16string &text)
{
    UNICODE_STRING s;
    s.Buffer = reinterpret_cast<PWCH>(text.data());
    s.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    s.MaximumLength = s.Length;
    return s;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

Driver::~Driver() = default;

NTSTATUS Driver::Load(const std::string &service, std::optional<std::string> registryPath)
{
    std::u16string path = Wide(registryPath.value_or(std::string(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + service));
    UNICODE_STRING counted = Counted(path);

    object_ = yk::io::CreateDriverObject(Wide(service));
    NTSTATUS status = DriverEntry(object_, &counted);
    // DriverUnload is not called after a failed DriverEntry, as on Windows. With object_ cleared
    // and loaded_ still false, a later Unload does nothing.
    if (!NT_SUCCESS(status)) {
        yk::io::DeleteDriverObject(object_);
        object_ = nullptr;
        return status;
    }
    loaded_ = true;
    return status;
}

// Can be called twice or after a failed Load. The driver's unload routine runs first because it
// still needs the driver object.
void Driver::Unload()
{
    if (!loaded_) {
        return;
    }
    if (object_->DriverUnload != nullptr) {
        object_->DriverUnload(object_);
    }
    yk::io::DeleteDriverObject(object_);
    object_ = nullptr;
    loaded_ = false;
}

// Needs a successful Load, since object_ is null before that.
NTSTATUS Driver::AddDevice(PDEVICE_OBJECT pdo)
{
    return object_->DriverExtension->AddDevice(object_, pdo);
}

// ---------------------------------------------------------------------------
// Fake bus
// ---------------------------------------------------------------------------

struct FakeBus::State {
    struct Pdo {
        PdoSetup setup;
        std::string hardwareKey;
        std::string driverKey;
        // Indexed by PnP minor code, with higher codes left uncounted. The majors below have an
        // entry for each possible major function.
        int counts[32] = {};
        int majors[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    };
    struct Filter {
        PDEVICE_OBJECT lower = nullptr;
        int counts[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    };
    PDRIVER_OBJECT driver = nullptr;
    // Guards the two maps and holdMinor. It is not recursive, so it must be let go before a
    // request is passed on or completed, as either may lead back into this bus.
    mutable std::mutex lock;
    std::map<PDEVICE_OBJECT, Pdo> pdos;
    std::map<PDEVICE_OBJECT, Filter> filters;
    // -1 stands for no hold, which no UCHAR minor can equal.
    int holdMinor = -1;
    KEVENT held;
    KEVENT release;
};

// A dispatch routine is given just the device and the IRP, so it finds its bus here. That allows
// one FakeBus at a time.
static FakeBus::State *g_bus = nullptr;
// Device numbers stay unique for the whole test, so that every device gets
// registry keys of its own.
static std::atomic<int> g_nextDevice{0};

// Working maps to D0, and the sleeping states up to shutdown map to D3. No wake-up is offered. The
// unspecified system state keeps the zero from the memset.
static DEVICE_CAPABILITIES DefaultCapabilities()
{
    DEVICE_CAPABILITIES caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++) {
        caps.DeviceState[s] = PowerDeviceD3;
    }
    caps.SystemWake = PowerSystemUnspecified;
    caps.DeviceWake = PowerDeviceUnspecified;
    return caps;
}

// The status is returned from the parameter because the IRP may be gone once it has been
// completed.
static NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS FilterDispatch(FakeBus::State *s, PDEVICE_OBJECT device, PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    PDEVICE_OBJECT lower;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        auto &filter = s->filters.at(device);
        filter.counts[major]++;
        // The lower device is copied out so that the call down happens without the lock;
        // BusDispatch takes the same lock for the PDO and would deadlock.
        lower = filter.lower;
    }
    if (major == IRP_MJ_POWER) {
        // The next power IRP has to be released while the current stack location is still this
        // driver's, so this comes before the skip. Power requests then travel by PoCallDriver.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower, irp);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

static NTSTATUS PdoPnp(FakeBus::State *s, PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    PdoSetup setup;
    bool hold;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        auto &pdo = s->pdos.at(device);
        if (minor < 32) {
            pdo.counts[minor]++;
        }
        // A copy, so that the answer can be worked out after the lock is gone.
        setup = pdo.setup;
        hold = s->holdMinor == minor;
    }
    // The wait blocks the sending thread inside the dispatch routine, without the lock, because
    // Release needs it. A held request then ends with the status it arrived with and skips the
    // switch below, so startStatus has no effect on a held start.
    if (hold) {
        KeSetEvent(&s->held, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&s->release, Executive, KernelMode, FALSE, nullptr);
        return Complete(irp, irp->IoStatus.Status);
    }
    switch (minor) {
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES out = stack->Parameters.DeviceCapabilities.Capabilities;
        DEVICE_CAPABILITIES caps = setup.capabilities.value_or(DefaultCapabilities());
        // Size and Version belong to the caller and are put back after the whole structure has
        // been overwritten.
        USHORT size = out->Size;
        USHORT version = out->Version;
        *out = caps;
        out->Size = size;
        out->Version = version;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE:
        return Complete(irp, setup.startStatus);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    default:
        // A PDO completes minors it does not handle with their status unchanged, so the value set
        // by the sender or a driver above survives.
        return Complete(irp, irp->IoStatus.Status);
    }
}

// Filters and PDOs belong to the same driver object, so requests for both arrive here and the
// filter map tells them apart. A device in neither map makes the lookup throw.
static NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    FakeBus::State *s = g_bus;
    bool isFilter;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        isFilter = s->filters.count(device) != 0;
    }
    if (isFilter) {
        return FilterDispatch(s, device, irp);
    }
    {
        std::lock_guard<std::mutex> guard(s->lock);
        // Counted before the request is handled, so failed and held requests are included.
        s->pdos.at(device).majors[IoGetCurrentIrpStackLocation(irp)->MajorFunction]++;
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return PdoPnp(s, device, irp);
    case IRP_MJ_POWER:
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        return Complete(irp, irp->IoStatus.Status);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return FakeUsbInternalControl(irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

FakeBus::FakeBus() : state_(std::make_unique<State>())
{
    state_->driver = yk::io::CreateDriverObject(u"ykfakebus");
    for (auto &entry : state_->driver->MajorFunction) {
        entry = BusDispatch;
    }
    KeInitializeEvent(&state_->held, NotificationEvent, FALSE);
    KeInitializeEvent(&state_->release, NotificationEvent, FALSE);
    g_bus = state_.get();
}

FakeBus::~FakeBus()
{
    // Frees a request still waiting on a hold before the events go away with the state.
    Release();
    // Filters go first because they are attached above devices that are deleted afterwards.
    for (auto &[filter, info] : state_->filters) {
        IoDetachDevice(info.lower);
        IoDeleteDevice(filter);
    }
    for (auto &[pdo, info] : state_->pdos) {
        // The registry entry is keyed by the device pointer, so it is dropped while that pointer
        // is still valid.
        yk::registry::ForgetDevice(pdo);
        IoDeleteDevice(pdo);
    }
    yk::io::DeleteDriverObject(state_->driver);
    g_bus = nullptr;
}

PDEVICE_OBJECT FakeBus::AddPdo(const PdoSetup &setup)
{
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(state_->driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return nullptr;
    }
    // Device 7, for example, becomes FAKE\DEV_7\7 with the driver key number 0007. The counter is
    // never reset, so a second bus does not meet the keys of the first.
    int index = g_nextDevice++;
    std::string instance = "FAKE\\DEV_" + std::to_string(index) + "\\" + std::to_string(index);
    yk::io::RegisterPdo(pdo, Wide(instance));
    if (!setup.className.empty()) {
        yk::io::SetDevicePropertyString(pdo, DevicePropertyClassName, Wide(setup.className));
    }
    char number[8];
    std::snprintf(number, sizeof(number), "%04d", index);
    State::Pdo info;
    info.setup = setup;
    info.hardwareKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters";
    info.driverKey = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                 "{4D36E978-E325-11CE-BFC1-08002BE10318}\\") +
                     number;
    // Without registryKeys the device has no key paths, and a portName in the setup is then
    // ignored.
    if (setup.registryKeys) {
        yk::registry::SetDeviceKeyPaths(pdo, Wide(info.hardwareKey), Wide(info.driverKey));
    }
    if (setup.portName && setup.registryKeys) {
        yk::platform::SetString(info.hardwareKey, "PortName", *setup.portName);
    }
    if (setup.powerPagable) {
        pdo->Flags |= DO_POWER_PAGABLE;
    }
    // A device with this flag set cannot be attached to, so AddDevice would fail if it stayed.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(state_->lock);
    // From here on BusDispatch can find the device; a request sent to it earlier would fail the
    // lookup.
    state_->pdos[pdo] = info;
    return pdo;
}

std::string FakeBus::HardwareKey(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->pdos.at(pdo).hardwareKey;
}

std::string FakeBus::DriverKey(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->pdos.at(pdo).driverKey;
}

void FakeBus::Hold(UCHAR minor)
{
    // Both events stay signalled once set. They are cleared before the minor is armed, so that a
    // request cannot run straight through on the release of an earlier hold. One minor can be held
    // at a time.
    KeClearEvent(&state_->held);
    KeClearEvent(&state_->release);
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->holdMinor = minor;
}

bool FakeBus::WaitHeld(uint64_t timeoutMs)
{
    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 nanoseconds: 5 ms becomes -50000.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    return KeWaitForSingleObject(&state_->held, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

void FakeBus::Release()
{
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // The hold is lifted before the event is set, so a request arriving afterwards is not
        // stopped. Calling this without a hold does no harm, and the destructor relies on that.
        state_->holdMinor = -1;
    }
    KeSetEvent(&state_->release, IO_NO_INCREMENT, FALSE);
}

int FakeBus::PnpCount(PDEVICE_OBJECT pdo, UCHAR minor) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    // The minor must be below 32, the size of the array.
    return state_->pdos.at(pdo).counts[minor];
}

int FakeBus::MajorCount(PDEVICE_OBJECT pdo, UCHAR major) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->pdos.at(pdo).majors[major];
}

PDEVICE_OBJECT FakeBus::AttachFilter(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT filter = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(state_->driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter))) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // The entry must exist before the attach, since requests can reach the filter from then on
        // and BusDispatch would take it for a PDO. The device below is known only after the
        // attach, so the stack must be idle meanwhile.
        state_->filters[filter] = State::Filter{};
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(filter, device);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->filters[filter].lower = lower;
    }
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    return filter;
}

void FakeBus::DetachFilter(PDEVICE_OBJECT filter)
{
    PDEVICE_OBJECT lower;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        lower = state_->filters.at(filter).lower;
        state_->filters.erase(filter);
    }
    // IoDetachDevice takes the device underneath, not the filter. The counts are gone with the
    // entry, so read FilterCount before detaching.
    IoDetachDevice(lower);
    IoDeleteDevice(filter);
}

int FakeBus::FilterCount(PDEVICE_OBJECT filter, UCHAR major) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->filters.at(filter).counts[major];
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

PDEVICE_OBJECT StackTop(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // The reference is dropped at once, so the pointer is good only as long as the stack stays as
    // it is. Callers ask again after a device was added or removed.
    ObDereferenceObject(top);
    return top;
}

IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT target, UCHAR minor)
{
    PIRP irp = yk::io::AllocateIrp(target->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    // PnP requests must start with this status; it is what comes back when no driver handles the
    // minor.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Returns after completion, so a minor held by FakeBus::Hold must be released from another
    // thread.
    return yk::io::CallDriverAndWait(target, irp);
}

PDEVICE_OBJECT Plug(Driver &driver, FakeBus &bus, const PdoSetup &setup, NTSTATUS *addStatus,
                    NTSTATUS *startStatus)
{
    PDEVICE_OBJECT pdo = bus.AddPdo(setup);
    NTSTATUS status = driver.AddDevice(pdo);
    if (addStatus != nullptr) {
        *addStatus = status;
    }
    // A start is sent only after AddDevice has succeeded. Otherwise startStatus is left as the
    // caller set it, and the PDO is still returned.
    if (NT_SUCCESS(status)) {
        NTSTATUS started = SendPnp(StackTop(pdo), IRP_MN_START_DEVICE).Status;
        if (startStatus != nullptr) {
            *startStatus = started;
        }
    }
    return pdo;
}

// The PDO stays on the bus after the removal, so its counts can still be read.
void Unplug(PDEVICE_OBJECT pdo, bool surprise)
{
    if (surprise) {
        SendPnp(StackTop(pdo), IRP_MN_SURPRISE_REMOVAL);
    }
    SendPnp(StackTop(pdo), IRP_MN_REMOVE_DEVICE);
}

// Kept apart from AsyncRequest because the IRP's finalizer shares it: a request completed after
// its AsyncRequest is gone still writes to live memory. Completions are counted, not just flagged,
// so that a double completion shows.
struct AsyncRequest::Shared {
    KEVENT done;
    std::mutex lock;
    NTSTATUS status = STATUS_PENDING;
    int completions = 0;
};

std::shared_ptr<AsyncRequest> AsyncRequest::Send(PDEVICE_OBJECT target, const Params &params)
{
    auto request = std::shared_ptr<AsyncRequest>(new AsyncRequest);
    request->shared_ = std::make_shared<Shared>();
    KeInitializeEvent(&request->shared_->done, NotificationEvent, FALSE);

    PIRP irp = yk::io::AllocateIrp(target->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = params.major;
    next->MinorFunction = params.minor;
    // The parameters are a union, so just the member that fits the major function is filled in.
    if (params.major == IRP_MJ_DEVICE_CONTROL || params.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = params.ioControlCode;
    }
    if (params.major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = params.powerType;
        if (params.powerType == SystemPowerState) {
            next->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(params.powerState);
        } else {
            next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(params.powerState);
        }
    }
    irp->IoStatus.Status = (params.major == IRP_MJ_PNP) ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    std::shared_ptr<Shared> shared = request->shared_;
    // Must be in place before the send, as the IRP can complete within that call. The status is
    // stored before the event is set, so a successful Wait is followed by the final Status.
    yk::io::SetIrpFinalizer(irp, [shared](PIRP finished) {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->status = finished->IoStatus.Status;
        shared->completions++;
        KeSetEvent(&shared->done, IO_NO_INCREMENT, FALSE);
    });
    request->irp_ = irp;
    if (params.markCancelled) {
        // Sets the flag without IoCancelIrp, so the driver receives a request that was cancelled
        // before it arrived.
        irp->Cancel = TRUE;
    }
    if (params.beforeSend) {
        params.beforeSend(irp);
    }
    request->sendStatus_ = params.major == IRP_MJ_POWER ? PoCallDriver(target, irp) : IoCallDriver(target, irp);
    return request;
}

AsyncRequest::~AsyncRequest()
{
    // An IRP that has not completed still belongs to the drivers and is not freed.
    if (irp_ != nullptr && Done()) {
        IoFreeIrp(irp_);
    }
}

bool AsyncRequest::Wait(uint64_t timeoutMs)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    return KeWaitForSingleObject(&shared_->done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

bool AsyncRequest::Done() const
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->completions > 0;
}

NTSTATUS AsyncRequest::Status() const
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    // STATUS_PENDING until the request has completed.
    return shared_->status;
}

int AsyncRequest::Completions() const
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->completions;
}

BOOLEAN AsyncRequest::Cancel()
{
    // The IRP lives as long as this object, so cancelling after completion does not touch freed
    // memory. The result is TRUE only if a cancel routine was set and called.
    return IoCancelIrp(irp_);
}

std::vector<std::string> LinesWith(const std::string &text)
{
    std::vector<std::string> out;
    // Matches plain substrings and returns copies in log order, so tests can check the number and
    // the sequence of messages.
    for (auto &line : yk::platform::DebugLines()) {
        if (line.find(text) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace ykt
