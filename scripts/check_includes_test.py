#!/usr/bin/env python3
"""Tests of check_includes.py: includes planted in a small tree that holds the
real module declarations must be refused, with the place and the reason."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHECK = os.path.join(HERE, "check_includes.py")


class PlantedIncludes(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="halvik-includes-")
        os.makedirs(os.path.join(self.tree, "app"))
        shutil.copy(os.path.join(ROOT, "app", "CMakeLists.txt"),
                    os.path.join(self.tree, "app", "CMakeLists.txt"))

    def tearDown(self):
        shutil.rmtree(self.tree)

    def plant(self, path, *includes):
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("#pragma once\n\n#include <string>\n")
            for inc in includes:
                f.write(f'#include "{inc}"\n')

    def run_check(self):
        done = subprocess.run([sys.executable, CHECK, "--root", self.tree],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout

    def assert_refused(self, place, *words):
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        lines = [line for line in out.splitlines() if line.startswith(place + ": ")]
        self.assertTrue(lines, f"nothing refused at {place}:\n{out}")
        for w in words:
            self.assertIn(w, lines[0])

    def test_allowed_includes_pass(self):
        self.plant("app/src/discord/ok.hpp", "discord/speech_queue.hpp", "worker/worker_client.hpp",
                   "core/log.hpp", "base/result.hpp", "discord_client/client.hpp")
        self.plant("app/tests/discord/ok_test.cpp", "discord/ok.hpp", "platform/fs.hpp",
                   "testing/temp_dir.hpp")
        self.plant("app/src/main.cpp", "admin/admin_api.hpp")
        # The Discord side uses the conversation's records and ports, and the
        # conversation's tests drive it on the Discord core (TEST_USES).
        self.plant("app/src/discord/ports.hpp", "conversation/events.hpp",
                   "conversation/conversation_task.hpp")
        self.plant("app/tests/conversation/together_test.cpp", "discord/discord_core.hpp")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)

    def test_upward_include_is_refused(self):
        # The conversation sits below the Discord side that sends its events.
        self.plant("app/src/conversation/events.hpp", "discord/discord_core.hpp")
        self.assert_refused("app/src/conversation/events.hpp:4", "discord is above conversation")

    def test_upward_include_from_a_source_is_refused(self):
        self.plant("app/src/core/planted.cpp", "core/logs.hpp", "admin/admin_api.hpp")
        self.assert_refused("app/src/core/planted.cpp:5", "admin is above core")

    def test_undeclared_lower_module_is_refused(self):
        # schedule is below pc, but pc does not say that it uses it.
        self.plant("app/src/pc/planted.cpp", "schedule/notes.hpp")
        self.assert_refused("app/src/pc/planted.cpp:4", "does not declare that it uses schedule")

    def test_test_helpers_stay_out_of_modules(self):
        self.plant("app/src/core/planted.cpp", "testing/temp_dir.hpp")
        self.assert_refused("app/src/core/planted.cpp:4", "test helpers")

    def test_tests_reach_only_what_their_module_reaches(self):
        self.plant("app/tests/core/planted_test.cpp", "core/logs.hpp", "worker/worker_client.hpp")
        self.assert_refused("app/tests/core/planted_test.cpp:5", "core does not reach worker")

    def test_shared_helpers_reach_only_their_module(self):
        self.plant("app/tests/testing/worker/ok.hpp", "worker/worker_client.hpp", "core/logs.hpp",
                   "platform/fs.hpp")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.plant("app/tests/testing/worker/planted.hpp", "worker/worker_client.hpp",
                   "discord/discord_core.hpp")
        self.assert_refused("app/tests/testing/worker/planted.hpp:5", "worker does not reach discord")
        self.plant("app/tests/testing/planted.hpp", "worker/worker_client.hpp")
        self.assert_refused("app/tests/testing/planted.hpp:4", "testing does not reach worker")

    def test_libraries_know_nothing_of_the_application(self):
        self.plant("lib/discord/core/src/planted.cpp", "core/logs.hpp")
        self.assert_refused("lib/discord/core/src/planted.cpp:4", "lib/discord knows nothing")
        self.plant("lib/discord/core/src/planted.cpp", "discord_client/client.hpp")
        self.plant("lib/base/src/planted.cpp", "discord_client/client.hpp")
        self.assert_refused("lib/base/src/planted.cpp:4", "the base knows nothing")
        self.plant("lib/base/src/planted.cpp", "base/result.hpp")
        self.plant("lib/net/src/planted.cpp", "discord_client/client.hpp")
        self.assert_refused("lib/net/src/planted.cpp:4", "lib/net knows nothing")

    def test_declaration_up_the_order_is_refused(self):
        path = os.path.join(self.tree, "app", "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        marker = "halvik_module(core         USES platform)"
        self.assertIn(marker, text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(marker, "halvik_module(core USES platform admin)"))
        line = text[:text.index(marker)].count("\n") + 1
        self.assert_refused(f"app/CMakeLists.txt:{line}", "core uses admin, which is above it")


if __name__ == "__main__":
    unittest.main()
