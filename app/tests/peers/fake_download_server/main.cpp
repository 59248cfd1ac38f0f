// A loopback HTTP/1.1 server for the download and update tests and the
// download benchmark. It serves the files of a folder (/files/<name>) and
// generated content of any size (/gen/<bytes>), answers "Range: bytes=n-"
// with 206 or 416, and misbehaves on command through the query string:
//
//   status=N        answer N with an empty body
//   nolength=1      no Content-Length; the body ends when the connection closes
//   ignore_range=1  answer 200 with the whole file even to a range request
//   stall=1         read the request and never answer
//   stall_after=N   send the headers and N bytes of the body, then nothing
//   drop_after=N    send the headers and N bytes of the body, then close
//   redirect=URL    answer 302 with Location URL (percent-encoded in the query)
//   hops=N          answer 302 to the same address with hops=N-1, N times
//
// Every request is recorded; GET /_requests lists them, one a line, as
// "METHOD TARGET|range=VALUE|accept=VALUE". The port (chosen by the system)
// is printed on the first line of standard output as "port N". The server
// ends when its standard input closes.
//
//   fake_download_server --root <folder>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_status.hpp"

namespace {

std::string g_root = ".";
std::mutex g_log_mu;
std::vector<std::string> g_log;
std::atomic<bool> g_stop{false};

// The generated content repeats this many bytes; byte i of the period is
// (i * 31 + (i >> 12)) & 0xff.
constexpr uint64_t kGenPeriod = 1 << 20;
const std::vector<char>& gen_pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kGenPeriod);
    for (uint64_t i = 0; i < kGenPeriod; ++i) v[i] = static_cast<char>((i * 31 + (i >> 12)) & 0xff);
    return v;
  }();
  return p;
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool send_text(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(const std::string& q) {
  std::map<std::string, std::string> out;
  std::stringstream ss(q);
  std::string item;
  while (std::getline(ss, item, '&')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      out[item] = "";
    } else {
      out[item.substr(0, eq)] = url_decode(item.substr(eq + 1));
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "N Reason" for a status line; the reason is empty for a code without one.
std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(halvik::base::http_reason_phrase(status));
}

void stall_until_closed(int fd) {
  // Waits until the client goes away or the server stops.
  char b;
  while (!g_stop) {
    ssize_t r = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (r == 0) return;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Serves one request; false when the connection must close.
bool serve(int fd, const std::string& head) {
  std::istringstream in(head);
  std::string method, target, version;
  in >> method >> target >> version;
  std::map<std::string, std::string> headers;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers[lower(line.substr(0, colon))] = value;
  }
  {
    std::lock_guard lock(g_log_mu);
    if (target != "/_requests") {
      g_log.push_back(method + " " + target + "|range=" + headers["range"] +
                      "|accept=" + headers["accept"]);
    }
  }
  std::string path = target, query;
  if (auto q = target.find('?'); q != std::string::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  auto opts = parse_query(query);

  if (path == "/_requests") {
    std::string body;
    {
      std::lock_guard lock(g_log_mu);
      for (const auto& l : g_log) body += l + "\n";
    }
    return send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
  }
  if (opts.count("stall")) {
    stall_until_closed(fd);
    return false;
  }
  if (opts.count("status")) {
    int status = std::atoi(opts["status"].c_str());
    return send_text(fd, "HTTP/1.1 " + status_line(status) + "\r\nContent-Length: 0\r\n\r\n");
  }
  if (opts.count("redirect")) {
    return send_text(fd, "HTTP/1.1 302 Found\r\nLocation: " + opts["redirect"] +
                             "\r\nContent-Length: 0\r\n\r\n");
  }
  if (opts.count("hops") && std::atoi(opts["hops"].c_str()) > 0) {
    int hops = std::atoi(opts["hops"].c_str());
    std::string rest;
    for (const auto& [k, v] : opts) {
      if (k == "hops") continue;
      rest += "&" + k + "=" + v;
    }
    return send_text(fd, "HTTP/1.1 302 Found\r\nLocation: " + path + "?hops=" +
                             std::to_string(hops - 1) + rest + "\r\nContent-Length: 0\r\n\r\n");
  }

  // The content: a file of the root folder or generated bytes.
  std::string file_bytes;
  uint64_t size = 0;
  bool generated = false;
  if (path.rfind("/gen/", 0) == 0) {
    generated = true;
    size = std::strtoull(path.c_str() + 5, nullptr, 10);
  } else if (path.rfind("/files/", 0) == 0) {
    std::ifstream f(g_root + "/" + path.substr(7), std::ios::binary);
    if (!f) {
      return send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    file_bytes = ss.str();
    size = file_bytes.size();
  } else {
    return send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }

  uint64_t start = 0;
  int status = 200;
  std::string range = headers["range"];
  if (!range.empty() && !opts.count("ignore_range") && range.rfind("bytes=", 0) == 0) {
    start = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (start >= size) {
      return send_text(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                               std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
    }
    status = 206;
  }
  const bool no_length = opts.count("nolength") > 0;
  std::string reply = "HTTP/1.1 " + status_line(status) + "\r\n";
  if (status == 206) {
    reply += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
             "/" + std::to_string(size) + "\r\n";
  }
  if (no_length) {
    reply += "Connection: close\r\n";
  } else {
    reply += "Content-Length: " + std::to_string(size - start) + "\r\n";
  }
  reply += "\r\n";
  if (!send_text(fd, reply)) return false;

  uint64_t limit = size;
  std::optional<uint64_t> stall_after, drop_after;
  if (opts.count("stall_after"))
    stall_after = std::strtoull(opts["stall_after"].c_str(), nullptr, 10);
  if (opts.count("drop_after")) drop_after = std::strtoull(opts["drop_after"].c_str(), nullptr, 10);
  if (stall_after) limit = std::min(size, start + *stall_after);
  if (drop_after) limit = std::min(size, start + *drop_after);

  static thread_local std::vector<char> buf(1 << 18);
  (void)gen_pattern();
  uint64_t pos = start;
  while (pos < limit && !g_stop) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - pos));
    const char* data;
    if (generated) {
      const uint64_t off = pos % kGenPeriod;
      n = static_cast<size_t>(std::min<uint64_t>(n, kGenPeriod - off));
      data = gen_pattern().data() + off;
    } else {
      data = file_bytes.data() + pos;
    }
    if (!send_all(fd, data, n)) return false;
    pos += n;
  }
  if (stall_after) {
    stall_until_closed(fd);
    return false;
  }
  if (drop_after || no_length) return false;
  return true;
}

void connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buf, static_cast<size_t>(r));
    }
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    if (!serve(fd, head)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--root") g_root = argv[i + 1];
  }
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::thread([] {
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    g_stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  }).detach();

  for (;;) {
    int fd = ::accept(s, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(connection, fd).detach();
  }
}
