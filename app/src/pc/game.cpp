/*
 * Decides whether the user is in a game and keeps that answer current. Each foreground sample goes
 * through classify_program, which tests the program's path and window against the settings, the
 * built-in lists and the launcher folders; update_game_state then turns the verdict into a change
 * of the current game. start_game_watcher takes the first sample itself and hands the rest to a
 * thread running watcher_loop. That thread and the status functions share only
 * GameWatcher::Shared, with the game under its mutex and the stop flag atomic. Stopping sets the
 * flag and joins the thread, and a stopped watcher is not started again.
 */
#include "pc/game.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "core/log.hpp"
#include "platform/foreground.hpp"
#include "platform/processes.hpp"

namespace halvik::pc {

namespace {

using base::Json;

// Compared with lower-cased file names, so each entry has to be lower case itself. Launchers
// belong here because they can lie in the same folders as their games: without "riotclientux.exe",
// a client under "Riot Games" would count as a game by its path. The array size has to follow when
// entries change.
constexpr std::array<std::string_view, 33> kNeverGames = {"chrome.exe",
                                                          "msedge.exe",
                                                          "firefox.exe",
                                                          "opera.exe",
                                                          "brave.exe",
                                                          "whale.exe",
                                                          "vivaldi.exe",
                                                          "msedgewebview2.exe",
                                                          "vlc.exe",
                                                          "potplayer.exe",
                                                          "potplayermini.exe",
                                                          "potplayermini64.exe",
                                                          "mpc-hc.exe",
                                                          "mpc-hc64.exe",
                                                          "mpc-be64.exe",
                                                          "wmplayer.exe",
                                                          "video.ui.exe",
                                                          "explorer.exe",
                                                          "discord.exe",
                                                          "halvik.exe",
                                                          "steam.exe",
                                                          "steamwebhelper.exe",
                                                          "epicgameslauncher.exe",
                                                          "epicwebhelper.exe",
                                                          "riotclientservices.exe",
                                                          "riot client.exe",
                                                          "riotclientux.exe",
                                                          "riotclientuxrender.exe",
                                                          "leagueclient.exe",
                                                          "leagueclientux.exe",
                                                          "leagueclientuxrender.exe",
                                                          "battle.net.exe",
                                                          "agent.exe"};

// The same kinds of program as they are named on Linux, where program files
// have no ".exe": browsers, video players, and the desktop and file managers
// that stand where Explorer does. The names above match here without ".exe"
// too (chrome, firefox, vlc, discord, steam, ...).
constexpr std::string_view kNeverGamesLinux[] = {"chromium",
                                                 "chromium-browser",
                                                 "google-chrome",
                                                 "google-chrome-stable",
                                                 "firefox-esr",
                                                 "firefox-bin",
                                                 "brave-browser",
                                                 "vivaldi-bin",
                                                 "microsoft-edge",
                                                 "epiphany",
                                                 "epiphany-browser",
                                                 "falkon",
                                                 "konqueror",
                                                 "mpv",
                                                 "totem",
                                                 "celluloid",
                                                 "gnome-mpv",
                                                 "smplayer",
                                                 "mplayer",
                                                 "parole",
                                                 "haruna",
                                                 "kaffeine",
                                                 "nautilus",
                                                 "nemo",
                                                 "nemo-desktop",
                                                 "caja",
                                                 "thunar",
                                                 "dolphin",
                                                 "pcmanfm",
                                                 "pcmanfm-qt",
                                                 "xfdesktop",
                                                 "plasmashell",
                                                 "gnome-shell"};

// In percent, and the limit itself counts: a frameless window covering the monitor is borderless
// at 10.0 but not at 9.9.
constexpr double kBorderlessGpu = 10.0;

// An exact, case-sensitive comparison; `list` may be a std::array or a plain array.
bool listed(std::string_view name, const auto& list) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// `name` is a lower-cased program file name.
bool never_a_game(std::string_view name) {
  // The name is tried as it stands first, then with ".exe" added, which lets the Windows list
  // serve Linux too: "vlc" misses both lists, becomes "vlc.exe" and is found in kNeverGames.
  if (listed(name, kNeverGames) || listed(name, kNeverGamesLinux)) return true;
  constexpr std::string_view kExe = ".exe";
  // A name that already ends in ".exe" had its only chance in the first test; adding a second
  // ".exe" could match nothing.
  if (name.ends_with(kExe)) return false;
  return listed(std::string(name) + std::string(kExe), kNeverGames);
}

// Folds A to Z only and leaves every other byte alone, so UTF-8 letters in folder names pass
// through unchanged and the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string trim_ascii(std::string_view text) { return base::trim_white_space(text); }

}  // namespace

// `name` is compared as given, so the caller lower-cases it; only the entries are folded here. The
// entry "Foo" matches "foo" and "foo.exe", while the entry "foo.exe" matches "foo.exe" but not a
// Linux program called "foo".
bool program_name_matches(std::string_view name, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    std::string e = base::to_lower(base::trim_white_space(entry));
    if (e == name || e + ".exe" == name) return true;
  }
  return false;
}

