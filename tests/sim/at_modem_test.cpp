// The AT command interpreter on its own: a dialogue table (what the
// terminal types, what the modem answers, byte for byte), echo and result
// formats, the escape guard time on a hand-moved clock, calls and the lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yk/sim/at_modem.hpp"

namespace yk::sim {
namespace {

// A modem together with what its hooks touch. The hooks capture this, so a Terminal must stay
// where it was built and not be copied or moved. The clock and the two logs are declared before
// the modem, so they exist before it and outlive it.
struct Terminal {
    uint64_t now = 1000000;
    std::string received;
    // One (carrier, ring) pair for each report of the lines, oldest first.
    std::vector<std::pair<bool, bool>> lines;
    AtModem modem{AtModem::Hooks{
        [this](std::span<const uint8_t> bytes) { received.append(bytes.begin(), bytes.end()); },
        [this](bool carrier, bool ring) { lines.emplace_back(carrier, ring); },
        [this] { return now; },
    }};

    // Types `text` and returns what came back.
    std::string Type(const std::string &text)
    {
        received.clear();
        // The length is passed along, so zero bytes inside the text reach the modem too.
        modem.Input(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        return received;
    }
    // Types without forgetting what came back before.
    void Put(const std::string &text)
    {
        modem.Input(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    }
    void Wait(uint64_t ms)
    {
        now += ms;
        // Time passes only through here, and the modem acts on it only when polled. Poll runs
        // once, and only if a deadline is set and has been reached, so waiting 999 ms for a
        // deadline 1000 ms away does nothing.
        if (auto deadline = modem.Deadline(); deadline && *deadline <= now) {
            modem.Poll();
        }
    }
};

TEST(AtModem, AnswersTheDialoguesOfADialer)
{
    struct Row {
        const char *typed;
        const char *answer;  // echo off: the answer alone
    };
    // The rows run in order on one modem, and settings carry over. After AT+CREG=2 the later
    // AT+CREG? answers show mode 2, even after ATZ and AT&F. Both of those rows turn echo off
    // again on the same line, because a reset brings it back. AT+CFUN=0 takes away signal and
    // registration until AT+CFUN=1,0. The dial that connects must stay last, since anything typed
    // after it would be data.
    const Row rows[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},
        {"aT  \r", "\r\nOK\r\n"},
        {"ATI\r", "\r\nYK 3G modem\r\n\r\nRevision: YK3G-1.4.006X\r\n\r\nIMEI: 356938035643809\r\n\r\nOK\r\n"},
        {"AT+CGMI\r", "\r\nYK\r\n\r\nOK\r\n"},
        {"AT+CGMM\r", "\r\nYK 3G modem\r\n\r\nOK\r\n"},
        {"AT+CGMR\r", "\r\nYK3G-1.4.006X\r\n\r\nOK\r\n"},
        {"AT+CGSN\r", "\r\n356938035643809\r\n\r\nOK\r\n"},
        {"AT+CIMI\r", "\r\n001010123456789\r\n\r\nOK\r\n"},
        {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CSQ\r", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+CSQ=?\r", "\r\n+CSQ: (0-31,99),(0-7,99)\r\n\r\nOK\r\n"},
        {"AT+CREG?\r", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+CREG=2\r", "\r\nOK\r\n"},
        {"AT+CREG?\r", "\r\n+CREG: 2,1,\"00C3\",\"0000A13F\"\r\n\r\nOK\r\n"},
        {"AT+CREG=3\r", "\r\nERROR\r\n"},
        {"AT+CGREG?\r", "\r\n+CGREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+COPS?\r", "\r\n+COPS: 0,0,\"YK Test Network\",2\r\n\r\nOK\r\n"},
        {"AT+CGDCONT=1,\"IP\",\"Internet.Example\"\r", "\r\nOK\r\n"},
        {"AT+CGDCONT?\r", "\r\n+CGDCONT: 1,\"IP\",\"Internet.Example\",\"0.0.0.0\",0,0\r\n\r\nOK\r\n"},
        {"AT+CGDCONT=17,\"IP\",\"x\"\r", "\r\nERROR\r\n"},
        {"AT+CGDCONT=2,\"X25\",\"x\"\r", "\r\nERROR\r\n"},
        {"AT+CFUN?\r", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
        {"AT+CFUN=2\r", "\r\nERROR\r\n"},
        {"AT+CGMI;+CGMM\r", "\r\nYK\r\n\r\nYK 3G modem\r\n\r\nOK\r\n"},
        {"ATZE0\r", "\r\nOK\r\n"},
        {"AT&F E0 V1 &D2 &C1 S0=0\r", "\r\nOK\r\n"},
        {"ATS12?\r", "\r\n050\r\n\r\nOK\r\n"},
        {"ATS99=1\r", "\r\nERROR\r\n"},
        {"ATH\r", "\r\nOK\r\n"},
        {"ATO\r", "\r\nNO CARRIER\r\n"},
        {"ATA\r", "\r\nNO CARRIER\r\n"},
        {"ATD555123\r", "\r\nNO CARRIER\r\n"},
        {"ATJ\r", "\r\nERROR\r\n"},
        {"AT+FOO\r", "\r\nERROR\r\n"},
        {"AT+CGMI;J\r", "\r\nYK\r\n\r\nERROR\r\n"},
        {"hello\r", ""},
        {"ATX\bE0\r", "\r\nOK\r\n"},
        {"AT+CFUN=0\r", "\r\nOK\r\n"},
        {"AT+CSQ\r", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n"},
        {"AT+CREG?\r", "\r\n+CREG: 2,0\r\n\r\nOK\r\n"},
        {"ATD*99#\r", "\r\nNO CARRIER\r\n"},
        {"AT+CFUN=1,0\r", "\r\nOK\r\n"},
        {"ATD*99***1#\r", "\r\nCONNECT\r\n"},
    };
    Terminal t;
    // The echo of this line itself is thrown away with the result of Type.
    t.Type("ATE0\r");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(t.Type(row.typed), row.answer);
    }
    EXPECT_TRUE(t.modem.Online());
}

TEST(AtModem, EchoAndResultFormatsFollowEVAndQ)
{
    Terminal t;
    EXPECT_EQ(t.Type("AT\r"), "AT\r\r\nOK\r\n") << "echo is on after power-up";
    // The new format already applies to the result of the line that sets it: the digit 0 and a
    // carriage return in place of OK.
    EXPECT_EQ(t.Type("ATV0\r"), "ATV0\r0\r");
    // Information text loses the line break before it but keeps the one after it.
    EXPECT_EQ(t.Type("AT+CGMI\r"), "AT+CGMI\rYK\r\n0\r");
    EXPECT_EQ(t.Type("ATJ\r"), "ATJ\r4\r");
    EXPECT_EQ(t.Type("ATE0\r"), "ATE0\r0\r") << "the line that turns echo off is echoed";
    EXPECT_EQ(t.Type("AT\r"), "0\r");
    // Q1 silences its own result as well.
    EXPECT_EQ(t.Type("ATQ1\r"), "");
    EXPECT_EQ(t.Type("AT+CGMI\r"), "YK\r\n") << "quiet: information, no result";
    EXPECT_EQ(t.Type("ATZ\r"), "\r\nOK\r\n") << "ATZ restores V1 Q0 (and E1, for the next line)";
    // Echo byte by byte, as typed.
    std::string typed;
    for (char c : std::string("AT\r")) {
        // Type forgets earlier output, so the pieces are joined here: "A", "T", then the echoed
        // return together with the result.
        typed += t.Type(std::string(1, c));
    }
    EXPECT_EQ(typed, "AT\r\r\nOK\r\n");
}

TEST(AtModem, DataModeEchoesThroughTheNetworkAndTheEscapeNeedsItsGuardTimes)
{
    Terminal t;
    t.Type("ATE0\r");
    EXPECT_EQ(t.Type("ATD*99#\r"), "\r\nCONNECT\r\n");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines.back(), std::make_pair(true, false)) << "carrier detect raised";
    EXPECT_TRUE(t.modem.Online());
    // The length is given because the text contains a zero byte, which would otherwise end it
    // after three characters. The single plus followed by x must not count as an escape.
    std::string binary("AT\r\0\xFF+x", 7);
    EXPECT_EQ(t.Type(binary), binary) << "data, commands included, comes back as it is";

    struct Case {
        // Silence in milliseconds before the first plus, between one plus and the next, and after
        // the last.
        uint64_t before, between, after;
        bool escapes;
    };
    const Case cases[] = {
        {1000, 0, 1000, true},     // guard, +++, guard
        {999, 0, 1000, false},     // too soon after data
        {1000, 0, 999, false},     // data within the guard after
        {1000, 1000, 1000, false}, // pluses too far apart
        {5000, 100, 2000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.between) + "/" + std::to_string(c.after));
        // A byte of data starts the silence at zero, so each case is timed from here and not from
        // the end of the case before.
        t.Type("z");
        t.Wait(c.before);
        // Drops the echo of the z, so that what is compared begins with the pluses.
        t.received.clear();
        t.Put("+");
        t.Wait(c.between);
        t.Put("+");
        t.Wait(c.between);
        t.Put("+");
        t.Wait(c.after);
        // Copied now because Type below clears it. The pluses may come back during the waits or
        // only once y arrives, and the joined text covers both.
        std::string got = t.received;
        if (c.escapes) {
            // No pluses in the answer: the modem held them back until the guard time had decided
            // that they were an escape.
            EXPECT_EQ(got, "\r\nOK\r\n");
            EXPECT_FALSE(t.modem.Online());
            EXPECT_TRUE(t.modem.Carrier()) << "the call stays up";
            EXPECT_EQ(t.Type("AT+CSQ\r"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
            // Back to data mode, which the next case and the hang-up after the loop rely on.
            EXPECT_EQ(t.Type("ATO\r"), "\r\nCONNECT\r\n");
            EXPECT_TRUE(t.modem.Online());
        } else {
            got += t.Type("y");
            EXPECT_EQ(got, "+++y") << "the pluses were data";
            EXPECT_TRUE(t.modem.Online());
        }
    }
    // Escape, then hang up.
    t.Wait(1000);
    // Three pluses in a single write count the same as three separate ones.
    t.Type("+++");
    t.received.clear();
    t.Wait(1000);
    EXPECT_EQ(t.received, "\r\nOK\r\n");
    t.lines.clear();
    EXPECT_EQ(t.Type("ATH\r"), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(t.modem.Carrier());
    EXPECT_EQ(t.lines, (std::vector<std::pair<bool, bool>>{{false, false}})) << "carrier detect dropped";
    // The same command returned to the call earlier. After the hang-up there is no call to return
    // to.
    EXPECT_EQ(t.Type("ATO\r"), "\r\nNO CARRIER\r\n");
}

TEST(AtModem, IncomingCallsRingAndDtrDropHangsUp)
{
    Terminal t;
    t.Type("ATE0\r");
    t.received.clear();
    t.modem.IncomingCall();
    EXPECT_EQ(t.received, "\r\nRING\r\n");
    // Ring goes up and straight down again, with no carrier in either report.
    EXPECT_EQ(t.lines, (std::vector<std::pair<bool, bool>>{{false, true}, {false, false}})) << "a ring pulse";
    t.lines.clear();
    // ATA connects only because a call is waiting. In the dialogue table, with none, it answers NO
    // CARRIER.
    EXPECT_EQ(t.Type("ATA\r"), "\r\nCONNECT\r\n");
    EXPECT_EQ(t.lines, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_EQ(t.Type("ping"), "ping");
    t.received.clear();
    t.modem.IncomingCall();
    EXPECT_EQ(t.received, "") << "busy: no second call";
    t.lines.clear();
    // Ends the call from data mode without an escape sequence, and the modem takes commands again.
    t.modem.SetDtr(false);
    EXPECT_EQ(t.received, "\r\nNO CARRIER\r\n");
    EXPECT_EQ(t.lines, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_FALSE(t.modem.Online());
    // DTR has not been raised again, so commands are answered with it low.
    EXPECT_EQ(t.Type("AT\r"), "\r\nOK\r\n") << "commands again";
    t.received.clear();
    t.modem.SetDtr(false);
    EXPECT_EQ(t.received, "") << "no call: nothing to end";
    // A line too long for the modem.
    EXPECT_EQ(t.Type("AT" + std::string(300, 'E') + "\r"), "\r\nERROR\r\n");
}

}  // namespace
}  // namespace yk::sim
