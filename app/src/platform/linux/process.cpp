#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace halvik::platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::optional<int> decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

EnvPairs current_environment() {
  EnvPairs env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

void set_env_entry(EnvPairs& env, std::string name, std::string value) {
  bool replaced = false;
  for (auto it = env.begin(); it != env.end();) {
    if (it->first != name) {
      ++it;
      continue;
    }
    if (!replaced) {
      it->second = value;
      replaced = true;
      ++it;
    } else {
      it = env.erase(it);
    }
  }
  if (!replaced) env.emplace_back(std::move(name), std::move(value));
}

void remove_env_entry(EnvPairs& env, std::string_view name) {
  std::erase_if(env, [&](const auto& p) { return p.first == name; });
}

ChildProcess::ChildProcess(int pid, int pidfd, int out_fd, int err_fd)
    : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}

ChildProcess::~ChildProcess() {
  if (!keep_group_ || !try_wait()) kill_group();
  if (!reaped_) wait();
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int ChildProcess::take_stdout_fd() { return std::exchange(out_fd_, -1); }
int ChildProcess::take_stderr_fd() { return std::exchange(err_fd_, -1); }

void ChildProcess::kill_group() {
  // The child leads its own group, so the group id is its pid. The group
  // outlives its leader while any descendant is left in it.
  if (::kill(-pid_, SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::optional<std::optional<int>> ChildProcess::try_wait() {
  if (reaped_) return code_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  code_ = r == pid_ ? decode_status(status) : std::nullopt;
  return code_;
}

std::optional<int> ChildProcess::wait() {
  if (reaped_) return code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  code_ = r == pid_ ? decode_status(status) : std::nullopt;
  return code_;
}

Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return Error(errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string cwd = spec.working_folder.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program);
  for (const auto& a : spec.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  env_text.reserve(spec.env.size());
  for (const auto& [k, v] : spec.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return Error(errno_text(rc));
  }
  return std::make_unique<ChildProcess>(pid, open_pidfd(pid), out[0], err[0]);
}

}  // namespace halvik::platform
