// The simulated modem's AT command interpreter.
#include "yk/sim/at_modem.hpp"

#include <cctype>
#include <cstdio>

namespace yk::sim {
namespace {

// Counts the typed characters, spaces included. CommandByte stores one character more than this,
// so ExecuteLine can tell an overlong line from one that just fits.
constexpr size_t kMaxLine = 256;

// S-registers: S0 rings before auto-answer (kept only), S3 line end, S4
// line feed, S5 backspace, S7 connection wait, S12 escape guard time in
// fiftieths of a second.
constexpr int kS0 = 0, kS3 = 3, kS4 = 4, kS5 = 5, kS7 = 7, kS12 = 12;

const char *const kManufacturer = "YK";
const char *const kModel = "YK 3G modem";
const char *const kRevision = "YK3G-1.4.006X";
const char *const kImei = "356938035643809";
const char *const kImsi = "001010123456789";  // test network 001/01
const char *const kOperator = "YK Test Network";

// Splits at commas outside quotes and drops the quotes: 1,"IP","a,b" gives the three fields 1, IP
// and a,b. Empty text still gives one empty field, so callers may read element 0 without a check.
std::vector<std::string> Arguments(const std::string &text)
{
    std::vector<std::string> args;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    args.push_back(current);
    return args;
}

// Writes *value on success alone, so a caller can pass a live setting and a rejected argument
// leaves it as it was.
bool Integer(const std::string &text, int low, int high, int *value)
{
    // Five digits give 99999 at most, so the sum below cannot overflow an int.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int n = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) {
        return false;
    }
    *value = n;
    return true;
}

// A numeric parameter after a basic command: digits at `i`, 0 when none.
int Parameter(const std::string &commands, size_t *i)
{
    int value = 0;
    // Stops after a value of 1000 or more, so the result is at most 9999. Digits left over are
    // then read as the next command and fail: L12345 takes 1234, and the 5 ends the line with
    // ERROR.
    while (*i < commands.size() && std::isdigit(static_cast<unsigned char>(commands[*i])) && value < 1000) {
        value = value * 10 + (commands[*i] - '0');
        (*i)++;
    }
    return value;
}

}  // namespace

AtModem::AtModem(Hooks hooks) : hooks_(std::move(hooks))
{
    Defaults();
}

// Resets the command settings and S-registers. The call, the radio mode and the defined contexts
// stay, which is why Z hangs up separately while &F keeps a call.
void AtModem::Defaults()
{
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
    for (uint8_t &s : s_) {
        s = 0;
    }
    s_[kS3] = 13;
    s_[kS4] = 10;
    s_[kS5] = 8;
    s_[kS7] = 50;
    s_[kS12] = 50;
}

// S12 counts fiftieths of a second, so the default 50 gives 50 * 20 = 1000 ms. Callers hold
// mutex_, since the register can change with any command line.
uint64_t AtModem::GuardMs() const
{
    return static_cast<uint64_t>(s_[kS12]) * 20;
}

bool AtModem::Online() const
{
    std::lock_guard lock(mutex_);
    return online_;
}

bool AtModem::Carrier() const
{
    std::lock_guard lock(mutex_);
    return carrier_;
}

// The time from which Poll has something to decide: three pluses become an escape, fewer go back
// to being data. Empty while no pluses are waiting.
std::optional<uint64_t> AtModem::Deadline() const
{
    std::lock_guard lock(mutex_);
    if (online_ && pluses_ > 0) {
        return lastPlusMs_ + GuardMs();
    }
    return std::nullopt;
}

// Runs the hooks after the caller has released mutex_, so a hook may call back into the modem
// without deadlock. Line changes go first: the carrier is up before the host reads CONNECT, and
// down before NO CARRIER.
void AtModem::Deliver(Pending &pending)
{
    for (const auto &[carrier, ring] : pending.lines) {
        if (hooks_.lines) {
            hooks_.lines(carrier, ring);
        }
    }
    if (!pending.output.empty() && hooks_.output) {
        hooks_.output(pending.output);
    }
}

void AtModem::Input(std::span<const uint8_t> bytes)
{
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        // The clock hook runs with mutex_ held, so it must not call the modem's locking methods.
        // One reading serves the whole buffer, so its bytes count as arriving together.
        uint64_t now = hooks_.nowMs ? hooks_.nowMs() : 0;
        for (uint8_t byte : bytes) {
            // The mode is checked again for each byte, because a byte can change it: data that
            // follows a dial command's line end in the same buffer already goes to the peer.
            if (online_) {
                DataByte(byte, now, pending);
            } else {
                CommandByte(byte, pending);
            }
        }
    }
    Deliver(pending);
}

