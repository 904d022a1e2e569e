#!/usr/bin/env python3
"""Checks the driver's INF files without a Windows tool.

Syntax: sections, entries, quoting, continuation lines, %string% tokens
defined in [Strings]. Structure: [Version] of a known setup class with a
valid DriverVer and a catalog, an x64 (NTamd64) models section, install
sections with their .Services section, every referenced section present,
service install sections complete, registry lines well formed, every copied
file listed on a source disk. Contents: the service and the driver-key
values are those of the project's default registry file (config/ykmodem.reg).

Exit 1 with one line per fault.
"""
import argparse
import re
import sys

CLASS_GUIDS = {
    "ports": "{4D36E978-E325-11CE-BFC1-08002BE10318}",
    "modem": "{4D36E96D-E325-11CE-BFC1-08002BE10318}",
}
ARCH = "NTamd64"
REG_ROOTS = {"HKR", "HKCR", "HKCU", "HKLM", "HKU"}
FLG_ADDREG_BINVALUETYPE = 0x00000001
FLG_ADDREG_TYPE_MASK = 0xFFFF0001
FLG_ADDREG_TYPE_SZ = 0x00000000
FLG_ADDREG_TYPE_DWORD = 0x00010001
# Install-section directives that name other sections of the INF.
SECTION_LISTS = ("CopyFiles", "AddReg", "DelReg", "DelFiles", "RenFiles", "BitReg", "UpdateIniFields")
GUID_RE = re.compile(r"^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$")


class Inf:
    """Sections of an INF: name -> list of (line number, key or None, [fields])."""

    def __init__(self, path, text, faults):
        self.path = path
        self.faults = faults
        self.sections = {}
        self.order = []
        current = None
        pending = ""
        pending_line = 0
        for number, raw in enumerate(text.splitlines(), 1):
            line = self.strip_comment(raw, number)
            if pending:
                line = pending + line.lstrip()
            else:
                pending_line = number
            if line.rstrip().endswith("\\"):
                pending = line.rstrip()[:-1]
                continue
            pending = ""
            line = line.strip()
            if not line:
                continue
            if line.startswith("["):
                match = re.fullmatch(r"\[([^\[\]]+)\]", line)
                if not match or not match.group(1).strip():
                    self.fault(pending_line, "malformed section header %r" % line)
                    current = None
                    continue
                name = match.group(1).strip()
                if name.lower() in self.sections:
                    self.fault(pending_line, "section [%s] appears twice" % name)
                else:
                    self.sections[name.lower()] = []
                    self.order.append(name)
                current = name.lower()
                continue
            if current is None:
                self.fault(pending_line, "entry outside any section")
                continue
            key, fields = self.split_entry(line, pending_line)
            self.sections[current].append((pending_line, key, fields))
        if pending:
            self.fault(pending_line, "continuation at the end of the file")

    def fault(self, line, text):
        self.faults.append("%s:%s: %s" % (self.path, line, text) if line else "%s: %s" % (self.path, text))

    def strip_comment(self, raw, number):
        quoted = False
        for i, c in enumerate(raw):
            if c == '"':
                quoted = not quoted
            elif c == ";" and not quoted:
                return raw[:i]
        if quoted:
            self.fault(number, "unbalanced quotes")
        return raw

    def split_entry(self, line, number):
        """key = a, b, c  ->  (key, [a, b, c]); plain list lines have no key."""
        key = None
        quoted = False
        for i, c in enumerate(line):
            if c == '"':
                quoted = not quoted
            elif c == "=" and not quoted:
                key = line[:i].strip()
                line = line[i + 1:]
                break
        if key is not None and not key:
            self.fault(number, "entry with an empty key")
        fields = []
        quoted = False
        start = 0
        for i, c in enumerate(line):
            if c == '"':
                quoted = not quoted
            elif c == "," and not quoted:
                fields.append(line[start:i].strip())
                start = i + 1
        fields.append(line[start:].strip())
        return key, fields

    def section(self, name):
        return self.sections.get(name.lower())

    def values(self, section_name):
        """key (lower case) -> (line, fields) of a section of key = value entries."""
        result = {}
        for line, key, fields in self.section(section_name) or []:
            if key is not None:
                result[key.lower()] = (line, fields)
        return result


