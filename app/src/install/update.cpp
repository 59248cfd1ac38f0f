/*
 * Takes an application update from the release list to a started installer. update_check fetches
 * the list, pick_update chooses a release, and the result is stored in the shared UpdaterState.
 * start_update_download then claims the downloading phase and spawns update_download_task, which
 * fetches the checksum first, then the installer, and records the digest. ready_update hashes the
 * file again before giving out the path that run_installer takes. The phase is the gate between
 * these steps; failures of the check or the download pass through update_failed, after which a new
 * check may start, or a download if a release is still known.
 */
#include "install/update.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/blocking.hpp"
#include "base/text.hpp"
#include "core/logs.hpp"

namespace halvik::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::string_view kCheckFirst = "먼저 새 버전을 확인해 주세요";

// `port` holds the effective port, with the scheme's default filled in, while `explicit_port`
// tells whether the address itself spelled one out. The two answer different questions: url_origin
// needs the first, is_allowed_update_url the second.
struct UrlParts {
  std::string scheme, host, port;
  bool has_user = false;
  bool has_query = false;
  bool explicit_port = false;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  // curl needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    // Returns whether the part is present and copies it into `into`. curl allocates the value, so
    // it is freed here after the copy; curl_free accepts the null left by a failed lookup.
    auto get = [&](CURLUPart part, unsigned flags, std::string& into) {
      char* value = nullptr;
      const bool ok = curl_url_get(u, part, &value, flags) == CURLUE_OK;
      if (ok && value) into = value;
      curl_free(value);
      return ok;
    };
    UrlParts p;
    std::string ignored;
    get(CURLUPART_SCHEME, 0, p.scheme);
    get(CURLUPART_HOST, 0, p.host);
    p.explicit_port = get(CURLUPART_PORT, 0, ignored);
    get(CURLUPART_PORT, CURLU_DEFAULT_PORT, p.port);
    p.has_user = get(CURLUPART_USER, 0, ignored) || get(CURLUPART_PASSWORD, 0, ignored);
    p.has_query = get(CURLUPART_QUERY, 0, ignored);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// curl treats a return value other than size * n as a write error and aborts the transfer, so the
// full count must be returned.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A GET with "accept: application/json" and a limit for the whole request.
// The error is the client's text.
Result<HttpReply> http_get(const std::string& url, std::chrono::milliseconds limit) {
  // A function-local static runs the global set-up once, even when several worker threads make
  // their first request together.
  static const bool init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)init;
  CURL* curl = curl_easy_init();
  if (!curl) return Error("could not start the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "accept: application/json");
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Redirects stay off because CURLOPT_FOLLOWLOCATION is not set: a 302 comes back as a plain
  // status and fetch_text reports it as an error. Turning them on would let a reply lead to an
  // address that is_allowed_update_url never saw.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Requests run on worker threads, where curl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  // The handle only points at the header list, so the list has to outlive the transfer.
  curl_slist_free_all(headers);
  // curl does not fill the buffer for every failure; the generic text for the code stands in when
  // it is empty.
  if (code != CURLE_OK) return Error(*errbuf ? std::string(errbuf) : curl_easy_strerror(code));
  return reply;
}

// The reply's body, or the update texts for a transport failure or a status
// outside 200..299.
Result<std::string> fetch_text(const std::string& url, std::chrono::milliseconds limit) {
  auto reply = http_get(url, limit);
  if (!reply) return Error("업데이트 서버에 연결하지 못했습니다: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return Error(
        fmt::format("업데이트 서버가 HTTP {}로 답했습니다", http_status_text(reply->status)));
  }
  return base::to_valid_utf8(reply->body);
}

Json check_reply(Updater& u) {
  return u.state.with([&](const UpdaterState& s) {
    Json j = Json::object();
    j["current"] = u.current_version;
    j["phase"] = std::string(update_state_name(s.phase));
    j["latest"] = s.latest ? update_info_json(*s.latest) : Json(nullptr);
    return j;
  });
}

