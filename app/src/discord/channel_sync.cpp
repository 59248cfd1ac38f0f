#include "discord/channel_sync.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
using base::Json;

constexpr long kRequestLimitMs = 15000;
constexpr std::string_view kUserAgent = "DiscordBot (https://github.com/halvik/halvik, 0.1)";
// The longest wait taken from a retry_after (a larger or unreadable one is
// held here so that the retry still comes).
constexpr double kLongestWait = 24 * 3600;

struct HttpAnswer {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with a client of its own; blocking.
Result<HttpAnswer> http_request(const std::string& method, const std::string& url,
                                const std::string& token, const std::optional<std::string>& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error(std::string("could not start the HTTP client"));
  struct curl_slist* headers = nullptr;
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string auth = "Authorization: Bot " + token;
  headers = curl_slist_append(headers, auth.c_str());
  const std::string agent = "User-Agent: " + std::string(kUserAgent);
  headers = curl_slist_append(headers, agent.c_str());
  HttpAnswer answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return Error(std::string(curl_easy_strerror(code)));
  return answer;
}

ChannelReply read_answer(const HttpAnswer& answer) {
  const Json body = Json::parse(answer.body, nullptr, false);
  auto text_of = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
  };
  if (answer.status >= 200 && answer.status <= 299) {
    return ChannelInfo{text_of("name"), text_of("topic")};
  }
  switch (answer.status) {
    case 403:
      return ChannelApiError::message("봇에 이 채널의 채널 관리 권한이 없습니다");
    case 404:
      return ChannelApiError::message("디스코드에서 이 채널을 찾지 못했습니다");
    case 429: {
      double seconds = 60;
      if (body.is_object() && body.contains("retry_after") && body["retry_after"].is_number()) {
        seconds = body["retry_after"].get<double>();
        if (!std::isfinite(seconds) || seconds > kLongestWait) seconds = kLongestWait;
        if (seconds < 0) seconds = 0;
        seconds = std::ceil(seconds);
      }
      return ChannelApiError::wait_for(std::chrono::seconds(static_cast<int64_t>(seconds)));
    }
    default:
      return ChannelApiError::message(
          fmt::format("디스코드가 거절했습니다 ({}): {}", answer.status, text_of("message")));
  }
}

class RestChannelApi : public ChannelApi {
 public:
  RestChannelApi(std::filesystem::path secret_file, std::string api_base)
      : secret_file_(std::move(secret_file)), api_base_(std::move(api_base)) {}

  asio::awaitable<ChannelReply> get_channel(uint64_t channel) override {
    co_return co_await call("GET", channel, std::nullopt);
  }
  asio::awaitable<ChannelReply> update_channel(uint64_t channel, std::optional<std::string> name,
                                               std::optional<std::string> topic) override {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (name) body["name"] = *name;
    if (topic) body["topic"] = *topic;
    co_return co_await call("PATCH", channel, body.dump());
  }

 private:
  asio::awaitable<ChannelReply> call(std::string method, uint64_t channel,
                                     std::optional<std::string> body) {
    auto job = [secrets = secret_file_, url = fmt::format("{}/channels/{}", api_base_, channel),
                method, body]() -> ChannelReply {
      auto token = core::get_secret(core::secret_store(secrets), "discordToken");
      if (!token || !*token) return ChannelApiError::message("봇 토큰이 저장되어 있지 않습니다");
      auto answer = http_request(method, url, **token, body);
      if (!answer) {
        return ChannelApiError::message("디스코드에 연결하지 못했습니다: " + answer.error());
      }
      return read_answer(*answer);
    };
    co_return co_await base::run_blocking(std::move(job));
  }

  std::filesystem::path secret_file_;
  std::string api_base_;
};

bool blank(const std::string& text) { return base::trim_white_space(text).empty(); }

// What to send of one value: none when it is not to be touched.
std::optional<std::string> to_send(const std::string& wanted, const std::string& current,
                                   bool is_new) {
  if (is_new && blank(wanted)) return std::nullopt;
  if (wanted == current) return std::nullopt;
  return wanted;
}

}  // namespace

std::shared_ptr<ChannelApi> rest_channel_api(std::filesystem::path secret_file,
                                             std::string api_base) {
  return std::make_shared<RestChannelApi>(std::move(secret_file), std::move(api_base));
}

Json sync_status_json(const SyncStatus& status) {
  struct Visitor {
    Json operator()(const SyncApplied& s) const { return {{"state", "applied"}, {"name", s.name}}; }
    Json operator()(const SyncPending& s) const {
      return {{"state", "pending"}, {"retryInSec", s.retry_in_sec}};
    }
    Json operator()(const SyncFailed& s) const {
      return {{"state", "failed"}, {"reason", s.reason}};
    }
  };
  return std::visit(Visitor{}, status);
}

