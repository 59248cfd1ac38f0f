/*
 * Answers a bot's REST calls from an in-memory message store. The constructor installs handlers by
 * HTTP method and path prefix; those for channels split the path into segments, pick the route by
 * segment count and fixed words, and read or change the store under one mutex. A test seeds the
 * store, gives the code under test a client bound to this server, and then reads back copies taken
 * under the same mutex. The handlers hold a pointer to the server, so requests must be over before
 * it is destroyed.
 */
#pragma once

// The fake Discord as a chat server for the chat tests: its REST routes keep
// real messages (created by the bot, or put there by the test as somebody
// else's), reactions and pins, and record the interaction responses and
// their edits, so that the calls the bot makes change what later calls find.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discord_client/fake_discord.hpp"
#include "discord_client/rest.hpp"
#include "discord_test_support.hpp"

namespace halvik::discord::testing {

namespace dc = discord_client;

class ChatServer {
 public:
  // The id is the key in messages_, not a field. Handlers look a message up by that id alone and
  // do not compare the channel in the path, so ids must be unique across channels.
  struct Stored {
    uint64_t channel = 0;
    uint64_t author = 0;
    std::string content;
  };

  explicit ChatServer(uint64_t bot) : bot_(bot) {
    using dc::fake::RecordedRequest;
    using dc::fake::RestReply;
    discord.set_rest_prefix_handler("POST", "/channels/",
                                    [this](const RecordedRequest& r) { return create(r); });
    discord.set_rest_prefix_handler("GET", "/channels/",
                                    [this](const RecordedRequest& r) { return fetch(r); });
    discord.set_rest_prefix_handler("PATCH", "/channels/",
                                    [this](const RecordedRequest& r) { return edit(r); });
    discord.set_rest_prefix_handler("DELETE", "/channels/",
                                    [this](const RecordedRequest& r) { return remove(r); });
    discord.set_rest_prefix_handler("PUT", "/channels/",
                                    [this](const RecordedRequest& r) { return put(r); });
    discord.set_rest_prefix_handler("POST", "/interactions/", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      callbacks_.push_back(nlohmann::json::parse(r.body));
      return RestReply{204, nullptr, {}};
    });
    // The reply is a placeholder with id 1 and empty content. The edit is kept only in edits_, so
    // message() does not find it.
    discord.set_rest_prefix_handler("PATCH", "/webhooks/", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      edits_.push_back(nlohmann::json::parse(r.body));
      return RestReply{200, message_json(1, 1, bot_, "")};
    });
  }

  // A REST client of the bot on this server (one attempt per 429 unless told).
  std::shared_ptr<dc::RestClient> client(boost::asio::any_io_executor executor, int attempts = 5) {
    dc::RestOptions options;
    options.base_url = discord.rest_url();
    options.token = "secret-token";
    options.max_attempts = attempts;
    auto rest = std::make_shared<dc::RestClient>(executor, options);
    // Discord's route for editing an interaction response contains the application id, so the
    // client needs one. The handler matches only the "/webhooks/" prefix, so the number itself
    // does not matter.
    rest->set_application_id(4242);
    return rest;
  }

  // A message written by `author`.
  void put_message(uint64_t channel, uint64_t id, uint64_t author, std::string content) {
    // Does not add to created(). An id already in the store is overwritten, and create() hands out
    // ids from 7001 upwards, so seeded messages should stay below that.
    std::lock_guard lock(mu_);
    messages_[id] = Stored{channel, author, std::move(content)};
  }
  std::optional<Stored> message(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = messages_.find(id);
    if (it == messages_.end()) return std::nullopt;
    return it->second;
  }
  // The bodies of the bot's create-message calls, in order.
  std::vector<nlohmann::json> created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::vector<std::string> reactions() {
    std::lock_guard lock(mu_);
    return reactions_;
  }
  std::set<uint64_t> pins() {
    std::lock_guard lock(mu_);
    return pins_;
  }
  std::vector<nlohmann::json> callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_;
  }
  std::vector<nlohmann::json> response_edits() {
    std::lock_guard lock(mu_);
    return edits_;
  }
  // Create-message calls on `channel` fail with `status` from now on.
  void refuse_posts(int status) {
    // Holds for posts to each channel until it is called again; 0 lifts the refusal.
    std::lock_guard lock(mu_);
    refuse_status_ = status;
  }

  dc::fake::FakeDiscord discord;

 private:
  static nlohmann::json message_json(uint64_t id, uint64_t channel, uint64_t author,
                                     const std::string& content) {
    // Ids go out as strings, as Discord sends them, because many JSON readers cannot hold a 64-bit
    // number exactly.
    return {{"id", std::to_string(id)},
            {"channel_id", std::to_string(channel)},
            {"author", {{"id", std::to_string(author)}, {"username", "u"}, {"discriminator", "0"}}},
            {"content", content},
            {"timestamp", "2025-03-07T07:26:40.000000+00:00"}};
  }
  // Starts at 1 to skip the leading slash: "/channels/300/messages" gives "channels", "300",
  // "messages". A trailing slash adds an empty last segment, which changes the count and so the
  // route that matches.
  static std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      out.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  }
  // For a known route whose message is not in the store; a path that matches no route gets the
  // plain "404" body instead.
  static dc::fake::RestReply unknown_message() {
    return {404, {{"message", "Unknown Message"}, {"code", 10008}}, {}};
  }

  dc::fake::RestReply create(const dc::fake::RecordedRequest& r) {
    auto s = segments(r.path);  // channels, {c}, messages
    std::lock_guard lock(mu_);
    if (s.size() != 3 || s[2] != "messages") return {404, {{"message", "404"}}, {}};
    // Checked before the body is recorded, so a refused post is missing from created() and uses up
    // no id.
    if (refuse_status_)
      return {refuse_status_, {{"message", "Missing Access"}, {"code", 50001}}, {}};
    const auto body = nlohmann::json::parse(r.body);
    created_.push_back(body);
    const uint64_t id = next_id_++;
    const uint64_t channel = std::stoull(s[1]);
    messages_[id] = Stored{channel, bot_, body.value("content", "")};
    return {200, message_json(id, channel, bot_, body.value("content", ""))};
  }
  dc::fake::RestReply fetch(const dc::fake::RecordedRequest& r) {
    auto s = segments(r.path);  // channels, {c}, messages, {m}
    std::lock_guard lock(mu_);
    if (s.size() != 4 || s[2] != "messages") return {404, {{"message", "404"}}, {}};
    auto it = messages_.find(std::stoull(s[3]));
    if (it == messages_.end()) return unknown_message();
    return {200,
            message_json(it->first, it->second.channel, it->second.author, it->second.content)};
  }
  dc::fake::RestReply edit(const dc::fake::RecordedRequest& r) {
    auto s = segments(r.path);
    std::lock_guard lock(mu_);
    if (s.size() != 4 || s[2] != "messages") return {404, {{"message", "404"}}, {}};
    auto it = messages_.find(std::stoull(s[3]));
    if (it == messages_.end()) return unknown_message();
    const auto body = nlohmann::json::parse(r.body);
    edit_bodies_.push_back(body);
    it->second.content = body.value("content", "");
    return {200,
            message_json(it->first, it->second.channel, it->second.author, it->second.content)};
  }
  dc::fake::RestReply remove(const dc::fake::RecordedRequest& r) {
    auto s = segments(r.path);
    std::lock_guard lock(mu_);
    if (s.size() == 4 && s[2] == "messages") {
      // erase returns how many entries it removed, so deleting the same message twice gives 204
      // and then 404. Removing a pin, below, gives 204 whether or not it was set.
      if (messages_.erase(std::stoull(s[3])) == 0) return unknown_message();
      return {204, nullptr, {}};
    }
    if (s.size() == 4 && s[2] == "pins") {
      pins_.erase(std::stoull(s[3]));
      return {204, nullptr, {}};
    }
    return {404, {{"message", "404"}}, {}};
  }
  dc::fake::RestReply put(const dc::fake::RecordedRequest& r) {
    auto s = segments(r.path);
    std::lock_guard lock(mu_);
    if (s.size() == 4 && s[2] == "pins") {
      if (!messages_.count(std::stoull(s[3]))) return unknown_message();
      // A set, so pinning a message twice leaves one entry, while a repeated reaction is listed
      // again.
      pins_.insert(std::stoull(s[3]));
      return {204, nullptr, {}};
    }
    // channels, {c}, messages, {m}, reactions, {emoji}, @me
    if (s.size() == 7 && s[2] == "messages" && s[4] == "reactions" && s[6] == "@me") {
      if (!messages_.count(std::stoull(s[3]))) return unknown_message();
      // A reaction with emoji X on message 7001 is kept as "7001 X", with the emoji as it stands
      // in the path.
      reactions_.push_back(s[3] + " " + s[5]);
      return {204, nullptr, {}};
    }
    return {404, {{"message", "404"}}, {}};
  }

  const uint64_t bot_;
  std::mutex mu_;
  uint64_t next_id_ = 7001;
  int refuse_status_ = 0;
  std::map<uint64_t, Stored> messages_;
  std::vector<nlohmann::json> created_;
  std::vector<nlohmann::json> edit_bodies_;
  std::vector<std::string> reactions_;
  std::set<uint64_t> pins_;
  std::vector<nlohmann::json> callbacks_;
  // Edits of interaction responses from the webhook route, not edits of channel messages.
  std::vector<nlohmann::json> edits_;
};

// Flags other than send keep the entry's defaults, so a test sets by hand the ones it depends on.
// The name is built from the id, as in "채널300".
inline core::ChatChannelEntry chat_channel(uint64_t id, bool send = true) {
  core::ChatChannelEntry e;
  e.id = id;
  e.name = "채널" + std::to_string(id);
  e.send = send;
  return e;
}

}  // namespace halvik::discord::testing
