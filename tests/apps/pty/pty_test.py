"""`ykmodem pty` used by pyserial, as a Linux dialer or data program uses a
serial port. Usage: pty_test.py LINK_DIR LOG_FILE (the pty command running)."""
import os
import sys
import threading
import time

import serial

link_dir, log_file = sys.argv[1], sys.argv[2]
failures = []


def check(what, condition):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def log_has(text, seconds=5.0):
    """Waits until the pty command's output holds `text`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(log_file) as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def answer(port, command, until=b"OK\r\n", seconds=3.0):
    """Sends an AT command line and reads until `until` (or time runs out)."""
    port.write(command + b"\r")
    got = b""
    end = time.monotonic() + seconds
    while until not in got and time.monotonic() < end:
        got += port.read(port.in_waiting or 1)
    return got


# The AT dialogue, a dial with data through the network, and the program
# closing the port: DTR drops and the modem hangs up.
modem = serial.Serial(os.path.join(link_dir, "COM5"), 115200, timeout=0.2)
check("AT answers OK", answer(modem, b"AT") == b"AT\r\r\nOK\r\n")
check("ATE0 answers OK", b"OK" in answer(modem, b"ATE0"))
check("+CGMI after ATE0 is not echoed", answer(modem, b"AT+CGMI") == b"\r\nYK\r\n\r\nOK\r\n")
check("+CSQ answers", b"+CSQ: 20,99" in answer(modem, b"AT+CSQ"))
check("ATZ answers OK", b"OK" in answer(modem, b"ATZ"))
check("an unknown command is an error", b"ERROR" in answer(modem, b"AT+NOPE", until=b"ERROR\r\n"))
check("the dial connects", b"CONNECT" in answer(modem, b"ATD*99#", until=b"CONNECT"))
modem.write(b"through the network\r\n")
echo = b""
end = time.monotonic() + 3
while b"\n" not in echo and time.monotonic() < end:
    echo += modem.read(64)
check("data comes back from the network", echo == b"through the network\r\n")
modem.close()
check("closing the pty drops DTR", log_has("COM5: closed by the program, DTR off"))
modem = serial.Serial(os.path.join(link_dir, "COM5"), 115200, timeout=0.2)
check("after the DTR drop the modem takes commands again", b"OK\r\n" in answer(modem, b"AT"))

# The program's termios settings become the driver's line settings; the
# pty command reads them back from the driver and prints them. (Linux ptys
# keep 8 data bits without parity: the kernel refuses PARENB on them.)
modem.baudrate = 9600
check("a speed change reaches the driver", log_has("COM5: line 9600 baud 8N1\n"))
modem.stopbits = serial.STOPBITS_TWO
modem.rtscts = True
check("stop bits and RTS/CTS reach the driver", log_has("COM5: line 9600 baud 8N2, RTS/CTS\n"))
modem.rtscts = False
modem.xonxoff = True
check("XON/XOFF reaches the driver", log_has("COM5: line 9600 baud 8N2, XON/XOFF\n"))
modem.baudrate = 57600
modem.xonxoff = False
modem.stopbits = serial.STOPBITS_ONE
check("and back", log_has("COM5: line 57600 baud 8N1\n"))
check("the port still answers at the new speed", b"OK\r\n" in answer(modem, b"AT"))
modem.close()

# 1 MiB of random bytes through the diagnostic port's loop, byte-exact and
# in order, read while it is written.
data = os.urandom(1 << 20)
diag = serial.Serial(os.path.join(link_dir, "COM6"), 921600, timeout=3)
received = bytearray()


def receive():
    while len(received) < len(data):
        chunk = diag.read(min(65536, len(data) - len(received)))
        if not chunk:
            return
        received.extend(chunk)


reader = threading.Thread(target=receive)
reader.start()
for offset in range(0, len(data), 4096 + 17):
    diag.write(data[offset:offset + 4096 + 17])
reader.join()
check("1 MiB comes back whole (got %d bytes)" % len(received), len(received) == len(data))
check("1 MiB comes back byte-exact, in order", bytes(received) == data)
diag.close()

# A program that writes and closes at once (a shell's `printf ... > COM6`):
# its bytes go to the port in its own session, and the next program, which
# sends nothing, receives nothing of them (the port loops them back).
for i in range(3):
    fd = os.open(os.path.join(link_dir, "COM6"), os.O_RDWR | os.O_NOCTTY)
    os.write(fd, b"left behind %d\n" % i)
    os.close(fd)
    time.sleep(0.3)
    after = serial.Serial(os.path.join(link_dir, "COM6"), 921600, timeout=0.5)
    stale = after.read(4096)
    after.close()
    check("a closing program's bytes stay out of the next session (got %r)" % stale, stale == b"")
    time.sleep(0.2)

sys.exit(1 if failures else 0)
