#!/usr/bin/env python3
"""Checks the Microsoft-decorated exports of Tessel.dll against a compiler.

    check_msvc_names.py CLANGXX INCLUDE_DIR GCC_DEF MSVC_DEF

GCC_DEF lists the exports under GCC's names (client/shared/Tessel.def),
MSVC_DEF the same functions under Microsoft's (client/shared/msvc_exports.def).
For every GCC export, clang, compiling for i686-pc-windows-msvc, takes the
address of that member (or constructs, or destroys) through the public
header and so names the import that a program of Microsoft's compiler needs.
MSVC_DEF must export exactly those names, each one bound to the GCC export
it stands for; the constructor alone goes through a wrapper of its own.
"""
import re
import subprocess
import sys

PLACEMENT_NEW = "inline void *operator new(decltype(sizeof 0), void *p) noexcept { return p; }\n"


def exports(path):
    """The EXPORTS lines of a .def file: (name, internal name or None, DATA)."""
    rows, inside = [], False
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            if line.upper() == "EXPORTS":
                inside = True
                continue
            if not inside or line.upper().startswith("LIBRARY"):
                continue
            m = re.fullmatch(r'("([^"]+)"|(\S+))(\s*=\s*(\S+))?(\s+DATA)?', line)
            if m is None:
                sys.exit(f"{path}: cannot read the export line: {line}")
            rows.append((m.group(2) or m.group(3), m.group(5), m.group(6) is not None))
    return rows


def demangle(name):
    return subprocess.run(["c++filt", name], check=True, capture_output=True, text=True).stdout.strip()


def use_of(gcc_name):
    """A function body that makes clang import the symbol gcc_name stands for."""
    text = demangle(gcc_name)
    if re.fullmatch(r"CTessel::CTessel\(\)", text):
        return "void use(void *p) { new (p) CTessel(); }\n"
    if re.fullmatch(r"CTessel::~CTessel\(\)", text):
        return "void use(CTessel *p) { p->~CTessel(); }\n"
    m = re.fullmatch(r"(CTessel::)?(\w+)(\(.*\))?", text)
    if m is None:
        sys.exit(f"{gcc_name}: unexpected export ({text})")
    return f"void use() {{ auto volatile a = &{m.group(1) or ''}{m.group(2)}; (void)a; }}\n"


def msvc_name(clang, include, gcc_name):
    source = '#include "tessel/Tessel.h"\n' + PLACEMENT_NEW + use_of(gcc_name)
    out = subprocess.run([clang, "--target=i686-pc-windows-msvc", "-std=c++17", "-I", include, "-x", "c++",
                          "-S", "-o", "-", "-"], input=source, check=True, capture_output=True, text=True).stdout
    names = sorted(set(re.findall(r'__imp_([^"\s,]+)', out)))
    if len(names) != 1:
        sys.exit(f"{gcc_name}: clang imports {names}, not one name")
    return names[0]


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    clang, include, gcc_def, msvc_def = sys.argv[1:]
    gcc = {name: data for name, _, data in exports(gcc_def)}
    msvc = {name: (internal, data) for name, internal, data in exports(msvc_def)}
    wanted = {}  # decorated name -> the GCC exports it stands for
    for name in gcc:
        wanted.setdefault(msvc_name(clang, include, name), []).append(name)

    faults = []
    for name in sorted(set(wanted) - set(msvc)):
        faults.append(f"missing: {name} (for {', '.join(wanted[name])})")
    for name in sorted(set(msvc) - set(wanted)):
        faults.append(f"no member of the header has the name {name}")
    for name in sorted(set(wanted) & set(msvc)):
        internal, data = msvc[name]
        sources = wanted[name]
        if data != gcc[sources[0]]:
            faults.append(f"{name}: DATA must be {'set' if gcc[sources[0]] else 'absent'}")
        constructor = name.startswith("??0")
        if internal in gcc and internal not in sources:
            faults.append(f"{name} is bound to {internal}, another member ({', '.join(sources)})")
        elif internal not in gcc and not constructor:
            faults.append(f"{name} is bound to {internal}, which Tessel.dll does not export")
        elif constructor and internal in gcc:
            faults.append(f"{name} is bound to {internal}: Microsoft's callers read `this` back from EAX")
        else:
            print(f"ok: {name} = {internal}")
    for fault in faults:
        print("FAULT: " + fault)
    print(f"{len(wanted)} decorated names, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
