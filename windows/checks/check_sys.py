#!/usr/bin/env python3
"""Checks a linked kernel driver image before anyone tries to load it.

Reads the PE file itself and fails (exit 1, one line per fault) unless:
  - it is PE32+ for x64 with the native subsystem and the WDM driver flag,
  - its entry point is DriverEntry (address taken from the linker map),
  - it imports only from the kernel modules a WDM USB driver may use,
  - no section is both writable and executable,
  - its relocations are not stripped (the kernel loads it at any address),
  - it has no TLS directory and no static initialisers (no run-time library
    runs them in the kernel),
  - its checksum is right (the loader verifies it for drivers).
Prints the imports grouped by module and the image size.
"""
import argparse
import re
import struct
import sys

ALLOWED_MODULES = ("ntoskrnl.exe", "HAL.dll", "USBD.SYS", "WMILIB.SYS")

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_NATIVE = 1
DLLCHARACTERISTICS_WDM_DRIVER = 0x2000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
DIR_IMPORT = 1
DIR_TLS = 9


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ/PE file")
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe_offset + 4
        (self.machine, section_count, _, _, _, optional_size, self.characteristics) = struct.unpack_from(
            "<HHIIIHH", data, coff)
        self.optional = coff + 20
        (self.magic,) = struct.unpack_from("<H", data, self.optional)
        if self.magic != PE32_PLUS_MAGIC:
            self.entry_rva = self.image_base = self.subsystem = self.dll_characteristics = 0
            self.checksum_offset = self.optional + 64
            self.directories = []
            self.sections = []
            return
        (self.entry_rva,) = struct.unpack_from("<I", data, self.optional + 16)
        (self.image_base,) = struct.unpack_from("<Q", data, self.optional + 24)
        self.checksum_offset = self.optional + 64
        (self.checksum, self.subsystem, self.dll_characteristics) = struct.unpack_from(
            "<IHH", data, self.checksum_offset)
        (directory_count,) = struct.unpack_from("<I", data, self.optional + 108)
        self.directories = [struct.unpack_from("<II", data, self.optional + 112 + 8 * i)
                            for i in range(directory_count)]
        self.sections = []
        table = self.optional + optional_size
        for i in range(section_count):
            raw = struct.unpack_from("<8sIIIIIIHHI", data, table + 40 * i)
            self.sections.append({
                "name": raw[0].rstrip(b"\0").decode("ascii", "replace"),
                "vsize": raw[1], "rva": raw[2], "rawsize": raw[3], "rawptr": raw[4],
                "flags": raw[9],
            })

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset_of(self, rva):
        for s in self.sections:
            if s["rva"] <= rva < s["rva"] + max(s["vsize"], s["rawsize"]):
                return s["rawptr"] + rva - s["rva"]
        raise ValueError("RVA 0x%x is outside every section" % rva)

    def cstring(self, rva):
        start = self.offset_of(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def imports(self):
        """[(module, [names])] from the import directory."""
        rva, size = self.directory(DIR_IMPORT)
        result = []
        if rva == 0 or size == 0:
            return result
        position = self.offset_of(rva)
        while True:
            lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", self.data, position)
            if name_rva == 0:
                return result
            entry = self.offset_of(lookup or thunks)
            names = []
            while True:
                (value,) = struct.unpack_from("<Q", self.data, entry)
                if value == 0:
                    break
                if value & (1 << 63):
                    names.append("#%d" % (value & 0xFFFF))
                else:
                    names.append(self.cstring((value & 0x7FFFFFFF) + 2))
                entry += 8
            result.append((self.cstring(name_rva), names))
            position += 20

    def computed_checksum(self):
        """The PE image checksum: 16-bit one's-complement-style sum of the
        file (checksum field taken as 0) plus the file length."""
        data = bytearray(self.data)
        data[self.checksum_offset:self.checksum_offset + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data.append(0)
        total = 0
        for (word,) in struct.iter_unpack("<H", bytes(data)):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF


def map_symbol(map_text, name):
    """Address of a global symbol in a GNU ld map file, or None."""
    match = re.search(r"^\s+0x([0-9a-fA-F]+)\s+%s\s*$" % re.escape(name), map_text, re.M)
    return int(match.group(1), 16) if match else None


def map_initialisers(map_text):
    """Input sections that would need a run-time library to run them."""
    found = []
    pattern = re.compile(r"^\s*(\.ctors|\.dtors|\.init_array|\.fini_array|\.tls)(\S*)\s+0x[0-9a-fA-F]+\s+"
                         r"0x([0-9a-fA-F]+)\s+(\S+)", re.M)
    for match in pattern.finditer(map_text):
        if int(match.group(3), 16) != 0:
            found.append("%s%s in %s" % (match.group(1), match.group(2), match.group(4)))
    return found


def check(image_path, map_path, allowed):
    faults = []
    with open(image_path, "rb") as f:
        data = f.read()
    try:
        image = Image(data)
    except (ValueError, struct.error) as e:
        return ["%s: %s" % (image_path, e)], [], len(data)
    if image.machine != IMAGE_FILE_MACHINE_AMD64:
        faults.append("machine 0x%04x is not x64" % image.machine)
    if image.magic != PE32_PLUS_MAGIC:
        faults.append("optional header magic 0x%x is not PE32+" % image.magic)
        return faults, [], len(data)
    if image.subsystem != SUBSYSTEM_NATIVE:
        faults.append("subsystem %d is not native (1)" % image.subsystem)
    if not image.dll_characteristics & DLLCHARACTERISTICS_WDM_DRIVER:
        faults.append("the WDM driver flag is not set")

    with open(map_path, "r", errors="replace") as f:
        map_text = f.read()
    entry = map_symbol(map_text, "DriverEntry")
    if entry is None:
        faults.append("DriverEntry is not in the link map")
    elif entry - image.image_base != image.entry_rva:
        faults.append("entry point RVA 0x%x is not DriverEntry (0x%x)" % (image.entry_rva, entry - image.image_base))

    imports = []
    try:
        imports = image.imports()
    except (ValueError, struct.error) as e:
        faults.append("import directory unreadable: %s" % e)
    allowed_lower = {m.lower() for m in allowed}
    for module, names in imports:
        if module.lower() not in allowed_lower:
            faults.append("imports from %s (%s): only %s may be imported" %
                          (module, ", ".join(names), ", ".join(allowed)))

    for s in image.sections:
        if s["flags"] & SCN_MEM_EXECUTE and s["flags"] & SCN_MEM_WRITE:
            faults.append("section %s is writable and executable" % s["name"])
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        faults.append("relocations stripped: the kernel cannot load the image at another address")
    if image.directory(DIR_TLS)[1] != 0:
        faults.append("TLS directory present: the kernel runs no TLS callbacks and allocates no TLS")
    for what in map_initialisers(map_text):
        faults.append("static initialiser or TLS data (%s): nothing runs it in a driver" % what)
    if image.checksum != image.computed_checksum():
        faults.append("checksum 0x%08x, should be 0x%08x" % (image.checksum, image.computed_checksum()))
    return faults, imports, len(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--map", required=True, help="GNU ld map file of the link")
    parser.add_argument("--allow", action="append", help="module that may be imported (repeatable)")
    parser.add_argument("--quiet", action="store_true", help="print faults only")
    args = parser.parse_args()
    allowed = tuple(args.allow) if args.allow else ALLOWED_MODULES

    faults, imports, size = check(args.image, args.map, allowed)
    if not args.quiet:
        print("%s: %d bytes" % (args.image, size))
        for module, names in imports:
            print("  %s (%d): %s" % (module, len(names), " ".join(sorted(names))))
    for fault in faults:
        print("%s: %s" % (args.image, fault), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
