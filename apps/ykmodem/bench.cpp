// `ykmodem bench`: the data path through the whole stack - the serial API,
// the I/O manager, the driver, the simulated USB bus and a loopback device
// model with no added latency - side by side with a Linux pty pair doing the
// same work on the same machine, with the real clock. Every byte that comes
// back is checked against what was sent.
//
// The loopback port sends each write back to the reader, so the data crosses
// the bus both ways at once: its stream figure is a full-duplex one. The pty
// pair's one-way figure is master to slave, its full-duplex figure both
// directions at once (per direction).
#include "commands.hpp"
#include "start.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <winbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "yk/clock.hpp"
#include "yk/debuglog.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/pool_stats.hpp"
#include "yk/registry.hpp"
#include "yk/sim/device.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/sim/loopback_model.hpp"
#include "yk/verifier.hpp"

// Runs the same data checks and timings on two transports, a loopback serial port served by this
// driver and a pty pair, and reports the figures side by side. BenchCommand parses the options and
// sets the checking level before RunBench loads the driver through System. Both transports are
// wrapped as a Stream, so RunStreams and EchoTimes drive them with identical code. The stages run
// in a fixed order, because the pool figures depend on what is plugged in and open at that moment.
// Each stage appends rows to one Bench and clears its ok flag on failure, and that flag decides
// the exit code.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykmodem {
namespace {

const char *const kBenchUsage =
    "usage: ykmodem bench [--quick] [--ports N] [--busy N] [--json FILE] [--verifier on|light|off]\n\n"
    "Measures the driver's data path through the whole simulated stack (serial API,\n"
    "I/O manager, driver, USB bus, a loopback device with no added latency) and a\n"
    "Linux pty pair doing the same work, and prints a table: ours, pty, ratio.\n"
    "  --quick      fewer bytes and round trips (under a minute)\n"
    "  --json FILE  also write the figures to FILE\n"
    "  --ports N    ports to add and remove (default 2048; 256 with --quick)\n"
    "  --busy N     ports transferring at once (default 64)\n"
    "  --verifier   on: every check; light: no per-call IRQL and lock-order checks;\n"
    "               off (default): as light, and freed memory is not checked for what it\n"
    "               still holds (objects in use, buffers the bus holds); the other rules\n"
    "               are always checked\n";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process, summed over its threads, so a difference of two calls includes
// the threads that produce and check the data as well as those that move it.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The pattern byte at stream offset `i` of stream `seed`.
inline uint8_t Pattern(uint64_t i, unsigned seed) { return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 11)) & 0xFF); }

void Fill(std::vector<uint8_t> &buf, uint64_t offset, unsigned seed)
{
    for (size_t i = 0; i < buf.size(); i++) {
        // The multiplier alone repeats every 256 bytes, so the term i >> 11 adds one for each 2048
        // bytes. With seed 0, offset 0 gives 0, offset 1 gives 131 and offset 2048 gives 1. A 4
        // KiB block that is lost or out of place therefore does not match, although the whole
        // pattern does repeat after 512 KiB.
        buf[i] = Pattern(offset + i, seed);
    }
}

bool Check(const uint8_t *data, size_t n, uint64_t offset, unsigned seed)
{
    for (size_t i = 0; i < n; i++) {
        if (data[i] != Pattern(offset + i, seed)) {
            return false;
        }
    }
    return true;
}

// A byte stream both sides of which the benchmark drives: a port of ours or
// one end of a pty pair. Blocking calls; Read returns what came (> 0) or
// fails (< 0).
struct Stream {
    std::function<bool(const uint8_t *, size_t)> write;
    std::function<long(uint8_t *, size_t)> read;
};

// One stream's run: a writer thread sends `total` bytes in `request`-byte
// writes, paced to `rate` bytes/s when given; a reader checks them. Returns
// false on a data error.
struct StreamResult {
    bool ok = true;
    double seconds = 0;
};

