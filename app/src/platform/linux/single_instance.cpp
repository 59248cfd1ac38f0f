#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json.hpp"
#include "platform/fs.hpp"

namespace halvik::platform {
namespace {

// Fills a sockaddr_un; false when the path does not fit.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, at most `limit` bytes, waiting at most
// `timeout_ms` for each piece.
std::optional<std::string> read_all(int fd, size_t limit, int timeout_ms) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

constexpr size_t k_max_message = 1 << 20;

}  // namespace

struct SingleInstance::Impl {
  int listen_fd = -1;
  int lock_fd = -1;
  int wake[2] = {-1, -1};
  std::filesystem::path socket_path;
  std::thread thread;

  void close() {
    if (thread.joinable()) {
      char c = 0;
      (void)!::write(wake[1], &c, 1);
      thread.join();
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
      std::error_code ec;
      std::filesystem::remove(socket_path, ec);
    }
  }

  ~Impl() {
    close();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

void SingleInstance::close() { impl_->close(); }

std::filesystem::path single_instance_socket_path(const std::string& app_id) {
  std::filesystem::path dir;
  // Without a runtime folder, a private folder in the user's own cache
  // folder: a shared one such as /tmp could be made first by another user.
  auto absolute = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v == '/' ? v : nullptr;
  };
  if (const char* run = absolute("XDG_RUNTIME_DIR")) {
    dir = run;
  } else if (const char* cache = absolute("XDG_CACHE_HOME")) {
    dir = std::filesystem::path(cache) / "HalvikBot";
  } else {
    const char* home = absolute("HOME");
    std::string from_passwd;
    if (!home) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
        from_passwd = pw->pw_dir;
        home = from_passwd.c_str();
      }
    }
    dir = home ? std::filesystem::path(home) / ".cache" / "HalvikBot"
               : std::filesystem::temp_directory_path() / ("halvik-" + std::to_string(::getuid()));
  }
  return dir / (app_id + ".sock");
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                        const std::vector<std::string>& args,
                                                        const std::string& cwd) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) {
    return Error("single-instance socket path is too long: " + socket_path.string());
  }
  std::error_code ec;
  // The folder is this user's alone: whoever else could make it, or enter
  // it, would receive the arguments of later copies or keep this one from
  // starting. A shared temporary folder makes this check the only guard.
  const std::filesystem::path folder = socket_path.parent_path();
  if (!folder.empty()) {
    if (!folder.parent_path().empty() && folder.parent_path() != folder) {
      std::filesystem::create_directories(folder.parent_path(), ec);
    }
    if (Result<void> ours = prepare_private_folder(folder); !ours) {
      return Error("the single-instance folder cannot be used: " + ours.error());
    }
  }

  // One lock file serialises the bind-or-connect decision, so that two copies
  // started at once cannot both become the first one.
  auto impl = std::make_unique<Impl>();
  impl->socket_path = socket_path;
  std::string lock_path = socket_path.string() + ".lock";
  impl->lock_fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (impl->lock_fd < 0) {
    return Error("could not open " + lock_path + ": " + errno_text(errno));
  }
  struct stat lock_st {};
  if (::fstat(impl->lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
      lock_st.st_uid != ::geteuid()) {
    return Error("the lock file " + lock_path + " is not a file of this user");
  }
  while (::flock(impl->lock_fd, LOCK_EX) < 0) {
    if (errno != EINTR) return Error("could not lock " + lock_path + ": " + errno_text(errno));
  }

  // Try the running copy first.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("could not make a socket: " + errno_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The arguments and the working folder go to this user's copy alone.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);
      return Error("the program listening on " + socket_path.string() +
                   " belongs to another user (uid " + std::to_string(cred.uid) + ")");
    }
    nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
    std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bool sent = write_all(fd, text);
    ::shutdown(fd, SHUT_WR);
    // The running copy answers "ok" once it has taken the message.
    auto answer = sent ? read_all(fd, 16, 5000) : std::nullopt;
    ::close(fd);
    if (answer && *answer == "ok") {
      Outcome out;
      out.handed_over = true;
      return out;
    }
    return Error("the running copy did not answer the hand-over");
  }
  ::close(fd);

  // Nobody listens: a stale socket file is ours to replace.
  std::filesystem::remove(socket_path, ec);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Error("could not make a socket: " + errno_text(errno));
  mode_t old_mask = ::umask(077);
  int bound = ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound < 0) {
    return Error("could not bind " + socket_path.string() + ": " + errno_text(bind_errno));
  }
  if (::listen(impl->listen_fd, 8) < 0) {
    return Error("could not listen on " + socket_path.string() + ": " + errno_text(errno));
  }
  if (::pipe2(impl->wake, O_CLOEXEC) < 0)
    return Error("could not make a pipe: " + errno_text(errno));
  ::flock(impl->lock_fd, LOCK_UN);

  Outcome out;
  out.primary.reset(new SingleInstance(std::move(impl)));
  return out;
}

void SingleInstance::listen(Callback on_second) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, on_second = std::move(on_second)] {
    for (;;) {
      pollfd fds[2] = {{impl->listen_fd, POLLIN, 0}, {impl->wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this user's own processes may hand over.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      auto text = read_all(fd, k_max_message, 5000);
      SecondInstance second;
      bool ok = false;
      if (text) {
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_object() && j.contains("args") && j["args"].is_array()) {
          ok = true;
          for (auto& a : j["args"])
            if (a.is_string()) second.args.push_back(a.get<std::string>());
          if (j.contains("cwd") && j["cwd"].is_string()) second.cwd = j["cwd"].get<std::string>();
        }
      }
      if (ok) write_all(fd, "ok");
      ::close(fd);
      if (ok) on_second(std::move(second));
    }
  });
}

}  // namespace halvik::platform
