/*
 * Finds the digest a download must match and hands it to download_file for the transfer. Without a
 * digest from the settings, download_checked has fetch_posted_digest get the small text beside the
 * file; fetch_blocking does that HTTP work under run_blocking, and read_posted_digest accepts the
 * text only if it names the same file. One cancel flag serves both the digest fetch and the
 * download.
 */
#include "install/posted_digest.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/text.hpp"

namespace halvik::install {

namespace fs = std::filesystem;

namespace {

// A posted digest file is one short line; more than this is not one.
constexpr size_t kMaxDigestFile = 4096;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reached by both curl callbacks through their user pointer; each hop gets a fresh one, so a
// redirect's body never mixes with the next answer.
struct Fetch {
  std::string body;
  bool too_long = false;
  const std::atomic<bool>* cancel = nullptr;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* f = static_cast<Fetch*>(out);
  // Checked before appending, so body never exceeds the limit: with 4000 bytes held, a chunk of 96
  // fits and one of 97 does not. Returning 0 for a non-empty chunk makes curl stop with a write
  // error, which too_long tells apart from other failures.
  if (f->body.size() + size * n > kMaxDigestFile) {
    f->too_long = true;
    return 0;
  }
  f->body.append(data, size * n);
  return size * n;
}

int check_cancel(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<Fetch*>(p);
  return f->cancel && f->cancel->load() ? 1 : 0;
}

Result<std::string> fetch_blocking(const std::string& first, const std::atomic<bool>& cancel,
                                   const DownloadLimits& limits) {
  static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)init;
  const auto failed = [&](std::string_view why) {
    return Error(fmt::format("체크섬 파일을 받지 못했습니다 ({}): {}", first, why));
  };
  std::string url = first;
  for (int hop = 0;; ++hop) {
    // curl is not told to follow redirects, so the first address and each later one pass this
    // check before a request goes out.
    if (!is_allowed_redirect(url)) return Error("체크섬 파일은 https로만 받습니다: " + url);
    CURL* curl = curl_easy_init();
    if (!curl) return failed("could not start the HTTP client");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Fetch fetch;
    fetch.cancel = &cancel;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.stall_limit.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The cast drops fractions, so 1500 ms becomes 1 s; the floor of 1 matters because 0 would
    // turn curl's stall check off.
    curl_easy_setopt(
        curl, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(limits.stall_limit).count())));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &fetch);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // curl frees the string behind location with the handle, so it is copied before the cleanup.
    const std::string next = location ? location : "";
    curl_easy_cleanup(curl);
    // Tested before the curl code, since an abort through check_cancel also appears there as an
    // error.
    if (cancel.load()) return Error("cancelled");
    if (fetch.too_long) return failed("the file is longer than a digest line");
    if (code != CURLE_OK) return failed(*errbuf ? std::string(errbuf) : curl_easy_strerror(code));
    if (status >= 300 && status < 400 && !next.empty()) {
      // With max_redirects at 3, hops 0 to 2 may lead on and a redirect at hop 3 fails: four
      // requests at most.
      if (hop >= limits.max_redirects) return failed("too many redirects");
      url = next;
      continue;
    }
    if (status < 200 || status > 299) return failed("HTTP " + http_status_text(status));
    return std::move(fetch.body);
  }
}

}  // namespace

std::string url_file_name(std::string_view url) {
  // The query goes first because it may hold slashes: a/b.zip?x=/c gives b.zip. A trailing slash
  // gives an empty name, which read_posted_digest refuses.
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Result<std::string> read_posted_digest(std::string_view text, std::string_view file_name) {
  const Error bad(fmt::format(
      "{}.sha256의 내용이 올바르지 않습니다 (64자리 16진수와 파일 이름 한 줄이어야 합니다)",
      base::to_valid_utf8(file_name)));
  if (text.size() < 64 || file_name.empty()) return bad;
  std::string digest(text.substr(0, 64));
  for (char& c : digest) {
    if (!is_hex(c)) return bad;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = text.substr(64);
  // The two-character separators come first; otherwise the second space or the star would count as
  // the start of the name.
  if (rest.substr(0, 2) == "  " || rest.substr(0, 2) == " *") {
    rest.remove_prefix(2);
  } else if (rest.substr(0, 1) == " ") {
    rest.remove_prefix(1);
  } else {
    return bad;
  }
  if (rest.substr(0, file_name.size()) != file_name) return bad;
  rest.remove_prefix(file_name.size());
  // Anything beyond one line end is refused, so a.zip does not match a line written for a.zip.old.
  if (!(rest.empty() || rest == "\n" || rest == "\r\n")) return bad;
  return digest;
}

boost::asio::awaitable<Result<std::string>> fetch_posted_digest(
    std::string file_url, std::shared_ptr<std::atomic<bool>> cancel, DownloadLimits limits) {
  const std::string url = file_url + ".sha256";
  Result<std::string> body =
      co_await base::run_blocking([&] { return fetch_blocking(url, *cancel, limits); });
  HALVIK_CO_TRY(body);
  co_return read_posted_digest(*body, url_file_name(file_url));
}

boost::asio::awaitable<Result<void>> download_checked(std::string url, fs::path destination,
                                                      std::string settings_digest,
                                                      std::shared_ptr<std::atomic<bool>> cancel,
                                                      DownloadProgress progress,
                                                      DownloadLimits limits) {
  std::string digest = std::move(settings_digest);
  if (digest.empty()) {
    Result<std::string> posted = co_await fetch_posted_digest(url, cancel, limits);
    HALVIK_CO_TRY(posted);
    digest = std::move(*posted);
  }
  Result<void> got = co_await download_file(url, destination, digest, cancel, progress, limits);
  if (got) co_return got;
  // download_file deletes a file whose digest does not match.
  const std::string prefix = "the download of " + url + " is damaged (checksum ";
  const std::string& e = got.error();
  if (e.rfind(prefix, 0) == 0) {
    const std::string have = e.substr(prefix.size(), 64);
    co_return Error(
        fmt::format("받은 {}의 체크섬이 게시된 값과 다릅니다 (받은 값 {}, 게시된 값 {})",
                    url_file_name(url), have, digest));
  }
  co_return got;
}

}  // namespace halvik::install