// Each pair gets its own writer and reader thread, and the pair's index is the pattern seed, so
// bytes that cross from one pair to another fail the check. All threads share one ok flag, which
// ends the other loops at their next test. The call returns only once every thread has been
// joined.
void RunStreams(const std::vector<std::pair<Stream, Stream>> &pairs, uint64_t total, size_t request, double rate,
                StreamResult &result)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    Clock::time_point start = Clock::now();
    for (size_t p = 0; p < pairs.size(); p++) {
        const Stream &out = pairs[p].first;
        const Stream &in = pairs[p].second;
        unsigned seed = static_cast<unsigned>(p);
        // The seed is captured by value because it is local to this pass of the loop and the
        // thread outlives it. The two streams are references into the caller's vector, which stays
        // alive until the joins below.
        threads.emplace_back([&, seed] {
            std::vector<uint8_t> buf(request);
            for (uint64_t sent = 0; sent < total && ok;) {
                // The last write carries only the remainder, so exactly total bytes are sent when
                // total is not a multiple of request.
                size_t n = static_cast<size_t>(std::min<uint64_t>(request, total - sent));
                buf.resize(n);
                Fill(buf, sent, seed);
                if (rate > 0) {
                    // The deadline is counted from the common start and not from the previous
                    // write, so one late write does not slow the average rate. At 5.25e6 bytes/s
                    // the first 4096-byte write is due at once and the second about 780
                    // microseconds after the start.
                    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(sent / rate)));
                }
                if (!out.write(buf.data(), n)) {
                    ok = false;
                    std::cerr << "ykmodem bench: a write failed\n";
                    return;
                }
                sent += n;
            }
        });
        threads.emplace_back([&, seed] {
            std::vector<uint8_t> buf(std::max<size_t>(request, 4096));
            for (uint64_t got = 0; got < total && ok;) {
                // Asking for no more than is still owed keeps the count exact. A read may return
                // any part of a write, so the check relies on the running offset and not on write
                // boundaries.
                long n = in.read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), total - got)));
                // Zero is a failure too: no more data will come, and going on would repeat the
                // read without progress.
                if (n <= 0) {
                    ok = false;
                    std::cerr << "ykmodem bench: a read failed\n";
                    return;
                }
                if (!Check(buf.data(), static_cast<size_t>(n), got, seed)) {
                    ok = false;
                    std::cerr << "ykmodem bench: the bytes read back differ from those written\n";
                    return;
                }
                got += static_cast<uint64_t>(n);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // The time runs from before the first thread was created to the last join, so it includes
    // filling the buffers and checking the last byte. Both transports carry that same cost.
    result.seconds = Seconds(Clock::now() - start);
    result.ok = ok;
}

// ---- our side --------------------------------------------------------------

Stream PortStream(HANDLE port)
{
    Stream s;
    s.write = [port](const uint8_t *data, size_t n) {
        DWORD written = 0;
        // The handle is not overlapped, so the call waits and needs no OVERLAPPED. A write that
        // succeeds but moves fewer bytes counts as a failure, because RunStreams advances its
        // offset by the full request.
        if (!WriteFile(port, data, static_cast<DWORD>(n), &written, nullptr) || written != n) {
            std::cerr << "ykmodem bench: WriteFile: error " << GetLastError() << ", " << written << " of " << n
                      << " bytes written\n";
            return false;
        }
        return true;
    };
    s.read = [port](uint8_t *data, size_t n) -> long {
        DWORD got = 0;
        if (!ReadFile(port, data, static_cast<DWORD>(n), &got, nullptr)) {
            std::cerr << "ykmodem bench: ReadFile: error " << GetLastError() << "\n";
            return -1;
        }
        // A successful read of zero bytes is turned into an error, which keeps the Stream rule
        // that a read returns data or fails.
        return got == 0 ? -1 : static_cast<long>(got);
    };
    return s;
}

