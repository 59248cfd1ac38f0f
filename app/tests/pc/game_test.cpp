/*
 * Checks how a foreground program is judged to be a game and how that judgement is kept over time.
 * The first tests call name matching, classification and the reading of installed entries as plain
 * functions, mostly with tables. The later ones drive update_game_state by hand and then through
 * the watcher's thread. Both get their samples from FakeProbes, whose State sits behind a
 * shared_ptr and one mutex, so the test and the copy opened for the thread work on the same data.
 */
#include "pc/game.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace halvik::pc {
namespace {

using Kind = GameReason::Kind;

core::GameSettings settings(std::vector<std::string> games = {},
                            std::vector<std::string> not_games = {}) {
  core::GameSettings s;
  s.games = std::move(games);
  s.not_games = std::move(not_games);
  return s;
}

ForegroundSample at(std::string path, uint32_t pid = 100) {
  ForegroundSample s;
  s.path = std::move(path);
  s.pid = pid;
  return s;
}

TEST(GameNames, MatchingAndPaths) {
  // An entry in the list may leave out .exe, and case and outer spaces do not count. It works one
  // way only: the entry keepass.exe does not match a program called keepass. The whole name has to
  // match, so keepass is not keepassxc.
  EXPECT_TRUE(program_name_matches("keepass.exe", {"KeePass"}));
  EXPECT_TRUE(program_name_matches("keepass.exe", {" keepass.exe "}));
  EXPECT_TRUE(program_name_matches("keepassxc", {"KeePassXC"}));
  EXPECT_FALSE(program_name_matches("keepass", {"keepass.exe"}));
  EXPECT_FALSE(program_name_matches("keepassxc", {"keepass"}));
  // Case must be folded beyond ASCII for this one to match.
  EXPECT_TRUE(program_name_matches("ärger.exe", {"ÄRGER"}));
  EXPECT_EQ(program_file_name("C:\\Games/Some\\Game.EXE"), "game.exe");
  // Both kinds of slash separate, and the empty parts from doubled or trailing ones are dropped.
  EXPECT_EQ(path_components("\\\\srv\\a//b\\"), (std::vector<std::string>{"srv", "a", "b"}));
}

TEST(GameClassification, Table) {
  const std::vector<BattleNetEntry> bnet = {{"C:\\Games\\Diablo IV", "Diablo IV", "Battle.net"}};
  struct Case {
    std::string path;
    core::GameSettings s;
    bool fullscreen;
    bool covers, frameless;
    double gpu;
    std::optional<GameReason> reason;
    std::string name;
  };
  const auto reg = GameReason{Kind::registered, {}};
  // Many rows sit just beside a boundary. An entry in not_games beats the same one in games. A
  // program directly in a launcher's folder, with no game folder between, gets no launcher reason,
  // and neither does a path equal to an installed folder instead of inside it. A borderless game
  // must cover the monitor, have no frame and use the GPU enough: 9.9 is too little and 10.0 is
  // enough.
  const std::vector<Case> cases = {
      {"C:\\x\\chrome.exe", settings({"chrome"}), false, false, false, 0, reg, "chrome"},
      {"C:\\x\\chrome.exe", settings({"chrome"}, {"CHROME.exe"}), false, false, false, 0,
       std::nullopt, "chrome"},
      {"C:\\x\\chrome.exe", settings(), true, true, true, 50, std::nullopt, "chrome"},
      {"D:\\SteamLibrary\\steamapps\\common\\Some Game\\bin\\game.exe", settings(), false, false,
       false, 0, GameReason{Kind::launcher, "Steam"}, "Some Game"},
      {"C:\\steamapps\\common\\game.exe", settings(), false, false, false, 0, std::nullopt, "game"},
      {"C:\\Program Files\\Epic Games\\SomeGame\\Binaries\\Win64\\SomeGame-Win64.exe", settings(),
       false, false, false, 0, GameReason{Kind::launcher, "Epic"}, "SomeGame"},
      {"C:\\Riot Games\\game.exe", settings(), false, false, false, 0, std::nullopt, "game"},
      {"C:\\RIOT GAMES\\VALORANT\\live.exe", settings(), false, false, false, 0,
       GameReason{Kind::launcher, "Riot"}, "VALORANT"},
      {"c:\\games\\diablo iv\\Diablo IV.exe", settings(), false, false, false, 0,
       GameReason{Kind::launcher, "Battle.net"}, "Diablo IV"},
      {"C:\\Games\\Diablo IV", settings(), false, false, false, 0, std::nullopt, "Diablo IV"},
      {"C:\\Program Files\\Battle.net\\Battle.net.exe", settings(), true, false, false, 0,
       std::nullopt, "Battle.net"},
      {"/opt/game/run", settings(), true, false, false, 0, GameReason{Kind::fullscreen, {}}, "run"},
      {"/opt/game/run", settings(), false, true, true, 9.9, std::nullopt, "run"},
      {"/opt/game/run", settings(), false, true, true, 10.0, GameReason{Kind::borderless, {}},
       "run"},
      {"/opt/game/run", settings(), false, true, false, 99, std::nullopt, "run"},
      {"C:\\Games\\Game.EXE", settings({"game"}), false, false, false, 0, reg, "Game"},
  };
  for (const auto& c : cases) {
    ForegroundSample s = at(c.path);
    s.covers_monitor = c.covers;
    s.frameless = c.frameless;
    s.gpu_3d = c.gpu;
    EXPECT_EQ(classify_program(s, c.fullscreen, c.s, bnet), c.reason) << c.path;
    // The name depends on the path alone, whether or not the program is a game: the game's own
    // folder or entry under a launcher, otherwise the file name without .exe and with its case
    // kept, so Game.EXE gives Game.
    EXPECT_EQ(game_display_name(c.path, bnet), c.name) << c.path;
  }
}

// Browsers, video players and the desktop are never games, full screen or not,
// by their program paths on either system; a program not named stays a game.
TEST(GameClassification, NeverAGameOnBothSystems) {
  const char* never[] = {
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files\\Mozilla Firefox\\FIREFOX.EXE",
      "C:\\Program Files\\VideoLAN\\VLC\\vlc.exe",
      "C:\\Program Files\\DAUM\\PotPlayer\\PotPlayerMini64.exe",
      "C:\\Windows\\explorer.exe",
      "C:\\Program Files (x86)\\Steam\\steam.exe",
      "/usr/lib/chromium/chromium",
      "/usr/bin/chromium-browser",
      "/opt/google/chrome/chrome",
      "/usr/lib/firefox-esr/firefox-esr",
      "/usr/lib/firefox/firefox",
      "/opt/brave.com/brave/brave",
      "/opt/microsoft/msedge/msedge",
      "/opt/vivaldi/vivaldi-bin",
      "/usr/bin/mpv",
      "/usr/bin/vlc",
      "/usr/bin/totem",
      "/usr/bin/celluloid",
      "/usr/bin/smplayer",
      "/usr/bin/nautilus",
      "/usr/bin/xfdesktop",
      "/usr/bin/plasmashell",
      "/opt/discord/Discord",
      "/home/u/.steam/debian-installation/ubuntu12_64/steamwebhelper",
      "/home/u/.steam/debian-installation/ubuntu12_32/steam",
      "/opt/halvik/bin/halvik",
  };
  for (const char* path : never) {
    ForegroundSample s = at(path);
    // All signs of a game are set at once, so that only the path can be the reason for the empty
    // result.
    s.covers_monitor = true;
    s.frameless = true;
    s.gpu_3d = 90;
    EXPECT_EQ(classify_program(s, true, settings(), {}), std::nullopt) << path;
  }
  const auto fullscreen = GameReason{Kind::fullscreen, {}};
  // These names merely begin with or resemble a listed program; mpv-game must not be taken for
  // mpv.
  const char* games[] = {
      "/usr/games/supertuxkart",
      "/opt/chromium-bsu/chromium-bsu",
      "/home/u/bin/mpv-game",
  };
  for (const char* path : games) {
    EXPECT_EQ(classify_program(at(path), true, settings(), {}), fullscreen) << path;
  }
  // The person's own list still comes first.
  EXPECT_EQ(classify_program(at("/usr/bin/mpv"), false, settings({"mpv"}), {}),
            (GameReason{Kind::registered, {}}));
}

TEST(GameClassification, BattleNetEntriesAndReasonForms) {
  // The name is trimmed and the folder loses its trailing separators of both kinds. The publisher
  // is empty here, so the uninstaller's path alone is enough to accept the entry.
  EXPECT_EQ(battle_net_entry(" Overwatch ", "", "C:\\x\\Blizzard Uninstaller.exe", "D:\\OW\\/"),
            (BattleNetEntry{"D:\\OW", "Overwatch", "Battle.net"}));
  EXPECT_TRUE(battle_net_entry("WoW", " BLIZZARD Entertainment ", "", "D:\\WoW"));
  // The launcher itself, a folder that is blank once trimmed, and an entry from another publisher
  // all give nothing.
  EXPECT_FALSE(battle_net_entry("Battle.NET", "Blizzard Entertainment", "", "D:\\B"));
  EXPECT_FALSE(battle_net_entry("WoW", "Blizzard Entertainment", "", "  \\ "));
  EXPECT_FALSE(battle_net_entry("Game", "Valve", "uninstall.exe", "D:\\G"));

  EXPECT_EQ(game_reason_log({Kind::launcher, "Steam"}), "Launcher(\"Steam\")");
  EXPECT_EQ(game_reason_log({Kind::borderless, {}}), "Borderless");
  EXPECT_EQ(game_reason_json({Kind::launcher, "Epic"}),
            (base::Json{{"kind", "launcher"}, {"launcher", "Epic"}}));
  EXPECT_EQ(game_reason_json({Kind::fullscreen, {}}), (base::Json{{"kind", "fullscreen"}}));
}

// Probes that play back samples and keep a set of running processes.
class FakeProbes : public GameProbes {
 public:
  struct State {
    std::mutex mutex;
    std::deque<ForegroundSample> samples;
    // Handed out whenever the queue is empty, so the watcher can go on sampling for as long as it
    // runs.
    ForegroundSample idle;
    std::set<uint32_t> running;
    std::vector<std::string> processes;
    int samples_taken = 0;
    int opened_alive = 0;  // copies made by open() (the watcher thread's) not yet gone
  };
  explicit FakeProbes(std::shared_ptr<State> state, bool opened = false)
      : state_(std::move(state)), opened_(opened) {
    // Only copies made by open() are counted. The object a test makes itself is left out, so a
    // count of zero means that the thread's copy is gone.
    if (!opened_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->opened_alive;
  }
  ~FakeProbes() override {
    if (!opened_) return;
    std::lock_guard lock(state_->mutex);
    --state_->opened_alive;
  }
  // A copied object would lower opened_alive on its way out without ever having raised it.
  FakeProbes(const FakeProbes&) = delete;
  FakeProbes& operator=(const FakeProbes&) = delete;
  ForegroundSample sample_foreground() override {
    std::lock_guard lock(state_->mutex);
    ++state_->samples_taken;
    if (state_->samples.empty()) return state_->idle;
    auto s = state_->samples.front();
    state_->samples.pop_front();
    return s;
  }
  bool is_process_running(uint32_t pid) override {
    std::lock_guard lock(state_->mutex);
    return state_->running.count(pid) > 0;
  }
  std::vector<std::string> running_process_paths() override {
    std::lock_guard lock(state_->mutex);
    return state_->processes;
  }
  std::unique_ptr<GameProbes> open() override { return std::make_unique<FakeProbes>(state_, true); }

 private:
  std::shared_ptr<State> state_;
  bool opened_;
};

TEST(GameState, GameStaysWhileItsProcessRuns) {
  auto state = std::make_shared<FakeProbes::State>();
  FakeProbes probes(state);
  auto s = settings({"game"});
  std::optional<CurrentGame> current;

  auto update = update_game_state(current, at("/g/game", 7), s, probes);
  EXPECT_EQ(update.kind, GameUpdateKind::on);
  EXPECT_EQ(current->name, "game");
  // From here on process 7 counts as running, which is what keeps the game current while another
  // program is in front.
  state->running = {7};
  // Alt-tab to a browser: the game stays current.
  EXPECT_EQ(update_game_state(current, at("/usr/bin/firefox.exe", 8), s, probes).kind,
            GameUpdateKind::unchanged);
  EXPECT_EQ(current->pid, 7u);
  // The same game seen again after its process was lost counts as no change.
  state->running.clear();
  EXPECT_EQ(update_game_state(current, at("/g/game", 7), s, probes).kind,
            GameUpdateKind::unchanged);
  // Another game replaces an ended one without an off.
  auto other = update_game_state(current, at("/g/game", 9), s, probes);
  // The path is the same but the process id is 9 instead of 7, so this counts as a new game and is
  // reported as a single on.
  EXPECT_EQ(other.kind, GameUpdateKind::on);
  EXPECT_EQ(current->pid, 9u);
  // With process 9 not running and nothing in front, the game ends once; the repeat below has no
  // current game left to end.
  EXPECT_EQ(update_game_state(current, ForegroundSample{}, s, probes).kind, GameUpdateKind::off);
  EXPECT_FALSE(current);
  EXPECT_EQ(update_game_state(current, ForegroundSample{}, s, probes).kind,
            GameUpdateKind::unchanged);

  auto off = s;
  off.detect = false;
  current = CurrentGame{{Kind::registered, {}}, "x", 1};
  // The sample would match the list, yet switching detection off ends the current game all the
  // same.
  EXPECT_EQ(update_game_state(current, at("/g/game"), off, probes).kind, GameUpdateKind::off);
}

TEST(GameWatcherThread, StartsSamplesAndStopsWithAJoin) {
  auto state = std::make_shared<FakeProbes::State>();
  // The second path lies in a Steam library, so there is a running game for started_with_game to
  // find apart from the program in front.
  state->processes = {"/usr/bin/bash", "/home/u/.steam/steamapps/common/Portal/bin/portal"};
  state->idle = at("/opt/game", 55);
  state->idle.d3d_fullscreen = true;
  state->running = {55};
  auto watcher = start_game_watcher(settings(), std::make_unique<FakeProbes>(state),
                                    WatcherTiming{2, std::chrono::milliseconds(5)});
  EXPECT_TRUE(watcher->started_with_game);
  // The game in front at start is current at once.
  EXPECT_TRUE(is_game_mode_on(*watcher));
  EXPECT_EQ(game_status_json(*watcher),
            (base::Json{{"name", "game"}, {"reason", {{"kind", "fullscreen"}}}}));
  // Waits for four samples, for about 30 seconds at most (6000 times 5 ms). The lock is let go
  // before each sleep, or the thread could not take its samples.
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(state->mutex);
      if (state->samples_taken >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_game_watcher(*watcher);
  int taken = 0;
  {
    std::lock_guard lock(state->mutex);
    taken = state->samples_taken;
  }
  EXPECT_GE(taken, 4);
  {
    // The thread has ended: its probes went with it, and it takes no more.
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->opened_alive, 0);
    EXPECT_EQ(state->samples_taken, taken);
  }
  stop_game_watcher(*watcher);  // a second stop finds nothing to join

  auto off = settings();
  off.detect = false;
  auto idle = start_game_watcher(off, std::make_unique<FakeProbes>(state));
  // The shared state still offers a fullscreen program, but with detection off no thread is
  // started and no game becomes current.
  EXPECT_FALSE(idle->thread);
  EXPECT_FALSE(is_game_mode_on(*idle));
  EXPECT_TRUE(game_status_json(*idle).is_null());
}

}  // namespace
}  // namespace halvik::pc
