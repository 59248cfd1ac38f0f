#include "install/archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

namespace {

struct GzCloser {
  void operator()(gzFile_s* f) const { gzclose(f); }
};
using GzPtr = std::unique_ptr<gzFile_s, GzCloser>;

Error damaged(std::string_view why) { return Error("the archive is damaged: " + std::string(why)); }

// Reads exactly n bytes; false at the stream's end before them.
Result<bool> gz_read_exact(gzFile f, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const int r = gzread(f, out + got, static_cast<unsigned>(std::min<size_t>(n - got, 1 << 20)));
    if (r < 0) {
      int code = 0;
      const char* text = gzerror(f, &code);
      if (code == Z_ERRNO) return Error(errno_text(errno));
      return damaged(text ? text : "unreadable");
    }
    if (r == 0) {
      if (got == 0) return false;
      return damaged("an entry is cut short");
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// An octal field (or the base-256 form of large sizes).
std::optional<uint64_t> tar_number(const char* field, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x7F;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  bool any = false;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!any) return uint64_t{0};
  return v;
}

std::string tar_text(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

// The "path" record of a pax header, if it has one.
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size()) return path;
    std::string_view record = records.substr(space + 1, length - space - 1);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    if (record.substr(0, 5) == "path=") path = std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

// Copies `size` bytes of the entry to `out` (or skips them without `out`),
// then the padding to the next 512-byte block.
Result<void> copy_entry(gzFile f, uint64_t size, const fs::path* out, bool executable) {
  std::FILE* file = nullptr;
  if (out) {
    file = std::fopen(out->c_str(), "wb");
    if (!file) return Error(errno_text(errno));
  }
  std::vector<char> buf(1 << 16);
  Result<void> result = Ok();
  const uint64_t padded = (size + 511) / 512 * 512;
  for (uint64_t left = padded; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto got = gz_read_exact(f, buf.data(), n);
    if (!got || !*got) {
      result = got ? damaged("an entry is cut short") : Error(got.error());
      break;
    }
    const uint64_t done = padded - left;
    if (file && done < size) {
      const size_t useful = static_cast<size_t>(std::min<uint64_t>(n, size - done));
      if (std::fwrite(buf.data(), 1, useful, file) != useful) {
        result = Error(errno_text(errno));
        break;
      }
    }
    left -= n;
  }
  if (file && std::fclose(file) != 0 && result) result = Error(errno_text(errno));
  if (result && out && executable) {
    std::error_code ec;
    fs::permissions(*out, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }
  return result;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

Result<void> untar_gz_flat(const fs::path& archive, const fs::path& target) {
  if (std::FILE* probe = std::fopen(archive.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return Error(errno_text(errno));
  }
  GzPtr f(gzopen(archive.c_str(), "rb"));
  if (!f) return Error(errno_text(errno));
  // A plain (uncompressed) file read through gzread passes unchanged: the
  // archive must be gzip.
  if (gzdirect(f.get())) return damaged("not a gzip stream");
  std::optional<std::string> long_name;
  char header[512];
  for (;;) {
    HALVIK_TRY_ASSIGN(bool more, gz_read_exact(f.get(), header, sizeof header));
    if (!more) return Ok();
    if (std::all_of(header, header + 512, [](char c) { return c == 0; })) return Ok();
    auto size = tar_number(header + 124, 12);
    auto mode = tar_number(header + 100, 8);
    if (!size || !mode) return damaged("an entry header is not a tar header");
    const char type = header[156];
    if (type == 'L' || type == 'x') {
      if (*size > (1u << 20)) return damaged("an entry name is too long");
      std::string body(static_cast<size_t>((*size + 511) / 512 * 512), '\0');
      HALVIK_TRY_ASSIGN(bool got, gz_read_exact(f.get(), body.data(), body.size()));
      if (!got) return damaged("an entry is cut short");
      body.resize(static_cast<size_t>(*size));
      if (type == 'L') {
        long_name = tar_text(body.data(), body.size());
      } else if (auto p = pax_path(body)) {
        long_name = *p;
      }
      continue;
    }
    std::string name;
    if (long_name) {
      name = *long_name;
      long_name.reset();
    } else {
      name = tar_text(header, 100);
      if (std::memcmp(header + 257, "ustar", 5) == 0) {
        const std::string prefix = tar_text(header + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    const bool regular = type == '0' || type == '\0' || type == '7';
    auto rel = safe_entry_path(name);
    if (!regular || !rel || rel->empty() || !rel->has_filename() || is_folder_name(name)) {
      HALVIK_TRY(copy_entry(f.get(), *size, nullptr, false));
      continue;
    }
    const fs::path out = target / rel->filename();
    HALVIK_TRY(copy_entry(f.get(), *size, &out, (*mode & 0111) != 0));
  }
}

Result<void> unpack_flat(const fs::path& archive, const fs::path& target) {
  const std::string name = archive.filename().string();
  if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz")) return untar_gz_flat(archive, target);
  return unzip_flat(archive, target);
}

}  // namespace halvik::install
