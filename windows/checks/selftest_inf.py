#!/usr/bin/env python3
"""Shows that check_inf.py refuses broken INF files.

Each case changes one text of a real INF of the driver and states the fault
the check must report (None: the changed file is still accepted).
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_inf  # noqa: E402

PORT = "ykport.inf"
MODEM = "ykmdm.inf"

# (case, INF, text, replacement, expected fault)
CASES = [
    ("the ports INF as shipped", PORT, None, None, None),
    ("the modem INF as shipped", MODEM, None, None, None),
    ("a continuation line", PORT, "HKR,,YKDriverL2Buffers,0x00010001,6", "HKR,,YKDriverL2Buffers, \\\n 0x00010001,6",
     None),
    ("unbalanced quotes", PORT, 'Signature="$WINDOWS NT$"', 'Signature="$WINDOWS NT$', "unbalanced quotes"),
    ("an undefined string", PORT, "1=%DiskName%", "1=%DiskLabel%", "%DiskLabel% is not defined"),
    ("an entry outside any section", PORT, "[Version]", "Signature=1\n[Version]", "entry outside any section"),
    ("a section twice", PORT, "[Strings]", "[DestinationDirs]\n[Strings]", "appears twice"),
    ("a missing section", PORT, "[YkModem_Files]", "[YkModem_Other]", "names [YkModem_Files], which is missing"),
    ("a class GUID of another class", MODEM, "{4D36E96D-E325-11CE-BFC1-08002BE10318}",
     "{4D36E978-E325-11CE-BFC1-08002BE10318}", "is not the GUID of class Modem"),
    ("a class the driver does not serve", PORT, "Class=Ports", "Class=Net", "Class must be one the driver serves"),
    ("a version that is not numeric", PORT, "12/15/2026,1.4.6.0", "12/15/2026,1.4.006X", "DriverVer version"),
    ("no x64 models", MODEM, "%Manufacturer%=YkModem,NTamd64", "%Manufacturer%=YkModem", "no NTamd64 decoration"),
    ("a hardware id that is not USB", PORT, "USB\\VID_1209&PID_000A&MI_01", "PCI\\VEN_1209&DEV_000A",
     "is not a USB function id"),
    ("no services section", PORT, "[YkPort_Install.NTamd64.Services]", "[YkPort_Install.Services]",
     "Services] is missing"),
    ("not the function driver", MODEM, "AddService=ykmodem,0x00000002", "AddService=ykmodem,0x00000000",
     "SPSVCINST_ASSOCSERVICE"),
    ("a start type unlike the registry file", PORT, "StartType=3", "StartType=2", "StartType is 2"),
    ("a service value unlike the registry file", MODEM, "YKDriverWaitWakeEnabled,0x00010001,0",
     "YKDriverWaitWakeEnabled,0x00010001,1", "YKDriverWaitWakeEnabled is 1"),
    ("a driver-key value left out", PORT, "HKR,,YKDriverL2Buffers,0x00010001,6\n", "",
     "YKDriverL2Buffers is not written"),
    ("a DWORD that is not a number", PORT, "YKDriverL2Buffers,0x00010001,6", "YKDriverL2Buffers,0x00010001,six",
     "is not one 32-bit number"),
    ("a registry root that does not exist", PORT, "HKR,,YKDriverResident", "HKX,,YKDriverResident",
     "registry root 'HKX'"),
    ("a driver not on the source disk", PORT, "ykmodem.sys=1\n", "", "not in [SourceDisksFiles]"),
    ("another service binary", PORT, "ServiceBinary=%12%\\ykmodem.sys", "ServiceBinary=%12%\\usbser.sys",
     "service binary usbser.sys is not ykmodem.sys"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inf-dir", required=True)
    parser.add_argument("--reg", required=True)
    args = parser.parse_args()

    failed = 0
    with tempfile.TemporaryDirectory() as workdir:
        for number, (name, inf, text, replacement, expected) in enumerate(CASES):
            with open(os.path.join(args.inf_dir, inf), encoding="utf-8") as f:
                content = f.read()
            if text is not None:
                if content.count(text) != 1:
                    failed += 1
                    print("FAIL %s: %r is not in %s exactly once" % (name, text, inf))
                    continue
                content = content.replace(text, replacement)
            path = os.path.join(workdir, "%d-%s" % (number, inf))
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            faults = check_inf.check(path, args.reg, "ykmodem", "ykmodem.sys")
            if expected is None:
                ok, what = not faults, "accepted" if not faults else "refused: " + "; ".join(faults)
            else:
                matching = [f for f in faults if expected in f]
                ok = bool(matching)
                what = ("refused: " + matching[0].split(": ", 1)[1]) if matching else (
                    "not refused for '%s' (faults: %s)" % (expected, "; ".join(faults) or "none"))
            failed += 0 if ok else 1
            print("%s %s: %s" % ("ok  " if ok else "FAIL", name, what))
    print("INF checks: %d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