ChannelSync::ChannelSync(std::shared_ptr<ChannelApi> api_value, std::filesystem::path settings,
                         SettingsEditor editor_value, asio::any_io_executor ex,
                         const base::Clock& clock_ref)
    : settings_file(std::move(settings)),
      api(std::move(api_value)),
      editor(std::move(editor_value)),
      clock(clock_ref) {
  if (ex) executor.with([&](auto& e) { e = std::move(ex); });
}

ChannelSync::~ChannelSync() {
  // Without a close before: a retry still scheduled ends by itself.
  retry_tasks_.with([](RetryTasks& r) {
    if (r.scope) r.scope->cancel();
  });
}

void ChannelSync::spawn_retry(std::chrono::seconds wait, uint64_t channel) {
  std::optional<asio::any_io_executor> ex = executor.with([](const auto& e) { return e; });
  if (!ex) return;
  base::TaskScope* scope = retry_tasks_.with([&](RetryTasks& r) -> base::TaskScope* {
    if (r.closed) return nullptr;
    if (!r.scope) r.scope = std::make_unique<base::TaskScope>(*ex);
    return r.scope.get();
  });
  if (!scope) return;
  // Not under the lock: the retry may start (and end) inside spawn.
  (void)scope->spawn(fmt::format("channel {} retry", channel),
                     [wait, sync = shared_from_this(), channel] {
                       return channel_sync_task(wait, sync, channel);
                     });
}

asio::awaitable<void> ChannelSync::close() {
  // The scope, once made, lives as long as the sync.
  base::TaskScope* scope = retry_tasks_.with([](RetryTasks& r) {
    r.closed = true;
    return r.scope.get();
  });
  if (scope) co_await scope->close();
}

std::vector<std::string> ChannelSync::retry_tasks() const {
  return retry_tasks_.with([](const RetryTasks& r) {
    return r.scope ? r.scope->children() : std::vector<std::string>{};
  });
}

std::shared_ptr<ChannelSync> new_channel_sync(std::shared_ptr<ChannelApi> api,
                                              std::filesystem::path settings_file,
                                              SettingsEditor editor, asio::any_io_executor executor,
                                              const base::Clock& clock) {
  return std::make_shared<ChannelSync>(std::move(api), std::move(settings_file), std::move(editor),
                                       std::move(executor), clock);
}

std::vector<core::ChatChannelEntry> channels_to_push(
    const std::vector<core::ChatChannelEntry>& old,
    const std::vector<core::ChatChannelEntry>& now) {
  std::vector<core::ChatChannelEntry> out;
  for (const auto& entry : now) {
    if (!entry.sync_discord) continue;
    const core::ChatChannelEntry* before = nullptr;
    for (const auto& o : old) {
      if (o.id == entry.id) {
        before = &o;
        break;
      }
    }
    if (!before || before->name != entry.name || before->description != entry.description ||
        !before->sync_discord) {
      out.push_back(entry);
    }
  }
  return out;
}

asio::awaitable<std::vector<std::pair<uint64_t, SyncStatus>>> sync_channels(
    std::shared_ptr<ChannelSync> sync, std::vector<core::ChatChannelEntry> entries,
    std::vector<core::ChatChannelEntry> old) {
  std::vector<std::pair<uint64_t, SyncStatus>> out;
  for (auto& entry : entries) {
    bool is_new = true;
    for (const auto& o : old) is_new = is_new && o.id != entry.id;
    const uint64_t id = entry.id;
    SyncStatus status = co_await sync_channel(sync, std::move(entry), is_new);
    out.emplace_back(id, std::move(status));
  }
  co_return out;
}