def unquote(field):
    field = field.strip()
    if len(field) >= 2 and field[0] == '"' and field[-1] == '"':
        return field[1:-1].replace('""', '"')
    return field


def parse_number(text):
    text = text.strip()
    try:
        return int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        return None


def expand(inf, text, line):
    """Replaces %token% by its [Strings] value; %dirid% numbers stay."""
    strings = inf.values("Strings")

    def lookup(match):
        token = match.group(1)
        if token == "":
            return "%"
        if token.isdigit():
            return match.group(0)
        if token.lower() not in strings:
            inf.fault(line, "%%%s%% is not defined in [Strings]" % token)
            return match.group(0)
        return unquote(strings[token.lower()][1][0])

    return re.sub(r"%([^%]*)%", lookup, text)


def check_tokens(inf):
    for name in inf.order:
        if name.lower() == "strings":
            continue
        for line, key, fields in inf.section(name):
            for text in ([key] if key else []) + fields:
                if text.count("%") % 2:
                    inf.fault(line, "unpaired %% in %r" % text)
                else:
                    expand(inf, text, line)


def check_version(inf):
    version = inf.values("Version")
    if not version:
        inf.fault(0, "no [Version] section")
        return None
    signature = version.get("signature")
    if not signature or unquote(signature[1][0]).lower() not in ("$windows nt$", "$chicago$"):
        inf.fault(signature[0] if signature else 0, "Signature must be \"$WINDOWS NT$\"")
    setup_class = version.get("class")
    class_name = unquote(setup_class[1][0]) if setup_class else None
    if class_name is None or class_name.lower() not in CLASS_GUIDS:
        inf.fault(setup_class[0] if setup_class else 0,
                  "Class must be one the driver serves (%s)" % ", ".join(sorted(CLASS_GUIDS)))
    guid = version.get("classguid")
    if not guid or not GUID_RE.match(guid[1][0]):
        inf.fault(guid[0] if guid else 0, "ClassGuid missing or not a GUID")
    elif class_name and class_name.lower() in CLASS_GUIDS and guid[1][0].upper() != CLASS_GUIDS[class_name.lower()]:
        inf.fault(guid[0], "ClassGuid %s is not the GUID of class %s" % (guid[1][0], class_name))
    if "provider" not in version:
        inf.fault(0, "[Version] has no Provider")
    driver_ver = version.get("driverver")
    if not driver_ver or len(driver_ver[1]) != 2:
        inf.fault(driver_ver[0] if driver_ver else 0, "DriverVer must be mm/dd/yyyy,w.x.y.z")
    else:
        date = re.fullmatch(r"(\d\d)/(\d\d)/(\d\d\d\d)", driver_ver[1][0])
        parts = driver_ver[1][1].split(".")
        if not date or not 1 <= int(date.group(1)) <= 12 or not 1 <= int(date.group(2)) <= 31:
            inf.fault(driver_ver[0], "DriverVer date %r is not mm/dd/yyyy" % driver_ver[1][0])
        if len(parts) != 4 or not all(p.isdigit() and int(p) <= 65535 for p in parts):
            inf.fault(driver_ver[0], "DriverVer version %r is not w.x.y.z (each 0..65535)" % driver_ver[1][1])
    if "catalogfile" not in version:
        inf.fault(0, "[Version] has no CatalogFile (needed to sign the package)")
    return class_name


