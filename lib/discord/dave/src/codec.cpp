#include "discord_client/mls/codec.hpp"

#include <cstdio>
#include <cstdlib>

namespace discord_client::mls {

void invariant_failed(const char* what) {
  std::fprintf(stderr, "MLS: %s\n", what);
  std::abort();
}

Result<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2) return Error("odd hex length");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("bad hex digit");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

void Writer::varint(uint64_t v) {
  if (v < (1u << 6)) {
    u8(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<uint16_t>(0x4000 | v));
  } else if (v < (1u << 30)) {
    u32(static_cast<uint32_t>(0x80000000u | v));
  } else {
    // Everything we encode is bounded by the messages it came in.
    invariant_failed("vector too long to encode");
  }
}

uint64_t Reader::varint() {
  if (remaining() < 1) {
    fail("message truncated");
    return 0;
  }
  uint8_t first = p_[pos_];
  int prefix = first >> 6;
  if (prefix == 3) {
    fail("bad variable-size length");
    return 0;
  }
  size_t len = size_t{1} << prefix;
  uint64_t v = uint_be(len);
  v &= (uint64_t{1} << (8 * len - 2)) - 1;
  // The shortest form is required.
  if ((len == 2 && v < (1u << 6)) || (len == 4 && v < (1u << 14))) {
    fail("length not minimally encoded");
    return 0;
  }
  return v;
}

Bytes Reader::raw(size_t n) {
  if (n > remaining()) {
    fail("message truncated");
    return {};
  }
  Bytes out(p_ + pos_, p_ + pos_ + n);
  pos_ += n;
  return out;
}

uint64_t Reader::uint_be(size_t n) {
  if (n > remaining()) {
    fail("message truncated");
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p_[pos_ + i];
  pos_ += n;
  return v;
}

}  // namespace discord_client::mls
