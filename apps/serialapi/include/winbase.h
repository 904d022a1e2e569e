/*
 * winbase.h - the Win32 communications API of our simulated system.
 *
 * The names, types, constants and signatures applications use on Windows
 * (CreateFile, ReadFile, WriteFile, the Comm functions, overlapped I/O,
 * GetLastError), declared from the documented interface. Calls become
 * requests of the host I/O manager: reads, writes, flushes and the serial
 * device controls, completed statuses mapped to Win32 error codes.
 *
 * Call from host threads (waits are kernel waits, so the virtual clock sees
 * them).
 *
 * Overlapped requests are finished with GetOverlappedResult: OVERLAPPED's
 * hEvent is not signalled (there are no event handles here). CancelIo
 * cancels every request of the handle, whichever thread started it.
 */
#pragma once

#include <ntddser.h>

EXTERN_C_START

typedef int BOOL, *PBOOL, *LPBOOL;
typedef DWORD *LPDWORD;
typedef WORD *LPWORD;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef HANDLE *LPHANDLE;
typedef const CHAR *LPCSTR;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

/* All bits set: the cast through LONG_PTR widens -1 to pointer size first. A failed CreateFile
   returns this value and not null, so a test against null misses the failure. */
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAXDWORD 0xFFFFFFFFu

/* Access, sharing, disposition and flags of CreateFile. */
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#endif
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
/* The one flag CreateFile looks at here. It settles for the life of the handle whether reads,
   writes, DeviceIoControl and WaitCommEvent may return before their request has ended.
   GENERIC_WRITE has the same value but belongs to the access parameter. */
#define FILE_FLAG_OVERLAPPED 0x40000000u

/* Error codes. */
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_BUSY 170L
#define ERROR_MORE_DATA 234L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_OPERATION_ABORTED 995L
/* From GetOverlappedResult: the request is still running and its result can be asked for again. */
#define ERROR_IO_INCOMPLETE 996L
/* Comes with a FALSE return but is not a failure: the request has started, and its result is
   collected later. */
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_DEVICE_REMOVED 1617L

/* The address of this structure identifies a pending request, so it has to stay in place, and not
   serve a second request, until the result is collected or the handle is closed. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      /* the request's status while and after it runs */
    ULONG_PTR InternalHigh;  /* bytes transferred */
    /* The offset does not reach the device: ReadFile and WriteFile hand the host only the buffer
       and its length. */
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* DCB */
typedef struct _DCB {
    /* GetCommState fills this in. SetCommState does not check it, and BuildCommDCB leaves it as
       the caller had it. */
    DWORD DCBlength;
    DWORD BaudRate;
    /* The bit-fields from here to fDummy2 add up to exactly 32 bits, so a change of one width has
       to be made good in fDummy2. */
    DWORD fBinary : 1;
    /* Follows from Parity: GetCommState and BuildCommDCB set it when Parity is not NOPARITY.
       SetCommState sends only Parity and ignores this flag. */
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    /* Two bits, because the RTS_CONTROL values run from 0 to 3. */
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    /* A WORD here but a LONG in the driver's SERIAL_HANDFLOW, so both limits are narrowed when
       they are read back. */
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    /* Holds a code and not a count: 0 means one stop bit, 1 means one and a half, 2 means two. */
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;

#define CBR_110 110
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000
#define CBR_256000 256000

/* These codes go to and from the driver unchanged, and the validity check of SetCommState takes
   SPACEPARITY as the highest. */
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

/* Copied byte for byte to and from SERIAL_TIMEOUTS, so the order and width of the fields must stay
   the same as there. */
typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

/* ClearCommError errors */
#define CE_RXOVER 0x0001
#define CE_OVERRUN 0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME 0x0008
#define CE_BREAK 0x0010

/* Filled by a byte copy of the driver's SERIAL_COMMPROP. Adding, moving or resizing a field here
   alone would shift what the caller reads. */
typedef struct _COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    /* Only this one element is copied, so provider data that runs past it does not reach the
       caller. */
    WCHAR wcProvChar[1];
} COMMPROP, *LPCOMMPROP;

#define SP_SERIALCOMM 0x00000001
#define PST_RS232 0x00000001
#define BAUD_USER 0x10000000

/* Events of SetCommMask / WaitCommEvent */
#define EV_RXCHAR 0x0001
/* SetCommMask and WaitCommEvent pass event masks through untranslated, so these bits have to equal
   the driver's own event bits. */
#define EV_RXFLAG 0x0002
#define EV_TXEMPTY 0x0004
#define EV_CTS 0x0008
#define EV_DSR 0x0010
#define EV_RLSD 0x0020
#define EV_BREAK 0x0040
#define EV_ERR 0x0080
#define EV_RING 0x0100
#define EV_PERR 0x0200
#define EV_RX80FULL 0x0400
#define EV_EVENT1 0x0800
#define EV_EVENT2 0x1000

/* GetCommModemStatus */
#define MS_CTS_ON 0x0010
#define MS_DSR_ON 0x0020
#define MS_RING_ON 0x0040
#define MS_RLSD_ON 0x0080

/* EscapeCommFunction */
#define SETXOFF 1
/* EscapeCommFunction uses these numbers as indexes into its table of control codes, so they must
   stay consecutive and in step with it. */
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define RESETDEV 7
#define SETBREAK 8
#define CLRBREAK 9

/* PurgeComm */
#define PURGE_TXABORT 0x0001
#define PURGE_RXABORT 0x0002
#define PURGE_TXCLEAR 0x0004
#define PURGE_RXCLEAR 0x0008

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
/* Writes the results of requests still pending into their OVERLAPPED structures, which therefore
   have to exist until this returns. */
BOOL CloseHandle(HANDLE hObject);
/* On an overlapped handle lpOverlapped is required, and the buffer must stay valid until the
   request has ended, not just until this returns. */
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL CancelIo(HANDLE hFile);

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB);
BOOL BuildCommDCBW(LPCWSTR lpDef, LPDCB lpDCB);
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
/* The mask is stored through lpEvtMask when the wait ends, so on an overlapped handle that
   variable has to outlive the call. */
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
BOOL SetCommBreak(HANDLE hFile);
BOOL ClearCommBreak(HANDLE hFile);
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL TransmitCommChar(HANDLE hFile, char cChar);
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);

/* Many calls here set the error on success too, so read it right after the call that failed. */
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

/* The Win32 error code for an NTSTATUS, as the system maps them. */
DWORD RtlNtStatusToDosError(NTSTATUS Status);

EXTERN_C_END