// A missing key or a value that is not a boolean counts as false, so "draft": "yes" does not mark
// a draft.
bool is_true(const Json& release, const char* key) {
  auto it = release.find(key);
  return it != release.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string_view update_state_name(UpdateState state) {
  switch (state) {
    case UpdateState::idle:
      return "idle";
    case UpdateState::checking:
      return "checking";
    case UpdateState::upToDate:
      return "upToDate";
    case UpdateState::available:
      return "available";
    case UpdateState::downloading:
      return "downloading";
    case UpdateState::ready:
      return "ready";
    case UpdateState::failed:
      return "failed";
  }
  return "idle";
}

// Members are initialised in the order the class declares them, and `executor` comes before
// `tasks`. The parameter is therefore copied first and moved from last; swapping the two
// declarations would copy a moved-from executor.
Updater::Updater(asio::any_io_executor executor, std::string source_in, std::string version,
                 fs::path folder_in)
    : source(std::move(source_in)),
      current_version(std::move(version)),
      folder(std::move(folder_in)),
      executor(executor),
      cancel(std::make_shared<std::atomic<bool>>(false)),
      tasks(std::move(executor)) {}

Updater::~Updater() = default;

std::shared_ptr<Updater> new_updater(asio::any_io_executor executor, std::string source,
                                     std::string current_version, fs::path folder) {
  return std::make_shared<Updater>(std::move(executor), std::move(source),
                                   std::move(current_version), std::move(folder));
}

// A value that is not valid UTF-8 is ignored like an empty one. The address is not checked against
// the URL rules here; update_check does that before its request.
std::string update_source() {
  const char* value = std::getenv("HALVIK_UPDATE_SOURCE");
  if (value && *value && base::is_valid_utf8(value)) return value;
  return std::string(kBuiltInUpdateSource);
}

bool is_allowed_update_url(std::string_view url) {
  auto p = parse_url(url);
  if (!p || p->has_user || p->host.empty()) return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" && p->explicit_port &&
         (p->host == "127.0.0.1" || p->host == "localhost");
}

std::optional<std::string> url_origin(std::string_view url) {
  auto p = parse_url(url);
  if (!p || (p->scheme != "https" && p->scheme != "http")) return std::nullopt;
  return p->scheme + "://" + p->host + ":" + p->port;
}

std::string release_list_request_url(std::string_view source) {
  auto p = parse_url(source);
  const bool has_query = p ? p->has_query : source.find('?') != std::string_view::npos;
  return std::string(source) + (has_query ? "&limit=50" : "?limit=50");
}

std::optional<Version> parse_version(std::string_view text) {
  Version v{0, 0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('.', start);
    std::string_view part =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // The count is tested before v[count++] below, which keeps a fifth part from being written
    // past the end of the array.
    if (part.empty() || count == 4) return std::nullopt;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character it cannot use; comparing `ptr` with the end is what
    // turns away "3-beta".
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    v[count++] = n;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return v;
}

// The first asset with the exact name decides. If its address is missing, not allowed or of
// another origin than the source, the result is none, and later assets of the same name are not
// tried.
std::optional<std::string> find_asset_url(const Json& release, std::string_view name,
                                          std::string_view source) {
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const auto& a : *assets) {
    if (!a.is_object()) continue;
    auto n = a.find("name");
    if (n == a.end() || !n->is_string() || n->get<std::string>() != name) continue;
    auto u = a.find("browser_download_url");
    if (u == a.end() || !u->is_string()) return std::nullopt;
    const std::string url = u->get<std::string>();
    if (url.empty() || !is_allowed_update_url(url)) return std::nullopt;
    auto origin = url_origin(url);
    // A source without an origin yields none, which never equals the asset's origin, so the asset
    // is refused.
    if (!origin || origin != url_origin(source)) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

// Looks through the whole list and keeps the highest version above the current one, whatever order
// the server uses. No match is an empty optional, not an error; errors are kept for a list that is
// not an array or a current version that cannot be parsed.
Result<std::optional<UpdateInfo>> pick_update(const Json& releases, std::string_view current,
                                              std::string_view source) {
  if (!releases.is_array()) return Error("릴리스 목록을 읽지 못했습니다");
  auto current_version = parse_version(current);
  if (!current_version) return Error("현재 버전을 읽지 못했습니다");
  std::optional<UpdateInfo> best;
  std::optional<Version> best_version;
  for (const auto& r : releases) {
    if (!r.is_object() || is_true(r, "draft") || is_true(r, "prerelease")) continue;
    auto tag = r.find("tag_name");
    if (tag == r.end() || !tag->is_string()) continue;
    const std::string tag_text = tag->get<std::string>();
    // The prefix has 5 characters and something must follow it: "app-v1.4.0" leaves "1.4.0", while
    // a bare "app-v" is skipped.
    if (tag_text.size() <= 5 || tag_text.rfind("app-v", 0) != 0) continue;
    const std::string version_text = tag_text.substr(5);
    auto version = parse_version(version_text);
    // The arrays compare number by number, so 1.10.0 is above 1.9.0, which a comparison of texts
    // would get wrong.
    if (!version || !(*version > *current_version)) continue;
    // Of two releases with equal versions the earlier one in the list stays.
    if (best_version && !(*version > *best_version)) continue;
    const std::string file = fmt::format("Halvik-Setup-{}.exe", version_text);
    auto installer = find_asset_url(r, file, source);
    auto checksum = find_asset_url(r, file + ".sha256", source);
    // A release lacking a usable installer or checksum is passed over without becoming `best`, so
    // a lower but complete release can still be offered.
    if (!installer || !checksum) continue;
    UpdateInfo info;
    info.version = version_text;
    auto body = r.find("body");
    info.notes = body != r.end() && body->is_string() ? body->get<std::string>() : "";
    info.file = file;
    info.installer_url = *installer;
    info.checksum_url = *checksum;
    // Indexing a const object needs the key to exist; find_asset_url has just found the installer
    // in this array, which guarantees it.
    for (const auto& a : r["assets"]) {
      if (a.is_object() && a.value("name", Json()).is_string() && a["name"] == file) {
        auto size = a.find("size");
        // A negative, fractional or missing size leaves info.size at 0 instead of rejecting the
        // release.
        if (size != a.end() && (size->is_number_unsigned() ||
                                (size->is_number_integer() && size->get<int64_t>() >= 0))) {
          info.size = size->get<uint64_t>();
        }
        break;
      }
    }
    best = std::move(info);
    best_version = version;
  }
  return best;
}

// Giving the message back lets a caller store, log and return the error in one expression, as
// update_check does.
std::string update_failed(Updater& updater, std::string message) {
  updater.state.with([&](UpdaterState& s) {
    s.phase = UpdateState::failed;
    s.error = message;
  });
  core::log(core::LogLevel::warn, "app", "update: " + message);
  return message;
}

Json update_info_json(const UpdateInfo& info) {
  Json j = Json::object();
  j["version"] = info.version;
  j["notes"] = info.notes;
  j["file"] = info.file;
  j["size"] = info.size;
  return j;
}

Json update_status_json(Updater& updater) {
  return updater.state.with([&](const UpdaterState& s) {
    Json j = Json::object();
    j["current"] = updater.current_version;
    j["phase"] = std::string(update_state_name(s.phase));
    j["latest"] = s.latest ? update_info_json(*s.latest) : Json(nullptr);
    j["error"] = s.error ? Json(*s.error) : Json(nullptr);
    j["done"] = s.done;
    j["total"] = s.total ? Json(*s.total) : Json(nullptr);
    return j;
  });
}

// Only one check runs at a time: the caller that moves the phase to checking does the work, and a
// call made during a check or a download just gets the present state. Each exit after that must
// set another phase, or later checks would keep returning early.
asio::awaitable<Result<Json>> update_check(std::shared_ptr<Updater> updater) {
  std::optional<UpdateState> starting;
  updater->state.with([&](UpdaterState& s) {
    if (s.phase == UpdateState::checking || s.phase == UpdateState::downloading) return;
    // The earlier phase is remembered because checking overwrites it, and the end of the check
    // needs to know whether an installer was ready.
    starting = s.phase;
    s.phase = UpdateState::checking;
    s.error.reset();
  });
  if (!starting) co_return check_reply(*updater);

  const std::string source = updater->source;
  if (!is_allowed_update_url(source)) {
    co_return Error(update_failed(*updater, "업데이트 주소는 https여야 합니다: " + source));
  }
  const std::string url = release_list_request_url(source);
  const auto limit = updater->request_limit;
  // The lambda may hold a reference to `url` because the coroutine's frame keeps it alive until
  // the blocking call has finished.
  Result<std::string> body =
      co_await base::run_blocking([&url, limit] { return fetch_text(url, limit); });
  if (!body) co_return Error(update_failed(*updater, body.error()));
  auto list = base::parse_json(*body);
  if (!list) co_return Error(update_failed(*updater, "릴리스 목록을 읽지 못했습니다"));
  auto picked = pick_update(*list, updater->current_version, source);
  if (!picked) co_return Error(update_failed(*updater, picked.error()));
  const std::optional<UpdateInfo> found = *picked;

  updater->state.with([&](UpdaterState& s) {
    // A finished download survives a new check only if the release is the same in every field,
    // notes and addresses included. Otherwise the digest is dropped, so that ready_update cannot
    // match an old file against the new release.
    if (*starting == UpdateState::ready && found && s.latest && *s.latest == *found) {
      s.phase = UpdateState::ready;
    } else {
      s.phase = found ? UpdateState::available : UpdateState::upToDate;
      s.done = 0;
      s.total.reset();
      s.ready_digest.reset();
    }
    s.latest = found;
  });
  core::log(core::LogLevel::info, "app",
            fmt::format("update check: {}",
                        found ? fmt::format("{} available", found->version) : "up to date"));
  co_return check_reply(*updater);
}

// Testing the phase and setting it to downloading happen in one with() call, so two callers cannot
// both start a task. The failed phase is accepted too, which allows a retry without a new check
// while `latest` is known.
Result<void> start_update_download(const std::shared_ptr<Updater>& updater) {
  std::optional<UpdateInfo> release;
  Result<void> result = updater->state.with([&](UpdaterState& s) -> Result<void> {
    if (!s.latest) return Error(std::string(kCheckFirst));
    if (s.phase == UpdateState::downloading || s.phase == UpdateState::ready) return Ok();
    if (s.phase != UpdateState::available && s.phase != UpdateState::failed) {
      return Error(std::string(kCheckFirst));
    }
    release = *s.latest;
    s.phase = UpdateState::downloading;
    s.error.reset();
    s.done = 0;
    s.total = s.latest->size;
    return Ok();
  });
  HALVIK_TRY(result);
  // Success without a release means that a download was already running or finished, so there is
  // nothing to spawn.
  if (!release) return Ok();
  // The task holds its Updater until it has set ready or failed; only the
  // updater's close cancels it.
  const bool started = updater->tasks.spawn(
      "update download",
      [updater, release = std::move(*release)] { return update_download_task(updater, release); });
  if (!started) {
    // The phase already says downloading; without this it would stay there with no task to end it.
    update_failed(*updater, "the updater has been closed");
    return Error(std::string("the updater has been closed"));
  }
  return Ok();
}

asio::awaitable<void> close_updater(Updater& updater) {
  // The flag goes up before the wait; in the other order close would be waiting for a download
  // that nobody had told to stop.
  updater.cancel->store(true);
  co_await updater.tasks.close();
}

// Both parameters are taken by value, so the coroutine's frame owns them however long it runs.
// Every early exit calls update_failed first, since returning alone would leave the phase at
// downloading.
asio::awaitable<void> update_download_task(std::shared_ptr<Updater> updater, UpdateInfo release) {
  const auto limit = updater->request_limit;
  const std::string checksum_url = release.checksum_url;
  Result<std::string> text = co_await base::run_blocking(
      [&checksum_url, limit] { return fetch_text(checksum_url, limit); });
  if (!text) {
    update_failed(*updater, text.error());
    co_return;
  }
  // The checksum is read before the installer because download_file takes the expected digest as
  // an argument.
  auto digest = parse_sha256_text(*text, release.file);
  if (!digest) {
    update_failed(*updater, digest.error());
    co_return;
  }
  std::error_code ec;
  fs::create_directories(updater->folder, ec);
  if (ec) {
    update_failed(*updater, "업데이트 폴더를 만들지 못했습니다: " + ec.message());
    co_return;
  }
  // A raw pointer is enough for the callback: this frame's shared_ptr keeps the Updater alive
  // during the co_await below.
  Updater* raw = updater.get();
  DownloadProgress progress = [raw](uint64_t done, std::optional<uint64_t> total) {
    set_download_progress(*raw, done, total);
  };
  const fs::path destination = updater->folder / release.file;
  Result<void> got = co_await download_file(release.installer_url, destination, *digest,
                                            updater->cancel, progress, updater->limits);
  if (!got) {
    update_failed(*updater, "설치 파일을 받지 못했습니다: " + got.error());
    co_return;
  }
  // Clears other files out of the folder, keeping the installer and its ".part" name. Paths are
  // collected first and removed afterwards, because changing a directory while iterating leaves
  // open what the iterator returns.
  const std::string part = release.file + ".part";
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(updater->folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != release.file && name != part) doomed.push_back(it->path());
  }
  // If the listing failed, nothing is removed. Failed removals are ignored as well, since
  // leftovers do not affect the new installer; fs::remove also leaves folders that are not empty.
  if (!ec) {
    for (const auto& p : doomed) {
      std::error_code rm;
      fs::remove(p, rm);
    }
  }
  // Phase and digest are set together, as ready_update demands both.
  updater->state.with([&](UpdaterState& s) {
    s.phase = UpdateState::ready;
    s.ready_digest = *digest;
  });
  core::log(core::LogLevel::info, "app", fmt::format("update {} downloaded", release.version));
}

Result<std::string> parse_sha256_text(std::string_view text, std::string_view file_name) {
  const Error bad("릴리스의 SHA-256 파일이 올바르지 않습니다");
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size() && tokens.size() < 2) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  if (tokens.empty()) return bad;
  std::string digest(tokens[0]);
  // Digests are compared as text later on, so upper-case hex is lowered first.
  for (auto& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (tokens.size() == 2) {
    std::string_view name = tokens[1];
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != file_name) return bad;
  }
  // SHA-256 has 32 bytes, written as two hex digits each.
  if (digest.size() != 64) return bad;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad;
  }
  return digest;
}

