// The Comm functions: each is one or a few serial device controls, waited
// for even on an overlapped handle (WaitCommEvent excepted).
#include "requests.hpp"

#include <cstring>

using namespace yk::serialapi;

namespace {

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// For controls that carry no data either way. Control has set the last error by the time this
// returns.
BOOL Simple(HANDLE handle, ULONG code)
{
    return Control(handle, code, nullptr, 0, nullptr, 0);
}

// Why Windows refuses a DCB before anything reaches the port.
bool DcbValid(const DCB &dcb)
{
    // Parity and StopBits are unsigned codes starting at 0, so an upper bound is enough for them.
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        return false;
    }
    // 5 data bits go with 1 or 1.5 stop bits, 6 to 8 with 1 or 2.
    if (dcb.ByteSize == 5 && dcb.StopBits == TWOSTOPBITS) {
        return false;
    }
    if (dcb.ByteSize > 5 && dcb.StopBits == ONE5STOPBITS) {
        return false;
    }
    // With one character for both, XON could not be told from XOFF. It matters only when software
    // flow control is on, so a DCB with both characters 0 passes when it is off.
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar) {
        return false;
    }
    return true;
}

// The counterpart of DcbFlowFrom. Each flag added here needs its match there, or reading a port's
// state and setting it again would change the port.
SERIAL_HANDFLOW HandFlowOf(const DCB &dcb)
{
    // Starts with no bits set, and that is also how a disabled DTR or RTS is expressed: neither
    // has a bit of its own.
    SERIAL_HANDFLOW flow{};
    if (dcb.fOutxCtsFlow) {
        flow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    }
    if (dcb.fOutxDsrFlow) {
        flow.ControlHandShake |= SERIAL_DSR_HANDSHAKE;
    }
    // The fourth value that fits the two bits, 3, sets nothing and so acts as disabled.
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) {
        flow.ControlHandShake |= SERIAL_DTR_CONTROL;
    } else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        flow.ControlHandShake |= SERIAL_DTR_HANDSHAKE;
    }
    if (dcb.fDsrSensitivity) {
        flow.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
    }
    if (dcb.fAbortOnError) {
        flow.ControlHandShake |= SERIAL_ERROR_ABORT;
    }
    switch (dcb.fRtsControl) {
    case RTS_CONTROL_ENABLE:
        flow.FlowReplace |= SERIAL_RTS_CONTROL;
        break;
    case RTS_CONTROL_HANDSHAKE:
        flow.FlowReplace |= SERIAL_RTS_HANDSHAKE;
        break;
    case RTS_CONTROL_TOGGLE:
        // Toggle is the two RTS bits together, which DcbFlowFrom recognises as the whole of
        // SERIAL_RTS_MASK.
        flow.FlowReplace |= SERIAL_RTS_CONTROL | SERIAL_RTS_HANDSHAKE;
        break;
    default:
        break;
    }
    if (dcb.fOutX) {
        flow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
    }
    if (dcb.fInX) {
        flow.FlowReplace |= SERIAL_AUTO_RECEIVE;
    }
    if (dcb.fErrorChar) {
        flow.FlowReplace |= SERIAL_ERROR_CHAR;
    }
    if (dcb.fNull) {
        flow.FlowReplace |= SERIAL_NULL_STRIPPING;
    }
    if (dcb.fTXContinueOnXoff) {
        flow.FlowReplace |= SERIAL_XOFF_CONTINUE;
    }
    flow.XonLimit = static_cast<LONG>(dcb.XonLim);
    flow.XoffLimit = static_cast<LONG>(dcb.XoffLim);
    return flow;
}

