#include "platform/linux/sodium_protection.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace halvik::platform {
namespace {

// The system's text for an error number, as the settings files report it:
// "No such file or directory (os error 2)".
std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacBytes = crypto_secretbox_MACBYTES;
static_assert(kKeyBytes == 32);

// The key in memory, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Result<void> sodium_ready() {
  // sodium_init is thread-safe and answers 1 once it has run.
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  return Ok();
}

void close_fd(int fd) {
  while (::close(fd) != 0 && errno == EINTR) {
  }
}

// Reads exactly one key from an open file descriptor; answers an error for a
// file of any other size, and refuses a key file that another user owns or
// that others may read or change (whoever can read it can read the secrets).
Result<void> read_key_fd(int fd, Key& key, const std::filesystem::path& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(system_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    return Error("the key file does not hold a key");
  }
  if (st.st_uid != ::geteuid()) {
    return Error("the key file " + file.string() + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
    return Error("other users may read or change the key file " + file.string() + " (mode " + mode +
                 "); allow it to its owner alone (chmod 600)");
  }
  size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(system_error_text(errno));
    if (n == 0) return Error("the key file does not hold a key");
    got += static_cast<size_t>(n);
  }
  return Ok();
}

// Opens the key file; `missing` is set when it does not exist.
Result<void> load_key(const std::filesystem::path& file, Key& key, bool& missing) {
  missing = false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    missing = err == ENOENT;
    return Error(system_error_text(err));
  }
  auto read = read_key_fd(fd, key, file);
  close_fd(fd);
  // Whoever may write into the key's folder could put a key of theirs there.
  if (read) read = check_private_folder(file.parent_path());
  return read;
}

Result<void> write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(system_error_text(errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  close_fd(fd);
}

// Makes a new key file atomically: a fresh key goes into a private temporary
// file (mode 0600), which is then linked under the key file's name. Linking
// never replaces an existing file, so when another thread or process made the
// key first, its key is the one used.
Result<void> create_key(const std::filesystem::path& file, Key& key) {
  std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    (void)create_folders(folder.parent_path(), FilePermission::owner_only);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(system_error_text(errno));
    }
  }
  HALVIK_TRY(check_private_folder(folder));
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());

  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string tmp_name = file.filename().string() + ".new" + std::to_string(::getpid()) + "-";
  for (unsigned char b : tag) tmp_name += "0123456789abcdef"[b & 15];
  std::filesystem::path tmp = folder / tmp_name;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(system_error_text(errno));
  auto written = write_all(fd, fresh.bytes.data(), fresh.bytes.size());
  if (written && ::fsync(fd) != 0) written = Error(system_error_text(errno));
  close_fd(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  int linked = ::link(tmp.c_str(), file.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) return Error(system_error_text(link_errno));
  sync_folder(folder);
  if (linked == 0) {
    key.bytes = fresh.bytes;
    return Ok();
  }
  bool missing = false;
  return load_key(file, key, missing);
}

}  // namespace

SodiumDataProtection::SodiumDataProtection(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {}

Result<std::string> SodiumDataProtection::protect(std::string_view plain) const {
  HALVIK_TRY(sodium_ready());
  Key key;
  bool missing = false;
  auto loaded = load_key(key_file_, key, missing);
  if (!loaded && missing) loaded = create_key(key_file_, key);
  if (!loaded) return Error(loaded.error());

  std::string blob(kNonceBytes + kMacBytes + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  randombytes_buf(out, kNonceBytes);
  if (crypto_secretbox_easy(out + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size(), out, key.bytes.data()) != 0) {
    return Error("encryption failed");
  }
  return blob;
}

Result<std::string> SodiumDataProtection::unprotect(std::string_view blob) const {
  HALVIK_TRY(sodium_ready());
  if (blob.size() < kNonceBytes + kMacBytes) return Error("the blob is too short");
  Key key;
  bool missing = false;
  HALVIK_TRY(load_key(key_file_, key, missing));

  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(blob.size() - kNonceBytes - kMacBytes, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kNonceBytes,
                                 blob.size() - kNonceBytes, in, key.bytes.data()) != 0) {
    return Error("the blob was sealed with another key or changed");
  }
  return plain;
}

Result<std::filesystem::path> user_secret_key_path() {
  auto config = user_config_dir();
  if (!config) return Error(config.error());
  return *config / "HalvikBot" / "secret.key";
}

namespace {

// Resolves the user's key file at each use, so that a changed environment
// (XDG_CONFIG_HOME) is seen like every other path of the program.
class UserDataProtection final : public DataProtection {
 public:
  Result<std::string> protect(std::string_view plain) const override {
    auto key = user_secret_key_path();
    if (!key) return Error(key.error());
    return SodiumDataProtection(*key).protect(plain);
  }
  Result<std::string> unprotect(std::string_view blob) const override {
    auto key = user_secret_key_path();
    if (!key) return Error(key.error());
    return SodiumDataProtection(*key).unprotect(blob);
  }
};

}  // namespace

std::shared_ptr<const DataProtection> user_data_protection() {
  static const auto protection = std::make_shared<const UserDataProtection>();
  return protection;
}

}  // namespace halvik::platform
