#include "install/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/http_status.hpp"
#include "platform/fs.hpp"

namespace halvik::install {

namespace fs = std::filesystem;
using platform::errno_text;

namespace {

constexpr size_t kHashBlock = 8192;

void curl_init_once() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ok;
}

std::string to_hex(const unsigned char* data, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// A SHA-256 context fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return to_hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Feeds a whole file to `hash`; the I/O error text on failure.
Result<void> hash_file_into(const fs::path& path, Sha256& hash) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error(errno_text(errno));
  std::vector<unsigned char> buf(kHashBlock);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) hash.update(buf.data(), n);
    if (n < buf.size()) {
      const bool failed = std::ferror(f) != 0;
      const int e = errno;
      std::fclose(f);
      if (failed) return Error(errno_text(e));
      return Ok();
    }
  }
}

// The body on its way into the part file: the receive thread copies what
// arrives into a ring of chunks, a writer thread writes them to the file in
// order and a hasher thread feeds the same chunks to the digest, so that
// receiving, writing and hashing overlap and the slowest of them sets the
// pace. A chunk is handed over once full, or part-full while both threads
// have nothing to do (on arrival, and again from the receive loop's idle
// ticks), so a slow or stalled transfer still reaches the disk as it
// arrives. The digest is of exactly the bytes handed to the writer, in
// order.
//
// The chunk being filled belongs to the receive thread alone (it copies
// into it without the lock); a handed-over chunk is only read, by both
// threads, until both have passed it and it is free again.
class PartSink {
 public:
  PartSink(std::FILE* file, Sha256& hash, uint64_t on_disk)
      : file_(file), hash_(hash), on_disk_(on_disk), ring_(kChunks) {
    // A thread that cannot start leaves no other one running unjoined.
    try {
      writer_ = std::thread([this] { write_loop(); });
      hasher_ = std::thread([this] { hash_loop(); });
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        closing_ = true;
        ready_.notify_all();
      }
      if (writer_.joinable()) writer_.join();
      throw;
    }
  }
  ~PartSink() { (void)finish(); }
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;

  // Takes `len` bytes; false when the cancel flag was raised while waiting
  // for room or the writer failed (what was taken before stays in order).
  bool append(const char* data, size_t len, const std::atomic<bool>& cancel) {
    while (len > 0) {
      Chunk& c = ring_[filling_ % kChunks];
      if (c.data.size() < kChunkSize) c.data.resize(kChunkSize);
      const size_t n = std::min(len, kChunkSize - c.size);
      std::memcpy(c.data.data() + c.size, data, n);
      c.size += n;
      data += n;
      len -= n;
      std::unique_lock lock(mu_);
      if (failed_) return false;
      if (c.size < kChunkSize && !idle()) continue;
      hand_over();
      // Room for the next chunk: the oldest one written and hashed.
      while (!failed_ && handed_ - std::min(written_, hashed_) >= kChunks) {
        if (cancel.load(std::memory_order_relaxed)) return false;
        room_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (failed_) return false;
    }
    return true;
  }

  // Hands over a part-full chunk when both threads have nothing to do, so
  // that bytes held while the transfer pauses reach the file.
  void flush_if_idle() {
    std::lock_guard lock(mu_);
    if (ring_[filling_ % kChunks].size > 0 && idle()) hand_over();
  }

  // The bytes in the part file so far.
  uint64_t on_disk() const { return on_disk_.load(std::memory_order_acquire); }

  // Hands over the last chunk, waits for both threads and closes the file;
  // the write error, worded, when there was one.
  Result<void> finish() {
    if (!file_) return done_;
    {
      std::unique_lock lock(mu_);
      if (ring_[filling_ % kChunks].size > 0) {
        // The last chunk needs a free slot like any other.
        room_.wait(lock,
                   [&] { return failed_ || handed_ - std::min(written_, hashed_) < kChunks; });
        if (!failed_) hand_over();
      }
      closing_ = true;
      ready_.notify_all();
    }
    writer_.join();
    hasher_.join();
    const bool flushed = std::fflush(file_) == 0;
    const int e = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!error_.empty()) {
      done_ = Error(error_);
    } else if (!flushed || !closed) {
      done_ = Error("could not write the download: " + errno_text(e));
    }
    return done_;
  }

 private:
  // 32 MB in flight at most: deep enough that a thread the system holds
  // back for a while does not stop the other two at once.
  static constexpr size_t kChunks = 32;
  static constexpr size_t kChunkSize = size_t{1} << 20;
  struct Chunk {
    std::vector<unsigned char> data;
    size_t size = 0;
  };

  // Under mu_: both threads have passed every chunk handed over.
  bool idle() const { return written_ == handed_ && hashed_ == handed_; }
  // Under mu_, with a free slot after the filling one (or none needed
  // yet): the filling chunk goes to the threads.
  void hand_over() {
    ++handed_;
    filling_ = handed_;
    ready_.notify_all();
  }

  // Waits for chunk `next` (or the end); null at the end.
  Chunk* next_chunk(uint64_t next) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return next < handed_ || closing_ || failed_; });
    if (next >= handed_ || failed_) return nullptr;
    return &ring_[next % kChunks];
  }
  void passed(uint64_t& stage) {
    std::lock_guard lock(mu_);
    ++stage;
    // When the other stage is past it too, the chunk is free.
    const uint64_t both = std::min(written_, hashed_);
    if (both == stage) {
      ring_[(stage - 1) % kChunks].size = 0;
      room_.notify_all();
    }
  }

  void write_loop() {
    for (uint64_t next = 0;; ++next) {
      Chunk* c = next_chunk(next);
      if (!c) return;
      if (std::fwrite(c->data.data(), 1, c->size, file_) != c->size) {
        std::lock_guard lock(mu_);
        error_ = "could not write the download: " + errno_text(errno);
        failed_ = true;
        ready_.notify_all();
        room_.notify_all();
        return;
      }
      on_disk_.fetch_add(c->size, std::memory_order_release);
      passed(written_);
    }
  }
  void hash_loop() {
    for (uint64_t next = 0;; ++next) {
      Chunk* c = next_chunk(next);
      if (!c) return;
      hash_.update(c->data.data(), c->size);
      passed(hashed_);
    }
  }

  std::FILE* file_;
  Sha256& hash_;
  std::atomic<uint64_t> on_disk_;
  std::mutex mu_;
  // ready_: a chunk handed over, the end or a failure (for the two threads);
  // room_: a chunk free again or a failure (for the receive thread).
  std::condition_variable ready_, room_;
  std::vector<Chunk> ring_;
  // Chunks handed over, written and hashed (counted from the start); the
  // one being filled (the receive thread's alone; equal to handed_).
  uint64_t handed_ = 0, written_ = 0, hashed_ = 0;
  uint64_t filling_ = 0;
  bool closing_ = false, failed_ = false;
  std::string error_;
  Result<void> done_ = Ok();
  std::thread writer_, hasher_;
};