void set_download_progress(Updater& updater, uint64_t done, std::optional<uint64_t> total) {
  updater.state.with([&](UpdaterState& s) {
    s.done = done;
    // An unknown total keeps the earlier value, which start_update_download took from the
    // release's size.
    if (total) s.total = total;
  });
}

// Hashes the installer anew on each call and compares it with the digest kept from the download,
// so a file changed or deleted since then gives an error instead of a path.
Result<fs::path> ready_update(Updater& updater) {
  return updater.state.with([&](UpdaterState& s) -> Result<fs::path> {
    if (s.phase != UpdateState::ready || !s.latest || !s.ready_digest) {
      return Error("설치할 업데이트를 먼저 받아 주세요");
    }
    fs::path installer = updater.folder / s.latest->file;
    auto digest = sha256_file(installer);
    if (!digest || *digest != *s.ready_digest) {
      return Error("받은 설치 파일이 바뀌었습니다. 다시 받아 주세요");
    }
    return installer;
  });
}

// The launcher is a parameter, so the handling of its three outcomes can be exercised without
// starting a program. A refused elevation has its own message; for a failure the launcher's text
// is preferred, and the system code is shown only when that text is empty.
Result<void> run_installer_with(const ElevatedLauncher& launcher, const fs::path& installer) {
  ElevatedStart r = launcher(installer, "/S /RUN");
  switch (r.outcome) {
    case ElevatedStart::Outcome::started:
      return Ok();
    case ElevatedStart::Outcome::declined:
      return Error("관리자 권한을 받지 못해 업데이트를 설치하지 않았습니다");
    case ElevatedStart::Outcome::failed:
      if (!r.text.empty()) return Error(r.text);
      return Error(fmt::format("설치 파일을 실행하지 못했습니다 ({})", r.system_code));
  }
  return Error("설치 파일을 실행하지 못했습니다 (0)");
}

Result<void> run_installer(const fs::path& installer) {
  return run_installer_with(&system_elevated_start, installer);
}

}  // namespace halvik::install
