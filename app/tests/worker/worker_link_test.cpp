// The link against the fake voice worker, started as the application starts
// the real one: handshake, refusals, time-outs, replay, messages both ways,
// reconnect delays on a fake clock, the stop and the listener check.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/task.hpp"
#include "worker/audio_frames.hpp"
#include "worker/fake_worker.hpp"

namespace halvik::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWorker;
using testing::LogCapture;

class WorkerLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client) stop_worker_client(*client);
    if (link.valid()) (void)io.run(link.join());
    if (proc) io.run(stop_worker_process(*proc));
  }

  void start_worker() {
    auto p = prepare_worker_process(fake.process(clock));
    ASSERT_TRUE(p) << p.error();
    proc.emplace(std::move(*p));
    proc_events = subscribe_process_events(*proc);
    start_worker_process(*proc, io.executor());
    for (;;) {
      auto got = io.run(proc_events.recv());
      ASSERT_FALSE(got.closed());
      if (got.value && std::holds_alternative<Ready>(*got.value)) break;
    }
  }

  WorkerClientConfig config() {
    WorkerClientConfig c;
    c.url = worker_url(*proc);
    c.token = proc->run_token;
    c.verify_listener = worker_listener_check(*proc);
    c.stt = {{"hotwords", {"할비크"}}};
    c.memory = {{"enabled", true}};
    return c;
  }

  void make_client(WorkerClientConfig c) {
    auto started = start_worker_client(std::move(c), clock);
    client = started.client;
    events.emplace(std::move(started.events));
  }

  void start_link() {
    link = base::spawn_task(io.executor(), [c = client] { return worker_client_task(c); });
  }

  std::optional<WorkerEvent> next_event() {
    auto f = asio::co_spawn(io.context(), events->recv(), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no event";
      return std::nullopt;
    }
    return f.get();
  }

  template <class T>
  T expect_event() {
    auto e = next_event();
    if (!e || !std::holds_alternative<T>(*e)) {
      ADD_FAILURE() << "unexpected event " << (e ? static_cast<int>(e->index()) : -1);
      return T{};
    }
    return std::get<T>(*e);
  }

  bool run_session_now() {
    return io.run(
        asio::co_spawn(asio::make_strand(io.executor()), run_session(client), asio::use_awaitable));
  }

  base::FakeClock clock;  // outlives the tasks that sleep on it
  testing::IoThreads io{3};
  FakeWorker fake;
  std::optional<WorkerProcess> proc;
  WorkerProcessEvents proc_events;
  WorkerClientRef client;
  std::optional<WorkerEventReceiver> events;
  base::TaskHandle<void> link;
};

TEST_F(WorkerLinkTest, HelloBytesThenLiveInBothDirections) {
  fake.set_connections(Json::array(
      {{{"hello_ok", {{"stt_ready", true}, {"tts_ready", false}, {"stt", {{"model", "tiny"}}}}}}}));
  start_worker();
  make_client(config());
  LogCapture log;
  start_link();
  auto connected = expect_event<Connected>();
  EXPECT_EQ(connected.hello, (HelloOk{true, false, {{"model", "tiny"}}}));
  EXPECT_EQ(worker_status(*client), (WorkerStatus{true, false, {{"model", "tiny"}}}));
  ASSERT_TRUE(fake.wait_texts(0, 1));
  EXPECT_EQ(fake.texts(0)[0], R"({"audio":{"channels":2,"rate":48000},"memory":{"enabled":true},)"
                              R"("stt":{"hotwords":["할비크"]},"token":")" +
                                  proc->run_token +
                                  R"(","tts":{"channels":2,"rate":48000},"type":"hello"})");
  EXPECT_EQ(proc->run_token.size(), 43u);

  EXPECT_TRUE(send_voice_join(*client, 123));
  const int16_t samples[] = {1, -1};
  send_audio(*client, "42", samples);
  EXPECT_TRUE(send_member_join(*client, 7, "민수"));
  ASSERT_TRUE(fake.wait_texts(0, 3));
  EXPECT_EQ(fake.texts(0)[1], R"({"channel":"123","type":"voice_join"})");
  EXPECT_EQ(fake.texts(0)[2], R"({"name":"민수","type":"member_join","user":"7"})");
  auto binaries = fake.records_of("binary");
  ASSERT_EQ(binaries.size(), 1u);
  EXPECT_EQ(binaries[0]["hex"], "010234320100ffff");
  EXPECT_EQ(client->link.get().dropped_frames, 0u);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG voice worker ready stt=true tts=false"),
            lines.end());
}

