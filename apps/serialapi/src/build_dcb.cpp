// BuildCommDCB: the mode strings of the system's "mode" command, in the old
// form ("96,n,8,1", "COM1:9600,e,7,2,x") and the new one
// ("baud=9600 parity=n data=8 stop=1 xon=on dtr=hs").
#include "winbase.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The parsers compare with lower-case words only, so this is what makes "COM1:96,N" acceptable.
// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string Lower(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Accepts plain decimal digits only: no sign, blank or suffix. On failure the caller's value is
// left untouched.
bool Number(const std::string &text, DWORD *value)
{
    // Ten digits is the length of 4294967295, the largest DWORD. The limit also keeps the 64-bit
    // sum below from overflowing.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    unsigned long long n = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Ten digits can still be too large: "4294967296" gets this far and is refused here.
    if (n > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<DWORD>(n);
    return true;
}

// The old form's two-digit rates stand for the usual speeds.
DWORD Baud(DWORD value)
{
    // Both forms go through this table, so "baud=96" means 9600 as well. A rate that is not an
    // abbreviation, such as 9600, passes through unchanged.
    switch (value) {
    case 11: return 110;
    case 15: return 150;
    case 30: return 300;
    case 60: return 600;
    case 12: return 1200;
    case 24: return 2400;
    case 48: return 4800;
    case 96: return 9600;
    case 19: return 19200;
    default: return value;
    }
}

// The position of the letter in kLetters picks the code at the same position in kCodes: "e" is at
// index 2 and gives EVENPARITY. The two lists must be kept in the same order.
bool Parity(const std::string &text, BYTE *parity)
{
    static const char kLetters[] = "noems";  // NOPARITY .. SPACEPARITY order
    if (text.size() != 1) {
        return false;
    }
    const char *at = std::strchr(kLetters, text[0]);
    // strchr also finds the terminating zero, which would give index 5, one past the end of
    // kCodes; hence the separate test for a zero character.
    if (at == nullptr || text[0] == 0) {
        return false;
    }
    static const BYTE kCodes[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    *parity = kCodes[at - kLetters];
    return true;
}

// Checks the spelling only. Whether the stop bits suit the data bits is decided later, when
// SetCommState is given the DCB.
bool StopBits(const std::string &text, BYTE *stop)
{
    if (text == "1") {
        *stop = ONESTOPBIT;
    } else if (text == "1.5") {
        *stop = ONE5STOPBITS;
    } else if (text == "2") {
        *stop = TWOSTOPBITS;
    } else {
        return false;
    }
    return true;
}

bool Data(const std::string &text, BYTE *data)
{
    DWORD value = 0;
    if (!Number(text, &value) || value < 5 || value > 8) {
        return false;
    }
    *data = static_cast<BYTE>(value);
    return true;
}

// The result is left alone when the text is neither word. Callers start from false and drop their
// working copy when this fails.
bool OnOff(const std::string &text, bool *on)
{
    if (text == "on") {
        *on = true;
    } else if (text == "off") {
        *on = false;
    } else {
        return false;
    }
    return true;
}

// No flow control still leaves DTR and RTS switched on: a peer that watches these lines would
// otherwise hold back its data.
void NoFlowControl(DCB *dcb)
{
    dcb->fInX = 0;
    dcb->fOutX = 0;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
}

// Empty parts are kept: "96,,8" gives "96", "" and "8", so the old form's fields keep their
// positions. There is at least one part even for empty text, which is why fields[0] can be read
// without a check.
std::vector<std::string> Split(const std::string &text, const char *separators)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (std::strchr(separators, c) != nullptr) {
            parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    parts.push_back(part);
    return parts;
}

// Strips blanks and tabs at both ends. For "  8 " the first and last kept positions are both 2, so
// the length is 2 - 2 + 1 = 1.
std::string Trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// "96,n,8,1[,x|p]": rate, then optional parity, data bits, stop bits and
// flow control.
bool OldForm(const std::string &text, DCB *dcb)
{
    std::vector<std::string> fields = Split(text, ",");
    if (fields.size() > 5) {
        return false;
    }
    // The fields are applied to a copy, so a bad field late in the string leaves the caller's DCB
    // as it was.
    DCB out = *dcb;
    DWORD rate = 0;
    if (!Number(Trim(fields[0]), &rate) || rate == 0) {
        return false;
    }
    out.BaudRate = Baud(rate);
    bool stopGiven = false;
    for (size_t i = 1; i < fields.size(); i++) {
        std::string field = Trim(fields[i]);
        // A skipped parity or data field keeps what the DCB already held. Skipped stop bits and
        // flow control get their defaults after the loop.
        if (field.empty()) {
            continue;
        }
        bool ok = true;
        switch (i) {
        case 1:
            ok = Parity(field, &out.Parity);
            out.fParity = out.Parity != NOPARITY;
            break;
        case 2:
            ok = Data(field, &out.ByteSize);
            break;
        case 3:
            ok = StopBits(field, &out.StopBits);
            stopGiven = true;
            break;
        case 4:
            // Starting from no flow control makes "x" or "p" replace whatever the DCB held, not
            // add to it.
            NoFlowControl(&out);
            if (field == "x") {
                out.fInX = 1;
                out.fOutX = 1;
            } else if (field == "p") {
                out.fOutxCtsFlow = 1;
                out.fOutxDsrFlow = 1;
                out.fDtrControl = DTR_CONTROL_HANDSHAKE;
                out.fRtsControl = RTS_CONTROL_HANDSHAKE;
            } else {
                ok = false;
            }
            break;
        }
        if (!ok) {
            return false;
        }
    }
    // Without a flow control field the old form turns flow control off: "96,n,8,1" clears XON/XOFF
    // even if the DCB had it set. The new form leaves it alone.
    if (fields.size() < 5 || Trim(fields[4]).empty()) {
        NoFlowControl(&out);
    }
    // Tested after the rate has been expanded, so "11,e,7" becomes 110 and gets two stop bits,
    // while "96" gets one.
    if (!stopGiven) {
        out.StopBits = out.BaudRate == 110 ? TWOSTOPBITS : ONESTOPBIT;
    }
    *dcb = out;
    return true;
}

// "baud=9600 parity=n data=8 stop=1 to=on xon=on odsr=on octs=on dtr=hs
// rts=hs idsr=on", any subset in any order.
bool NewForm(const std::string &text, DCB *dcb)
{
    // A key that is not mentioned keeps its value from the caller's DCB; as in the old form,
    // nothing is written back on failure.
    DCB out = *dcb;
    bool stopGiven = false;
    bool baudGiven = false;
    bool any = false;
    for (const std::string &word : Split(text, " \t")) {
        // Two blanks in a row produce an empty word, which is no error.
        if (word.empty()) {
            continue;
        }
        size_t equals = word.find('=');
        // Blanks around the equals sign are refused: "parity = n" splits into three words, and the
        // first has no equals sign.
        if (equals == std::string::npos) {
            return false;
        }
        std::string key = word.substr(0, equals);
        std::string value = word.substr(equals + 1);
        bool on = false;
        bool ok = true;
        if (key == "baud") {
            DWORD rate = 0;
            // When the number is bad, rate stays 0 and so does the baud rate below, but that copy
            // is dropped because ok is false.
            ok = Number(value, &rate) && rate != 0;
            out.BaudRate = Baud(rate);
            baudGiven = true;
        } else if (key == "parity") {
            ok = Parity(value, &out.Parity);
            out.fParity = out.Parity != NOPARITY;
        } else if (key == "data") {
            ok = Data(value, &out.ByteSize);
        } else if (key == "stop") {
            ok = StopBits(value, &out.StopBits);
            stopGiven = true;
        } else if (key == "to") {
            // The value is checked for spelling and then dropped, since a DCB has no field for it.
            ok = OnOff(value, &on);  // the infinite time-out is a time-outs matter
        } else if (key == "xon") {
            // One key sets both directions, so the new form cannot turn on XON/XOFF for input or
            // output alone.
            ok = OnOff(value, &on);
            out.fInX = on;
            out.fOutX = on;
        } else if (key == "odsr") {
            ok = OnOff(value, &on);
            out.fOutxDsrFlow = on;
        } else if (key == "octs") {
            ok = OnOff(value, &on);
            out.fOutxCtsFlow = on;
        } else if (key == "idsr") {
            ok = OnOff(value, &on);
            out.fDsrSensitivity = on;
        } else if (key == "dtr") {
            if (value == "hs") {
                out.fDtrControl = DTR_CONTROL_HANDSHAKE;
            } else {
                ok = OnOff(value, &on);
                out.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
            }
        } else if (key == "rts") {
            if (value == "hs") {
                out.fRtsControl = RTS_CONTROL_HANDSHAKE;
            } else if (value == "tg") {
                out.fRtsControl = RTS_CONTROL_TOGGLE;
            } else {
                ok = OnOff(value, &on);
                out.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            return false;
        }
        any = true;
    }
    if (!any) {
        return false;
    }
    // As the mode command does: 110 bit/s goes with 2 stop bits unless told.
    if (!stopGiven && baudGiven && out.BaudRate == 110) {
        // Applies only if this string set the rate: "baud=11" gives two stop bits, but "data=7" on
        // a DCB already at 110 keeps the stop bits it has.
        out.StopBits = TWOSTOPBITS;
    }
    *dcb = out;
    return true;
}

}  // namespace

// Works on memory only; the port is not touched until the DCB is given to SetCommState.
extern "C" BOOL BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB)
{
    if (lpDef == nullptr || lpDCB == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text = Trim(Lower(lpDef));
    // An optional device name in front: "COM1:" or "COM1 ".
    if (text.rfind("com", 0) == 0) {
        // Skips the digits after "com". For "com1:9600,n" the end is 4, at the colon, and "9600,n"
        // is left. Without a digit, as in "com:96", nothing is removed and the parser refuses the
        // text.
        size_t end = 3;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
            end++;
        }
        if (end > 3 && end < text.size() && (text[end] == ':' || text[end] == ' ')) {
            text = Trim(text.substr(end + 1));
        } else if (end > 3 && end == text.size()) {
            // A device name alone carries no settings; the empty text is refused below.
            text.clear();
        }
    }
    // An equals sign anywhere selects the new form, so one string cannot mix the two.
    bool ok = text.find('=') != std::string::npos ? NewForm(text, lpDCB) : (!text.empty() && OldForm(text, lpDCB));
    if (!ok) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Narrows the text and leaves the parsing, and the check for a null lpDCB, to BuildCommDCBA.
extern "C" BOOL BuildCommDCBW(LPCWSTR lpDef, LPDCB lpDCB)
{
    if (lpDef == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    for (const WCHAR *c = lpDef; *c != 0; c++) {
        // The mode syntax is plain ASCII, and the cast to char below would turn other characters
        // into different ones.
        if (*c >= 0x80) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        text.push_back(static_cast<char>(*c));
    }
    return BuildCommDCBA(text.c_str(), lpDCB);
}
