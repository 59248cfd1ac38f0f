#include "install/archive.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"

namespace halvik::install {

namespace fs = std::filesystem;
using platform::errno_text;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

Result<ZipPtr> open_zip(const fs::path& archive) {
  // The operating system's own text when the file cannot be opened at all.
  if (std::FILE* f = std::fopen(archive.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return Error(errno_text(errno));
  }
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error(std::move(text));
  }
  return ZipPtr(z);
}

bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The Unix mode bits of an entry made on Unix.
std::optional<uint32_t> unix_mode(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return std::nullopt;
  if (opsys != ZIP_OPSYS_UNIX) return std::nullopt;
  return attributes >> 16;
}

// Copies the entry's uncompressed bytes into `out` (created or truncated).
Result<void> extract_to(zip_t* z, zip_uint64_t index, const fs::path& out) {
  zip_file_t* entry = zip_fopen_index(z, index, 0);
  if (!entry) return Error(zip_strerror(z));
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) {
    const int e = errno;
    zip_fclose(entry);
    return Error(errno_text(e));
  }
  std::vector<char> buf(1 << 16);
  Result<void> result = Ok();
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) {
      result = Error(zip_file_strerror(entry));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
      result = Error(errno_text(errno));
      break;
    }
  }
  if (std::fclose(f) != 0 && result) result = Error(errno_text(errno));
  zip_fclose(entry);
  if (!result) return result;
  if (auto mode = unix_mode(z, index); mode && (*mode & 0111) != 0) {
    std::error_code ec;
    fs::permissions(out, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }
  return Ok();
}

template <class F>
Result<void> for_each_entry(const fs::path& archive, F&& handle) {
  HALVIK_TRY_ASSIGN(ZipPtr z, open_zip(archive));
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) return Error(zip_strerror(z.get()));
    HALVIK_TRY(handle(z.get(), static_cast<zip_uint64_t>(i), std::string_view(raw)));
  }
  return Ok();
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive letter
  fs::path out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

Result<void> unzip_flat(const fs::path& archive, const fs::path& target) {
  return for_each_entry(archive,
                        [&](zip_t* z, zip_uint64_t i, std::string_view name) -> Result<void> {
                          auto rel = safe_entry_path(name);
                          if (!rel || rel->empty() || !rel->has_filename()) return Ok();
                          if (is_folder_name(name)) return Ok();
                          if (auto mode = unix_mode(z, i); mode && (*mode & 0xA000u) == 0xA000u)
                            return Ok();
                          return extract_to(z, i, target / rel->filename());
                        });
}

Result<void> unzip_tree(const fs::path& archive, const fs::path& target) {
  return for_each_entry(archive,
                        [&](zip_t* z, zip_uint64_t i, std::string_view name) -> Result<void> {
                          auto rel = safe_entry_path(name);
                          if (!rel) return Ok();
                          const fs::path out = target / *rel;
                          std::error_code ec;
                          if (is_folder_name(name)) {
                            fs::create_directories(out, ec);
                            if (ec) return Error(ec.message());
                            return Ok();
                          }
                          if (rel->empty()) return Ok();
                          fs::create_directories(out.parent_path(), ec);
                          if (ec) return Error(ec.message());
                          return extract_to(z, i, out);
                        });
}

}  // namespace halvik::install
