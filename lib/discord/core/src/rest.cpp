#include "discord_client/rest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/timer.hpp"
#include "discord_client/http_client.hpp"

namespace discord_client {

namespace asio = boost::asio;
using nlohmann::json;

json AllowedMentions::to_json() const {
  json j = json::object();
  j["parse"] = parse;
  json u = json::array();
  for (auto id : users) u.push_back(std::to_string(id));
  json r = json::array();
  for (auto id : roles) r.push_back(std::to_string(id));
  j["users"] = u;
  j["roles"] = r;
  j["replied_user"] = replied_user;
  return j;
}

json CreateMessage::to_json() const {
  json j = json::object();
  j["content"] = content;
  if (allowed_mentions) j["allowed_mentions"] = allowed_mentions->to_json();
  if (reply_to) {
    j["message_reference"] = {{"message_id", std::to_string(*reply_to)},
                              {"fail_if_not_exists", fail_if_not_exists}};
  }
  return j;
}

std::string encode_path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // "." and ".." would be taken as path steps: encode their dots too.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  for (unsigned char c : text) {
    if (only_dots) {
      out += "%2E";
      continue;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string redact_path(const std::string& path) {
  // /interactions/{id}/{token}/... and /webhooks/{id}/{token}/...
  std::string out;
  std::size_t i = 0;
  int hide_at = -1;  // segment index to hide
  int index = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i + 1);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);  // with its leading '/'
    if (index == 0 && (seg == "/interactions" || seg == "/webhooks")) hide_at = 2;
    out += index == hide_at ? "/:token" : seg;
    ++index;
    i = j;
  }
  return out;
}

Error rest_error(const std::string& method, const std::string& path, int status,
                 const std::string& body) {
  int code = 0;
  std::string message;
  auto j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = *it;
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) code = *it;
  }
  std::string text = "Discord answered " + std::to_string(status) + " to " + method + " " +
                     redact_path(path.substr(0, path.find('?')));
  if (!message.empty()) text += ": " + message;
  if (code != 0) text += " (code " + std::to_string(code) + ")";
  if (j.is_object()) {
    // The field-by-field detail: {"errors":{"content":{"_errors":[{"code":
    // "BASE_TYPE_MAX_LENGTH","message":"..."}]}}} -> "content: ...".
    std::vector<std::string> details;
    auto walk = [&](auto&& self, const json& node, const std::string& where) -> void {
      if (!node.is_object() || details.size() >= 10) return;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (it.key() == "_errors" && it->is_array()) {
          for (const auto& e : *it) {
            if (!e.is_object()) continue;
            std::string m = e.contains("message") && e["message"].is_string()
                                ? e["message"].get<std::string>()
                                : e.value("code", json("error")).dump();
            details.push_back((where.empty() ? "" : where + ": ") + m);
          }
        } else {
          self(self, *it, where.empty() ? it.key() : where + "." + it.key());
        }
      }
    };
    if (auto it = j.find("errors"); it != j.end()) walk(walk, *it, "");
    for (std::size_t i = 0; i < details.size(); ++i) text += (i == 0 ? " [" : "; ") + details[i];
    if (!details.empty()) text += "]";
  }
  return Error(std::move(text), status, code, std::move(message));
}

