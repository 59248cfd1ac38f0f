#include "discord_client/zlib_stream.hpp"

#include <zlib.h>

#include <cstring>

namespace discord_client {

namespace {
constexpr unsigned char kSuffix[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr std::size_t kMaxPayload = 64u * 1024u * 1024u;
}  // namespace

struct ZlibStreamDecoder::State {
  z_stream z{};
  bool ready = false;
  std::string pending;  // compressed bytes of an incomplete payload
  std::string out;

  State() { init(); }
  ~State() {
    if (ready) inflateEnd(&z);
  }
  void init() {
    std::memset(&z, 0, sizeof(z));
    ready = inflateInit(&z) == Z_OK;
  }
};

ZlibStreamDecoder::ZlibStreamDecoder() : state_(std::make_unique<State>()) {}
ZlibStreamDecoder::~ZlibStreamDecoder() = default;

void ZlibStreamDecoder::reset() {
  if (state_->ready) inflateEnd(&state_->z);
  state_->pending.clear();
  state_->init();
}

Result<std::optional<std::string>> ZlibStreamDecoder::feed(std::string_view data) {
  State& s = *state_;
  if (!s.ready) return Error("zlib stream could not be initialised");
  const bool complete =
      data.size() >= 4 && std::memcmp(data.data() + data.size() - 4, kSuffix, 4) == 0;
  std::string_view input = data;
  if (!s.pending.empty() || !complete) {
    if (s.pending.size() + data.size() > kMaxPayload) return Error("zlib payload too large");
    s.pending.append(data);
    if (!complete) return std::optional<std::string>();
    input = s.pending;
  }
  s.out.clear();
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.z.avail_in = static_cast<uInt>(input.size());
  char buf[32 * 1024];
  while (true) {
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = sizeof(buf);
    int rc = inflate(&s.z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      s.pending.clear();
      return Error(std::string("zlib stream corrupt: ") + (s.z.msg ? s.z.msg : "error"));
    }
    std::size_t produced = sizeof(buf) - s.z.avail_out;
    s.out.append(buf, produced);
    if (s.out.size() > kMaxPayload) {
      s.pending.clear();
      return Error("zlib payload too large");
    }
    if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR && produced == 0) break;
    if (rc == Z_STREAM_END) break;
  }
  s.pending.clear();
  return std::optional<std::string>(std::move(s.out));
}

struct ZlibStreamEncoder::State {
  z_stream z{};
  State() { deflateInit(&z, Z_DEFAULT_COMPRESSION); }
  ~State() { deflateEnd(&z); }
};

ZlibStreamEncoder::ZlibStreamEncoder() : state_(std::make_unique<State>()) {}
ZlibStreamEncoder::~ZlibStreamEncoder() = default;

std::string ZlibStreamEncoder::encode(std::string_view payload) {
  State& s = *state_;
  std::string out;
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  s.z.avail_in = static_cast<uInt>(payload.size());
  char buf[32 * 1024];
  do {
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = sizeof(buf);
    deflate(&s.z, Z_SYNC_FLUSH);
    out.append(buf, sizeof(buf) - s.z.avail_out);
  } while (s.z.avail_out == 0);
  // zlib writes nothing for an empty payload right after a flush; the
  // stream is byte-aligned there, so the flush's own empty stored block
  // (final bit clear, length 0) completes the payload.
  if (out.empty()) out.append("\x00\x00\x00\xff\xff", 5);
  return out;
}

}  // namespace discord_client
