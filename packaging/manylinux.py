#!/usr/bin/python3
"""Gives a wheel built on this machine the manylinux tag its extension earns.

    packaging/manylinux.py WHEEL OUTDIR

A wheel built here is tagged linux_ARCH, which PyPI refuses and pip takes only
on the machine that built it. It runs on any Linux whose C library is at
least as new as the newest symbol version its compiled modules need, if they
need no library but the few every such Linux has. This reads each module's
ELF header, its NEEDED entries and the symbol versions it needs
(`readelf --file-header --dynamic --version-info`), works out the oldest
manylinux_2_X tag that holds them (never older than manylinux_2_17,
manylinux2014, the oldest pip still builds for), and writes the wheel again
under that tag, the same bytes but for its WHEEL and RECORD files. A tag
with an older name (manylinux_2_17 is manylinux2014) is given under both, as
pip before 20.3 knows only the older. It fails,
saying why, for a module that needs anything else (libpython, libstdc++
beyond manylinux2014's, any other library): such a wheel needs its libraries
brought in, which is not done here.

Prints the new wheel's path.
"""
import base64
import hashlib
import re
import subprocess
import sys
import zipfile
from pathlib import Path

OLDEST_GLIBC_MINOR = 17

# The libraries manylinux2014 lets a module need, which every Linux it names
# has (PEP 599); none of C++'s, which casefold's modules do not use.
ALLOWED_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libgcc_s.so.1",
    "libutil.so.1", "libresolv.so.2", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
}
# The newest version of each that manylinux2014 allows.
ALLOWED_VERSIONS = {"GCC": (4, 8, 0)}

MACHINES = {"Advanced Micro Devices X86-64": "x86_64", "AArch64": "aarch64"}
# The names PEP 599 gave the tags before PEP 600 named them by glibc version.
LEGACY_NAMES = {17: "manylinux2014"}


def readelf(path, *options):
    return subprocess.run(["readelf", "--wide", *options, str(path)], check=True, capture_output=True,
                          text=True).stdout


def platform_of(module):
    """The manylinux platform tag one module earns, or SystemExit saying why not."""
    header = readelf(module, "--file-header")
    machine = re.search(r"^\s*Machine:\s*(.+?)\s*$", header, re.M).group(1)
    if machine not in MACHINES:
        sys.exit(f"{module.name}: no manylinux tag for the machine {machine}")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf(module, "--dynamic"))
    foreign = sorted(set(needed) - ALLOWED_LIBRARIES)
    if foreign:
        sys.exit(f"{module.name} needs {', '.join(foreign)}, which a manylinux wheel may not")
    glibc_minor = OLDEST_GLIBC_MINOR
    # The version needs, after the versions the module defines (if any):
    # "File: libc.so.6  Cnt: 4" then "Name: GLIBC_2.14  Flags: none  Version: 3".
    versions = readelf(module, "--version-info")
    needs = versions[versions.index("Version needs section"):] if "Version needs section" in versions else ""
    for name, version in re.findall(r"Name: ([A-Z]+)_([0-9.]+)\s", needs):
        numbers = tuple(int(part) for part in version.split("."))
        if name == "GLIBC":
            glibc_minor = max(glibc_minor, numbers[1])
        elif name not in ALLOWED_VERSIONS or numbers > ALLOWED_VERSIONS[name]:
            sys.exit(f"{module.name} needs {name}_{version}, which a manylinux wheel may not")
    return f"manylinux_2_{glibc_minor}_{MACHINES[machine]}", needed


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    wheel, outdir = Path(sys.argv[1]), Path(sys.argv[2])
    name, version, python_tag, abi_tag, platform = wheel.stem.split("-")
    if not platform.startswith("linux_"):
        sys.exit(f"{wheel.name} is tagged {platform}, not linux_ARCH")
    with zipfile.ZipFile(wheel) as source:
        infos = source.infolist()
        contents = {info.filename: source.read(info) for info in infos}
    modules = [file for file in contents if file.endswith(".so")]
    if not modules:
        sys.exit(f"{wheel.name} holds no compiled module")

    work = outdir / f".{wheel.stem}-modules"
    work.mkdir(parents=True, exist_ok=True)
    platforms = set()
    try:
        for file in modules:
            extracted = work / Path(file).name
            extracted.write_bytes(contents[file])
            tag, needed = platform_of(extracted)
            print(f"{file}: needs {', '.join(needed)}: {tag}", file=sys.stderr)
            platforms.add(tag)
    finally:
        for extracted in work.iterdir():
            extracted.unlink()
        work.rmdir()
    # The newest that any module needs.
    new_platform = max(platforms, key=lambda tag: int(tag.split("_")[2]))
    if new_platform.split("_", 3)[3] != platform[len("linux_"):]:
        sys.exit(f"{wheel.name} is for {platform}, its modules for {new_platform}")

    glibc_minor = int(new_platform.split("_")[2])
    arch = new_platform.split("_", 3)[3]
    new_platforms = [new_platform]
    if glibc_minor in LEGACY_NAMES:
        new_platforms.append(f"{LEGACY_NAMES[glibc_minor]}_{arch}")

    dist_info = f"{name}-{version}.dist-info"
    wheel_file, record_file = f"{dist_info}/WHEEL", f"{dist_info}/RECORD"
    old_tag = f"Tag: {python_tag}-{abi_tag}-{platform}"
    text = contents[wheel_file].decode()
    if old_tag not in text.splitlines():
        sys.exit(f"{wheel_file} has no line {old_tag!r}")
    new_tags = "\n".join(f"Tag: {python_tag}-{abi_tag}-{tag}" for tag in new_platforms)
    contents[wheel_file] = text.replace(old_tag, new_tags).encode()
    record = [line for line in contents[record_file].decode().splitlines() if line]
    record = [record_line(wheel_file, contents[wheel_file]) if line.startswith(f"{wheel_file},") else line
              for line in record]
    contents[record_file] = ("\n".join(record) + "\n").encode()

    # The same entries in the same order with the same times: only the two
    # files' bytes change.
    target = outdir / f"{name}-{version}-{python_tag}-{abi_tag}-{'.'.join(new_platforms)}.whl"
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_DEFLATED) as out:
        for info in infos:
            copy = zipfile.ZipInfo(info.filename, date_time=info.date_time)
            copy.external_attr = info.external_attr
            copy.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(copy, contents[info.filename])
    print(target)


if __name__ == "__main__":
    main()