// What one request came to.
enum class Outcome { finished, cancelled, refused, redirect, failed_early, broke_off, local_error };

// The state of one request, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const fs::path* part = nullptr;
  uint64_t resume = 0;
  const std::atomic<bool>* cancel = nullptr;
  const DownloadProgress* progress = nullptr;

  bool headers_done = false;
  long status = 0;
  bool resuming = false;
  std::optional<uint64_t> total;
  uint64_t count = 0;
  std::FILE* file = nullptr;
  Sha256 hash;
  std::optional<PartSink> sink;  // after the hash: it feeds it
  uint64_t reported = 0;
  bool cancelled = false;
  bool refused = false;
  std::string redirect_to;
  std::string location;     // the Location header of the current header block
  std::string local_error;  // a write or open failure, already worded

  ~Transfer() {
    if (sink) {
      (void)sink->finish();
    } else if (file) {
      std::fclose(file);
    }
  }

  // Drains the pipeline into the part file and closes it.
  Result<void> close_part() {
    if (!sink) return Ok();
    file = nullptr;  // the sink owns and closes it
    auto closed = sink->finish();
    report();
    return closed;
  }

  // Tells the progress callback about bytes that reached the file since
  // the last report.
  void report() {
    if (!sink || !*progress) return;
    const uint64_t now = sink->on_disk();
    if (now == reported) return;
    reported = now;
    (*progress)(now, total);
  }

  // Called once the final header block has arrived; false ends the request.
  bool on_headers() {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      if (auto target = redirect_target(); !target.empty()) {
        redirect_to = std::move(target);
        return false;
      }
    }
    const bool accepted = (status >= 200 && status <= 299) || (status == 416 && resume > 0);
    if (!accepted) {
      refused = true;
      return false;
    }
    resuming = status == 206;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == 416) {
      total.reset();
    } else if (length >= 0) {
      total = static_cast<uint64_t>(length) + (resuming ? resume : 0);
    }
    if (status == 416) {
      // Nothing remains to be sent: the part is verified as it is.
      count = resume;
    } else {
      file = std::fopen(part->c_str(), resuming ? "ab" : "wb");
      if (!file) {
        local_error = "could not write the download: " + errno_text(errno);
        return false;
      }
      // The sink writes whole chunks: no stdio buffer in between.
      std::setvbuf(file, nullptr, _IONBF, 0);
      if (resuming) {
        auto hashed = hash_file_into(*part, hash);
        if (!hashed) {
          local_error = "could not read the download: " + hashed.error();
          return false;
        }
        count = resume;
      }
      try {
        sink.emplace(file, hash, count);
      } catch (const std::system_error& e) {
        // Inside the HTTP client's callback: no exception may leave it.
        local_error = std::string("could not write the download: ") + e.what();
        return false;
      }
      reported = count;
    }
    if (*progress) (*progress)(count, total);
    return true;
  }

  // The absolute address a redirect points to: the client's own answer when
  // it has one at this point, else the Location header resolved against the
  // address asked for; empty without either.
  std::string redirect_target() const {
    char* resolved = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &resolved);
    if (resolved && *resolved) return resolved;
    if (location.empty()) return {};
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (!effective) return {};
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    char* joined = nullptr;
    if (curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK) {
      out = joined;
    }
    curl_free(joined);
    curl_url_cleanup(u);
    return out;
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t len = size * n;
    const bool blank =
        (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank) {
      constexpr std::string_view kLocation = "location:";
      std::string_view line(data, len);
      if (line.size() > kLocation.size() &&
          std::equal(kLocation.begin(), kLocation.end(), line.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
          })) {
        line.remove_prefix(kLocation.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
          line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
          line.remove_suffix(1);
        self->location = std::string(line);
      } else if (line.rfind("HTTP/", 0) == 0) {
        self->location.clear();  // a new header block
      }
      return len;
    }
    long code = 0;
    curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // an informational block; the final one follows
    self->headers_done = true;
    return self->on_headers() ? len : 0;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t len = size * n;
    if (self->cancel->load(std::memory_order_relaxed)) {
      self->cancelled = true;
      return 0;
    }
    if (!self->sink) return len;  // a 416 reply's body is not ours
    if (!self->sink->append(data, len, *self->cancel)) {
      if (self->cancel->load(std::memory_order_relaxed)) {
        self->cancelled = true;
      } else {
        self->local_error = "could not write the download";  // worded by close_part
      }
      return 0;
    }
    self->count += len;
    self->report();
    return len;
  }
};