def install_sections(inf):
    """Install sections named by the x64 models sections, with their lines."""
    manufacturer = inf.section("Manufacturer")
    if not manufacturer:
        inf.fault(0, "no [Manufacturer] section")
        return {}
    result = {}
    for line, key, fields in manufacturer:
        if key is None or not fields or not fields[0]:
            inf.fault(line, "manufacturer entry must be name=models-section,decorations")
            continue
        models = fields[0]
        decorations = [f.lower() for f in fields[1:]]
        if ARCH.lower() not in [d.split(".")[0] for d in decorations]:
            inf.fault(line, "models section %s has no %s decoration: nothing installs on x64" % (models, ARCH))
            continue
        decorated = models + "." + ARCH
        if inf.section(decorated) is None:
            inf.fault(line, "models section [%s] is missing" % decorated)
            continue
        for model_line, model_key, model_fields in inf.section(decorated):
            if model_key is None or len(model_fields) < 2 or not model_fields[0] or not model_fields[1]:
                inf.fault(model_line, "model entry must be description=install-section,hardware-id")
                continue
            if not re.fullmatch(r"USB\\VID_[0-9A-F]{4}&PID_[0-9A-F]{4}(&REV_[0-9A-F]{4})?(&MI_[0-9A-F]{2})?",
                                model_fields[1]):
                inf.fault(model_line, "hardware id %r is not a USB function id" % model_fields[1])
            result.setdefault(model_fields[0], model_line)
    return result


def decorated_section(inf, base):
    for name in (base + "." + ARCH, base + ".NT", base):
        if inf.section(name) is not None:
            return name
    return None


def check_addreg(inf, name, line):
    section = inf.section(name)
    if section is None:
        inf.fault(line, "AddReg section [%s] is missing" % name)
        return []
    entries = []
    for entry_line, key, fields in section:
        if key is not None or len(fields) < 4:
            inf.fault(entry_line, "registry line must be root,subkey,value-name,flags[,value]")
            continue
        root, subkey, value_name, flags = fields[:4]
        if root.upper() not in REG_ROOTS:
            inf.fault(entry_line, "registry root %r is not one of %s" % (root, ", ".join(sorted(REG_ROOTS))))
        flag_value = parse_number(flags) if flags else 0
        if flag_value is None:
            inf.fault(entry_line, "registry flags %r are not a number" % flags)
            continue
        data = fields[4:]
        value_type = flag_value & FLG_ADDREG_TYPE_MASK
        if value_type == FLG_ADDREG_TYPE_DWORD:
            if len(data) != 1 or parse_number(data[0]) is None or not 0 <= parse_number(data[0]) <= 0xFFFFFFFF:
                inf.fault(entry_line, "DWORD value of %s is not one 32-bit number" % value_name)
                continue
            entries.append((entry_line, subkey, unquote(value_name), "dword", parse_number(data[0])))
        elif value_type == FLG_ADDREG_BINVALUETYPE:
            if not data or not all(re.fullmatch(r"[0-9A-Fa-f]{1,2}", b) for b in data):
                inf.fault(entry_line, "binary value of %s is not a list of hex bytes" % value_name)
                continue
            entries.append((entry_line, subkey, unquote(value_name), "binary", bytes(int(b, 16) for b in data)))
        elif value_type == FLG_ADDREG_TYPE_SZ:
            if len(data) != 1:
                inf.fault(entry_line, "string value of %s must be one field (quote it)" % value_name)
                continue
            entries.append((entry_line, subkey, unquote(value_name), "string", unquote(expand(inf, data[0], entry_line))))
        else:
            entries.append((entry_line, subkey, unquote(value_name), "other", data))
    return entries


def section_list(inf, fields, line, directive):
    names = []
    for field in fields:
        if not field:
            inf.fault(line, "empty section name in %s" % directive)
        elif directive == "CopyFiles" and field.startswith("@"):
            names.append(field)
        else:
            names.append(field)
            if inf.section(field) is None:
                inf.fault(line, "%s names [%s], which is missing" % (directive, field))
    return names


