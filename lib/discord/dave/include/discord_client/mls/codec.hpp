#pragma once

// The TLS presentation language as MLS uses it: big-endian integers and
// vectors with a variable-size (QUIC style) length header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace discord_client::mls {

using halvik::Error;
using halvik::Ok;
template <typename T>
using Result = halvik::Result<T>;

using Bytes = std::vector<uint8_t>;

// Ends the process for a state that our own code cannot produce (a vector
// longer than the encoding allows, OpenSSL failing on keys of our own
// making): nothing sensible can go on from there. Whatever a peer sends is
// answered with an error instead.
[[noreturn]] void invariant_failed(const char* what);

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Result<Bytes> from_hex(std::string_view hex);
std::string to_hex(const Bytes& b);

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { uint_be(v, 2); }
  void u32(uint32_t v) { uint_be(v, 4); }
  void u64(uint64_t v) { uint_be(v, 8); }
  void varint(uint64_t v);
  void raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void raw(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  // opaque data<V>
  void vec(const Bytes& b) {
    varint(b.size());
    raw(b);
  }
  // A vector whose elements are written by `f` into a nested writer.
  template <typename F>
  void nested(F&& f) {
    Writer inner;
    f(inner);
    vec(inner.out_);
  }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void uint_be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// Reads stop at the first malformed field: every later read yields zero (or
// nothing), done() turns true and error() names that first failure. The
// readers sub() makes share their parent's failure. Decoders read on to their
// end and are checked once there (decode_all does), so that a partly read
// value never leaves them.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n), state_(std::make_shared<State>()) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  explicit Reader(Bytes&&) = delete;  // would outlive its bytes
  uint8_t u8() { return static_cast<uint8_t>(uint_be(1)); }
  uint16_t u16() { return static_cast<uint16_t>(uint_be(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint_be(4)); }
  uint64_t u64() { return uint_be(8); }
  uint64_t varint();
  Bytes raw(size_t n);
  Bytes vec() { return raw(checked_len()); }
  // Reads a vector header and returns a reader over its body.
  Reader sub() {
    size_t n = checked_len();
    Reader r(p_ + pos_, n, state_);
    pos_ += n;
    return r;
  }
  template <typename F>
  void each(F&& f) {
    Reader r = sub();
    while (!r.done()) f(r);
  }
  bool optional_present() {
    uint8_t b = u8();
    if (b > 1) fail("bad optional marker");
    return b == 1;
  }
  bool done() const { return failed() || pos_ == n_; }
  size_t remaining() const { return failed() ? 0 : n_ - pos_; }
  size_t position() const { return pos_; }
  const uint8_t* data() const { return p_; }
  void expect_done(const char* what) const {
    if (!done()) fail(std::string("trailing bytes after ") + what);
  }

  // Records a failure (the first one counts) and stops every later read.
  void fail(std::string what) const {
    if (state_->failed) return;
    state_->failed = true;
    state_->error = std::move(what);
  }
  bool failed() const { return state_->failed; }
  const std::string& error() const { return state_->error; }
  // Ok, or the first failure.
  Result<void> status() const {
    if (failed()) return Error(error());
    return Ok();
  }

 private:
  struct State {
    bool failed = false;
    std::string error;
  };
  Reader(const uint8_t* p, size_t n, std::shared_ptr<State> state)
      : p_(p), n_(n), state_(std::move(state)) {}
  size_t checked_len() {
    uint64_t n = varint();
    if (n > remaining()) {
      fail("vector longer than its message");
      return 0;
    }
    return static_cast<size_t>(n);
  }
  uint64_t uint_be(size_t n);
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace discord_client::mls