std::string curl_text(CURLcode code, const char* buffer) {
  if (buffer && *buffer) return buffer;
  return curl_easy_strerror(code);
}

struct Attempt {
  Outcome outcome = Outcome::finished;
  std::string text;  // the curl error text, or the worded local error
};

// One GET of `url`, written into the part file.
Attempt run_request(const std::string& url, Transfer& t, const DownloadLimits& limits) {
  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Attempt a;
  if (!curl || !multi) {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    a.outcome = Outcome::local_error;
    a.text = "could not start the HTTP client";
    return a;
  }
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // No header of our own but the range: an empty "Accept:" drops the one the
  // HTTP client adds by default.
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  std::string range;
  if (t.resume > 0) {
    range = fmt::format("Range: bytes={}-", t.resume);
    headers = curl_slist_append(headers, range.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 2L * 1024L * 1024L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const long stall_s =
      std::max<long>(1, static_cast<long>((limits.stall_limit.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s);
  curl_multi_add_handle(multi, curl);

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (t.cancel->load(std::memory_order_relaxed)) {
      t.cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    // Bytes held while nothing arrives go to the file, and what the writer
    // finished meanwhile is told.
    if (t.sink) t.sink->flush_if_idle();
    t.report();
    if (t.cancel->load(std::memory_order_relaxed)) {
      t.cancelled = true;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_easy_cleanup(curl);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  t.curl = nullptr;

  if (t.cancelled) {
    a.outcome = Outcome::cancelled;
  } else if (!t.local_error.empty()) {
    a.outcome = Outcome::local_error;
    a.text = t.local_error;
  } else if (!t.redirect_to.empty()) {
    a.outcome = Outcome::redirect;
    a.text = t.redirect_to;
  } else if (t.refused) {
    a.outcome = Outcome::refused;
  } else if (result != CURLE_OK) {
    a.outcome = t.headers_done ? Outcome::broke_off : Outcome::failed_early;
    a.text = curl_text(result, errbuf);
  }
  return a;
}

Result<void> download_blocking(const std::string& url, const fs::path& destination,
                               const std::string& expected, const std::atomic<bool>& cancel,
                               const DownloadProgress& progress, const DownloadLimits& limits) {
  std::error_code ec;
  // 1. Already there.
  if (fs::exists(fs::symlink_status(destination, ec)) && !ec) {
    HALVIK_TRY_ASSIGN_CONTEXT(std::string have, sha256_file(destination),
                              "could not read the download");
    if (have == expected) return Ok();
  }
  if (expected.empty()) return Error("no checksum given for " + url);
  // 2. Folder.
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return Error("could not create the download folder: " + ec.message());
  }
  // 3, 4. Part file and resume point.
  const fs::path part = fs::path(destination.native() + ".part");
  uint64_t resume = 0;
  {
    std::error_code size_ec;
    auto size = fs::file_size(part, size_ec);
    if (!size_ec) resume = size;
  }
  curl_init_once();

  std::string current = url;
  for (int hop = 0;; ++hop) {
    Transfer t;
    t.part = &part;
    t.resume = resume;
    t.cancel = &cancel;
    t.progress = &progress;
    Attempt a = run_request(current, t, limits);
    switch (a.outcome) {
      case Outcome::redirect:
        if (hop >= limits.max_redirects) {
          return Error(fmt::format("could not download {}: too many redirects", url));
        }
        if (!is_allowed_redirect(a.text)) {
          return Error(fmt::format("could not download {}: refused redirect to {}", url, a.text));
        }
        current = a.text;
        continue;
      case Outcome::cancelled:
        (void)t.close_part();
        return Error("cancelled");
      case Outcome::refused:
        return Error(
            fmt::format("download of {} failed: HTTP {}", url, http_status_text(t.status)));
      case Outcome::failed_early:
        return Error(fmt::format("could not download {}: {}", url, a.text));
      case Outcome::broke_off:
        (void)t.close_part();
        return Error(fmt::format("download of {} broke off: {}", url, a.text));
      case Outcome::local_error:
        if (t.sink) {
          auto closed = t.close_part();
          if (!closed) return Error(closed.error());
        }
        return Error(a.text);
      case Outcome::finished:
        break;
    }
    // 13. Flush and close.
    std::string digest;
    if (t.sink) {
      HALVIK_TRY(t.close_part());
      digest = t.hash.hex();
    } else {
      // 416: the part as it is.
      HALVIK_TRY_ASSIGN_CONTEXT(digest, sha256_file(part), "could not read the download");
    }
    // 15, 16.
    if (digest == expected) {
      fs::rename(part, destination, ec);
      if (ec) return Error("could not move the download into place: " + ec.message());
      return Ok();
    }
    fs::remove(part, ec);
    return Error(fmt::format("the download of {} is damaged (checksum {}, expected {})", url,
                             digest, expected));
  }
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  Sha256 hash;
  HALVIK_TRY(hash_file_into(path, hash));
  return hash.hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex();
}

bool is_allowed_redirect(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return false;
  const std::string text(url);
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    const bool has_user = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    const bool has_password = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    if (scheme && host && !has_user && !has_password) {
      const std::string s = scheme, h = host;
      ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_free(password);
  }
  curl_url_cleanup(u);
  return ok;
}

std::string http_status_text(long code) { return base::http_status_with_reason(code); }

boost::asio::awaitable<Result<void>> download_file(std::string url, fs::path destination,
                                                   std::string expected_sha256,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   DownloadProgress progress,
                                                   DownloadLimits limits) {
  // The whole transfer runs on the blocking pool: libcurl's own loop reads
  // the cancel flag every 50 ms, so a cancel lands well within 200 ms.
  co_return co_await base::run_blocking([&] {
    return download_blocking(url, destination, expected_sha256, *cancel, progress, limits);
  });
}

}  // namespace halvik::install
