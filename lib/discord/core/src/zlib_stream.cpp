#include "discord_client/zlib_stream.hpp"

#include <zlib.h>

#include <cstring>

namespace discord_client {

namespace {
constexpr unsigned char kSuffix[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr std::size_t kMaxPayload = 64u * 1024u * 1024u;
// The output buffer: its first size, the least room handed to inflate, and
// the most kept from one payload to the next.
constexpr std::size_t kFirstBuffer = 16u * 1024u;
constexpr std::size_t kMinRoom = 1024u;
constexpr std::size_t kKeptBuffer = 1024u * 1024u;
}  // namespace

// The stream's two-byte zlib header is read here and the deflate data
// after it inflated raw: a gateway stream never ends, so the Adler-32 sum of
// its trailer is never there to check, and zlib would compute it over every
// byte of every payload for nothing.
struct ZlibStreamDecoder::State {
  z_stream z{};
  bool ready = false;
  unsigned char header[2] = {0, 0};
  std::size_t header_read = 0;  // bytes of the header seen so far
  std::string pending;          // compressed bytes of an incomplete payload
  std::string out;              // the last payload, then kSlack bytes or more

  State() { init(); }
  ~State() {
    if (ready) inflateEnd(&z);
  }
  void init() {
    std::memset(&z, 0, sizeof(z));
    header_read = 0;
    ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
  }

  // Takes the header's bytes from the front of `input`; an error text when
  // the header is not one of a deflate stream without a preset dictionary
  // (zlib's own words).
  const char* take_header(std::string_view& input) {
    while (header_read < 2 && !input.empty()) {
      header[header_read++] = static_cast<unsigned char>(input.front());
      input.remove_prefix(1);
    }
    if (header_read < 2) return nullptr;
    if (((header[0] << 8) | header[1]) % 31 != 0) return "incorrect header check";
    if ((header[0] & 0x0f) != Z_DEFLATED) return "unknown compression method";
    if ((header[0] >> 4) + 8 > MAX_WBITS) return "invalid window size";
    if (header[1] & 0x20) return "need dictionary";
    return nullptr;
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
  HALVIK_TRY_ASSIGN(auto payload, feed_view(data));
  if (!payload) return std::optional<std::string>();
  State& s = *state_;
  s.out.resize(payload->size());
  return std::optional<std::string>(std::move(s.out));
}

Result<std::optional<std::string_view>> ZlibStreamDecoder::feed_view(std::string_view data) {
  State& s = *state_;
  if (!s.ready) return Error("zlib stream could not be initialised");
  const bool complete =
      data.size() >= 4 && std::memcmp(data.data() + data.size() - 4, kSuffix, 4) == 0;
  std::string_view input = data;
  if (!s.pending.empty() || !complete) {
    if (s.pending.size() + data.size() > kMaxPayload) return Error("zlib payload too large");
    s.pending.append(data);
    if (!complete) return std::optional<std::string_view>();
    input = s.pending;
  }
  // The payload is inflated straight into `out`, which keeps kSlack bytes
  // beyond what zlib may fill; a buffer grown for a big payload is not kept.
  if (s.out.size() > kKeptBuffer) s.out = std::string();
  if (s.out.size() < kFirstBuffer) s.out.resize(kFirstBuffer);
  if (s.header_read < 2) {
    if (const char* bad = s.take_header(input)) {
      s.pending.clear();
      return Error(std::string("zlib stream corrupt: ") + bad);
    }
  }
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.z.avail_in = static_cast<uInt>(input.size());
  std::size_t have = 0;
  while (true) {
    if (s.out.size() - have < kSlack + kMinRoom) s.out.resize(2 * s.out.size());
    const std::size_t room = s.out.size() - have - kSlack;
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.data() + have);
    s.z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&s.z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      s.pending.clear();
      return Error(std::string("zlib stream corrupt: ") + (s.z.msg ? s.z.msg : "error"));
    }
    const std::size_t produced = room - s.z.avail_out;
    have += produced;
    if (have > kMaxPayload) {
      s.pending.clear();
      return Error("zlib payload too large");
    }
    if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR && produced == 0) break;
    if (rc == Z_STREAM_END) break;
  }
  s.pending.clear();
  return std::optional<std::string_view>(std::string_view(s.out.data(), have));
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
