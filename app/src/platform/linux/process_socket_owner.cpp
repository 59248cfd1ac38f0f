// Who owns a loopback listening socket, found through /proc: the listening
// sockets in /proc/net/tcp and /proc/net/tcp6 give their inodes, the
// descriptors in /proc/<pid>/fd name the inodes they hold, and the parent
// chain comes from /proc/<pid>/stat.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace halvik::platform {

namespace {

constexpr const char* kListenState = "0A";

// One row of /proc/net/tcp or /proc/net/tcp6, as the kernel writes it: the
// local and remote "ADDRESS:PORT" in hex, the state, the socket's inode.
struct TcpRow {
  std::string local_address, local_port, remote_address, remote_port, state;
  unsigned long inode = 0;
};

// Calls `visit` with every well-formed row of both tables.
template <typename Visit>
void for_each_tcp_row(Visit visit) {
  auto split = [](const std::string& text, std::string& address, std::string& port) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
  };
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, queues, timer, retrans, uid, timeout;
      TcpRow row;
      if (!(fields >> slot >> local >> remote >> row.state >> queues >> timer >> retrans >> uid >>
            timeout >> row.inode)) {
        continue;
      }
      if (!split(local, row.local_address, row.local_port) ||
          !split(remote, row.remote_address, row.remote_port)) {
        continue;
      }
      visit(row);
    }
  }
}

std::string port_hex(uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// Inodes of listening sockets that a connection to 127.0.0.1:port may reach:
// bound to 127.0.0.1 or to the wildcard, over IPv4 or IPv6 (mapped address).
std::set<unsigned long> listening_inodes(uint16_t port) {
  const std::string wanted = port_hex(port);
  const std::set<std::string> addresses = {"0100007F", "00000000",
                                           "00000000000000000000000000000000",
                                           "0000000000000000FFFF00000100007F"};
  std::set<unsigned long> inodes;
  for_each_tcp_row([&](const TcpRow& row) {
    if (row.state != kListenState || row.local_port != wanted) return;
    if (addresses.count(row.local_address) == 0) return;
    inodes.insert(row.inode);
  });
  return inodes;
}

// Inodes of the sockets that accepted a TCP connection from
// 127.0.0.1:`local_port` to 127.0.0.1:`port` (over IPv4, or IPv6 with the
// mapped address). An accepted socket that no process has taken from the
// listener's queue yet has inode 0 and is not listed.
std::set<unsigned long> accepted_inodes(uint16_t port, uint16_t local_port) {
  const std::string wanted = port_hex(port);
  const std::string peer = port_hex(local_port);
  const std::set<std::string> addresses = {"0100007F", "0000000000000000FFFF00000100007F"};
  std::set<unsigned long> inodes;
  for_each_tcp_row([&](const TcpRow& row) {
    if (row.state == kListenState || row.inode == 0) return;
    if (row.local_port != wanted || row.remote_port != peer) return;
    if (addresses.count(row.local_address) == 0 || addresses.count(row.remote_address) == 0) {
      return;
    }
    inodes.insert(row.inode);
  });
  return inodes;
}

bool is_number(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Processes holding a descriptor of one of the sockets.
std::set<int> socket_holders(const std::set<unsigned long>& inodes) {
  std::set<std::string> names;
  for (unsigned long inode : inodes) names.insert("socket:[" + std::to_string(inode) + "]");
  std::set<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* p = ::readdir(proc)) {
    if (!is_number(p->d_name)) continue;
    std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!is_number(f->d_name)) continue;
      char target[64];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (names.count(target) != 0) {
        pids.insert(std::stoi(p->d_name));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pids;
}

bool descends_from(int pid, int ancestor) {
  for (int hops = 0; hops < 4096 && pid > 1; ++hops) {
    if (pid == ancestor) return true;
    auto st = process_status(pid);
    if (!st) return false;
    pid = st->parent;
  }
  return pid == ancestor;
}

// "process N (name), which is not process P or one of its children" for the
// first holder outside P's tree; nothing when every holder is inside it.
std::optional<std::string> stranger_among(const std::set<int>& holders, int pid) {
  for (int holder : holders) {
    if (descends_from(holder, pid)) continue;
    auto st = process_status(holder);
    return "process " + std::to_string(holder) + " (" + (st ? st->name : std::string("?")) +
           "), which is not process " + std::to_string(pid) + " or one of its children";
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_connection_owner(uint16_t port, uint16_t local_port, int pid,
                                    std::chrono::milliseconds accept_wait) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The kernel lists the server's side of the connection as soon as the
  // handshake is done, while it still waits in the queue: no process holds
  // it until the server accepts it, which a busy server does later.
  const auto deadline = std::chrono::steady_clock::now() + accept_wait;
  std::set<unsigned long> inodes;
  std::set<int> holders;
  for (;;) {
    inodes = accepted_inodes(port, local_port);
    if (!inodes.empty()) holders = socket_holders(inodes);
    if (!holders.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (inodes.empty()) {
    return Error("no process has accepted the connection to " + where + " from port " +
                 std::to_string(local_port));
  }
  if (holders.empty()) {
    return Error("the connection to " + where +
                 " was accepted by a process that cannot be identified");
  }
  if (auto stranger = stranger_among(holders, pid)) {
    return Error("the connection to " + where + " was accepted by " + *stranger);
  }
  return Ok();
}

Result<void> check_listener_owner(uint16_t port, int pid) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto inodes = listening_inodes(port);
  if (inodes.empty()) return Error("no socket listens on " + where);
  auto holders = socket_holders(inodes);
  if (holders.empty()) {
    return Error("the socket listening on " + where +
                 " belongs to a process that cannot be identified");
  }
  if (auto stranger = stranger_among(holders, pid)) {
    return Error("the socket listening on " + where + " belongs to " + *stranger);
  }
  return Ok();
}

PortListeners port_listeners(uint16_t port) {
  PortListeners out;
  auto inodes = listening_inodes(port);
  out.listening = !inodes.empty();
  if (out.listening) {
    auto holders = socket_holders(inodes);
    out.holders.assign(holders.begin(), holders.end());
  }
  return out;
}

std::filesystem::path process_program(int pid) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  return program;
}

std::optional<ProcessStatus> process_status(int pid) {
  if (pid <= 0) return std::nullopt;
  // Read with the system's own calls: the entry may go while it is read, and
  // a stream would throw for that read error.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "PID (NAME) STATE PARENT GROUP ...": the name may itself hold spaces and
  // parentheses, so it ends at the last ')'.
  const std::string_view text(buf, static_cast<size_t>(n));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= text.size()) {
    return std::nullopt;
  }
  ProcessStatus st;
  st.name = std::string(text.substr(open + 1, close - open - 1));
  st.state = text[close + 2];
  std::istringstream rest{std::string(text.substr(close + 3))};
  if (!(rest >> st.parent >> st.group)) return std::nullopt;
  return st;
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto st = process_status(pid);
  return st && st->state != 'Z';
}

boost::asio::awaitable<void> wait_process_gone(int pid) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // The descriptor turns readable when the process ends.
    asio::posix::stream_descriptor descriptor(executor, fd);
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    co_return;
  }
  if (errno == ESRCH) co_return;
  // A system without process descriptors: look again every quarter second.
  asio::steady_timer timer(executor);
  while (process_alive(pid)) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace halvik::platform
