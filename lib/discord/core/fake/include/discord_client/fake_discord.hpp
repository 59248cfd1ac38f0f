#pragma once

// A fake Discord on loopback for tests: a gateway (plain ws://, JSON, with
// or without zlib-stream, as the client asks in its query) and a REST API
// (plain http://) in one server on 127.0.0.1, port chosen by the system.
//
// Gateway: enforces Discord's per-connection limits (a payload over 4096
// bytes is closed with 4002, more than 120 payloads in 60 s with 4008),
// answers HELLO, IDENTIFY with READY (a new session), RESUME with
// the events the client missed and RESUMED (or op 9 for an unknown
// session), heartbeats with ACKs. Tests inject dispatches, close codes,
// invalid sessions, reconnect requests and dropped connections, stop the
// ACKs, and look at every payload the client sent.
//
// REST: answers from a table of (method, path) replies, with one-shot
// replies queued in front, scripted 429s (per route or global), per-route
// buckets that send X-RateLimit-* headers and answer 429 when a client
// goes over them, and a record of every request.
//
// All methods are thread-safe; the server runs on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace discord_client::fake {

struct GatewayPayload {
  int op = -1;
  nlohmann::json d;
  nlohmann::json raw;
  int connection = 0;                        // 1 for the first connection, 2 for the next, ...
  std::chrono::steady_clock::time_point at;  // when it arrived (on the fake's clock)
  std::size_t size = 0;                      // bytes of its text
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, e.g. "/api/v10/channels/1"
  std::string path;    // relative to rest_url(), without query: "/channels/1"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point at;
};

struct RestReply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();  // null for an empty body
  std::map<std::string, std::string> headers;
  // Sent instead of `body` when set, as text/html (what a proxy in front of
  // the API answers).
  std::optional<std::string> raw_body;
};

// Computes the reply of a route from its request (a route handler).
using RestHandler = std::function<RestReply(const RecordedRequest& request)>;

// PEM files of the certificate and key a TLS fake serves with.
struct FakeTls {
  std::string certificate;
  std::string key;
};

class FakeDiscord {
 public:
  FakeDiscord();
  // Speaks TLS (wss:// and https://) with this certificate.
  explicit FakeDiscord(FakeTls tls);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // wss:// and https:// when the fake speaks TLS.
  std::string gateway_url() const;  // ws://127.0.0.1:<port>/gateway
  std::string resume_url() const;   // ws://127.0.0.1:<port>/resume, sent in READY
  std::string rest_url() const;     // http://127.0.0.1:<port>/api/v10
  std::uint16_t port() const;

  // ---- Gateway behaviour
  void set_heartbeat_interval(std::chrono::milliseconds interval);
  void set_ack_heartbeats(bool ack);
  void set_ready_user(nlohmann::json user);
  void set_ready_guilds(nlohmann::json unavailable_guilds);
  // Closes the next IDENTIFY's connection with this code instead of READY.
  void reject_next_identify(std::uint16_t close_code, std::string reason = {});
  // Closes the next `times` IDENTIFYs' connections with this code (every one
  // when `times` is negative), as Discord does with a client it refuses.
  void reject_identifies(std::uint16_t close_code, int times, std::string reason = {});
  // Closes the next `times` RESUMEs' connections with this code (every one
  // when negative) instead of resuming.
  void reject_resumes(std::uint16_t close_code, int times);
  // Leaves the next IDENTIFY unanswered: no READY, the connection stays open.
  void hold_next_identify();

  // Appends a dispatch to the session (with the next sequence number) and
  // sends it at once when the client is connected; a client that resumes
  // gets what it missed.
  void dispatch(const std::string& event, nlohmann::json d);
  void close_connection(std::uint16_t code, std::string reason = {});
  void drop_connection();  // TCP closed without a close frame
  void send_invalid_session(bool resumable);
  void send_reconnect();
  void request_heartbeat();  // op 1 from the server
  // Forgets the session so that a RESUME is refused with op 9.
  void invalidate_session();

  // ---- Gateway observation
  std::vector<GatewayPayload> received() const;
  std::vector<GatewayPayload> received_op(int op) const;
  // Waits until `count` payloads with this op arrived in total.
  bool wait_for_op(int op, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int connections() const;                              // WebSocket connections accepted
  std::vector<std::string> connection_targets() const;  // their request targets
  bool connected() const;                               // a WebSocket is open now
  // When the close frame of the last connection the client closed arrived
  // (before the answer to it left, so before the client's close has ended).
  std::optional<std::chrono::steady_clock::time_point> client_closed_at() const;
  std::string session_id() const;  // current session, empty when none
  std::int64_t sequence() const;   // last sequence number used

  // ---- REST
  void set_rest_reply(const std::string& method, const std::string& path, RestReply reply);
  void push_rest_reply(const std::string& method, const std::string& path, RestReply reply);
  // The route's replies come from `handler` (after any one-shot reply and
  // scripted 429). Handlers run on the server's thread.
  void set_rest_handler(const std::string& method, const std::string& path, RestHandler handler);
  // Handlers for every route under `prefix` (a path that starts with it)
  // that has no reply of its own; the longest matching prefix wins.
  void set_rest_prefix_handler(const std::string& method, const std::string& prefix,
                               RestHandler handler);
  // The next `times` requests on (method, path) get a 429 with retry_after
  // (seconds); `global` marks it as the global limit.
  void script_429(const std::string& method, const std::string& path, double retry_after,
                  bool global = false, int times = 1);
  // (method, path) belongs to bucket `bucket`: `limit` requests per window of
  // `reset_after` seconds; answers carry the X-RateLimit-* headers, and a
  // request over the limit is answered 429 and counted as a violation.
  void set_bucket(const std::string& method, const std::string& path, std::string bucket, int limit,
                  double reset_after);
  int rate_limit_violations() const;
  // Time for the buckets (the steady clock by default); give it the same
  // clock as the client under test.
  void set_clock(std::shared_ptr<const halvik::base::Clock> clock);

  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted, REST and gateway alike.
  int tcp_connections() const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;  // implementation detail

 private:
  explicit FakeDiscord(std::optional<FakeTls> tls);
  std::shared_ptr<Impl> impl_;
};

}  // namespace discord_client::fake
