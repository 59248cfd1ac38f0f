#include "platform/fs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace halvik::platform {
namespace fs = std::filesystem;

namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// fsync, where a folder's EINVAL (a file system that cannot sync folders)
// counts as done.
bool sync_fd(int fd, bool is_dir) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || (is_dir && errno == EINVAL);
}

mode_t file_mode(FilePermission permission) {
  return permission == FilePermission::owner_only ? 0600 : 0666;
}

mode_t folder_mode(FilePermission permission) {
  return permission == FilePermission::owner_only ? 0700 : 0777;
}

// Writes all of `bytes`, repeating interrupted and partial writes. Answers 0
// or the error number of the first real failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// True when group `gid` is this user's own: the user's group, naming no
// other user as a member.
bool group_is_ours_alone(gid_t gid) {
  if (gid != ::getegid()) return false;
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gbuf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group gr;
  struct group* found_group = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found_group) != 0 || !found_group) {
    return false;
  }
  size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pbuf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found_user = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, pbuf.data(), pbuf.size(), &found_user) != 0 || !found_user) {
    return false;
  }
  for (char** member = gr.gr_mem; member && *member; ++member) {
    if (std::strcmp(*member, found_user->pw_name) != 0) return false;
  }
  return true;
}

std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

std::string random_name_part(size_t count) {
  std::string out;
  out.reserve(count);
  unsigned char bytes[32];
  while (out.size() < count) {
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No system randomness (never on a supported kernel): the fallback
      // still differs per call, and callers create with O_EXCL anyway.
      static std::atomic<unsigned> counter{0};
      unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1);
      for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(v >> (i % 4 * 8));
      n = sizeof bytes;
    }
    for (ssize_t i = 0; i < n && out.size() < count; ++i) out += "0123456789abcdef"[bytes[i] & 15];
  }
  return out;
}

Result<void> check_private_folder_fd(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error("not a folder: " + path_text(dir));
  if (st.st_uid != ::geteuid()) {
    return Error("the folder " + path_text(dir) + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && !group_is_ours_alone(st.st_gid))) {
    return Error("other users may write to the folder " + path_text(dir) + " (mode " +
                 octal(st.st_mode) + ")");
  }
  return Ok();
}

Result<void> check_private_folder(const fs::path& dir) {
  int fd = open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  Result<void> checked = check_private_folder_fd(fd, dir);
  ::close(fd);
  return checked;
}

Result<void> prepare_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("could not create " + path_text(dir) + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error(path_text(dir) + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode)) return Error(path_text(dir) + " is a link, not a folder");
  if (!S_ISDIR(st.st_mode)) return Error("not a folder: " + path_text(dir));
  if (st.st_uid != ::geteuid()) {
    return Error("the folder " + path_text(dir) + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0) {
    return Error("other users may use the folder " + path_text(dir) + " (mode " +
                 octal(st.st_mode) + ")");
  }
  return Ok();
}

Result<void> create_folders(const fs::path& path, FilePermission permission) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error(errno_text(ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) HALVIK_TRY(create_folders(parent, permission));
  if (::mkdir(path.c_str(), folder_mode(permission)) != 0 && errno != EEXIST) {
    return Error(errno_text(errno));
  }
  return Ok();
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes,
                                     std::string_view temp_prefix, FilePermission permission) {
  const fs::path dir = target.parent_path();
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return Error(errno_text(EISDIR));
  int dir_fd = open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Error(errno_text(errno));
  if (Result<void> ours = check_private_folder_fd(dir_fd, dir.empty() ? fs::path(".") : dir);
      !ours) {
    ::close(dir_fd);
    return ours;
  }
  // A fresh name that nobody can have prepared, made here and nowhere else.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = std::string(temp_prefix) + "-" + random_name_part();
    do {
      fd = ::openat(dir_fd, tmp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    file_mode(permission));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    ::close(dir_fd);
    return Error(errno_text(err));
  }
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    ::close(dir_fd);
    return Error(errno_text(err));
  };
  if (permission != FilePermission::standard && ::fchmod(fd, file_mode(permission)) != 0) {
    return fail(errno);
  }
  if (int err = write_all(fd, bytes); err != 0) return fail(err);
  if (!sync_fd(fd, false)) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  bool synced = sync_fd(dir_fd, true);
  int err = errno;
  ::close(dir_fd);
  if (!synced) return Error(errno_text(err));
  return Ok();
}

std::optional<std::string> other_users_folder(const fs::path& path) {
  fs::path probe = path;
  struct stat st {};
  while (::lstat(probe.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (!probe.has_relative_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  if (st.st_uid == ::getuid() || st.st_uid == 0) return std::nullopt;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    return base::to_valid_utf8(found->pw_name);
  }
  return std::to_string(st.st_uid);
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

Result<void> write_file_durably(const fs::path& tmp, std::string_view bytes,
                                FilePermission permission) {
  const mode_t mode = file_mode(permission);
  int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error(errno_text(errno));
  // Only a regular file is ever removed again (never a device or a link's target).
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto fail = [&](int err) {
    ::close(fd);
    if (regular) ::unlink(tmp.c_str());
    return Error(errno_text(err));
  };
  // An existing file keeps its permissions unless a narrower mode is asked for.
  if (permission != FilePermission::standard && ::fchmod(fd, mode) != 0) return fail(errno);
  if (int err = write_all(fd, bytes); err != 0) return fail(err);
  if (!sync_fd(fd, false)) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    if (regular) ::unlink(tmp.c_str());
    return Error(errno_text(err));
  }
  return Ok();
}

Result<void> fsync_dir(const fs::path& dir) {
  int fd = open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  bool ok = sync_fd(fd, true);
  int err = errno;
  ::close(fd);
  if (!ok) return Error(errno_text(err));
  return Ok();
}

Result<void> replace_file_durably(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Error(errno_text(errno));
  return fsync_dir(target.parent_path());
}

std::error_code read_file_into(const fs::path& path, std::string& bytes) {
  bytes.clear();
  auto failed = [&](int err) {
    bytes.clear();
    return std::error_code(err, std::system_category());
  };
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return failed(EISDIR);
    }
    if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::string bytes;
  if (std::error_code ec = read_file_into(path, bytes)) return Error(errno_text(ec.value()));
  return bytes;
}

Result<void> check_readable(const fs::path& path) {
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  ::close(fd);
  return Ok();
}

Result<void> create_folder(const fs::path& path, FilePermission permission) {
  if (::mkdir(path.c_str(), folder_mode(permission)) != 0) return Error(errno_text(errno));
  return Ok();
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(handle_);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<AppendFile> AppendFile::open(const fs::path& path, FilePermission permission) {
  int fd = open_retry(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                      file_mode(permission));
  if (fd < 0) return Error(errno_text(errno));
  // A private file made wider by an earlier version is narrowed again.
  struct stat st {};
  if (permission == FilePermission::owner_only && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  return AppendFile(fd);
}

Result<void> AppendFile::append(std::string_view bytes) {
  if (handle_ < 0) return Error(errno_text(EBADF));
  if (int err = write_all(handle_, bytes); err != 0) return Error(errno_text(err));
  return Ok();
}

Result<bool> AppendFile::ends_with_line_end() const {
  if (handle_ < 0) return Error(errno_text(EBADF));
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return Error(errno_text(errno));
  if (st.st_size == 0) return true;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(handle_, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error(errno_text(errno));
  return n == 0 || last == '\n';
}

Result<void> AppendFile::close() {
  int fd = std::exchange(handle_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error(errno_text(errno));
  return Ok();
}

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

}  // namespace halvik::platform