// A path without a separator is taken whole, and one that ends in a separator gives an empty name.
std::string program_file_name(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  return base::to_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last character so that the end of the path closes the last
  // piece like a separator would. "C:\Games\\a.exe" gives "C:", "Games" and "a.exe": at the second
  // backslash i equals start, so no empty piece is added.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

base::Json game_reason_json(const GameReason& reason) {
  switch (reason.kind) {
    case GameReason::Kind::fullscreen:
      return Json{{"kind", "fullscreen"}};
    case GameReason::Kind::borderless:
      return Json{{"kind", "borderless"}};
    case GameReason::Kind::launcher:
      return Json{{"kind", "launcher"}, {"launcher", reason.launcher}};
    // Registered leaves the switch and is returned below it, so the function has a value on every
    // path while the switch still names each kind.
    case GameReason::Kind::registered:
      break;
  }
  return Json{{"kind", "registered"}};
}

std::string game_reason_log(const GameReason& reason) {
  switch (reason.kind) {
    case GameReason::Kind::fullscreen:
      return "Fullscreen";
    case GameReason::Kind::borderless:
      return "Borderless";
    case GameReason::Kind::launcher:
      return "Launcher(\"" + reason.launcher + "\")";
    case GameReason::Kind::registered:
      break;
  }
  return "Registered";
}

// Turns the fields of one uninstall record into a game folder, or nothing when the record is not
// Blizzard's. Either sign is enough: the uninstaller's name inside the command, or the publisher,
// both compared without regard to ASCII case.
std::optional<BattleNetEntry> battle_net_entry(std::string_view display_name,
                                               std::string_view publisher,
                                               std::string_view uninstall_string,
                                               std::string_view install_location) {
  bool blizzard = ascii_lower(uninstall_string).find("blizzard uninstaller") != std::string::npos ||
                  iequals(trim_ascii(publisher), "blizzard entertainment");
  if (!blizzard) return std::nullopt;
  std::string name = trim_ascii(display_name);
  // The launcher has a record of its own kind; taking it as a game would make whatever runs from
  // its folder one.
  if (iequals(name, "battle.net")) return std::nullopt;
  std::string folder = trim_ascii(install_location);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  // An empty folder has no components, and launcher_game_folder would then find every path inside
  // it. A location made only of separators ends up empty here as well.
  if (folder.empty()) return std::nullopt;
  return BattleNetEntry{folder, name, "Battle.net"};
}

// Finds the launcher and game from the folders in the path alone, without touching the disk.
// Battle.net entries are tried first, since they name exact folders, then Steam, Epic and Riot by
// their usual folder names. Folder names compare without regard to ASCII case.
std::optional<LauncherGame> launcher_game_folder(std::string_view path,
                                                 const std::vector<BattleNetEntry>& entries) {
  const auto comps = path_components(path);
  for (const auto& entry : entries) {
    auto folder = path_components(entry.folder);
    // The path needs at least one component below the folder, so the folder itself is not a game.
    // It also keeps comps[i] in range in the loop below.
    if (folder.size() >= comps.size()) continue;
    bool inside = true;
    // Whole components are compared, not characters, so the folder "C:\Games\Foo" does not claim
    // "C:\Games\Foobar\a.exe".
    for (size_t i = 0; i < folder.size() && inside; ++i) inside = iequals(folder[i], comps[i]);
    if (inside) return LauncherGame{"Battle.net", entry.name};
  }
  const size_t n = comps.size();
  if (n > 3) {
    // Four components are needed from i on: "steamapps", "common", the game's folder and something
    // inside it. For "/home/u/steamapps/common/Foo/foo" there are six, the match is at i = 2 and
    // the game is comps[4], "Foo". A file lying directly in "common" is not taken for a game.
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (iequals(comps[i], "steamapps") && iequals(comps[i + 1], "common")) {
        return LauncherGame{"Steam", comps[i + 2]};
      }
    }
  }
  if (n >= 3) {
    for (const auto& [folder, launcher] :
         {std::pair{"epic games", "Epic"}, std::pair{"riot games", "Riot"}}) {
      // Here three components suffice: the launcher's folder, the game's folder and something
      // inside it. "C:\Riot Games\Foo\live\a.exe" matches at i = 1 and gives "Foo".
      for (size_t i = 0; i + 3 <= n; ++i) {
        if (iequals(comps[i], folder)) return LauncherGame{launcher, comps[i + 1]};
      }
    }
  }
  return std::nullopt;
}

