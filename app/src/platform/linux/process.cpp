#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

extern char** environ;

namespace halvik::platform {

namespace asio = boost::asio;

namespace {

constexpr size_t kReadBlock = 8192;
constexpr auto kExitPoll = std::chrono::milliseconds(20);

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

void close_and_forget(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One output pipe of a child, read a block at a time and cut into lines.
class PipeLines final : public OutputLines {
 public:
  explicit PipeLines(int fd) : fd_(fd) {}
  ~PipeLines() override { close_and_forget(fd_); }  // an open stream closes its own

  asio::awaitable<std::optional<std::string>> next_line() override {
    for (;;) {
      if (std::optional<std::string> line = take_line()) co_return line;
      if (ended_) {
        if (start_ == pending_.size()) co_return std::nullopt;
        std::string last = pending_.substr(start_);
        pending_.clear();
        start_ = scanned_ = 0;
        if (last.back() == '\r') last.pop_back();
        co_return last;
      }
      if (!stream_) {
        auto ex = co_await asio::this_coro::executor;
        stream_.emplace(ex, std::exchange(fd_, -1));
      }
      pending_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(block_),
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        ended_ = true;
        continue;
      }
      pending_.append(block_.data(), n);
    }
  }

 private:
  // A whole line (or a piece of an overlong one) from what was read.
  std::optional<std::string> take_line() {
    size_t nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > start_ && pending_[end - 1] == '\r') --end;
      std::string line = pending_.substr(start_, end - start_);
      start_ = scanned_ = nl + 1;
      return line;
    }
    scanned_ = pending_.size();
    if (pending_.size() - start_ >= kLongestOutputLine) {
      std::string piece = pending_.substr(start_, kLongestOutputLine);
      start_ += kLongestOutputLine;
      return piece;
    }
    return std::nullopt;
  }

  int fd_;
  std::optional<asio::posix::stream_descriptor> stream_;
  std::array<char, kReadBlock> block_;
  std::string pending_;
  size_t start_ = 0;    // where the next line begins in pending_
  size_t scanned_ = 0;  // pending_ holds no line end before this
  bool ended_ = false;
};

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(int pid, int pidfd, int out_fd, int err_fd)
      : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}

  ~LinuxChild() override {
    if (!keep_tree_ || !try_wait()) end_tree();
    if (!reaped_) wait();
    close_and_forget(pidfd_);
    close_and_forget(out_fd_);
    close_and_forget(err_fd_);
  }

  int pid() const override { return pid_; }

  std::unique_ptr<OutputLines> take_output(OutputStream which) override {
    int fd = std::exchange(which == OutputStream::out ? out_fd_ : err_fd_, -1);
    if (fd < 0) return nullptr;
    return std::make_unique<PipeLines>(fd);
  }

  asio::awaitable<std::optional<int>> wait_exit() override {
    if (auto done = try_wait()) co_return *done;
    auto ex = co_await asio::this_coro::executor;
    // Each wait watches a copy of the exit descriptor of its own, so that
    // waits one after another never meet a registration of an earlier one.
    int watch = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
    if (watch >= 0) {
      asio::posix::stream_descriptor exit_fd(ex, watch);
      co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      // No exit descriptor: look every 20 ms.
      asio::steady_timer poll(ex);
      while (!try_wait()) {
        poll.expires_after(kExitPoll);
        co_await poll.async_wait(asio::use_awaitable);
      }
    }
    if (auto done = try_wait()) co_return *done;
    co_return wait();
  }

  std::optional<std::optional<int>> try_wait() override {
    if (reaped_) return code_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    code_ = r == pid_ ? decode_status(status) : std::nullopt;
    return code_;
  }

  std::optional<int> wait() override {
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

  void end_tree() override {
    // The child leads its own group, so the group id is its pid. The group
    // outlives its leader while any descendant is left in it.
    if (::kill(-pid_, SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
  }

  void keep_tree() override { keep_tree_ = true; }

  // Waits at most `ms` (negative: without limit) for the child's end.
  bool wait_for(int ms) {
    if (try_wait()) return true;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, ms);
      } while (r < 0 && errno == EINTR);
      return try_wait().has_value();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ms < 0 || std::chrono::steady_clock::now() < end) {
      if (try_wait()) return true;
      ::usleep(5000);
    }
    return try_wait().has_value();
  }

  // The read ends, for a blocking reader in this file.
  int release_fd(OutputStream which) {
    return std::exchange(which == OutputStream::out ? out_fd_ : err_fd_, -1);
  }

 private:
  int pid_;
  int pidfd_;
  int out_fd_;
  int err_fd_;
  bool reaped_ = false;
  bool keep_tree_ = false;
  std::optional<int> code_;
};

