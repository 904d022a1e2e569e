#!/usr/bin/env python3
"""Shows that the driver link and check_sys.py reject what they must.

Each case links one small sample from samples/ with the driver's own link
options (given after --), sometimes with an option added or the image
changed afterwards, and states the outcome: accepted, refused by the
linker, or refused by check_sys.py with a given fault.
"""
import argparse
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_sys  # noqa: E402


def corrupt_checksum(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        image = check_sys.Image(bytes(data))
        data[image.checksum_offset] ^= 0x5A
        f.seek(0)
        f.write(data)


# (case, sample, extra link options and libraries, change after the link,
#  expected)
# expected: None = accepted, "link" = the link fails, else a text the
# check's faults must contain.
CASES = [
    ("a minimal driver", "driver.cpp", [], None, None),
    ("a user-mode DLL import", "user_import.cpp", ["-lkernel32"], None,
     "imports from KERNEL32.dll"),
    ("a C run-time import", "crt_import.cpp", ["-lmsvcrt"], None, "imports from msvcrt.dll"),
    ("an unresolved symbol", "unresolved.cpp", [], None, "link"),
    ("a writable and executable section", "rwx_section.cpp", [], None, "section .rwx is writable and executable"),
    ("a static constructor", "static_ctor.cpp", [], None, "static initialiser"),
    ("a TLS directory", "tls.cpp", [], None, "TLS directory present"),
    ("a console subsystem", "driver.cpp", ["-Wl,--subsystem,console"], None, "is not native"),
    ("another entry point", "driver.cpp", ["-Wl,--entry,OtherEntry"], None, "is not DriverEntry"),
    ("no WDM driver flag", "driver.cpp", ["-Wl,--disable-wdmdriver"], None, "WDM driver flag is not set"),
    ("relocations stripped", "driver.cpp", ["-Wl,--disable-dynamicbase", "-Wl,--disable-reloc-section"], None,
     "relocations stripped"),
    ("a wrong checksum", "driver.cpp", [], corrupt_checksum, "checksum"),
]


def run_case(args, workdir, case):
    name, sample, extra, change, expected = case
    stem = os.path.join(workdir, os.path.splitext(sample)[0] + "-" + str(CASES.index(case)))
    obj, image, link_map = stem + ".o", stem + ".sys", stem + ".map"
    compile_cmd = [args.cxx, "-O2", "-fno-exceptions", "-fno-rtti", "-c", os.path.join(HERE, "samples", sample),
                   "-o", obj]
    subprocess.run(compile_cmd, check=True, capture_output=True)
    options = [o for o in extra if not o.startswith("-l")]
    libraries = [o for o in extra if o.startswith("-l")]
    link_cmd = ([args.cxx] + args.link_options + options + ["-Wl,-Map," + link_map, "-o", image, obj] + libraries +
                args.libraries)
    linked = subprocess.run(link_cmd, capture_output=True, text=True)
    if linked.returncode != 0:
        if expected == "link":
            return True, "refused by the linker"
        return False, "link failed: " + linked.stderr.strip().splitlines()[-1]
    if expected == "link":
        return False, "linked although it should not"
    if change:
        change(image)
    faults, _, _ = check_sys.check(image, link_map, check_sys.ALLOWED_MODULES)
    if expected is None:
        return (not faults), ("accepted" if not faults else "refused: " + "; ".join(faults))
    matching = [f for f in faults if expected in f]
    if matching:
        return True, "refused: " + matching[0]
    return False, "not refused for '%s' (faults: %s)" % (expected, "; ".join(faults) or "none")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--lib", dest="libraries", action="append", default=[], help="library to link (-lname)")
    parser.add_argument("link_options", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.link_options[:1] == ["--"]:
        args.link_options = args.link_options[1:]
    os.makedirs(args.workdir, exist_ok=True)

    failed = 0
    for case in CASES:
        ok, what = run_case(args, args.workdir, case)
        failed += 0 if ok else 1
        print("%s %s: %s" % ("ok  " if ok else "FAIL", case[0], what))
    print("driver image checks: %d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