// The launcher's name for the game is preferred; otherwise the file name serves, in its own case
// and without ".exe" in any case. "D:\x\Bar.EXE" gives "Bar", and a path with no components gives
// an empty name.
std::string game_display_name(std::string_view path, const std::vector<BattleNetEntry>& entries) {
  if (auto game = launcher_game_folder(path, entries)) return game->game;
  auto comps = path_components(path);
  if (comps.empty()) return {};
  std::string last = comps.back();
  if (last.size() >= 4 && iequals(std::string_view(last).substr(last.size() - 4), ".exe")) {
    last.resize(last.size() - 4);
  }
  return last;
}

// The order of the tests is the rule. The user's not_games beats everything, the user's games
// beats the built-in lists, and those beat the launcher folders and the window's looks. A browser
// in full screen is therefore no game unless the user registered it, and a game in a Steam folder
// counts even in a small window.
std::optional<GameReason> classify_program(const ForegroundSample& sample, bool fullscreen,
                                           const core::GameSettings& settings,
                                           const std::vector<BattleNetEntry>& entries) {
  // Without a path neither the lists nor the folders can be asked, so even a full-screen window is
  // not called a game.
  if (!sample.path) return std::nullopt;
  const std::string name = program_file_name(*sample.path);
  if (program_name_matches(name, settings.not_games)) return std::nullopt;
  if (program_name_matches(name, settings.games))
    return GameReason{GameReason::Kind::registered, {}};
  if (never_a_game(name)) return std::nullopt;
  if (auto game = launcher_game_folder(*sample.path, entries)) {
    return GameReason{GameReason::Kind::launcher, game->launcher};
  }
  if (fullscreen) return GameReason{GameReason::Kind::fullscreen, {}};
  if (sample.covers_monitor && sample.frameless && sample.gpu_3d >= kBorderlessGpu) {
    return GameReason{GameReason::Kind::borderless, {}};
  }
  return std::nullopt;
}

// Moves `current` on by one sample and reports the change. It does no locking: whoever shares
// `current` holds the mutex around the call. A game that takes the place of an ended one is
// reported as a single on, with no off between them.
GameUpdate update_game_state(std::optional<CurrentGame>& current, const ForegroundSample& sample,
                             const core::GameSettings& settings, GameProbes& probes) {
  // Turning detection off clears a game at once, running or not, and reports off only if there was
  // one.
  if (!settings.detect) {
    bool had = current.has_value();
    current.reset();
    return {had ? GameUpdateKind::off : GameUpdateKind::unchanged, std::nullopt};
  }
  // While the game's process lives the sample is not even looked at, so switching to a browser or
  // the desktop does not end game mode. Past this line there is either no current game or its
  // process was reported as ended.
  if (current && probes.is_process_running(current->pid)) return {};
  std::optional<GameReason> reason;
  if (sample.path)
    reason = classify_program(sample, sample.d3d_fullscreen, settings, sample.entries);
  if (!reason) {
    if (!current) return {};
    current.reset();
    return {GameUpdateKind::off, std::nullopt};
  }
  // The path is present here, because a reason is only found for a sample that has one.
  std::string name = game_display_name(*sample.path, sample.entries);
  // Reached with a current game only after the probe said its process had ended. If the sample
  // still shows the same game under the same pid, nothing is reported, which avoids a second on
  // for it.
  if (current && current->pid == sample.pid && current->name == name &&
      current->reason == *reason) {
    return {};
  }
  current = CurrentGame{*reason, std::move(name), sample.pid};
  return {GameUpdateKind::on, current};
}