// The driver loaded, with loopback devices plugged in on demand.
class System {
public:
    // Must succeed before PlugLoopback or UnplugAll is called, since both use the manager created
    // here. On a failed load the manager stays null.
    bool Start()
    {
        driver_ = yk::host::Driver::Load(DriverEntry, "ykmodem", nullptr);
        if (!driver_) {
            return false;
        }
        pnp_ = std::make_unique<yk::host::PnpManager>(driver_);
        return true;
    }
    void Stop()
    {
        // The manager was built on the driver, so it goes first and the driver reference after it.
        pnp_.reset();
        driver_.reset();
    }
    // Plugs one built-in modem whose every function loops data back; the
    // COM names of its started ports. `dataPorts` gets those with bulk pipes
    // (the modem's third interface has no endpoints: its port takes no data).
    // A port that does not start is reported on stderr, or counted in
    // `refused` when the caller expects some (the driver's port table full).
    std::vector<std::string> PlugLoopback(std::vector<std::string> *dataPorts = nullptr, size_t *refused = nullptr)
    {
        yk::sim::DeviceFile file = yk::sim::BuiltinModemFile();
        std::vector<yk::sim::FunctionSetup> setups;
        for (const yk::sim::FunctionEntry &entry : file.functions) {
            // Every function gets a loopback model of its own, so what is written to one port does
            // not come back on another.
            setups.push_back(yk::sim::FunctionSetup{entry.setupClass, "", std::make_shared<yk::sim::LoopbackModel>()});
        }
        auto device = std::make_unique<yk::sim::Device>("bench loopback modem", file.info, setups);
        device->capabilities = file.capabilities;
        std::vector<std::string> names;
        for (const yk::host::DevNodePtr &node : pnp_->Plug(std::move(device))) {
            if (node->state == yk::host::DevState::Started) {
                names.push_back(node->comName);
                // The name has already been added, so the test lets through the first two ports
                // started by this call and holds back the third, which takes no data.
                if (dataPorts != nullptr && names.size() <= 2) {
                    dataPorts->push_back(node->comName);
                }
            } else if (refused != nullptr) {
                ++*refused;
            } else {
                std::cerr << "ykmodem bench: " << node->instancePath << " did not start ("
                          << yk::host::DevStateName(node->state) << ", " << StatusText(node->addStatus) << ", "
                          << StatusText(node->startStatus) << ")\n";
            }
            // Recorded for every node, started or not, so that a modem whose ports were refused is
            // still unplugged. The nodes of one modem repeat its id; UnplugAll removes the
            // repeats.
            ids_.push_back(node->deviceId);
        }
        return names;
    }
    void UnplugAll()
    {
        // std::unique drops only neighbouring duplicates, hence the sort. Three nodes with the
        // same id become one entry, and the device is unplugged once.
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        for (auto id : ids_) {
            pnp_->Unplug(id);
        }
        // Emptying the list lets the same System be filled again: RunBench plugs and unplugs in
        // several separate stages.
        ids_.clear();
    }

private:
    // Declared before the manager so that, on a return without Stop, members are destroyed in
    // reverse order and the manager still goes before this reference.
    std::shared_ptr<yk::host::Driver> driver_;
    std::unique_ptr<yk::host::PnpManager> pnp_;
    std::vector<yk::usbbus::DeviceId> ids_;
};

HANDLE OpenPort(const std::string &name)
{
    // No FILE_FLAG_OVERLAPPED is given, which is what makes the plain ReadFile and WriteFile calls
    // of PortStream block. On failure the invalid handle is returned with the last error left for
    // the caller to print.
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return port;
    }
    // Reads return what has come once anything has (no waiting for the
    // whole count); a read waits as long as it takes for the first byte.
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, MAXDWORD - 1, 0, 0};
    SetCommTimeouts(port, &timeouts);
    return port;
}

// Sums the pool blocks outstanding at this moment. A single value means little; RunBench takes it
// before and after a step and uses the difference.
uint64_t PoolBytes()
{
    uint64_t bytes = 0;
    for (const yk::platform::PoolBlock &block : yk::platform::OutstandingPool()) {
        bytes += block.bytes;
    }
    return bytes;
}

