#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace halvik::platform {
namespace fs = std::filesystem;

namespace {

// An environment variable holding an absolute path, if it does.
std::optional<fs::path> absolute_env(const char* name) {
  auto value = env_utf8(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return p;
}

Result<fs::path> executable_dir() {
  HALVIK_TRY_ASSIGN(auto p, executable_path());
  return p.parent_path();
}

fs::path temp_dir() {
  if (auto t = absolute_env("TMPDIR")) {
    std::error_code ec;
    if (fs::is_directory(*t, ec)) return *t;
  }
  return fs::path("/tmp");
}

Result<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (err != 0) return Error(errno_text(err));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return Error("the user has no home folder");
  }
  return fs::path(found->pw_dir);
}

Result<fs::path> user_config_dir() {
  if (auto appdata = env_utf8("APPDATA"); appdata && !appdata->empty()) {
    return fs::path(*appdata);
  }
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg;
  HALVIK_TRY_ASSIGN(auto home, home_dir());
  return home / ".config";
}

fs::path user_runtime_dir() {
  if (auto xdg = absolute_env("XDG_RUNTIME_DIR")) return *xdg;
  return temp_dir() / ("halvik-" + std::to_string(getuid()));
}

Result<uint64_t> free_bytes_for_user(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return Error(ec.message());
  p = p.lexically_normal();
  for (;;) {
    struct statvfs st;
    if (statvfs(p.c_str(), &st) == 0) {
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
    int err = errno;
    bool missing = err == ENOENT || err == ENOTDIR;
    if (!missing || !p.has_relative_path()) return Error(errno_text(err));
    fs::path parent = p.parent_path();
    // "a/b/" has parent "a/b": drop the empty last part first.
    if (parent == p) return Error(errno_text(err));
    p = parent;
  }
}

}  // namespace halvik::platform