// Writes only the flow control fields; GetCommState fills in the others itself.
void DcbFlowFrom(const SERIAL_HANDFLOW &flow, DCB *dcb)
{
    dcb->fOutxCtsFlow = (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (flow.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0;
    // DTR is a two-bit value and has to be compared as a whole. Both bits at once has no meaning
    // in a DCB and is read as disabled.
    switch (flow.ControlHandShake & SERIAL_DTR_MASK) {
    case SERIAL_DTR_CONTROL:
        dcb->fDtrControl = DTR_CONTROL_ENABLE;
        break;
    case SERIAL_DTR_HANDSHAKE:
        dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
        break;
    default:
        dcb->fDtrControl = DTR_CONTROL_DISABLE;
        break;
    }
    dcb->fDsrSensitivity = (flow.ControlHandShake & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (flow.ControlHandShake & SERIAL_ERROR_ABORT) != 0;
    switch (flow.FlowReplace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL:
        dcb->fRtsControl = RTS_CONTROL_ENABLE;
        break;
    case SERIAL_RTS_HANDSHAKE:
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
        break;
    case SERIAL_RTS_MASK:
        dcb->fRtsControl = RTS_CONTROL_TOGGLE;
        break;
    default:
        dcb->fRtsControl = RTS_CONTROL_DISABLE;
        break;
    }
    dcb->fOutX = (flow.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (flow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (flow.FlowReplace & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (flow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
    dcb->fTXContinueOnXoff = (flow.FlowReplace & SERIAL_XOFF_CONTINUE) != 0;
    // The limits lose their upper 16 bits here: a driver limit of 70000 would read back as 70000 -
    // 65536 = 4464.
    dcb->XonLim = static_cast<WORD>(flow.XonLimit);
    dcb->XoffLim = static_cast<WORD>(flow.XoffLimit);
}

}  // namespace

// Four queries make up one DCB. The first that fails ends the chain with its error already set,
// and the caller's DCB is written only after the fourth has succeeded.
extern "C" BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW flow{};
    if (!Control(hFile, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud) ||
        !Control(hFile, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &line, sizeof line) ||
        !Control(hFile, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars) ||
        !Control(hFile, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof flow)) {
        return FALSE;
    }
    // Zeroed first, so the reserved fields reach the caller as 0.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud.BaudRate;
    dcb.fBinary = 1;  // the only mode there is
    dcb.fParity = line.Parity != NOPARITY;
    dcb.ByteSize = line.WordLength;
    dcb.Parity = line.Parity;
    dcb.StopBits = line.StopBits;
    DcbFlowFrom(flow, &dcb);
    dcb.XonChar = static_cast<char>(chars.XonChar);
    dcb.XoffChar = static_cast<char>(chars.XoffChar);
    dcb.ErrorChar = static_cast<char>(chars.ErrorChar);
    dcb.EofChar = static_cast<char>(chars.EofChar);
    dcb.EvtChar = static_cast<char>(chars.EventChar);
    *lpDCB = dcb;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// Sends a DCB's settings: baud rate, line control, characters, handflow.
BOOL ApplySettings(HANDLE hFile, const DCB &dcb)
{
    // The break character has no place in a DCB: it is kept as it is.
    SERIAL_CHARS chars{};
    // The characters are set as one block, so the current block is read first and only the five
    // that a DCB knows are replaced.
    if (!Control(hFile, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars)) {
        return FALSE;
    }
    // The casts keep the bits: a char of -1 goes to the driver as 0xFF.
    chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
    chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
    chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
    chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
    chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);
    SERIAL_BAUD_RATE baud{dcb.BaudRate};
    SERIAL_LINE_CONTROL line{};
    line.StopBits = dcb.StopBits;
    line.Parity = dcb.Parity;
    line.WordLength = dcb.ByteSize;
    SERIAL_HANDFLOW flow = HandFlowOf(dcb);
    // Stops at the first control the port refuses. Those before it have taken effect by then, and
    // SetCommState has to undo them.
    if (!Control(hFile, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0) ||
        !Control(hFile, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0) ||
        !Control(hFile, IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars, nullptr, 0) ||
        !Control(hFile, IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow, nullptr, 0)) {
        return FALSE;
    }
    return TRUE;
}

// Sets the lines a DCB gives to the application itself.
BOOL ApplyLines(HANDLE hFile, const DCB &dcb)
{
    // Under handshake, or toggle for RTS, the driver moves the line by itself, so a set or clear
    // here would interfere. Only plain on and off are sent.
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE || dcb.fDtrControl == DTR_CONTROL_DISABLE) {
        if (!Simple(hFile, dcb.fDtrControl == DTR_CONTROL_ENABLE ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR)) {
            return FALSE;
        }
    }
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE) {
        if (!Simple(hFile, dcb.fRtsControl == RTS_CONTROL_ENABLE ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS)) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

// Validates the DCB, takes a snapshot of the port, sends the settings and then the DTR and RTS
// levels. The lines come last so that they are set under the new handshake mode.
extern "C" BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    // The null test has to stand first, because the validity check reads through the pointer.
    if (lpDCB == nullptr || !DcbValid(*lpDCB)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DCB previous{};
    // Taken before the first change. If even this fails, nothing has been sent that would need
    // undoing.
    if (!GetCommState(hFile, &previous)) {
        return FALSE;
    }
    if (!ApplySettings(hFile, *lpDCB) || !ApplyLines(hFile, *lpDCB)) {
        // A setting the port refused leaves the port as it was, not half
        // changed; the caller gets the first refusal's error. The lines are
        // left alone: the previous DCB does not say where the application
        // has put them since.
        DWORD error = GetLastError();
        // If, say, the baud rate was accepted and the line control refused, this puts the old rate
        // back. Its controls overwrite the last error, which is why the error was saved first. Its
        // own result is not looked at.
        ApplySettings(hFile, previous);
        return Fail(error);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SERIAL_TIMEOUTS timeouts{};
    if (!Control(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts, sizeof timeouts)) {
        return FALSE;
    }
    // This compares sizes only. The copy also relies on both structures having their fields in the
    // same order.
    static_assert(sizeof(SERIAL_TIMEOUTS) == sizeof(COMMTIMEOUTS));
    std::memcpy(lpCommTimeouts, &timeouts, sizeof timeouts);
    return TRUE;
}

// The values are not checked here; the driver's answer decides, and its error reaches the caller.
extern "C" BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SERIAL_TIMEOUTS timeouts{};
    std::memcpy(&timeouts, lpCommTimeouts, sizeof timeouts);
    return Control(hFile, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
}

// The mask can live on the stack, here and in the similar functions, because Control does not
// return before the request has ended.
extern "C" BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    ULONG mask = dwEvtMask;
    return Control(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
}

extern "C" BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    if (lpEvtMask == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ULONG mask = 0;
    if (!Control(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask)) {
        return FALSE;
    }
    *lpEvtMask = mask;
    return TRUE;
}

// Goes through Issue and not Control, since Control would wait even on an overlapped handle. There
// the call can return with ERROR_IO_PENDING; on any other handle it blocks until the wait ends.
extern "C" BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    if (lpEvtMask == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The event mask is written when the wait ends, however long after.
    DWORD ignored = 0;
    // Issue does not keep the address of the byte count and runs the lambda before it returns, so
    // the local variable and the captures by reference last long enough.
    return Issue(
        hFile,
        [&](yk::host::FileHandle file) {
            return yk::host::StartDeviceIoControl(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask,
                                                  sizeof(DWORD));
        },
        &ignored, lpOverlapped);
}

extern "C" BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    if (lpModemStat == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The driver's word also has change bits in its lower half: 0x33 is cut down to 0x30, meaning
    // CTS and DSR are on.
    ULONG status = 0;
    if (!Control(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status)) {
        return FALSE;
    }
    // Only the line levels; the delta bits are the driver's business.
    *lpModemStat = status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    return TRUE;
}

extern "C" BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    // Indexed by the function number itself: SETXOFF is 1 and CLRBREAK is 9. Slot 0 is a filler
    // that keeps the two in step.
    static const ULONG kCodes[] = {
        0,
        IOCTL_SERIAL_SET_XOFF,
        IOCTL_SERIAL_SET_XON,
        IOCTL_SERIAL_SET_RTS,
        IOCTL_SERIAL_CLR_RTS,
        IOCTL_SERIAL_SET_DTR,
        IOCTL_SERIAL_CLR_DTR,
        IOCTL_SERIAL_RESET_DEVICE,
        IOCTL_SERIAL_SET_BREAK_ON,
        IOCTL_SERIAL_SET_BREAK_OFF,
    };
    // Ten entries, so 1 to 9 are accepted. Zero needs its own test because its slot holds no
    // control code.
    if (dwFunc == 0 || dwFunc >= sizeof kCodes / sizeof kCodes[0]) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Simple(hFile, kCodes[dwFunc]);
}

// Sends the same control as EscapeCommFunction with SETBREAK, and ClearCommBreak the same as
// CLRBREAK.
extern "C" BOOL SetCommBreak(HANDLE hFile)
{
    return Simple(hFile, IOCTL_SERIAL_SET_BREAK_ON);
}

extern "C" BOOL ClearCommBreak(HANDLE hFile)
{
    return Simple(hFile, IOCTL_SERIAL_SET_BREAK_OFF);
}

// The flags are passed on as given, so a bad combination is for the driver to refuse.
extern "C" BOOL PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    ULONG mask = dwFlags;
    return Control(hFile, IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0);
}

// Either pointer may be null when the caller does not want that half. The status control is sent
// even when both are.
extern "C" BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    SERIAL_STATUS status{};
    if (!Control(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status)) {
        return FALSE;
    }
    if (lpErrors != nullptr) {
        DWORD errors = 0;
        // The driver's error bits and the CE_ bits are laid out differently, so each is translated
        // by name; copying the word would report the wrong errors.
        errors |= (status.Errors & SERIAL_ERROR_QUEUEOVERRUN) ? CE_RXOVER : 0;
        errors |= (status.Errors & SERIAL_ERROR_OVERRUN) ? CE_OVERRUN : 0;
        errors |= (status.Errors & SERIAL_ERROR_PARITY) ? CE_RXPARITY : 0;
        errors |= (status.Errors & SERIAL_ERROR_FRAMING) ? CE_FRAME : 0;
        errors |= (status.Errors & SERIAL_ERROR_BREAK) ? CE_BREAK : 0;
        *lpErrors = errors;
    }
    if (lpStat != nullptr) {
        // Built aside and copied whole, so the reserved bits are 0 and no flag from an earlier
        // call remains.
        COMSTAT stat{};
        stat.fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
        stat.fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
        stat.fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
        stat.fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
        stat.fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        stat.fEof = status.EofReceived != 0;
        stat.fTxim = status.WaitForImmediate != 0;
        stat.cbInQue = status.AmountInInQueue;
        stat.cbOutQue = status.AmountInOutQueue;
        *lpStat = stat;
    }
    return TRUE;
}

// Returns when the driver has finished the request, so the character can be sent from a local
// variable.
extern "C" BOOL TransmitCommChar(HANDLE hFile, char cChar)
{
    UCHAR c = static_cast<UCHAR>(cChar);
    return Control(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, nullptr, 0);
}

extern "C" BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    // Filled by position: the input size comes first, then the output size.
    SERIAL_QUEUE_SIZE sizes{dwInQueue, dwOutQueue};
    return Control(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes, nullptr, 0);
}

// The caller's structure is written only when the query succeeds, and then completely.
extern "C" BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp)
{
    if (lpCommProp == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SERIAL_COMMPROP prop{};
    if (!Control(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &prop, sizeof prop)) {
        return FALSE;
    }
    static_assert(sizeof(SERIAL_COMMPROP) == sizeof(COMMPROP));
    std::memcpy(lpCommProp, &prop, sizeof prop);
    return TRUE;
}
