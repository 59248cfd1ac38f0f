#pragma once

// Child processes: started in a process group of their own with their output
// streams on pipes and no standard input, ended with their whole group.
// Also the check of which process owns a loopback listening socket.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvik::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The application's own environment, in the order the system keeps it.
EnvPairs current_environment();

// Sets name to value in env: an existing entry of that name is replaced in
// place, otherwise the pair is appended.
void set_env_entry(EnvPairs& env, std::string name, std::string value);

// Removes every entry of that name.
void remove_env_entry(EnvPairs& env, std::string_view name);

struct ProcessSpec {
  std::string program;                   // a path, or a name looked up on PATH
  std::vector<std::string> args;         // the arguments after the program
  EnvPairs env;                          // the child's complete environment
  std::filesystem::path working_folder;  // empty: the application's own
};

// A started child. Its standard input is the null device; standard output
// and standard error are pipes whose read ends the caller takes. Dropping the
// handle kills the child's whole process group and reaps the child.
class ChildProcess {
 public:
  ChildProcess(int pid, int pidfd, int out_fd, int err_fd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // A descriptor that becomes readable when the child has ended (-1 when
  // the system has none; then poll with try_wait).
  int exit_fd() const { return pidfd_; }

  // The read ends of the output pipes; the caller owns what it takes.
  int take_stdout_fd();
  int take_stderr_fd();

  // Sends SIGKILL to the child's whole process group. Errors are ignored.
  void kill_group();

  // Once the child has ended, dropping the handle leaves what is left of its
  // group (descendants that outlive it) alone. A child still running is
  // still killed with its group when the handle goes.
  void keep_group() { keep_group_ = true; }

  // Reaps the child if it has ended. The outer optional is empty while the
  // child still runs; the inner one is the exit code (128 + signal number
  // for a child ended by a signal), absent when the status is unreadable.
  std::optional<std::optional<int>> try_wait();

  // Blocks until the child has ended and reaps it.
  std::optional<int> wait();

 private:
  int pid_;
  int pidfd_;
  int out_fd_;
  int err_fd_;
  bool reaped_ = false;
  bool keep_group_ = false;
  std::optional<int> code_;
};

// Starts a child as described. The error text is the system's.
Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec);

// Checks that every TCP socket listening where a connection to
// 127.0.0.1:port can land belongs to process `pid` or one of its
// descendants. The error says who owns it otherwise.
Result<void> check_listener_owner(uint16_t port, int pid);

}  // namespace halvik::platform