void AtModem::SetDtr(bool on)
{
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        // Dropping DTR during a call ends it with NO CARRIER. Raising DTR, or dropping it with no
        // call up, changes nothing.
        if (!on && carrier_) {
            HangUp(pending, true);
        }
    }
    Deliver(pending);
}

void AtModem::IncomingCall()
{
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        if (carrier_) {
            return;  // busy: the network does not offer the call
        }
        ringing_ = true;
        // The ring signal is a pulse: on, then off again, with the carrier down in both reports.
        pending.lines.emplace_back(false, true);
        pending.lines.emplace_back(false, false);
        SendResult(Result::Ring, pending);
    }
    Deliver(pending);
}

// Settles waiting pluses when the host stays silent after them. DataByte makes the same decision
// if another byte arrives first, so the two must keep to the same rules.
void AtModem::Poll()
{
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        uint64_t now = hooks_.nowMs ? hooks_.nowMs() : 0;
        if (online_ && pluses_ > 0 && now >= lastPlusMs_ + GuardMs()) {
            if (pluses_ == 3) {
                // Escaped: commands again, the call kept.
                pluses_ = 0;
                online_ = false;
                line_.clear();
                SendResult(Result::Ok, pending);
            } else {
                // The pluses turn out to be data, so the silence needed before the next escape
                // counts from when the last of them arrived, not from now.
                lastDataMs_ = lastPlusMs_;
                FlushPluses(pending);
            }
        }
    }
    Deliver(pending);
}

void AtModem::FlushPluses(Pending &pending)
{
    // Pluses that did not make an escape were data after all.
    pending.output.insert(pending.output.end(), static_cast<size_t>(pluses_), '+');
    pluses_ = 0;
}

// Finds the escape sequence: silence of one guard time, three pluses, silence again. With a 1000
// ms guard and the last data at 0, +++ at 1500 is held back, and from 2500 it is an escape. Pluses
// are withheld from the loopback until this is settled.
void AtModem::DataByte(uint8_t byte, uint64_t now, Pending &pending)
{
    if (pluses_ > 0 && now >= lastPlusMs_ + GuardMs()) {
        if (pluses_ == 3) {
            pluses_ = 0;
            online_ = false;
            line_.clear();
            SendResult(Result::Ok, pending);
            // The guard time ran out before this byte and Poll had not yet noticed, so the byte is
            // already the first of a command.
            CommandByte(byte, pending);
            return;
        }
        lastDataMs_ = lastPlusMs_;
        FlushPluses(pending);
    }
    // The first plus needs silence before it; the second and third need only come within the guard
    // time of the one before, as later ones were flushed above. A fourth plus falls through, and
    // all four are sent back as data.
    if (byte == '+' && pluses_ < 3 && (pluses_ > 0 || now >= lastDataMs_ + GuardMs())) {
        pluses_++;
        lastPlusMs_ = now;
        return;
    }
    // Withheld pluses go out ahead of this byte, so the stream keeps its order.
    FlushPluses(pending);
    // The network peer sends every byte straight back.
    pending.output.push_back(byte);
    lastDataMs_ = now;
}

void AtModem::CommandByte(uint8_t byte, Pending &pending)
{
    // Echo comes before any interpretation, so line ends and backspaces are echoed too.
    if (echo_) {
        pending.output.push_back(byte);
    }
    // The line end and backspace are compared before the control filter below, which would
    // otherwise discard their default values 13 and 8.
    if (byte == s_[kS3]) {
        std::string line;
        // Taking the text out of line_ leaves it empty for the next command, and a hang-up during
        // execution, which clears line_, cannot touch the line being run.
        line.swap(line_);
        ExecuteLine(line, pending);
        return;
    }
    if (byte == s_[kS5]) {
        if (!line_.empty()) {
            line_.pop_back();
        }
        return;
    }
    if (byte < 0x20 || byte >= 0x7F) {
        return;  // line feeds and other controls are not part of a command
    }
    // Accepts up to 257 characters and drops the rest; that extra one makes ExecuteLine answer
    // ERROR instead of running a truncated command.
    if (line_.size() <= kMaxLine) {
        line_.push_back(static_cast<char>(byte));
    }
}