namespace {

// This system: the X server's active window and /proc. There is no GPU
// counter (Borderless is never found) and no launcher registry.
class SystemProbes final : public GameProbes {
 public:
  ForegroundSample sample_foreground() override {
    ForegroundSample sample;
    auto window = platform::foreground_window();
    // No active window gives the default sample: no path, so classify_program finds no game in it.
    if (!window) return sample;
    sample.d3d_fullscreen = window->fullscreen;
    sample.pid = window->pid;
    sample.path = platform::process_image_path(window->pid);
    // A process whose file cannot be read keeps only the full-screen flag; the pid and the other
    // window facts are left at their defaults.
    if (!sample.path) return ForegroundSample{.d3d_fullscreen = window->fullscreen};
    sample.covers_monitor = window->covers_monitor;
    sample.frameless = window->frameless;
    return sample;
  }
  bool is_process_running(uint32_t pid) override { return platform::is_process_running(pid); }
  std::vector<std::string> running_process_paths() override {
    return platform::running_process_paths();
  }
  // The class holds no state, so a new object is all another thread needs.
  std::unique_ptr<GameProbes> open() override { return std::make_unique<SystemProbes>(); }
};

// Runs on the watcher's thread until `stop` is set. It owns its probes and a copy of the settings,
// so changed settings take effect only through a new watcher, and it holds Shared by shared_ptr
// rather than pointing at the GameWatcher.
void watcher_loop(std::shared_ptr<GameWatcher::Shared> shared, core::GameSettings settings,
                  std::unique_ptr<GameProbes> probes, WatcherTiming timing) {
  while (!shared->stop.load()) {
    // Sampled before the mutex is taken, so that is_game_mode_on and game_status_json do not wait
    // for the window system.
    ForegroundSample sample = probes->sample_foreground();
    GameUpdate update;
    {
      std::lock_guard lock(shared->mutex);
      update = update_game_state(shared->current, sample, settings, *probes);
    }
    if (update.kind == GameUpdateKind::off) {
      core::log(core::LogLevel::info, "game", "game mode off");
    } else if (update.kind == GameUpdateKind::on && update.game) {
      core::log(
          core::LogLevel::info, "game",
          "game mode on: " + update.game->name + " (" + game_reason_log(update.game->reason) + ")");
    }
    // The pause is cut into steps so that a stop is noticed early: with the defaults 20 steps of
    // 100 ms make 2 seconds, yet a stop waits for about one step, not for the whole pause.
    for (int i = 0; i < timing.steps; ++i) {
      if (shared->stop.load()) break;
      std::this_thread::sleep_for(timing.step);
    }
  }
}

}  // namespace

std::unique_ptr<GameProbes> system_game_probes() { return std::make_unique<SystemProbes>(); }

// Joins the thread, so destruction may wait for a sample in progress or the rest of a sleep step.
// A std::thread destroyed while still joinable would end the program.
GameWatcher::~GameWatcher() { stop_game_watcher(*this); }

std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings& settings) {
  return start_game_watcher(settings, system_game_probes());
}

std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings& settings,
                                                std::unique_ptr<GameProbes> probes,
                                                WatcherTiming timing) {
  auto watcher = std::make_shared<GameWatcher>();
  // With detection off there is no thread and no game; the status functions and stop_game_watcher
  // work on such a watcher all the same.
  if (!settings.detect) return watcher;
  {
    // The first sample is taken on the caller's thread, so the answer of is_game_mode_on already
    // holds when this function returns. The update is not logged here.
    ForegroundSample sample = probes->sample_foreground();
    std::lock_guard lock(watcher->shared->mutex);
    update_game_state(watcher->shared->current, sample, settings, *probes);
  }
  // Looks for a game anywhere among the running processes, not just in front. The sample carries
  // only a path, so full screen and borderless cannot apply: a program counts when the user
  // registered it or when it lies in a Steam, Epic or Riot folder. One hit is enough.
  for (const auto& path : probes->running_process_paths()) {
    ForegroundSample only_path;
    only_path.path = path;
    if (classify_program(only_path, false, settings, {})) {
      watcher->started_with_game = true;
      break;
    }
  }
  // The thread gets a set of its own; `probes` stays with this call and is destroyed at its end.
  auto thread_probes = probes->open();
  std::lock_guard lock(watcher->thread_mutex);
  watcher->thread.emplace(watcher_loop, watcher->shared, settings, std::move(thread_probes),
                          timing);
  return watcher;
}

bool is_game_mode_on(GameWatcher& watcher) {
  std::lock_guard lock(watcher.shared->mutex);
  return watcher.shared->current.has_value();
}

// Null when no game is on. The lock is held while name and reason are both read, so they belong to
// the same game.
base::Json game_status_json(GameWatcher& watcher) {
  std::lock_guard lock(watcher.shared->mutex);
  if (!watcher.shared->current) return nullptr;
  return Json{{"name", watcher.shared->current->name},
              {"reason", game_reason_json(watcher.shared->current->reason)}};
}

// May be called again, as the destructor does after an explicit stop: the thread is swapped out
// under thread_mutex, so only one caller gets it to join and a later one finds nothing. The flag
// is set first, since the join would otherwise not end.
void stop_game_watcher(GameWatcher& watcher) {
  watcher.shared->stop.store(true);
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(watcher.thread_mutex);
    thread.swap(watcher.thread);
  }
  // Joined after thread_mutex is released, so another caller is not held up by the wait.
  if (thread && thread->joinable()) thread->join();
}

}  // namespace halvik::pc
