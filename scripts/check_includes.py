#!/usr/bin/env python3
"""Refuses includes that run up the module order.

The application's modules and what each one uses are declared in
app/CMakeLists.txt, lowest first:

    halvik_module(core USES platform)

A module may include its own headers and those of the modules it declares;
a declaration may only name modules declared above it. The tests of a module
may include what the module may reach (through its uses, transitively), the
shared test helpers, and the modules (with their reach) named in TEST_USES.
lib/base includes nothing of the application, lib/net or lib/discord;
lib/net nothing of the application or lib/discord; lib/discord nothing of
the application.

    scripts/check_includes.py [--root DIR]

Prints every refused include as "file:line: reason" and exits with 1 when
there is one.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".ipp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
MODULE_CALL_RE = re.compile(r"\bhalvik_module\s*\(([^)]*)\)")
# Folders under app/tests that are no module's tests: the window tests, the
# loopback peers and the browser suite use the whole application.
WHOLE_APP_TEST_FOLDERS = {"gui", "peers", "ui"}
SKIPPED_FOLDERS = {"node_modules", ".git"}


class Modules:
    def __init__(self):
        self.order = []  # names, lowest first
        self.uses = {}  # name -> declared modules
        self.test_uses = {}  # name -> modules its tests drive it with
        self.problems = []  # (place, reason)

    def reach(self, name):
        """Every module `name` reaches through its uses."""
        seen = set()
        stack = list(self.uses.get(name, []))
        while stack:
            m = stack.pop()
            if m in seen:
                continue
            seen.add(m)
            stack.extend(self.uses.get(m, []))
        return seen


def read_modules(cmake_file, root):
    modules = Modules()
    with open(cmake_file, encoding="utf-8") as f:
        text = "\n".join(line.split("#", 1)[0] for line in f.read().split("\n"))
    file_name = os.path.relpath(cmake_file, root)
    calls = []
    for call in MODULE_CALL_RE.finditer(text):
        words = call.group(1).split()
        if not words:
            continue
        uses, test_uses, section = [], [], None
        for w in words[1:]:
            if w in ("USES", "LIBS", "TEST_USES"):
                section = w
            elif section == "USES":
                uses.append(w)
            elif section == "TEST_USES":
                test_uses.append(w)
        line = text.count("\n", 0, call.start()) + 1
        calls.append((words[0], uses, test_uses, f"{file_name}:{line}"))
    declared = [name for name, _, _, _ in calls]
    for index, (name, uses, test_uses, place) in enumerate(calls):
        if name in modules.uses:
            modules.problems.append((place, f"module {name} is declared twice"))
            continue
        for used in uses:
            if used in modules.uses:
                continue
            if used == name:
                reason = f"module {name} declares that it uses itself"
            elif used in declared[index + 1:]:
                reason = f"module {name} uses {used}, which is above it in the module order"
            else:
                reason = f"module {name} uses {used}, which is no declared module"
            modules.problems.append((place, reason))
        modules.order.append(name)
        modules.uses[name] = [u for u in uses if u in modules.uses]
        modules.test_uses[name] = test_uses
    for name, _, test_uses, place in calls:
        for used in test_uses:
            if used not in modules.uses:
                modules.problems.append(
                    (place, f"the tests of {name} use {used}, which is no declared module"))
    return modules


def source_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_FOLDERS)
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, f)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield number, m.group(1)


def first_segment(include):
    return include.split("/", 1)[0] if "/" in include else None


def check(root):
    problems = []
    cmake_file = os.path.join(root, "app", "CMakeLists.txt")
    modules = read_modules(cmake_file, root)
    problems.extend(modules.problems)
    names = set(modules.order)
    app_src = os.path.join(root, "app", "src")
    app_tests = os.path.join(root, "app", "tests")
    checked = 0

    def refuse(path, line, reason):
        problems.append((f"{os.path.relpath(path, root)}:{line}", reason))

    def above(user, used):
        return (used in names and user in names and
                modules.order.index(used) > modules.order.index(user))

    # The modules' own sources.
    for module in modules.order:
        allowed = {module} | set(modules.uses[module])
        for path in source_files(os.path.join(app_src, module)):
            checked += 1
            for line, inc in includes(path):
                seg = first_segment(inc)
                if seg == "testing":
                    refuse(path, line, f'{module} includes "{inc}": test helpers are for tests')
                if seg not in names or seg in allowed:
                    continue
                if above(module, seg):
                    refuse(path, line,
                           f'{module} includes "{inc}": {seg} is above {module} in the module '
                           f"order; reach it through an interface that {module} declares")
                else:
                    refuse(path, line,
                           f'{module} includes "{inc}": {module} does not declare that it uses '
                           f"{seg} (halvik_module in app/CMakeLists.txt)")

    # The tests of each module, and the shared test helpers.
    if os.path.isdir(app_tests):
        for folder in sorted(os.listdir(app_tests)):
            full = os.path.join(app_tests, folder)
            if not os.path.isdir(full) or folder in WHOLE_APP_TEST_FOLDERS:
                continue
            if folder == "testing":
                allowed = {"testing", "platform"}
            elif folder in names:
                allowed = {folder, "testing"} | modules.reach(folder)
                for driven in modules.test_uses.get(folder, []):
                    allowed |= {driven} | modules.reach(driven)
            else:
                continue
            for path in source_files(full):
                checked += 1
                reached, reacher = allowed, folder
                # testing/<module>/ holds shared helpers that drive <module>:
                # they reach what that module reaches.
                inner = os.path.relpath(path, full).split(os.sep)
                if folder == "testing" and len(inner) > 1 and inner[0] in names:
                    reacher = inner[0]
                    reached = allowed | {reacher} | modules.reach(reacher)
                for line, inc in includes(path):
                    seg = first_segment(inc)
                    if seg in names and seg not in reached:
                        refuse(path, line,
                               f'the tests of {folder} include "{inc}": {reacher} does not reach '
                               f"{seg}")

    # The libraries under the application.
    lib_base = os.path.join(root, "lib", "base")
    for path in source_files(lib_base):
        checked += 1
        for line, inc in includes(path):
            seg = first_segment(inc)
            if seg in names or seg in ("testing", "discord_client", "net"):
                refuse(path, line,
                       f'lib/base includes "{inc}": the base knows nothing of the application, '
                       f"of lib/net or of lib/discord")

    lib_net = os.path.join(root, "lib", "net")
    for path in source_files(lib_net):
        checked += 1
        for line, inc in includes(path):
            seg = first_segment(inc)
            if seg in names or seg in ("testing", "discord_client"):
                refuse(path, line,
                       f'lib/net includes "{inc}": lib/net knows nothing of the application '
                       f"or of lib/discord")

    lib_discord = os.path.join(root, "lib", "discord")
    for path in source_files(lib_discord):
        checked += 1
        here = os.path.dirname(path)
        for line, inc in includes(path):
            if os.path.exists(os.path.join(here, inc)):
                continue
            seg = first_segment(inc)
            in_app = (os.path.exists(os.path.join(app_src, inc)) or
                      os.path.exists(os.path.join(app_tests, inc)))
            if seg in names or seg == "testing" or in_app:
                refuse(path, line,
                       f'lib/discord includes "{inc}": lib/discord knows nothing of the application')

    return checked, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the source tree (default: the one holding this script)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    checked, problems = check(root)
    for place, reason in problems:
        print(f"{place}: {reason}")
    if problems:
        print(f"include layering: {len(problems)} refused include(s) or declaration(s)")
        return 1
    print(f"include layering: {checked} files checked, every include follows the module order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
