#!/usr/bin/env python3
"""Fails when a source file includes a header across a forbidden edge.

Every file belongs to a component, named by the longest prefix of its path in
COMPONENTS. A component may include headers of the components LAYERS lists for
it (and its own); tests (*_test.cc, test helpers, fuzz targets) may also
include the shared test support. A header whose name ends in _internal.h is
private to its folder. Includes are resolved the way the build resolves them:
beside the including file first, then in every include/ folder of the tree.

Usage: scripts/check_layers.py [REPOSITORY]   (exit 0 clean, 1 forbidden edges)
"""
import os
import re
import sys

# path prefix -> component, lowest layers first.
COMPONENTS = [
    ("platform/include", "platform"),
    ("platform/posix", "platform/posix"),
    ("platform/kernel", "platform/kernel"),
    ("platform/system", "platform/system"),
    ("platform/windowing", "platform/windowing"),
    ("platform/controls", "platform/controls"),
    ("platform/dialogs", "platform/dialogs"),
    ("platform/com", "platform/com"),
    ("platform/shell", "platform/shell"),
    ("platform/tools", "platform/tools"),
    ("recordstore", "recordstore"),
    ("notesdb", "notesdb"),
    ("watchlib", "watchlib"),
    ("nvdbx", "nvdbx"),
    ("forms", "forms"),
    ("nvspc", "nvspc"),
    ("nvutils", "nvutils"),
    ("nvpad", "nvpad"),
    ("standins/nvsys", "nvsys"),
    ("monitor", "monitor"),
    ("nvremove", "nvremove"),
    ("nvmgr", "nvmgr"),
    ("standins/fileops", "fileops"),
    ("standins", "standins"),
    ("nvshell", "nvshell"),
    ("nvdesktop", "nvdesktop"),
    ("tests/support", "testsupport"),
    ("tests", "tests"),
    ("bench", "bench"),
]

PLATFORM_LAYERS = ["platform/posix", "platform/kernel", "platform/system",
                   "platform/windowing", "platform/controls", "platform/dialogs",
                   "platform/com",
                   "platform/shell"]

# component -> the components whose headers it may include (besides its own).
LAYERS = {
    "platform": [],
    "platform/tools": ["platform"],
    "recordstore": ["platform"],
    "notesdb": ["recordstore", "platform"],
    "watchlib": ["platform"],
    "nvdbx": ["notesdb", "recordstore", "platform"],
    "forms": ["platform"],
    # The notes folder reaches notes only through the flat API's header.
    "nvspc": ["forms", "nvdbx:nvdbx", "notesdb:settings", "platform"],
    "nvutils": ["notesdb", "recordstore", "platform"],
    # The editor is any program: the platform alone.
    "nvpad": ["platform"],
    # The driver stand-in speaks the interface the monitor fixes (names,
    # control codes, the event record) and nothing else of the monitor.
    "nvsys": ["monitor:driver_interface", "platform"],
    "monitor": ["watchlib", "notesdb", "recordstore", "platform"],
    # The uninstaller stands alone: the platform and the shared names only.
    "nvremove": ["notesdb:settings", "platform"],
    "nvmgr": ["notesdb", "recordstore", "platform"],
    # The installer writes what the uninstaller removes: one list of both.
    "standins": ["nvremove:login_entries", "fileops", "nvsys", "monitor", "nvdbx", "watchlib", "notesdb", "recordstore", "platform"],
    # The file operations that tell the driver, shared by nvexp and nvshell.
    "fileops": ["nvsys", "monitor:driver_interface", "platform"],
    # The shell host: the platform and the shared file operations.
    "nvshell": ["fileops", "platform"],
    # The browser desktop sees the machine through the platform alone.
    "nvdesktop": ["platform"],
    "testsupport": ["platform"],
    "tests": None,  # anything
    "bench": None,
}
for i, layer in enumerate(PLATFORM_LAYERS):
    LAYERS[layer] = ["platform"] + PLATFORM_LAYERS[:i]
# The component runtime needs the registry and modules, no window.
LAYERS["platform/com"] = ["platform", "platform/posix", "platform/kernel", "platform/system"]

SOURCE = re.compile(r"\.(cc|h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TEST = re.compile(r"(_test\.cc|_testing\.h|/testing\.h|test_util\.h|/fuzz/.*|/testdata/.*)$")


def component_of(path):
    best = None
    for prefix, name in COMPONENTS:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, name)
    return best[1] if best else None


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), ".."))
    files = []
    for folder, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for name in names:
            if SOURCE.search(name):
                files.append(os.path.relpath(os.path.join(folder, name), top))
    known = set(files)
    roots = sorted({f[: f.index("/include/") + len("/include")] for f in files if "/include/" in f})
    roots.append("")  # includes written from the repository root

    def resolve(including, text):
        here = os.path.dirname(including)
        for base in [here] + roots:
            candidate = os.path.normpath(os.path.join(base, text))
            if candidate in known:
                return candidate
        return None

    problems = []
    for path in sorted(files):
        source = open(os.path.join(top, path), encoding="utf-8", errors="replace").read()
        mine = component_of(path)
        allowed = LAYERS.get(mine, [])
        for text in INCLUDE.findall(source):
            target = resolve(path, text)
            if target is None:
                continue  # a system or generated header
            theirs = component_of(target)
            if target.endswith("_internal.h") and os.path.dirname(target) != os.path.dirname(path):
                problems.append(f"{path}: includes {text}, private to {os.path.dirname(target)}/")
                continue
            if theirs == mine or allowed is None:
                continue
            if theirs == "testsupport" and TEST.search(path):
                continue
            name = os.path.splitext(os.path.basename(target))[0]
            if theirs in allowed or f"{theirs}:{name}" in allowed:
                continue
            problems.append(f"{path}: includes {text} ({theirs}), which {mine} may not use")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) across a forbidden edge; the layers are in "
              "scripts/check_layers.py and docs/architecture.md")
        return 1
    print(f"layers: {len(files)} files, every include follows the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
