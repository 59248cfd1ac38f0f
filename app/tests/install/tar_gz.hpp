/*
 * Builds a tar archive in memory and stores it through zlib. Each entry becomes a 512-byte header
 * followed by its body, filled up to whole blocks, and two zero blocks end the archive. A failure
 * is reported through gtest assertions to the running test, not through a return value.
 */
#pragma once

// Writes gzip-compressed ustar archives for the tests of the uv archive, as
// its publisher packs them: a folder entry and the programs inside it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace halvik::install::testing {

struct TarEntry {
  std::string name;
  std::string bytes;
  int mode = 0644;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link
  std::string link;
};

inline std::string tar_header(const TarEntry& e, std::string_view name, char type, size_t size) {
  std::string h(512, '\0');
  // A longer name is cut here; its full form travels in the record that tar_bytes puts in front.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  // Numbers are octal text with a closing NUL: 0644 becomes "0000644", which fills the 8 bytes.
  std::snprintf(h.data() + 100, 8, "%07o", e.mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so the field is blanked before the sum and
  // written after every other field.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

inline std::string padded(std::string bytes) {
  // Rounds up to whole blocks: 0 stays 0, 1 gives 512, 512 stays 512 and 513 gives 1024.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

// The archive's bytes before compression; names longer than 100 bytes get a
// GNU long-name record.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name.size() > 100) {
      // The size includes the NUL that the next line appends to the name.
      out += tar_header(e, "././@LongLink", 'L', e.name.size() + 1);
      out += padded(e.name + '\0');
    }
    // Folders and links get an empty body, so their header says size 0 even if bytes is set.
    const std::string body = e.type == '0' ? e.bytes : "";
    out += tar_header(e, e.name, e.type, body.size());
    out += padded(body);
  }
  out += std::string(1024, '\0');
  return out;
}

inline void write_gz(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  // Closing writes out the data still held back, so its result decides too.
  ASSERT_EQ(gzclose(f), Z_OK);
}

inline void make_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  write_gz(path, tar_bytes(entries));
}

}  // namespace halvik::install::testing