def check_install(inf, base, line):
    """One install section with its .Services section; returns (driver-key
    registry entries, service install sections by service name, copied files)."""
    name = decorated_section(inf, base)
    if name is None:
        inf.fault(line, "install section [%s.%s] is missing" % (base, ARCH))
        return [], {}, []
    driver_key = []
    files = []
    for entry_line, key, fields in inf.section(name):
        if key is None:
            continue
        directive = next((d for d in SECTION_LISTS if d.lower() == key.lower()), None)
        if directive is None:
            continue
        for listed in section_list(inf, fields, entry_line, directive):
            if directive == "AddReg":
                driver_key += check_addreg(inf, listed, entry_line)
            elif directive == "CopyFiles":
                if listed.startswith("@"):
                    files.append((entry_line, listed[1:]))
                elif inf.section(listed) is not None:
                    files += [(l, f[0]) for l, k, f in inf.section(listed) if k is None and f and f[0]]
    services = {}
    services_name = name + ".Services"
    if inf.section(services_name) is None:
        inf.fault(line, "[%s] is missing: no service would run the device" % services_name)
        return driver_key, services, files
    for entry_line, key, fields in inf.section(services_name):
        if key is None or key.lower() != "addservice":
            continue
        if len(fields) < 3 or not fields[0] or not fields[2]:
            inf.fault(entry_line, "AddService must be name,flags,service-install-section")
            continue
        flags = parse_number(fields[1]) if fields[1] else 0
        if flags is None:
            inf.fault(entry_line, "AddService flags %r are not a number" % fields[1])
        elif not flags & 0x2:
            inf.fault(entry_line, "AddService %s lacks SPSVCINST_ASSOCSERVICE (0x2): it is not the function driver"
                      % fields[0])
        if inf.section(fields[2]) is None:
            inf.fault(entry_line, "service install section [%s] is missing" % fields[2])
            continue
        services[fields[0]] = (entry_line, fields[2])
    if not services:
        inf.fault(line, "[%s] installs no service" % services_name)
    return driver_key, services, files


def check_service(inf, section_name, line):
    """Checks a service install section; returns its settings and registry entries."""
    values = inf.values(section_name)
    settings = {}
    for required, lowest, highest in (("ServiceType", 1, 0x200), ("StartType", 0, 4), ("ErrorControl", 0, 3)):
        entry = values.get(required.lower())
        number = parse_number(entry[1][0]) if entry else None
        if number is None or not lowest <= number <= highest:
            inf.fault(entry[0] if entry else line, "[%s] %s missing or out of range" % (section_name, required))
        settings[required] = number
    binary = values.get("servicebinary")
    if not binary or not re.fullmatch(r"%1[23]%\\\S+\.sys", binary[1][0], re.I):
        inf.fault(binary[0] if binary else line, "[%s] ServiceBinary must be %%12%%\\<driver>.sys" % section_name)
    else:
        settings["ServiceBinary"] = binary[1][0].split("\\")[-1]
    display = values.get("displayname")
    settings["DisplayName"] = unquote(expand(inf, display[1][0], display[0])) if display else None
    registry = []
    addreg = values.get("addreg")
    if addreg:
        for listed in section_list(inf, addreg[1], addreg[0], "AddReg"):
            registry += check_addreg(inf, listed, addreg[0])
    return settings, registry


def check_files(inf, files):
    disks = {line_key for _, line_key, _ in inf.section("SourceDisksNames") or [] if line_key}
    if not disks:
        inf.fault(0, "[SourceDisksNames] lists no disk")
    sources = inf.values("SourceDisksFiles")
    for line, name in files:
        source = sources.get(name.lower())
        if source is None:
            inf.fault(line, "%s is copied but not in [SourceDisksFiles]" % name)
        elif source[1][0] not in disks:
            inf.fault(source[0], "%s is on disk %s, which [SourceDisksNames] does not list" % (name, source[1][0]))
    if files and "defaultdestdir" not in inf.values("DestinationDirs"):
        inf.fault(0, "[DestinationDirs] has no DefaultDestDir")