bool is_secret_variable(std::string_view name) {
  for (std::string_view secret : kSecretVariables) {
    if (name == secret) return true;
  }
  return false;
}

Result<std::unique_ptr<LinuxChild>> spawn_child(const ProcessSpec& spec) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_and_forget(out[0]);
    close_and_forget(out[1]);
    return Error(errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Extra descriptors are first copied above every target number, so that
  // placing one never overwrites another that is still to be placed.
  std::vector<int> lifted;
  for (int fd : spec.extra_fds) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(spec.extra_fds.size()));
    if (high < 0) {
      int e = errno;
      for (int h : lifted) close_and_forget(h);
      for (int* p : {&out[0], &out[1], &err[0], &err[1]}) close_and_forget(*p);
      posix_spawn_file_actions_destroy(&actions);
      return Error(errno_text(e));
    }
    lifted.push_back(high);
  }
  for (size_t i = 0; i < lifted.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, lifted[i], 3 + static_cast<int>(i));
  }
  // The child gets the three standard streams (and the extra descriptors)
  // and nothing else: a socket or file of ours opened without close-on-exec
  // (by a library, or on another thread at this moment) must not reach it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(lifted.size()));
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
  for (const auto& [k, v] : spec.env) {
    if (is_secret_variable(k) && std::find(spec.handed_secrets.begin(), spec.handed_secrets.end(),
                                           k) == spec.handed_secrets.end()) {
      continue;  // a secret this child is not handed never reaches it
    }
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int h : lifted) close_and_forget(h);
  close_and_forget(out[1]);
  close_and_forget(err[1]);
  if (rc != 0) {
    close_and_forget(out[0]);
    close_and_forget(err[0]);
    return Error(errno_text(rc));
  }
  return std::make_unique<LinuxChild>(pid, open_pidfd(pid), out[0], err[0]);
}

// Milliseconds left until `deadline` (at least 0), or -1 without one.
int ms_left(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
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

EnvPairs child_environment() {
  EnvPairs env = current_environment();
  std::erase_if(env, [](const auto& p) { return is_secret_variable(p.first); });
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

Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec) {
  HALVIK_TRY_ASSIGN(std::unique_ptr<LinuxChild> child, spawn_child(spec));
  return std::unique_ptr<ChildProcess>(std::move(child));
}

Result<ProgramRun> run_program(const ProcessSpec& spec,
                               std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  HALVIK_TRY_ASSIGN(std::unique_ptr<LinuxChild> child, spawn_child(spec));
  ProgramRun run;
  int fds[2] = {child->release_fd(OutputStream::out), child->release_fd(OutputStream::err)};
  std::string* into[2] = {&run.out, &run.err};
  char block[kReadBlock];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    int r = ::poll(p, n, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      run.timed_out = true;
      break;
    }
    if (r < 0) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int& fd = fds[which[k]];
      ssize_t got = ::read(fd, block, sizeof block);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        close_and_forget(fd);
        continue;
      }
      into[which[k]]->append(block, static_cast<size_t>(got));
    }
  }
  close_and_forget(fds[0]);
  close_and_forget(fds[1]);
  // Both streams closed: the program is ending; it has the rest of the limit.
  if (!run.timed_out && child->wait_for(ms_left(deadline))) {
    run.code = child->wait();
    return run;
  }
  run.timed_out = true;
  child->end_tree();
  child->wait();
  return run;
}

}  // namespace halvik::platform