asio::awaitable<SyncStatus> sync_channel(std::shared_ptr<ChannelSync> sync,
                                         core::ChatChannelEntry entry, bool is_new) {
  SyncStatus status;
  {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    sync->executor.with([&](auto& e) {
      if (!e) e = here;
    });
    auto held = co_await sync->edit_lock.lock();
    ChannelReply current = co_await sync->api->get_channel(entry.id);
    if (auto* error = std::get_if<ChannelApiError>(&current)) {
      status = handle_sync_result(*sync, entry.id, *error, is_new);
    } else {
      const ChannelInfo& now = std::get<ChannelInfo>(current);
      std::optional<std::string> name = to_send(entry.name, now.name, is_new);
      std::optional<std::string> topic = to_send(entry.description, now.topic, is_new);
      if (!name && !topic) {
        status = SyncApplied{now.name};
      } else {
        ChannelReply kept = co_await sync->api->update_channel(entry.id, name, topic);
        if (auto* failed = std::get_if<ChannelApiError>(&kept)) {
          status = handle_sync_result(*sync, entry.id, *failed, is_new);
        } else {
          const std::string discord_name = std::get<ChannelInfo>(kept).name;
          if (!(is_new && blank(entry.name)) && discord_name != entry.name) {
            auto job = [&sync, &entry, &discord_name] {
              write_back_channel_names(*sync, entry.id, entry.name, discord_name);
            };
            co_await base::run_blocking(job);
          }
          core::log(core::LogLevel::info, "chat",
                    fmt::format("channel {} name and topic updated on Discord", entry.id));
          status = SyncApplied{discord_name};
        }
      }
    }
  }
  sync->statuses.with([&](auto& statuses) { statuses.insert_or_assign(entry.id, status); });
  co_return status;
}

SyncStatus handle_sync_result(ChannelSync& sync, uint64_t channel, const ChannelApiError& error,
                              bool is_new) {
  if (!error.wait) {
    core::log(
        core::LogLevel::warn, "chat",
        fmt::format("channel {}: name and topic not updated on Discord: {}", channel, error.text));
    return SyncFailed{error.text};
  }
  const auto seconds = static_cast<uint64_t>(std::max<int64_t>(0, error.wait->count()));
  core::log(
      core::LogLevel::info, "chat",
      fmt::format("channel {}: Discord asks to wait {}s before the next edit", channel, seconds));
  const bool first = sync.retries.with([&](std::map<uint64_t, bool>& retries) {
    auto it = retries.find(channel);
    if (it != retries.end()) {
      it->second = it->second || is_new;
      return false;
    }
    retries.emplace(channel, is_new);
    return true;
  });
  if (first) sync.spawn_retry(std::chrono::seconds(seconds), channel);
  return SyncPending{seconds == 0 ? 1 : seconds};
}

asio::awaitable<void> channel_sync_task(std::chrono::seconds wait,
                                        std::shared_ptr<ChannelSync> sync, uint64_t channel) {
  co_await base::sleep_for(sync->clock, wait);
  const bool is_new = sync->retries.with([&](std::map<uint64_t, bool>& retries) {
    auto it = retries.find(channel);
    if (it == retries.end()) return false;
    const bool value = it->second;
    retries.erase(it);
    return value;
  });
  auto job = [&sync] { return core::load_settings(sync->settings_file); };
  Result<core::Settings> settings = co_await base::run_blocking(job);
  if (!settings) co_return;
  std::optional<core::ChatChannelEntry> entry;
  for (const auto& e : settings->chat_channels) {
    if (e.id == channel && e.sync_discord) {
      entry = e;
      break;
    }
  }
  if (!entry) {
    sync->statuses.with([&](auto& statuses) { statuses.erase(channel); });
    co_return;
  }
  (void)co_await sync_channel(sync, std::move(*entry), is_new);
}

void write_back_channel_names(const ChannelSync& sync, uint64_t channel,
                              const std::string& sent_name, const std::string& discord_name) {
  if (!sync.editor.edit) return;
  const std::string id = std::to_string(channel);
  // Chosen from the file as it is under the lock: an edit of the list that
  // another writer saved a moment ago stays.
  bool read = false;
  auto choose = [&](const Json& values) -> std::optional<Json> {
    read = true;
    if (!values.is_object() || !values.contains("chatChannels")) return std::nullopt;
    Json list = values["chatChannels"];
    if (!list.is_array()) return std::nullopt;
    bool changed = false;
    for (Json& item : list) {
      if (!item.is_object()) continue;
      const auto found_id = item.find("id");
      const auto found_name = item.find("name");
      if (found_id == item.end() || !found_id->is_string() || *found_id != id) continue;
      if (found_name == item.end() || !found_name->is_string() || *found_name != sent_name) {
        continue;
      }
      item["name"] = discord_name;
      changed = true;
    }
    if (!changed) return std::nullopt;
    return Json{{"chatChannels", std::move(list)}};
  };
  Result<bool> applied = sync.editor.edit(sync.settings_file, choose);
  // A file that cannot be read is left alone without a word.
  if (!applied && read) {
    core::log(core::LogLevel::warn, "chat",
              fmt::format("channel {}: could not write Discord's name back: {}", channel,
                          applied.error()));
  }
}

std::map<uint64_t, SyncStatus> sync_status(ChannelSync& sync) {
  return sync.statuses.with([](const auto& statuses) { return statuses; });
}

}  // namespace halvik::discord