def read_reg(path):
    """{key path (lower case): {value name: (type, value)}} of a REGEDIT4/5 file."""
    keys = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith(";") or line.startswith("Windows Registry Editor"):
                continue
            if line.startswith("["):
                current = keys.setdefault(line.strip("[]").lower(), {})
                continue
            match = re.fullmatch(r'"([^"]+)"=(?:dword:([0-9A-Fa-f]{8})|"((?:[^"\\]|\\.)*)")', line)
            if not match or current is None:
                raise ValueError("%s: cannot read %r" % (path, line))
            if match.group(2) is not None:
                current[match.group(1)] = ("dword", int(match.group(2), 16))
            else:
                current[match.group(1)] = ("string", match.group(3).replace('\\"', '"').replace("\\\\", "\\"))
    return keys


def compare_registry(inf, where, entries, expected, line):
    """Every value of the .reg key must be written by the INF, with the same type and data."""
    written = {}
    for entry_line, subkey, name, kind, value in entries:
        if not subkey:
            written[name.lower()] = (entry_line, kind, value)
    for name, (kind, value) in sorted(expected.items()):
        got = written.get(name.lower())
        if got is None:
            inf.fault(line, "%s: %s is not written (the default registry has %r)" % (where, name, value))
        elif (got[1], got[2]) != (kind, value):
            inf.fault(got[0], "%s: %s is %r, the default registry has %r" % (where, name, got[2], value))


def check(path, reg_path, service_name, driver_file):
    faults = []
    with open(path, encoding="utf-8-sig") as f:
        inf = Inf(path, f.read(), faults)
    check_tokens(inf)
    check_version(inf)
    reg = read_reg(reg_path)
    service_key = reg.get(("hkey_local_machine\\system\\currentcontrolset\\services\\" + service_name).lower())
    driver_defaults = reg.get(("hkey_local_machine\\system\\currentcontrolset\\services\\%s\\driverkeydefaults"
                               % service_name).lower(), {})
    if service_key is None:
        faults.append("%s: has no service key for %s" % (reg_path, service_name))
        return faults
    all_files = []
    for base, line in install_sections(inf).items():
        driver_key, services, files = check_install(inf, base, line)
        all_files += files
        compare_registry(inf, "driver key of [%s]" % base, driver_key, driver_defaults, line)
        if service_name not in services:
            inf.fault(line, "[%s] does not install the %s service" % (base, service_name))
            continue
        service_line, service_section = services[service_name]
        settings, registry = check_service(inf, service_section, service_line)
        if settings.get("ServiceBinary", driver_file).lower() != driver_file.lower():
            inf.fault(service_line, "service binary %s is not %s" % (settings.get("ServiceBinary"), driver_file))
        service_values = dict(service_key)
        for reg_name, setting in (("Type", "ServiceType"), ("Start", "StartType"), ("ErrorControl", "ErrorControl"),
                                  ("DisplayName", "DisplayName")):
            expected = service_values.pop(reg_name, None)
            if expected is not None and settings.get(setting) != expected[1]:
                inf.fault(service_line, "[%s] %s is %r, the default registry has %s=%r" %
                          (service_section, setting, settings.get(setting), reg_name, expected[1]))
        compare_registry(inf, "service key [%s]" % service_section, registry, service_values, service_line)
    for line, name in all_files:
        if name.lower() == driver_file.lower():
            break
    else:
        inf.fault(0, "%s is never copied" % driver_file)
    check_files(inf, all_files)
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inf", nargs="+")
    parser.add_argument("--reg", required=True, help="the default registry file (config/ykmodem.reg)")
    parser.add_argument("--service", default="ykmodem")
    parser.add_argument("--driver", default="ykmodem.sys")
    args = parser.parse_args()
    faults = []
    for path in args.inf:
        found = check(path, args.reg, args.service, args.driver)
        print("%s: %s" % (path, "ok" if not found else "%d fault(s)" % len(found)))
        faults += found
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