// Audio frames reuse the buffers of frames already written: bursts of frames
// of different speakers and lengths (a short one after a long one in the
// same buffer) reach the worker whole, byte for byte, in the order sent,
// and in their place among the text messages.
TEST_F(WorkerLinkTest, AudioFramesArriveWholeAndInOrder) {
  fake.set_connections(Json::array({{{"hello_ok", {{"stt_ready", true}, {"tts_ready", true}}}}}));
  start_worker();
  make_client(config());
  start_link();
  expect_event<Connected>();
  const std::vector<size_t> lengths = {1920, 1, 0, 960, 1920, 3, 1919};
  std::vector<std::string> expected;
  auto hex = [](std::string_view bytes) {
    static const char* k = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += k[c >> 4];
      out += k[c & 15];
    }
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 2 * lengths.size(); ++i) {
      std::vector<int16_t> pcm(lengths[i % lengths.size()]);
      for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<int16_t>(k * 31 + i + round);
      const std::string name = std::to_string(100 + i % 3);
      send_audio(*client, name, pcm);
      expected.push_back(hex(*encode_audio_frame(name, pcm)));
    }
    EXPECT_TRUE(send_member_leave(*client, static_cast<uint64_t>(round)));
    ASSERT_TRUE(fake.wait_texts(0, static_cast<size_t>(round) + 2));
    // Every frame sent before the text is written before it.
    EXPECT_EQ(fake.records_of("binary").size(), expected.size());
    // The written buffers come back for the next frames (some already
    // during the burst), and no more are kept than the bound.
    ASSERT_TRUE(eventually([&] { return !client->link.get().spare_frames.empty(); }));
    EXPECT_LE(client->link.get().spare_frames.size(), kSpareFrameBuffers);
  }
  auto binaries = fake.records_of("binary");
  ASSERT_EQ(binaries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(binaries[i]["hex"], expected[i]) << "frame " << i;
  }
  EXPECT_EQ(client->link.get().dropped_frames, 0u);
}

TEST_F(WorkerLinkTest, IncomingMessagesBecomeEventsInOrder) {
  Json frame0 = {{"speech", {{"id", "$id"}, {"chunk", 0}, {"hex", "0a0b"}}}};
  Json frame1 = {{"speech", {{"id", "$id"}, {"chunk", 1}, {"hex", ""}}}};
  fake.set_connections(Json::array({{
      {"before_hello_ok", Json::array({{{"json",
                                         {{"type", "final"},
                                          {"speaker", "1"},
                                          {"utt", 1},
                                          {"text", "lost"},
                                          {"end_reason", "e"},
                                          {"audio_ms", 1},
                                          {"wait_ms", 1},
                                          {"stt_ms", 1}}}}})},
      {"after_hello_ok",
       Json::array(
           {{{"json", {{"type", "speech_start"}, {"speaker", "42"}, {"utt", 3}}}},
            {{"json", {{"type", "partial"}, {"speaker", "42"}, {"utt", 3}, {"text", "할"}}}},
            {{"text", "garbage"}},
            {{"json",
              {{"type", "final"},
               {"speaker", "42"},
               {"utt", 3},
               {"text", "할비크"},
               {"end_reason", "silence"},
               {"audio_ms", 900},
               {"wait_ms", 2},
               {"stt_ms", 40}}}},
            {{"ping", true}}})},
      {"on",
       {{"tts", Json::array({frame1,
                             frame0,
                             {{"json",
                               {{"type", "tts_done"},
                                {"id", "$id"},
                                {"chunks", 2},
                                {"cancelled", false},
                                {"failed", false}}}},
                             frame0})},
        {"addressed",
         Json::array(
             {{{"json", {{"type", "addressed_result"}, {"id", "$id"}, {"addressed", true}}}}})},
        {"rank",
         Json::array(
             {{{"json", {{"type", "rank_result"}, {"id", "$id"}, {"order", {"k2", "k1"}}}}}})},
        {"reply",
         Json::array({{{"json", {{"type", "reply_text"}, {"id", "$id"}, {"text", "답"}}}}})},
        {"voice_leave",
         Json::array(
             {{{"json",
                {{"type", "chat_action"},
                 {"id", "a1"},
                 {"action", "send"},
                 {"channel", "5"},
                 {"text", "t"}}}},
              {{"json",
                {{"type", "schedule_action"},
                 {"id", "s1"},
                 {"action", "list"},
                 {"user", "1"},
                 {"via", "chat"}}}},
              {{"json",
                {{"type", "note_action"}, {"id", "n1"}, {"action", "list"}, {"user", "1"}}}},
              {{"json",
                {{"type", "screen_action"}, {"id", "p1"}, {"action", "look"}, {"user", "1"}}}},
              {{"json", {{"type", "error"}, {"code", "oops"}, {"message", "m"}}}},
              {{"json", {{"type", "llm_idle"}, {"id", 4}}}}})}}},
  }}));
  start_worker();
  make_client(config());
  start_link();
  expect_event<Connected>();
  EXPECT_EQ(expect_event<SpeechStart>(), (SpeechStart{"42", 3}));
  EXPECT_EQ(expect_event<Partial>(), (Partial{"42", 3, "할"}));
  EXPECT_EQ(expect_event<Final>(), (Final{"42", 3, "할비크", "silence", 900, 2, 40}));

  ASSERT_TRUE(send_tts(*client, "r1", "안녕", false));
  EXPECT_EQ(expect_event<TtsAudio>(), (TtsAudio{"r1", 1, ""}));
  EXPECT_EQ(expect_event<TtsAudio>(), (TtsAudio{"r1", 0, "\x0a\x0b"}));
  EXPECT_EQ(expect_event<TtsDone>(), (TtsDone{"r1", 2, false, false}));

  ASSERT_TRUE(send_addressed(*client, "q1", 1, "x", 2, 1));
  EXPECT_EQ(expect_event<AddressedResult>(), (AddressedResult{"q1", true}));
  ASSERT_TRUE(send_rank(*client, "k9", {}));
  EXPECT_EQ(expect_event<RankResult>(), (RankResult{"k9", {"k2", "k1"}}));
  ASSERT_TRUE(send_reply(*client, "r2", 1, "q", "voice", true, std::nullopt, {}));
  EXPECT_EQ(expect_event<ReplyText>(), (ReplyText{"r2", "답", true}));
  EXPECT_EQ(expect_event<TtsDone>(), (TtsDone{"r2", 0, false, true}));

  ASSERT_TRUE(send_voice_leave(*client));
  EXPECT_EQ(expect_event<ChatAction>().id, "a1");
  EXPECT_EQ(expect_event<ScheduleAction>().id, "s1");
  EXPECT_EQ(expect_event<NoteAction>().id, "n1");
  EXPECT_EQ(expect_event<ScreenAction>().id, "p1");
  EXPECT_EQ(expect_event<WorkerError>(), (WorkerError{"oops", "m", std::nullopt}));
  EXPECT_TRUE(eventually([&] { return client->llm_idle() == 4; }));
  EXPECT_TRUE(testing::drain(*events).empty());
}

