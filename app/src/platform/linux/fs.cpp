#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

}  // namespace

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
