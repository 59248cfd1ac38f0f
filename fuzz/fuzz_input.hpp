#pragma once

// Splitting one fuzz input into the parts a target needs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_ - pos_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // The text up to the next newline (taken off) or the end.
  std::string_view line() {
    std::string_view rest = this->rest_view();
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pos_ = size_;
      return rest;
    }
    pos_ += nl + 1;
    return rest.substr(0, nl);
  }
  std::string_view rest_view() const {
    return {reinterpret_cast<const char*>(data_ + pos_), size_ - pos_};
  }
  std::string rest() { return std::string(rest_view()); }
  std::span<const std::uint8_t> rest_bytes() const { return {data_ + pos_, size_ - pos_}; }
  // A piece of at most 65535 bytes, its length in the next two bytes.
  std::span<const std::uint8_t> chunk() {
    std::size_t n = byte();
    n = n << 8 | byte();
    n = std::min(n, remaining());
    std::span<const std::uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // The rest, cut into pieces of 1 to 64 bytes at a length byte each.
  std::vector<std::string> pieces() {
    std::vector<std::string> out;
    while (remaining() > 0) {
      std::size_t n = 1 + byte() % 64;
      std::string_view rest = rest_view();
      n = std::min(n, rest.size());
      out.emplace_back(rest.substr(0, n));
      pos_ += n;
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Stops the run: a property the target checks does not hold.
[[noreturn]] inline void fail() { __builtin_trap(); }

}  // namespace halvik::fuzz