TEST_F(WorkerLinkTest, RefusalsAreLoggedOnlyForTheWorkersOwnCodes) {
  struct Case {
    std::string handshake;
    bool wrong_token;
    std::vector<std::string> lines;
  } cases[] = {
      {"ok", true, {"ERROR voice worker refused the connection (4401 bad token)"}},
      {"close:4400:busy", false, {"ERROR voice worker refused the connection (4400 busy)"}},
      {"close:1000:bye", false, {}},
      {"close:4402:other", false, {}},
      {"text:not json", false, {}},
      {"drop", false, {}},
  };
  Json connections = Json::array();
  for (const auto& c : cases) connections.push_back({{"handshake", c.handshake}});
  fake.set_connections(connections);
  start_worker();
  for (const auto& c : cases) {
    auto cfg = config();
    if (c.wrong_token) cfg.token = "not-the-token";
    make_client(cfg);
    LogCapture log;
    EXPECT_FALSE(run_session_now()) << c.handshake;
    std::vector<std::string> errors;
    for (auto& l : log.lines()) {
      if (l.rfind("DEBUG", 0) != 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.lines) << c.handshake;
    on_disconnected(*client);
    EXPECT_TRUE(testing::drain(*events).empty());
  }
}

TEST_F(WorkerLinkTest, ASilentWorkerIsGivenUpFiveSecondsAfterTheHello) {
  fake.set_connections(Json::array({{{"handshake", "silent"}}}));
  start_worker();
  make_client(config());
  auto session =
      asio::co_spawn(asio::make_strand(io.executor()), run_session(client), asio::use_future);
  ASSERT_TRUE(fake.wait_texts(0, 1));
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  clock.advance(5s - 1ms);
  EXPECT_EQ(session.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(session.get());
  EXPECT_FALSE(worker_status(*client));
}

TEST_F(WorkerLinkTest, HelloOkAfterStopIsNotUsed) {
  fake.set_connections(Json::array({Json::object()}));
  start_worker();
  make_client(config());
  client->link.with([](LinkState& l) { l.stop_requested = true; });
  send_llm_state(*client, "paused");
  EXPECT_TRUE(run_session_now());
  EXPECT_FALSE(worker_status(*client));
  EXPECT_TRUE(testing::drain(*events).empty());
  ASSERT_TRUE(fake.wait_event("end"));
  EXPECT_EQ(fake.texts(0).size(), 1u);  // the hello only: no replay
}

TEST_F(WorkerLinkTest, ReplayComesFirstAfterEveryHandshake) {
  // The first session is dropped by the worker when it hears voice_leave.
  fake.set_connections(
      Json::array({{{"on", {{"voice_leave", Json::array({{{"drop", true}}})}}}}, Json::object()}));
  start_worker();
  make_client(config());
  EXPECT_EQ(send_llm_switching(*client, std::nullopt), 1u);
  EXPECT_EQ(send_llm_switching(*client, "n"), 2u);
  EXPECT_FALSE(send_tts_speed(*client, 1.25));
  start_link();
  expect_event<Connected>();
  EXPECT_TRUE(send_voice_join(*client, 1));
  ASSERT_TRUE(fake.wait_texts(0, 4));
  auto first = fake.texts(0);
  EXPECT_EQ(first[1], R"({"id":2,"notice":"n","state":"switching","type":"llm"})");
  EXPECT_EQ(first[2], R"({"speed":1.25,"type":"tts_speed"})");
  EXPECT_EQ(first[3], R"({"channel":"1","type":"voice_join"})");

  ASSERT_TRUE(send_tts(*client, "r7", "x", false));
  EXPECT_TRUE(send_llm_ready(*client, false));
  EXPECT_TRUE(send_voice_leave(*client));
  EXPECT_EQ(expect_event<TtsDone>(), (TtsDone{"r7", 0, false, true}));
  expect_event<Disconnected>();
  EXPECT_TRUE(send_tts_speed(*client, 2.0) == false);

  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  clock.advance(500ms);
  expect_event<Connected>();
  ASSERT_TRUE(fake.wait_texts(1, 3));
  auto second = fake.texts(1);
  EXPECT_EQ(second[1], R"({"game":false,"state":"ready","type":"llm"})");
  EXPECT_EQ(second[2], R"({"speed":2.0,"type":"tts_speed"})");
}

TEST_F(WorkerLinkTest, StopDuringALiveSessionClosesWithoutCode) {
  fake.set_connections(Json::array({Json::object()}));
  start_worker();
  make_client(config());
  start_link();
  expect_event<Connected>();
  ASSERT_TRUE(send_tts(*client, "r1", "x", false));
  stop_worker_client(*client);
  EXPECT_EQ(expect_event<TtsDone>(), (TtsDone{"r1", 0, false, true}));
  expect_event<Disconnected>();
  EXPECT_TRUE(io.run(link.join()));
  link = {};
  ASSERT_TRUE(fake.wait_event("end"));
  auto end = fake.records_of("end")[0];
  EXPECT_EQ(end["why"], "closed");
  EXPECT_FALSE(end.contains("code"));  // a close frame without a status code
  EXPECT_TRUE(testing::drain(*events).empty());
  EXPECT_FALSE(send_voice_leave(*client));
  EXPECT_FALSE(worker_status(*client));
}

TEST_F(WorkerLinkTest, ListenerOfADescendantIsAccepted) {
  fake.set_connections(Json::array({Json::object()}), {{"listen_in_child", true}});
  start_worker();
  make_client(config());
  start_link();
  expect_event<Connected>();
}

// A TCP listener of the test process itself: what a stranger on the port
// would look like to the link.
class ForeignListener {
 public:
  explicit ForeignListener(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  size_t bytes() const { return bytes_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      read(sock);
      accept();
    });
  }
  void read(std::shared_ptr<asio::ip::tcp::socket> sock) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    sock->async_read_some(asio::buffer(*buf), [this, sock, buf](auto ec, size_t n) {
      if (ec) return;
      bytes_ += n;
      read(sock);
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::atomic<size_t> bytes_{0};
};

TEST_F(WorkerLinkTest, TheTokenGoesOnlyToOurOwnWorker) {
  fake.set_connections(Json::array({Json::object()}));
  start_worker();
  ForeignListener stranger(io.context());
  auto cfg = config();
  cfg.url = "ws://127.0.0.1:" + std::to_string(stranger.port());
  make_client(cfg);
  LogCapture log;
  EXPECT_FALSE(run_session_now());
  EXPECT_EQ(stranger.accepted(), 1);
  EXPECT_EQ(stranger.bytes(), 0u);  // not even the upgrade request
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN voice worker session not started: the hello was not sent: the "
                           "connection to 127.0.0.1:" +
                               std::to_string(stranger.port()) + " was accepted by process " +
                               std::to_string(::getpid()),
                           0),
            0u)
      << lines[0];

  // Without a check the token is not sent either.
  cfg.verify_listener = nullptr;
  cfg.url = worker_url(*proc);
  make_client(cfg);
  EXPECT_FALSE(run_session_now());
  EXPECT_TRUE(fake.texts(0).empty());
}

TEST_F(WorkerLinkTest, ConnectAndUpgradeAreBoundedInTime) {
  // Accepts TCP but never answers the upgrade request.
  ForeignListener mute(io.context());
  WorkerClientConfig cfg;
  cfg.url = "ws://127.0.0.1:" + std::to_string(mute.port());
  cfg.token = "t";
  cfg.verify_listener = [](uint16_t, uint16_t) { return Ok(); };
  make_client(cfg);
  LogCapture log;
  auto session =
      asio::co_spawn(asio::make_strand(io.executor()), run_session(client), asio::use_future);
  ASSERT_TRUE(eventually([&] { return mute.bytes() > 0 && clock.waiter_count() == 1; }));
  clock.advance(5s - 1ms);
  EXPECT_EQ(session.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(session.get());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "DEBUG voice worker connect failed: no WebSocket upgrade within 5000 ms"}));
}

