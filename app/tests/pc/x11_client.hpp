#pragma once

// Runs x11_test_client (a window of one colour) for a test and ends it with
// the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/own_display.hpp"

namespace halvik::pc::testing {

// Whether there is a display; the first call starts the program's own.
inline bool have_display() { return halvik::testing::own_display(); }

class X11Client {
 public:
  // `program` is the client's path (a copy under another name stands for
  // another program).
  X11Client(const std::filesystem::path& program, std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string p = program.string();
      argv.push_back(p.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(p.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    if (out && std::fgets(line, sizeof line, out)) {
      unsigned long id = 0;
      if (std::sscanf(line, "ready %lu", &id) == 1) window_ = id;
    }
    if (out) std::fclose(out);
  }
  ~X11Client() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  unsigned long window() const { return window_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  unsigned long window_ = 0;
};

inline std::filesystem::path client_path() {
  return std::filesystem::path(HALVIK_BIN_DIR) / "x11_test_client";
}

}  // namespace halvik::pc::testing
