#include "discord_client/rest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>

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

RestClient::RestClient(asio::any_io_executor executor, RestOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock
                            : std::shared_ptr<const halvik::base::Clock>(
                                  std::shared_ptr<const halvik::base::Clock>(),
                                  &halvik::base::system_clock())) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/')
    options_.base_url.pop_back();
}

RestClient::~RestClient() = default;

asio::awaitable<Result<json>> RestClient::request(std::string method, std::string path,
                                                  std::optional<json> body) {
  const std::string bare_path = path.substr(0, path.find('?'));
  HttpRequest req;
  req.method = method;
  req.url = options_.base_url + path;
  req.headers.emplace_back("Authorization", "Bot " + options_.token);
  req.headers.emplace_back("User-Agent", options_.user_agent);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  HttpOptions http;
  http.timeout = options_.request_timeout;
  http.verify_peer = options_.verify_peer;
  http.ca_file = options_.ca_file;

  const int attempts = std::max(1, options_.max_attempts);
  for (int attempt = 1;; ++attempt) {
    // Wait for the bucket and the global limit.
    for (int spins = 0;; ++spins) {
      auto wait = limiter_.acquire(method, bare_path, clock_->now());
      if (wait <= SteadyDuration::zero()) break;
      if (limiter_.awaiting_answer(method, bare_path, clock_->now())) {
        // Another request of the bucket is on its way; its answer comes in
        // real time whatever the clock says.
        asio::steady_timer t(executor_, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (wait > options_.max_rate_limit_wait) {
        double secs = std::chrono::duration<double>(wait).count();
        Error e("rate limited on " + method + " " + redact_path(bare_path) + " for " +
                    std::to_string(static_cast<long long>(std::ceil(secs))) + " s",
                429, 0, "You are being rate limited.");
        e.retry_after = secs;
        co_return e;
      }
      co_await halvik::base::sleep_for(*clock_, wait);
    }

    auto res = co_await http_request(executor_, req, http);
    if (!res) {
      limiter_.abandoned(method, bare_path);
      Error e = std::move(res).error();
      e.text = "could not reach Discord: " + e.text;
      co_return e;
    }
    const auto now = clock_->now();
    RateLimitHeaders h = parse_rate_limit_headers(res->headers);
    limiter_.update(method, bare_path, h, now);

    if (res->status == 429) {
      double retry_after = 0;
      bool global = h.global;
      auto j = json::parse(res->body, nullptr, false);
      if (j.is_object()) {
        if (auto it = j.find("retry_after"); it != j.end() && it->is_number())
          retry_after = it->get<double>();
        if (auto it = j.find("global"); it != j.end() && it->is_boolean() && it->get<bool>())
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
      limiter_.limited(method, bare_path, retry_after, global, now);
      const auto wait = std::chrono::duration<double>(retry_after);
      if (attempt >= attempts || wait > options_.max_rate_limit_wait) {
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

namespace {

std::string id(Snowflake v) { return std::to_string(v); }

Result<void> no_content(Result<json> r) {
  if (!r) return std::move(r).error();
  return Ok();
}

}  // namespace

asio::awaitable<Result<User>> RestClient::get_current_user() {
  auto r = co_await request("GET", "/users/@me");
  if (!r) co_return r.error();
  co_return parse_user(*r);
}

asio::awaitable<Result<std::vector<PartialGuild>>> RestClient::get_current_user_guilds(int limit) {
  auto r = co_await request("GET", "/users/@me/guilds?limit=" + std::to_string(limit));
  if (!r) co_return r.error();
  if (!r->is_array()) co_return Error("Discord sent a guild list that is not an array");
  std::vector<PartialGuild> out;
  for (const auto& g : *r) {
    auto p = parse_partial_guild(g);
    if (!p) co_return p.error();
    out.push_back(std::move(*p));
  }
  co_return out;
}

asio::awaitable<Result<Application>> RestClient::get_current_application() {
  auto r = co_await request("GET", "/oauth2/applications/@me");
  if (!r) co_return r.error();
  co_return parse_application(*r);
}

asio::awaitable<Result<GatewayBot>> RestClient::get_gateway_bot() {
  auto r = co_await request("GET", "/gateway/bot");
  if (!r) co_return r.error();
  co_return parse_gateway_bot(*r);
}

asio::awaitable<Result<Channel>> RestClient::get_channel(Snowflake channel) {
  auto r = co_await request("GET", "/channels/" + id(channel));
  if (!r) co_return r.error();
  co_return parse_channel(*r);
}

asio::awaitable<Result<Channel>> RestClient::modify_channel(Snowflake channel,
                                                            std::optional<std::string> name,
                                                            std::optional<std::string> topic) {
  json body = json::object();
  if (name) body["name"] = *name;
  if (topic) body["topic"] = *topic;
  auto r = co_await request("PATCH", "/channels/" + id(channel), body);
  if (!r) co_return r.error();
  co_return parse_channel(*r);
}

asio::awaitable<Result<std::vector<Channel>>> RestClient::get_guild_channels(Snowflake guild) {
  auto r = co_await request("GET", "/guilds/" + id(guild) + "/channels");
  if (!r) co_return r.error();
  if (!r->is_array()) co_return Error("Discord sent a channel list that is not an array");
  std::vector<Channel> out;
  for (const auto& c : *r) {
    auto p = parse_channel(c);
    if (!p) co_return p.error();
    out.push_back(std::move(*p));
  }
  co_return out;
}

asio::awaitable<Result<Message>> RestClient::create_message(Snowflake channel,
                                                            CreateMessage message) {
  auto r = co_await request("POST", "/channels/" + id(channel) + "/messages", message.to_json());
  if (!r) co_return r.error();
  co_return parse_message(*r);
}

asio::awaitable<Result<Message>> RestClient::get_message(Snowflake channel, Snowflake message) {
  auto r = co_await request("GET", "/channels/" + id(channel) + "/messages/" + id(message));
  if (!r) co_return r.error();
  co_return parse_message(*r);
}

asio::awaitable<Result<Message>> RestClient::edit_message(Snowflake channel, Snowflake message,
                                                          std::string content,
                                                          std::optional<AllowedMentions> mentions) {
  json body = {{"content", content}};
  if (mentions) body["allowed_mentions"] = mentions->to_json();
  auto r = co_await request("PATCH", "/channels/" + id(channel) + "/messages/" + id(message), body);
  if (!r) co_return r.error();
  co_return parse_message(*r);
}

asio::awaitable<Result<void>> RestClient::delete_message(Snowflake channel, Snowflake message) {
  co_return no_content(
      co_await request("DELETE", "/channels/" + id(channel) + "/messages/" + id(message)));
}

asio::awaitable<Result<void>> RestClient::create_reaction(Snowflake channel, Snowflake message,
                                                          std::string emoji) {
  if (emoji.empty()) co_return Error("no emoji given");
  co_return no_content(co_await request("PUT", "/channels/" + id(channel) + "/messages/" +
                                                   id(message) + "/reactions/" +
                                                   encode_path_segment(emoji) + "/@me"));
}

asio::awaitable<Result<void>> RestClient::pin_message(Snowflake channel, Snowflake message) {
  co_return no_content(
      co_await request("PUT", "/channels/" + id(channel) + "/pins/" + id(message)));
}

asio::awaitable<Result<void>> RestClient::unpin_message(Snowflake channel, Snowflake message) {
  co_return no_content(
      co_await request("DELETE", "/channels/" + id(channel) + "/pins/" + id(message)));
}

asio::awaitable<Result<json>> RestClient::bulk_overwrite_guild_commands(Snowflake guild,
                                                                        json commands) {
  auto app = application_id();
  if (!app) co_return Error("the application id is not set");
  if (!commands.is_array()) co_return Error("commands must be a JSON array");
  co_return co_await request("PUT",
                             "/applications/" + id(*app) + "/guilds/" + id(guild) + "/commands",
                             std::move(commands));
}

asio::awaitable<Result<void>> RestClient::create_interaction_response(Snowflake interaction,
                                                                      std::string token,
                                                                      json response) {
  if (token.empty()) co_return Error("interaction token is empty");
  co_return no_content(co_await request(
      "POST", "/interactions/" + id(interaction) + "/" + encode_path_segment(token) + "/callback",
      std::move(response)));
}

asio::awaitable<Result<Message>> RestClient::edit_original_interaction_response(std::string token,
                                                                                json body) {
  auto app = application_id();
  if (!app) co_return Error("the application id is not set");
  if (token.empty()) co_return Error("interaction token is empty");
  auto r = co_await request(
      "PATCH", "/webhooks/" + id(*app) + "/" + encode_path_segment(token) + "/messages/@original",
      std::move(body));
  if (!r) co_return r.error();
  co_return parse_message(*r);
}

}  // namespace discord_client