TEST_F(WorkerLinkTest, NothingListening) {
  WorkerClientConfig cfg;
  cfg.url = "ws://127.0.0.1:" + std::to_string(*free_local_port());
  cfg.verify_listener = [](uint16_t, uint16_t) { return Ok(); };
  make_client(cfg);
  client->link.with([](LinkState& l) { l.pending_speech.insert("r1"); });
  LogCapture log;
  EXPECT_FALSE(run_session_now());
  on_disconnected(*client);
  EXPECT_EQ(testing::drain(*events), (std::vector<WorkerEvent>{TtsDone{"r1", 0, false, true}}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG voice worker connect failed: Connection refused");

  cfg.url = "http://nowhere";
  make_client(cfg);
  LogCapture log2;
  EXPECT_FALSE(run_session_now());
  EXPECT_EQ(log2.lines(),
            (std::vector<std::string>{
                "DEBUG voice worker connect failed: invalid address http://nowhere"}));
}

TEST_F(WorkerLinkTest, ReconnectDelaysGrowToFiveSecondsAndResetAfterHelloOk) {
  // Attempts refused by the listener check, except the ones the test lets
  // through to the real worker.
  fake.set_connections(Json::array({{{"after_hello_ok", Json::array({{{"drop", true}}})}}}));
  start_worker();
  auto cfg = config();
  auto real_check = cfg.verify_listener;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto let_through = std::make_shared<std::atomic<int>>(-1);
  cfg.verify_listener = [=](uint16_t port, uint16_t local_port) -> Result<void> {
    int n = (*calls)++;
    if (n == *let_through) return real_check(port, local_port);
    return Error("refused by the test");
  };
  // The attempt's own bounds differ from every reconnect delay, so that the
  // one timer left once an attempt has ended is told apart by its length.
  cfg.connect_timeout = 7s;
  cfg.hello_timeout = 7s;
  make_client(cfg);
  start_link();

  auto expect_next_attempt_after = [&](std::chrono::milliseconds delay) {
    const int before = *calls;
    const std::vector<std::chrono::nanoseconds> reconnect_wait{delay};
    ASSERT_TRUE(eventually([&] { return clock.waits_left() == reconnect_wait; })) << delay.count();
    clock.advance(delay - 1ms);
    EXPECT_EQ(clock.waiter_count(), 1u) << delay.count();
    EXPECT_EQ(*calls, before);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return *calls == before + 1; })) << delay.count();
  };
  ASSERT_TRUE(eventually([&] { return *calls == 1; }));  // the first attempt at once
  for (auto d : {500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) expect_next_attempt_after(d);
  // The next attempt reaches hello_ok; the worker drops it.
  *let_through = 7;
  expect_next_attempt_after(5000ms);
  expect_event<Connected>();
  expect_event<Disconnected>();
  expect_next_attempt_after(500ms);
  expect_next_attempt_after(1000ms);

  // A stop during the wait ends the task at once.
  const std::vector<std::chrono::nanoseconds> third_wait{2000ms};
  ASSERT_TRUE(eventually([&] { return clock.waits_left() == third_wait; }));
  stop_worker_client(*client);
  EXPECT_TRUE(io.run(link.join()));
  link = {};
  EXPECT_EQ(clock.waiter_count(), 0u);
}

}  // namespace
}  // namespace halvik::worker
