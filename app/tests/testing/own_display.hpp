#pragma once

// An X server of the test program's own. CTest runs every case in a process
// of its own, many at once: on one shared display their windows would show in
// each other's listings and captures, and a program that connects while the
// shared server resets after its last client left is refused. Each process
// that needs a display starts a private Xvfb instead, which picks a free
// display number itself and reports it once it accepts connections.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace halvik::testing {

namespace own_display_detail {

inline std::string find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "Xvfb";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Starts Xvfb and returns its display (":N"), or "" when it could not start.
// The server ends with this process (it is sent SIGTERM when its parent
// goes), so a crashed test leaves no server behind.
inline std::string start_xvfb() {
  const std::string xvfb = find_xvfb();
  if (xvfb.empty()) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {xvfb,           "-displayfd", fd_text, "-screen", "0",
                                   "1600x1000x24", "-nolisten",  "tcp",   "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::fcntl(fds[1], F_SETFD, 0);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  // The server writes its number when it is ready, or ends (closing the
  // pipe) when it cannot start. A server that does neither for a minute is
  // given up.
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char c = 0;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    ::kill(pid, SIGKILL);
    return {};
  }
  return ":" + number;
}

}  // namespace own_display_detail

// Points DISPLAY at this process's own X server, started on the first call,
// and tells whether there is a display to use. Without Xvfb the display the
// program was given (if any) is used as it is.
inline bool own_display() {
  static const bool ready = [] {
    const std::string display = own_display_detail::start_xvfb();
    if (!display.empty()) {
      ::setenv("DISPLAY", display.c_str(), 1);
      return true;
    }
    if (const char* given = std::getenv("DISPLAY"); given && *given) return true;
    return false;
  }();
  return ready;
}

}  // namespace halvik::testing