namespace {

std::optional<double> number_of(const std::string* s) {
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s->c_str(), &end);
  if (end == s->c_str() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

RateLimitHeaders parse_rate_limit_headers(const std::map<std::string, std::string>& headers) {
  auto get = [&](const char* name) -> const std::string* {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  RateLimitHeaders h;
  if (auto v = number_of(get("x-ratelimit-limit"))) h.limit = static_cast<int>(*v);
  if (auto v = number_of(get("x-ratelimit-remaining"))) h.remaining = static_cast<int>(*v);
  if (auto v = number_of(get("x-ratelimit-reset-after"))) h.reset_after = *v;
  if (auto v = get("x-ratelimit-bucket")) h.bucket = *v;
  if (auto v = get("x-ratelimit-global")) h.global = *v == "true";
  if (auto v = get("x-ratelimit-scope")) h.scope = *v;
  return h;
}

struct RestClient::State {
  State(asio::any_io_executor ex, RestOptions o)
      : executor(std::move(ex)),
        options(std::move(o)),
        clock(options.clock ? options.clock
                            : std::shared_ptr<const halvik::base::Clock>(
                                  std::shared_ptr<const halvik::base::Clock>(),
                                  &halvik::base::system_clock())) {
    while (!options.base_url.empty() && options.base_url.back() == '/') options.base_url.pop_back();
  }
  asio::any_io_executor executor;
  RestOptions options;
  std::shared_ptr<const halvik::base::Clock> clock;
  RestRateLimiter limiter;
  HttpPool pool;  // one TLS handshake for many requests

  // 401, 403 and 429 answers of the last ten minutes, and whether the token
  // was refused.
  std::mutex invalid_mu;
  std::deque<std::chrono::steady_clock::time_point> invalid;
  bool token_refused = false;

  std::optional<Error> refuse_sending(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(invalid_mu);
    if (token_refused)
      return Error("Discord refused the bot token (401); no more requests are sent", 401, 0,
                   "401: Unauthorized");
    while (!invalid.empty() && now - invalid.front() >= std::chrono::minutes(10))
      invalid.pop_front();
    if (static_cast<int>(invalid.size()) >= options.max_invalid_requests)
      return Error("too many refused requests in ten minutes; not sending more for now", 429, 0,
                   "");
    return std::nullopt;
  }
  void count_answer(int status, bool shared_scope, std::chrono::steady_clock::time_point now) {
    if (status != 401 && status != 403 && !(status == 429 && !shared_scope)) return;
    std::lock_guard lock(invalid_mu);
    invalid.push_back(now);
    if (status == 401) token_refused = true;
  }
};

RestClient::RestClient(asio::any_io_executor executor, RestOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

RestClient::~RestClient() = default;

namespace {

// One request with its rate-limit waits; `s` keeps the client's state alive
// while it runs.
asio::awaitable<Result<json>> send_request(std::shared_ptr<RestClient::State> s, std::string method,
                                           std::string path, std::optional<json> body) {
  const std::string bare_path = path.substr(0, path.find('?'));
  HttpRequest req;
  req.method = method;
  req.url = s->options.base_url + path;
  req.headers.emplace_back("Authorization", "Bot " + s->options.token);
  req.headers.emplace_back("User-Agent", s->options.user_agent);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  HttpOptions http;
  http.timeout = s->options.request_timeout;
  http.verify_peer = s->options.verify_peer;
  http.ca_file = s->options.ca_file;

  const int attempts = std::max(1, s->options.max_attempts);
  for (int attempt = 1;; ++attempt) {
    // Wait for the bucket and the global limit.
    for (int spins = 0;; ++spins) {
      auto wait = s->limiter.acquire(method, bare_path, s->clock->now());
      if (wait <= SteadyDuration::zero()) break;
      if (s->limiter.awaiting_answer(method, bare_path, s->clock->now())) {
        // Another request of the bucket is on its way; its answer comes in
        // real time whatever the clock says.
        asio::steady_timer t(s->executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (wait > s->options.max_rate_limit_wait) {
        double secs = std::chrono::duration<double>(wait).count();
        Error e("rate limited on " + method + " " + redact_path(bare_path) + " for " +
                    std::to_string(static_cast<long long>(std::ceil(secs))) + " s",
                429, 0, "You are being rate limited.");
        e.retry_after = secs;
        co_return e;
      }
      co_await halvik::base::sleep_for(*s->clock, wait);
    }

    if (auto refused = s->refuse_sending(s->clock->now())) co_return std::move(*refused);
    auto res = co_await http_request(s->executor, req, http, s->pool);
    if (!res) {
      s->limiter.abandoned(method, bare_path);
      Error e = std::move(res).error();
      e.text = "could not reach Discord: " + e.text;
      co_return e;
    }
    const auto now = s->clock->now();
    RateLimitHeaders h = parse_rate_limit_headers(res->headers);
    s->limiter.update(method, bare_path, h, now);
    s->count_answer(res->status, h.scope && *h.scope == "shared", now);

    if (res->status == 429) {
      double retry_after = 0;
      bool global = h.global;
      auto j = json::parse(res->body, nullptr, false);
      if (j.is_object()) {
        if (auto it = j.find("retry_after"); it != j.end() && it->is_number())
          retry_after = it->get<double>();
        if (auto it = j.find("global"); it != j.end() && it->is_boolean() && it->get<bool>())
          global = true;
      } else {
        // Not Discord's JSON: a limit in front of the API (Cloudflare), which
        // holds for every route.
        global = true;
      }
      if (!(retry_after > 0)) {
        if (auto v = number_of(res->header("retry-after")))
          retry_after = *v;
        else if (h.reset_after)
          retry_after = *h.reset_after;
        else
          retry_after = 1;
      }
      s->limiter.limited(method, bare_path, retry_after, global, now);
      const auto wait = std::chrono::duration<double>(retry_after);
      if (attempt >= attempts || wait > s->options.max_rate_limit_wait) {
        Error e = rest_error(method, path, 429, res->body);
        e.retry_after = retry_after;
        co_return e;
      }
      continue;  // the limiter makes the next attempt wait
    }
    if (res->status < 200 || res->status > 299)
      co_return rest_error(method, path, res->status, res->body);
    if (res->status == 204 || res->body.empty()) co_return json(nullptr);
    auto j = json::parse(res->body, nullptr, false);
    if (j.is_discarded())
      co_return Error("Discord sent an answer that is not JSON", res->status, 0, "");
    co_return j;
  }
}

}  // namespace

namespace {

std::string id(Snowflake v) { return std::to_string(v); }

// The typed calls: an answer, then what it is parsed to. (Coroutines of their
// own, so that none keeps a pointer to the client.)
template <class T>
using Parser = Result<T> (*)(const json&);

template <class T>
asio::awaitable<Result<T>> parsed(asio::awaitable<Result<json>> answer, Parser<T> parse) {
  HALVIK_CO_TRY_ASSIGN(json j, co_await std::move(answer));
  co_return parse(j);
}

template <class T>
asio::awaitable<Result<std::vector<T>>> parsed_list(asio::awaitable<Result<json>> answer,
                                                    Parser<T> parse, const char* what) {
  HALVIK_CO_TRY_ASSIGN(json j, co_await std::move(answer));
  if (!j.is_array())
    co_return Error(std::string("Discord sent a ") + what + " that is not an array");
  std::vector<T> out;
  for (const auto& item : j) {
    HALVIK_CO_TRY_ASSIGN(T value, parse(item));
    out.push_back(std::move(value));
  }
  co_return out;
}

asio::awaitable<Result<void>> no_content(asio::awaitable<Result<json>> answer) {
  auto r = co_await std::move(answer);
  HALVIK_CO_TRY(r);
  co_return Ok();
}

// A call refused before any request.
template <class T>
asio::awaitable<Result<T>> refused(std::string why) {
  co_return Error(std::move(why));
}

}  // namespace

asio::awaitable<Result<json>> RestClient::request(std::string method, std::string path,
                                                  std::optional<json> body) {
  return send_request(state_, std::move(method), std::move(path), std::move(body));
}

asio::awaitable<Result<User>> RestClient::get_current_user() {
  return parsed<User>(request("GET", "/users/@me"), parse_user);
}

asio::awaitable<Result<std::vector<PartialGuild>>> RestClient::get_current_user_guilds(int limit) {
  return parsed_list<PartialGuild>(
      request("GET", "/users/@me/guilds?limit=" + std::to_string(limit)), parse_partial_guild,
      "guild list");
}

asio::awaitable<Result<Application>> RestClient::get_current_application() {
  return parsed<Application>(request("GET", "/oauth2/applications/@me"), parse_application);
}

asio::awaitable<Result<GatewayBot>> RestClient::get_gateway_bot() {
  return parsed<GatewayBot>(request("GET", "/gateway/bot"), parse_gateway_bot);
}

asio::awaitable<Result<Channel>> RestClient::get_channel(Snowflake channel) {
  return parsed<Channel>(request("GET", "/channels/" + id(channel)), parse_channel);
}

asio::awaitable<Result<Channel>> RestClient::modify_channel(Snowflake channel,
                                                            std::optional<std::string> name,
                                                            std::optional<std::string> topic) {
  json body = json::object();
  if (name) body["name"] = *name;
  if (topic) body["topic"] = *topic;
  return parsed<Channel>(request("PATCH", "/channels/" + id(channel), std::move(body)),
                         parse_channel);
}

asio::awaitable<Result<std::vector<Channel>>> RestClient::get_guild_channels(Snowflake guild) {
  return parsed_list<Channel>(request("GET", "/guilds/" + id(guild) + "/channels"), parse_channel,
                              "channel list");
}

asio::awaitable<Result<Message>> RestClient::create_message(Snowflake channel,
                                                            CreateMessage message) {
  return parsed<Message>(
      request("POST", "/channels/" + id(channel) + "/messages", message.to_json()), parse_message);
}

asio::awaitable<Result<Message>> RestClient::get_message(Snowflake channel, Snowflake message) {
  return parsed<Message>(request("GET", "/channels/" + id(channel) + "/messages/" + id(message)),
                         parse_message);
}

asio::awaitable<Result<Message>> RestClient::edit_message(Snowflake channel, Snowflake message,
                                                          std::string content,
                                                          std::optional<AllowedMentions> mentions) {
  json body = {{"content", content}};
  if (mentions) body["allowed_mentions"] = mentions->to_json();
  return parsed<Message>(
      request("PATCH", "/channels/" + id(channel) + "/messages/" + id(message), std::move(body)),
      parse_message);
}

asio::awaitable<Result<void>> RestClient::delete_message(Snowflake channel, Snowflake message) {
  return no_content(request("DELETE", "/channels/" + id(channel) + "/messages/" + id(message)));
}

asio::awaitable<Result<void>> RestClient::create_reaction(Snowflake channel, Snowflake message,
                                                          std::string emoji) {
  if (emoji.empty()) return refused<void>("no emoji given");
  return no_content(request("PUT", "/channels/" + id(channel) + "/messages/" + id(message) +
                                       "/reactions/" + encode_path_segment(emoji) + "/@me"));
}

asio::awaitable<Result<void>> RestClient::pin_message(Snowflake channel, Snowflake message) {
  return no_content(request("PUT", "/channels/" + id(channel) + "/pins/" + id(message)));
}

asio::awaitable<Result<void>> RestClient::unpin_message(Snowflake channel, Snowflake message) {
  return no_content(request("DELETE", "/channels/" + id(channel) + "/pins/" + id(message)));
}

asio::awaitable<Result<json>> RestClient::bulk_overwrite_guild_commands(Snowflake guild,
                                                                        json commands) {
  auto app = application_id();
  if (!app) return refused<json>("the application id is not set");
  if (!commands.is_array()) return refused<json>("commands must be a JSON array");
  return request("PUT", "/applications/" + id(*app) + "/guilds/" + id(guild) + "/commands",
                 std::move(commands));
}

asio::awaitable<Result<void>> RestClient::create_interaction_response(Snowflake interaction,
                                                                      std::string token,
                                                                      json response) {
  if (token.empty()) return refused<void>("interaction token is empty");
  return no_content(request(
      "POST", "/interactions/" + id(interaction) + "/" + encode_path_segment(token) + "/callback",
      std::move(response)));
}

asio::awaitable<Result<Message>> RestClient::edit_original_interaction_response(std::string token,
                                                                                json body) {
  auto app = application_id();
  if (!app) return refused<Message>("the application id is not set");
  if (token.empty()) return refused<Message>("interaction token is empty");
  return parsed<Message>(
      request("PATCH",
              "/webhooks/" + id(*app) + "/" + encode_path_segment(token) + "/messages/@original",
              std::move(body)),
      parse_message);
}

}  // namespace discord_client