// ---- the pty side ----------------------------------------------------------

struct Pty {
    int master = -1;
    int slave = -1;
    bool Open()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            return false;
        }
        termios t{};
        tcgetattr(slave, &t);
        // Raw mode on both ends is needed for the byte comparison: the default terminal settings
        // echo input, translate line ends and act on control characters, and the pattern contains
        // every byte value.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        return true;
    }
    void Close()
    {
        if (master >= 0) {
            close(master);
        }
        if (slave >= 0) {
            close(slave);
        }
        // Resetting to -1 makes a second Close harmless, so a descriptor number that has since
        // been reused is not closed by mistake.
        master = slave = -1;
    }
};

Stream FdStream(int fd)
{
    Stream s;
    s.write = [fd](const uint8_t *data, size_t n) {
        // write may accept only part of the buffer, so the loop continues from where it stopped
        // until all bytes are taken. This matches the all-or-nothing result of the port's write.
        while (n > 0) {
            ssize_t w = ::write(fd, data, n);
            if (w <= 0) {
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    s.read = [fd](uint8_t *data, size_t n) -> long { return static_cast<long>(::read(fd, data, n)); };
    return s;
}

// ---- figures ---------------------------------------------------------------

struct Row {
    std::string name;
    std::string unit;
    double ours = 0;
    double pty = 0;
    bool higherIsBetter = true;
    bool hasPty = true;
};

struct Bench {
    bool quick = false;
    std::vector<Row> rows;
    bool ok = true;

    void Add(const std::string &name, const std::string &unit, double ours, double pty, bool higherIsBetter,
             bool hasPty = true)
    {
        rows.push_back(Row{name, unit, ours, pty, higherIsBetter, hasPty});
    }
};

// Sorts the caller's vector in place and takes the nearest rank, with no interpolation; an empty
// vector gives 0. With 10000 samples, p = 0.99 gives 0.99 * 9999 + 0.5 = 9899.51, so index 9899 is
// used.
double Percentile(std::vector<double> &v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Round trips of one byte; microseconds of each.
std::vector<double> EchoTimes(const Stream &out, const Stream &in, size_t count, bool &ok)
{
    std::vector<double> times;
    times.reserve(count);
    for (size_t i = 0; i < count && ok; i++) {
        // The byte sent is the low eight bits of the round number, so neighbouring rounds differ
        // and a stale byte from the round before is noticed.
        uint8_t b = static_cast<uint8_t>(i), r = 0;
        Clock::time_point t0 = Clock::now();
        if (!out.write(&b, 1) || in.read(&r, 1) != 1 || r != b) {
            ok = false;
            std::cerr << "ykmodem bench: an echo round trip failed\n";
            break;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return times;
}

int RunBench(bool quick, size_t portsToAdd, size_t busyPorts, const std::string &jsonPath)
{
    Bench bench;
    const uint64_t streamBytes = quick ? (16ull << 20) : (256ull << 20);
    const size_t echoCount = quick ? 10000 : 20000;
    const double pacedRate = 5.25e6;
    const double pacedSeconds = quick ? 2.0 : 5.0;
    const uint64_t busyBytes = quick ? (1ull << 20) : (4ull << 20);

    System system;
    if (!system.Start()) {
        std::cerr << "ykmodem bench: the driver did not load\n";
        return 1;
    }
    std::vector<std::string> names = system.PlugLoopback();
    if (names.empty()) {
        std::cerr << "ykmodem bench: no port started\n";
        return 1;
    }
    // Taken after the modem is plugged in and before the open, so the difference covers only what
    // opening one port adds and not what the device itself holds.
    const uint64_t poolBeforeOpen = PoolBytes();
    HANDLE port = OpenPort(names[0]);
    if (port == INVALID_HANDLE_VALUE) {
        std::cerr << "ykmodem bench: " << names[0] << " could not be opened (error " << GetLastError() << ")\n";
        return 1;
    }
    const uint64_t poolPerOpenPort = PoolBytes() - poolBeforeOpen;
    Stream ourStream = PortStream(port);
    Pty pty;
    if (!pty.Open()) {
        std::cerr << "ykmodem bench: no pty pair\n";
        return 1;
    }
    Stream master = FdStream(pty.master), slave = FdStream(pty.slave);

    // Throughput: one way and full duplex, 4 KiB and 64 KiB requests.
    for (size_t request : {size_t{4096}, size_t{65536}}) {
        std::string size = request == 4096 ? "4 KiB" : "64 KiB";
        StreamResult oursR, ptyOne, ptyDuplex;
        double cpu0 = ProcessCpuSeconds();
        // The same stream is both ends of the pair, because the device returns to this port what
        // was written to it.
        RunStreams({{ourStream, ourStream}}, streamBytes, request, 0, oursR);
        double oursCpu = ProcessCpuSeconds() - cpu0;
        cpu0 = ProcessCpuSeconds();
        RunStreams({{master, slave}}, streamBytes, request, 0, ptyOne);
        double ptyCpu = ProcessCpuSeconds() - cpu0;
        StreamResult oursDuplex;
        RunStreams({{ourStream, ourStream}}, streamBytes, request, 0, oursDuplex);
        // Two pairs run the two directions at once, with seeds 0 and 1. Each moves streamBytes, so
        // dividing that amount by the elapsed time gives the rate per direction and not the sum.
        RunStreams({{master, slave}, {slave, master}}, streamBytes, request, 0, ptyDuplex);
        bench.ok = bench.ok && oursR.ok && ptyOne.ok && ptyDuplex.ok && oursDuplex.ok;
        // Decimal megabytes, while the amounts are binary: the quick run's 16 MiB count as about
        // 16.78 MB.
        double mb = static_cast<double>(streamBytes) / 1e6;
        bench.Add("throughput one way, " + size + " requests", "MB/s", mb / oursR.seconds, mb / ptyOne.seconds, true);
        bench.Add("throughput full duplex per direction, " + size, "MB/s", mb / oursDuplex.seconds,
                  mb / ptyDuplex.seconds, true);
        bench.Add("CPU time per MB moved, " + size, "ms/MB", 1000 * oursCpu / mb, 1000 * ptyCpu / mb, false);
    }

    // 1-byte echo round trip.
    {
        bool ok = true;
        std::vector<double> oursT = EchoTimes(ourStream, ourStream, echoCount, ok);
        // The pty's echo: the slave side sends back each byte it reads.
        std::thread echo([&] {
            uint8_t b;
            for (size_t i = 0; i < echoCount; i++) {
                if (::read(pty.slave, &b, 1) != 1 || ::write(pty.slave, &b, 1) != 1) {
                    return;
                }
            }
        });
        // The master is both ends here: the byte goes out to the slave, the echo thread sends it
        // back, and it is read from the master again. Our port needs no such thread because its
        // device does the echo.
        std::vector<double> ptyT = EchoTimes(master, master, echoCount, ok);
        // The thread uses the pty and echoCount by reference and ends by itself after echoCount
        // bytes, so it is joined before the block ends.
        echo.join();
        bench.ok = bench.ok && ok;
        for (auto [name, p] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}, std::pair{"p99.9", 0.999}}) {
            bench.Add(std::string("1-byte echo round trip ") + name + " (" + std::to_string(echoCount) + ")", "us",
                      Percentile(oursT, p), Percentile(ptyT, p), false);
        }
    }

    // Paced at 5.25 MB/s: CPU share of one core.
    {
        uint64_t bytes = static_cast<uint64_t>(pacedRate * pacedSeconds);
        StreamResult oursR, ptyR;
        double cpu0 = ProcessCpuSeconds();
        RunStreams({{ourStream, ourStream}}, bytes, 4096, pacedRate, oursR);
        // CPU seconds divided by elapsed seconds: 0.2 s of CPU over a 2 s run is shown as 10 %.
        // Work spread over several threads is added up, so the figure can exceed 100 %.
        double oursShare = (ProcessCpuSeconds() - cpu0) / oursR.seconds;
        cpu0 = ProcessCpuSeconds();
        RunStreams({{master, slave}}, bytes, 4096, pacedRate, ptyR);
        double ptyShare = (ProcessCpuSeconds() - cpu0) / ptyR.seconds;
        bench.ok = bench.ok && oursR.ok && ptyR.ok;
        bench.Add("share of one core at 5.25 MB/s, 4 KiB", "%", 100 * oursShare, 100 * ptyShare, false);
    }

    // Pool allocations per MiB in steady state (after the runs above warmed
    // every cache up).
    {
        StreamResult r;
        // The counters are running totals, so their values before the run are subtracted. Over 16
        // MiB, 32 new blocks would be reported as 2 per MiB.
        uint64_t a0 = yk::platform::PoolBlocksAllocated();
        uint64_t h0 = yk::platform::PoolLookasideHits();
        uint64_t bytes = 16ull << 20;
        RunStreams({{ourStream, ourStream}}, bytes, 4096, 0, r);
        double mib = static_cast<double>(bytes >> 20);
        double perMiB = static_cast<double>(yk::platform::PoolBlocksAllocated() - a0) / mib;
        double reusedPerMiB = static_cast<double>(yk::platform::PoolLookasideHits() - h0) / mib;
        bench.ok = bench.ok && r.ok;
        // Blocks taken from the heap; blocks reused from the pool's lookaside
        // lists are counted on their own row.
        bench.Add("pool allocations per MiB (steady state, 4 KiB)", "count", perMiB, 0, false, false);
        bench.Add("pool blocks reused from lookaside lists per MiB", "count", reusedPerMiB, 0, false, false);
        bench.Add("pool bytes held per open port", "KiB", static_cast<double>(poolPerOpenPort) / 1024, 0, false,
                  false);
    }
    // Closed and unplugged before the next stage so that its first pool reading is taken with no
    // benchmark port open and no modem plugged in.
    CloseHandle(port);
    pty.Close();
    system.UnplugAll();

    // Ports: add and remove many (pool before, during and after), then 64
    // transferring at once.
    {
        const uint64_t pool0 = PoolBytes();
        Clock::time_point t0 = Clock::now();
        // A modem brings three ports; the driver holds at most 2048 at once
        // and refuses the next, so the last modem may bring fewer.
        size_t added = 0;
        size_t refused = 0;
        while (added < portsToAdd) {
            // Passing the refused counter keeps expected refusals off stderr. With all three ports
            // of each modem starting, a target of 256 ends at 258 after 86 modems; with 2048, 682
            // modems give 2046 and the next adds two and has one refused.
            size_t n = system.PlugLoopback(nullptr, &refused).size();
            // A modem that starts no port means no further progress, and without this exit the
            // loop would not end.
            if (n == 0) {
                break;
            }
            added += n;
        }
        double addSeconds = Seconds(Clock::now() - t0);
        const uint64_t poolAdded = PoolBytes();
        t0 = Clock::now();
        system.UnplugAll();
        double removeSeconds = Seconds(Clock::now() - t0);
        const uint64_t poolAfter = PoolBytes();
        // The pty side: as many pairs opened and closed.
        std::vector<Pty> ptys(added);
        // Restarted after the vector is built, so that only opening the pairs is timed. Their
        // number is the count of ports that started, not the count asked for.
        t0 = Clock::now();
        size_t ptyOpened = 0;
        for (Pty &p : ptys) {
            ptyOpened += p.Open() ? 1 : 0;
        }
        double ptyAdd = Seconds(Clock::now() - t0);
        t0 = Clock::now();
        for (Pty &p : ptys) {
            p.Close();
        }
        double ptyRemove = Seconds(Clock::now() - t0);
        if (added < portsToAdd) {
            std::cerr << "ykmodem bench: only " << added << " of " << portsToAdd << " ports started (" << refused
                      << " refused)\n";
            bench.ok = false;
        }
        bench.Add("ports added (" + std::to_string(added) + (refused ? ", " + std::to_string(refused) + " refused" : "") +
                      "; pty pairs " + std::to_string(ptyOpened) + ")",
                  "ms",
                  1000 * addSeconds, 1000 * ptyAdd, false);
        bench.Add("ports removed", "ms", 1000 * removeSeconds, 1000 * ptyRemove, false);
        bench.Add("pool held with the ports added, per port", "KiB",
                  added ? static_cast<double>(poolAdded - pool0) / 1024 / static_cast<double>(added) : 0, 0, false,
                  false);
        // Converted to double before subtracting, since an unsigned difference would wrap if less
        // were held now than at the start.
        bench.Add("pool left after removing them (leak)", "bytes",
                  static_cast<double>(poolAfter) - static_cast<double>(pool0), 0, false, false);
        if (poolAfter != pool0) {
            std::cerr << "ykmodem bench: pool left after removing the ports: " << (poolAfter - pool0) << " bytes\n";
            bench.ok = false;
        }
    }
    {
        std::vector<std::string> busy;
        while (busy.size() < busyPorts) {
            // Each modem appends at most two names to busy, as its third port takes no data, so 64
            // busy ports take 32 modems. The returned list holds every started port and is only
            // tested for being empty.
            if (system.PlugLoopback(&busy).empty()) {
                break;
            }
        }
        // Modems add names in twos, so an odd request overshoots: for 5 ports, three modems give 6
        // names and the last is dropped.
        busy.resize(std::min(busy.size(), busyPorts));
        std::vector<HANDLE> handles;
        std::vector<std::pair<Stream, Stream>> pairs;
        for (const std::string &name : busy) {
            HANDLE h = OpenPort(name);
            if (h == INVALID_HANDLE_VALUE) {
                std::cerr << "ykmodem bench: " << name << " could not be opened\n";
                bench.ok = false;
                // The run goes on with the ports opened so far. The later figures use
                // handles.size(), so they describe what really ran.
                break;
            }
            handles.push_back(h);
            pairs.push_back({PortStream(h), PortStream(h)});
        }
        StreamResult oursR, ptyR;
        RunStreams(pairs, busyBytes, 4096, 0, oursR);
        // RunStreams has joined its threads by now, so no read or write is still using a handle.
        for (HANDLE h : handles) {
            CloseHandle(h);
        }
        system.UnplugAll();
        std::vector<Pty> ptys(handles.size());
        std::vector<std::pair<Stream, Stream>> ptyPairs;
        for (Pty &p : ptys) {
            p.Open();
            ptyPairs.push_back({FdStream(p.master), FdStream(p.slave)});
        }
        RunStreams(ptyPairs, busyBytes, 4096, 0, ptyR);
        for (Pty &p : ptys) {
            p.Close();
        }
        bench.ok = bench.ok && oursR.ok && ptyR.ok;
        // The total over all ports: 64 ports at 1 MiB each make about 67.1 MB. The pty side moves
        // the same amount, as it has one pair per opened port.
        double mb = static_cast<double>(busyBytes) * static_cast<double>(handles.size()) / 1e6;
        bench.Add(std::to_string(handles.size()) + " ports transferring at once, total", "MB/s", mb / oursR.seconds,
                  mb / ptyR.seconds, true);
    }
    system.Stop();

    // The table.
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("%-58s %12s %12s %8s  %s\n", "measure", "ours", "pty", "ratio", "unit");
    for (const Row &row : bench.rows) {
        // The test on the value also guards the division. The ratio is always ours over pty, so
        // above 1 is good for throughput, while for times and CPU cost below 1 is.
        if (row.hasPty && row.pty > 0) {
            std::printf("%-58s %12.2f %12.2f %8.2f  %s\n", row.name.c_str(), row.ours, row.pty, row.ours / row.pty,
                        row.unit.c_str());
        } else {
            std::printf("%-58s %12.2f %12s %8s  %s\n", row.name.c_str(), row.ours, "-", "-", row.unit.c_str());
        }
    }
    std::printf("load average: %.2f %.2f %.2f; %s\n", load[0], load[1], load[2],
                bench.ok ? "every byte checked" : "FAILED: see the messages above");
    if (!jsonPath.empty()) {
        std::ofstream json(jsonPath);
        json << "{\n  \"load\": [" << load[0] << ", " << load[1] << ", " << load[2] << "],\n  \"ok\": "
             << (bench.ok ? "true" : "false") << ",\n  \"rows\": [\n";
        for (size_t i = 0; i < bench.rows.size(); i++) {
            const Row &row = bench.rows[i];
            // Names and units are written without escaping, which holds only while no row name or
            // unit contains a quote or a backslash.
            json << "    {\"name\": \"" << row.name << "\", \"unit\": \"" << row.unit << "\", \"ours\": " << row.ours;
            if (row.hasPty) {
                json << ", \"pty\": " << row.pty;
            }
            json << "}" << (i + 1 < bench.rows.size() ? "," : "") << "\n";
        }
        json << "  ]\n}\n";
        // A file that could not be opened leaves the stream failed and the writes above without
        // effect, so this one test covers that case too. It makes the command fail even when every
        // measurement passed.
        if (!json) {
            std::cerr << "ykmodem bench: " << jsonPath << " could not be written\n";
            return 1;
        }
    }
    return bench.ok ? 0 : 1;
}

// A whole positive decimal number, no more than a million: "5x" is not 5.
bool Count(const std::string &text, size_t *value)
{
    // Seven digits are enough for 1000000 and keep std::stoul far from its range limit. Leading
    // zeros are accepted, so "0000005" is 5. The caller's value is untouched on failure.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    size_t n = std::stoul(text);
    if (n == 0 || n > 1000000) {
        return false;
    }
    *value = n;
    return true;
}

}  // namespace

// Returns 0 on success or after printing the help, 1 when the preparation or a measurement fails,
// and 2 for a bad command line. Options take effect in the order given, so a repeated one
// overrides the earlier.
int BenchCommand(const std::vector<std::string> &args)
{
    bool quick = false;
    // Zero stands for "not given", which Count cannot produce. The default is chosen after the
    // loop because --quick may come after the other options.
    size_t ports = 0;
    size_t busy = 64;
    std::string json;
    std::string verifier = "off";
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << kBenchUsage;
            return 0;
        } else if (args[i] == "--quick") {
            quick = true;
        } else if (args[i] == "--ports" && i + 1 < args.size() && Count(args[i + 1], &ports)) {
            i++;
        } else if (args[i] == "--busy" && i + 1 < args.size() && Count(args[i + 1], &busy)) {
            i++;
        } else if (args[i] == "--json" && i + 1 < args.size()) {
            json = args[++i];
        } else if (args[i] == "--verifier" && i + 1 < args.size() &&
                   (args[i + 1] == "on" || args[i + 1] == "light" || args[i + 1] == "off")) {
            verifier = args[++i];
        } else {
            // An option whose value is absent or rejected fails its own condition and ends up here
            // as well, so the message names the option and not the value.
            std::cerr << "ykmodem bench: unknown or incomplete option " << args[i] << " (see ykmodem bench --help)\n";
            return 2;
        }
    }
    // "on" enables both groups of checks, "light" only the memory one and "off" neither. They are
    // set before the driver is loaded, so the whole run uses one level.
    yk::platform::SetPerCallChecks(verifier == "on");
    yk::platform::SetMemoryInUseChecks(verifier != "off");
    if (!PrepareSystem("bench", true, std::cerr)) {
        return 1;
    }
    std::cout << "ykmodem bench" << (quick ? " --quick" : "") << ", verifier " << verifier << "\n";
    return RunBench(quick, ports ? ports : (quick ? 256 : 2048), busy, json);
}

}  // namespace ykmodem