void AtModem::ExecuteLine(const std::string &raw, Pending &pending)
{
    // Spaces go, letters become capitals - except inside quotes.
    std::string line;
    bool quoted = false;
    for (char c : raw) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (!quoted && c == ' ') {
            continue;
        }
        line.push_back(quoted ? c : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (line.size() < 2 || line[0] != 'A' || line[1] != 'T') {
        return;  // not a command line: the modem says nothing
    }
    // Checked after the AT prefix, so overlong text that is no command stays unanswered.
    if (raw.size() > kMaxLine) {
        SendResult(Result::Error, pending);
        return;
    }
    bool resultSent = false;
    if (!Execute(line.substr(2), pending, &resultSent)) {
        SendResult(Result::Error, pending);
    } else if (!resultSent) {
        SendResult(Result::Ok, pending);
    }
}

// Runs the commands from left to right and stops at the first bad one; what the earlier ones
// changed stays. A command that sends its own final result sets *resultSent and returns, dropping
// the rest of the line. An empty string succeeds, so a bare AT gets OK.
bool AtModem::Execute(const std::string &commands, Pending &pending, bool *resultSent)
{
    size_t i = 0;
    while (i < commands.size()) {
        char c = commands[i++];
        switch (c) {
        case ';':
            break;
        // A new setting already applies to this line's own result: V0 is answered with 0 and a
        // carriage return, and Q1 with nothing.
        case 'E':
        case 'V':
        case 'Q': {
            int n = Parameter(commands, &i);
            if (n > 1) {
                return false;
            }
            (c == 'E' ? echo_ : c == 'V' ? verbose_ : quiet_) = n == 1;
            break;
        }
        case 'Z':
            Parameter(commands, &i);
            // No NO CARRIER here, since the line's own result follows.
            HangUp(pending, false);
            Defaults();
            break;
        case 'L':
        case 'M':
        case 'X':
            Parameter(commands, &i);
            break;
        case '&': {
            if (i >= commands.size()) {
                return false;
            }
            char what = commands[i++];
            int n = Parameter(commands, &i);
            if (what == 'F') {
                if (n != 0) {
                    return false;
                }
                Defaults();
            } else if (what != 'C' && what != 'D' && what != 'K' && what != 'W') {
                return false;
            }
            break;
        }
        case 'S': {
            int reg = Parameter(commands, &i);
            // The registers are single bytes, so sizeof is also their count. A missing number
            // reads as register 0.
            if (reg >= static_cast<int>(sizeof s_) || i >= commands.size()) {
                return false;
            }
            if (commands[i] == '?') {
                i++;
                char text[8];
                std::snprintf(text, sizeof text, "%03u", s_[reg]);
                Info(text, pending);
            } else if (commands[i] == '=') {
                i++;
                size_t start = i;
                int value = Parameter(commands, &i);
                // An unchanged index means no digits followed the equals sign; without this check
                // S0= would silently store 0.
                if (i == start || value > 255) {
                    return false;
                }
                s_[reg] = static_cast<uint8_t>(value);
            } else {
                return false;
            }
            break;
        }
        case 'I':
            if (Parameter(commands, &i) > 3) {
                return false;
            }
            Info(kModel, pending);  // the model name starts with the maker's
            Info(std::string("Revision: ") + kRevision, pending);
            Info(std::string("IMEI: ") + kImei, pending);
            break;
        case 'H':
            if (Parameter(commands, &i) != 0) {
                return false;
            }
            if (carrier_) {
                // The hang-up's NO CARRIER is the final result here, in place of OK.
                HangUp(pending, true);
                *resultSent = true;
                return true;
            }
            break;
        case 'O':
            Parameter(commands, &i);
            SendResult(carrier_ ? Result::Connect : Result::NoCarrier, pending);
            online_ = carrier_;
            // Restarts the silence count, so time spent in command mode does not count toward the
            // next escape.
            lastDataMs_ = hooks_.nowMs ? hooks_.nowMs() : 0;
            *resultSent = true;
            return true;
        case 'A':
            *resultSent = true;
            if (ringing_ && !carrier_ && cfun_ == 1) {
                ringing_ = false;
                Connect(pending);
            } else {
                SendResult(Result::NoCarrier, pending);
            }
            return true;
        case 'D': {
            // The whole rest of the line is the number. For DT*99***1# the T is removed, and
            // *99***1# connects because it starts with *99 and ends with #.
            std::string number = commands.substr(i);
            if (!number.empty() && (number[0] == 'T' || number[0] == 'P')) {
                number.erase(0, 1);
            }
            // Dialling during a call gives ERROR through the caller, as *resultSent is still
            // false.
            if (carrier_) {
                return false;
            }
            *resultSent = true;
            // The packet service is the only thing this network answers.
            bool packet = number.rfind("*99", 0) == 0 && number.size() >= 4 && number.back() == '#';
            if (packet && cfun_ == 1) {
                Connect(pending);
            } else {
                SendResult(Result::NoCarrier, pending);
            }
            return true;
        }
        case '+': {
            // An extended command runs up to the next semicolon. In +CSQ;+CREG? the index is 1 and
            // the semicolon at 4, so four characters from 0 give +CSQ, and parsing goes on at 5.
            size_t end = commands.find(';', i);
            std::string command = commands.substr(i - 1, end == std::string::npos ? std::string::npos : end - i + 1);
            if (!Extended(command, pending)) {
                return false;
            }
            i = end == std::string::npos ? commands.size() : end + 1;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool AtModem::Extended(const std::string &command, Pending &pending)
{
    // Splits the name from its form: +CREG? is a read, +CREG=? a test, +CREG=2 a set with the
    // argument 2, and a bare name an action. Any other tail, such as ?1, matches none of the four.
    size_t at = command.find_first_of("=?");
    std::string name = command.substr(0, at);
    std::string rest = at == std::string::npos ? "" : command.substr(at);
    bool action = rest.empty();
    bool read = rest == "?";
    bool test = rest == "=?";
    bool set = !action && !read && !test && rest[0] == '=';
    std::string args = set ? rest.substr(1) : "";
    // Registration follows the radio mode directly: full function (1) means registered, and other
    // modes mean not.
    const bool registered = cfun_ == 1;

    auto identity = [&](const char *text) {
        if (action) {
            Info(text, pending);
            return true;
        }
        return test;
    };
    if (name == "+CGMI") {
        return identity(kManufacturer);
    }
    if (name == "+CGMM") {
        return identity(kModel);
    }
    if (name == "+CGMR") {
        return identity(kRevision);
    }
    if (name == "+CGSN") {
        return identity(kImei);
    }
    if (name == "+CIMI") {
        return identity(kImsi);
    }
    if (name == "+CPIN") {
        if (read) {
            Info("+CPIN: READY", pending);
        }
        // Any PIN is accepted, as the card reports READY regardless.
        return read || test || set;
    }
    if (name == "+CSQ") {
        if (action) {
            Info(registered ? "+CSQ: 20,99" : "+CSQ: 99,99", pending);
        } else if (test) {
            Info("+CSQ: (0-31,99),(0-7,99)", pending);
        }
        return action || test;
    }
    if (name == "+CREG" || name == "+CGREG") {
        int &mode = name == "+CREG" ? cregMode_ : cgregMode_;
        std::string prefix = name + ": ";
        if (read) {
            std::string text = prefix + std::to_string(mode) + "," + (registered ? "1" : "0");
            if (mode == 2 && registered) {
                text += ",\"00C3\",\"0000A13F\"";
            }
            Info(text, pending);
            return true;
        }
        if (test) {
            Info(prefix + "(0-2)", pending);
            return true;
        }
        // The mode is written straight into the member the name selected; a value outside 0 to 2
        // gives ERROR and keeps the old one.
        return set && Integer(args, 0, 2, &mode);
    }
    if (name == "+COPS") {
        if (read) {
            Info(registered ? std::string("+COPS: 0,0,\"") + kOperator + "\",2" : std::string("+COPS: 0"), pending);
            return true;
        }
        if (test) {
            Info(std::string("+COPS: (2,\"") + kOperator + "\",\"YKTEST\",\"00101\",2),,(0-4),(0-2)", pending);
            return true;
        }
        int mode = 0;
        // The mode is checked for range but not kept, so a read reports the same operator
        // afterwards.
        return set && Integer(Arguments(args)[0], 0, 4, &mode);
    }
    if (name == "+CGDCONT") {
        if (read) {
            for (const Context &context : contexts_) {
                Info("+CGDCONT: " + std::to_string(context.cid) + ",\"" + context.type + "\",\"" + context.apn +
                         "\",\"0.0.0.0\",0,0",
                     pending);
            }
            return true;
        }
        if (test) {
            Info("+CGDCONT: (1-16),\"IP\",,,(0-2),(0-4)", pending);
            Info("+CGDCONT: (1-16),\"IPV6\",,,(0-2),(0-4)", pending);
            return true;
        }
        if (!set) {
            return false;
        }
        std::vector<std::string> fields = Arguments(args);
        int cid = 0;
        if (!Integer(fields[0], 1, 16, &cid)) {
            return false;
        }
        // Removing the old entry first keeps each cid unique. A redefined context moves to the end
        // of the list, and with it in the read output.
        for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
            if (it->cid == cid) {
                contexts_.erase(it);
                break;
            }
        }
        if (fields.size() == 1) {
            return true;  // the context is undefined
        }
        const std::string &type = fields[1];
        // Quoted text keeps its case, so "ip" in quotes is refused while ip without quotes arrives
        // here as IP.
        if (type != "IP" && type != "IPV6" && type != "IPV4V6" && type != "PPP") {
            return false;
        }
        std::string apn = fields.size() > 2 ? fields[2] : "";
        if (apn.size() > 100) {
            return false;
        }
        contexts_.push_back(Context{cid, type, apn});
        return true;
    }
    if (name == "+CFUN") {
        if (read) {
            Info("+CFUN: " + std::to_string(cfun_), pending);
            return true;
        }
        if (test) {
            Info("+CFUN: (0,1,4),(0-1)", pending);
            return true;
        }
        std::vector<std::string> fields = Arguments(args);
        int fun = 0;
        int reset = 0;
        // The range check lets 2 and 3 through, so the supported modes are tested one by one. The
        // optional reset flag must be 0 or 1 and has no further effect.
        if (!set || !Integer(fields[0], 0, 4, &fun) || (fun != 0 && fun != 1 && fun != 4) || fields.size() > 2 ||
            (fields.size() == 2 && !Integer(fields[1], 0, 1, &reset))) {
            return false;
        }
        cfun_ = fun;
        if (fun != 1) {
            HangUp(pending, false);  // the radio is off: no call survives
        }
        return true;
    }
    return false;
}

void AtModem::Text(const std::string &text, Pending &pending)
{
    pending.output.insert(pending.output.end(), text.begin(), text.end());
}

// Information text is sent even in quiet mode, which silences result codes alone. The line end
// follows S3 and S4.
void AtModem::Info(const std::string &text, Pending &pending)
{
    const std::string crlf{static_cast<char>(s_[kS3]), static_cast<char>(s_[kS4])};
    Text(verbose_ ? crlf + text + crlf : text + crlf, pending);
}

void AtModem::SendResult(Result result, Pending &pending)
{
    if (quiet_) {
        return;
    }
    // Indexed by the Result value, which is also the numeric code, so this order must match the
    // enum. OK is sent as the word between line ends, or as 0 and a carriage return when not
    // verbose.
    static const char *const kWords[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR"};
    const std::string cr{static_cast<char>(s_[kS3])};
    const std::string crlf = cr + static_cast<char>(s_[kS4]);
    int code = static_cast<int>(result);
    Text(verbose_ ? crlf + kWords[code] + crlf : std::to_string(code) + cr, pending);
}

// Callers hold mutex_ and have checked that no call is up and the radio is on. Resetting the plus
// count and data time makes the first escape need a full guard time of silence after connecting.
void AtModem::Connect(Pending &pending)
{
    carrier_ = true;
    online_ = true;
    pluses_ = 0;
    lastDataMs_ = hooks_.nowMs ? hooks_.nowMs() : 0;
    pending.lines.emplace_back(true, false);
    SendResult(Result::Connect, pending);
}

void AtModem::HangUp(Pending &pending, bool report)
{
    // Cleared even without a call, so after Z or a radio-off a later A finds nothing to answer.
    ringing_ = false;
    if (!carrier_) {
        return;
    }
    carrier_ = false;
    online_ = false;
    pluses_ = 0;
    line_.clear();
    pending.lines.emplace_back(false, false);
    if (report) {
        SendResult(Result::NoCarrier, pending);
    }
}

}  // namespace yk::sim
