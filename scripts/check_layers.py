#!/usr/bin/env python3
"""Reads the include graph of every source and header of the tree and fails
on an include that a folder's layer rule does not allow.

  check_layers.py [project root]

Every folder may include its own files, the public headers (include/) and
common/. A layer may include the layers below it (LAYERS lists the ones
directly below; what those may use follows). A tool folder (tools/<name>/)
may include the layers, the software token and the tool folders named in its
CMakeLists.txt, with what those may use. Tests, benchmarks and fuzz targets
may include anything; examples only the public headers. The operating
system's module, socket, code-page and Windows headers belong to platform/.
A source folder without a rule fails, so that a new one gets its rule here.
The layers' CMakeLists.txt files are read too: a layer that links a layer it
may not use fails, since the build would then let its calls run there.
"""
import os
import re
import sys

# Each layer with the layers directly below it.
LAYERS = {
    "common": [],
    "primitives": ["common"],
    "platform": ["common"],
    "runtime": ["platform"],
    "cryptlib": ["runtime", "primitives"],
    "network": ["runtime"],
    "client": ["cryptlib", "network"],
    "certinfo": ["cryptlib"],
    "softskf": ["platform", "primitives"],
}
PUBLIC = "include"
ANYTHING = {"tests", "bench", "fuzz"}
PUBLIC_ONLY = {"examples", PUBLIC}

# Targets of the CMake files that stand for folders.
TARGET_FOLDERS = {"tessel_" + name: [name] for name in LAYERS}
# The core library holds every layer but the software token and the
# certificate-information component, which are libraries of their own.
TARGET_FOLDERS.update({"tessel_core": list(LAYERS.keys() - {"softskf", "certinfo"}), "softskf_store": ["softskf"]})

OS_HEADER = re.compile(r"^(dlfcn\.h|windows\.h|winsock2?\.h|ws2tcpip\.h|iconv\.h|netdb\.h|"
                       r"sys/socket\.h|netinet/.*|arpa/.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")


def below(names):
    """The folders that the given layers may use, themselves included."""
    seen, todo = set(), list(names)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(LAYERS.get(name, []))
    return seen


def folder_of(rel):
    """The rule folder of a path relative to the root: the top folder, or
    tools/<name> for the tools."""
    parts = rel.split("/")
    if parts[0] == "tools" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else ""


def tool_rules(root):
    """For each tools/<name>/ folder, the folders its CMakeLists.txt links."""
    tools_dir = os.path.join(root, "tools")
    defined, links = {}, {}
    if not os.path.isdir(tools_dir):
        return {}
    for name in sorted(os.listdir(tools_dir)):
        cmake = os.path.join(tools_dir, name, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        folder = "tools/" + name
        text = re.sub(r"#.*", "", open(cmake, encoding="utf-8").read())
        for target in re.findall(r"add_(?:library|executable)\(\s*([\w.-]+)", text):
            defined[target] = folder
        words = set()
        for args in re.findall(r"target_link_libraries\(\s*[\w.-]+\s+([^)]*)\)", text):
            words.update(args.split())
        links[folder] = words

    def allowed(folder, path):
        result = {folder}
        for word in links[folder]:
            if word in TARGET_FOLDERS:
                result |= below(TARGET_FOLDERS[word])
            elif word in defined and defined[word] not in path:
                result |= allowed(defined[word], path + [folder])
        return result

    return {folder: allowed(folder, []) for folder in links}


def cmake_words(path):
    """The layer names after USES and the words of target_link_libraries in a
    CMakeLists.txt, comments removed."""
    text = re.sub(r"#.*", "", open(path, encoding="utf-8").read())
    words = set()
    for args in re.findall(r"tessel_layer\(\s*[\w-]+([^)]*)\)", text):
        m = re.search(r"\bUSES\b(.*?)(\bEXCLUDE\b|$)", args, re.S)
        if m:
            words.update("tessel_" + name for name in m.group(1).split())
    for args in re.findall(r"target_link_libraries\(\s*[\w.-]+\s+([^)]*)\)", text):
        words.update(args.split())
    return words


def layer_link_failures(root):
    failures = []
    for folder in sorted(LAYERS):
        cmake = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        allowed = below([folder])
        for word in sorted(cmake_words(cmake)):
            for used in TARGET_FOLDERS.get(word, []):
                if used not in allowed:
                    failures.append(f"{folder}/CMakeLists.txt: {folder} may not link {word}")
    return failures


def is_build_tree(path):
    return any(os.path.exists(os.path.join(path, name)) for name in ("CMakeCache.txt", "CMakeFiles"))


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith(".") and not is_build_tree(os.path.join(dirpath, d)))
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def resolve(root, rel, name, quoted):
    """The path relative to the root of an included file of the project, or
    None for a header of the system or a library."""
    if quoted:
        beside = os.path.normpath(os.path.join(os.path.dirname(rel), name)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, beside)):
            return beside
    if os.path.isfile(os.path.join(root, name)):
        return os.path.normpath(name).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, PUBLIC, name)):
        return PUBLIC + "/" + name
    top = name.split("/")[0]
    if "/" in name and top in LAYERS.keys() | ANYTHING | PUBLIC_ONLY | {"tools"}:
        return name  # a project file that does not exist: judged by its folder
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    tools = tool_rules(root)
    failures, files = layer_link_failures(root), 0
    for rel in sources(root):
        folder = folder_of(rel)
        if folder in ANYTHING:
            continue
        if folder in LAYERS:
            allowed = below([folder]) | {PUBLIC, "common"}
        elif folder in tools:
            allowed = tools[folder] | {PUBLIC, "common"}
        elif folder in PUBLIC_ONLY:
            allowed = {folder, PUBLIC}
        else:
            failures.append(f"{rel}: the folder {folder or '(root)'} has no layer rule in {sys.argv[0]}")
            continue
        files += 1
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(2)
                target = resolve(root, rel, name, m.group(1) == '"')
                if target is None:
                    if folder != "platform" and OS_HEADER.match(name):
                        failures.append(f"{rel}:{number}: <{name}> is the platform layer's")
                    continue
                used = folder_of(target)
                if used not in allowed:
                    failures.append(f"{rel}:{number}: {folder} may not include {target}")
    for line in failures:
        print(line)
    if failures:
        print(f"layer rules: {len(failures)} violation(s)")
        return 1
    print(f"layer rules: {files} files checked, no violation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
