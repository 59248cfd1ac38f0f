/*
 * Drives the admin core by command name and JSON arguments, each call run to its end, and checks
 * the answers, the exact Korean error texts and the files left on disk. The fixture keeps the
 * location file in a temporary folder, so a core starts with no data folder until folder_choose
 * writes that file; a later core over the same file finds the folder again. Many tests choose a
 * folder first and then write setup.json, the settings or the secrets behind the core's back, to
 * see how the next command reads them. Outside programs and services are replaced through
 * AdminDependencies.
 */
#include "admin/admin_api.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "admin/services_port.hpp"
#include "admin/setup_commands.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "engine/system.hpp"
#include "testing/files.hpp"
#include "testing/run_sync.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::admin {
namespace {

using base::Json;
using halvik::testing::read_text;
using halvik::testing::write_text;
using testing::TempDir;

// A core over a fresh location file; the user's configuration folder (where
// the secret key lives) and the data-folder override point into the fixture.
class AdminFixture : public ::testing::Test {
 protected:
  // An inherited HALVIK_DATA_DIR is removed, so that a folder set in the caller's environment
  // cannot take the place of the one a test chooses.
  void SetUp() override {
    ::setenv("APPDATA", (tmp_ / "appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "appdata").c_str(), 1);
    ::unsetenv("HALVIK_DATA_DIR");
    // Only the path is set. The file itself is absent until a folder is chosen, which is what the
    // tests without a folder rely on.
    location_ = tmp_ / "appdata" / "HalvikBot" / "location.json";
    logger_ = core::new_logger(std::nullopt);
  }
  // The variables belong to the whole process, so they must not go on naming this test's temporary
  // folder once it is gone.
  void TearDown() override {
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Each call builds a new core over the same location file, so a second call in one test acts
  // like a restart of the program.
  std::shared_ptr<AdminApi> make_api(AdminDependencies deps = {}) {
    return new_admin_api(location_, logger_, std::move(deps));
  }

  // An api whose data folder is already chosen.
  std::shared_ptr<AdminApi> api_with_folder(AdminDependencies deps = {}) {
    auto api = make_api(std::move(deps));
    // The folder is chosen through the real command, so the layout and the location file exist as
    // after the wizard. The check is an EXPECT because a fatal ASSERT returns void and does not
    // compile in a function that returns a value.
    auto chosen = run(*api, "folder_choose", {{"path", data_.string()}});
    EXPECT_TRUE(chosen) << chosen.error();
    return api;
  }

  // Blocks until the command's coroutine has ended. Without arguments the command gets an empty
  // object, not null, so a missing member is reported by its name.
  static Result<Json> run(AdminApi& api, std::string command, Json args = Json::object()) {
    return halvik::testing::run_sync(api.call(std::move(command), std::move(args)));
  }

  // Must stay declared before data_, whose initializer reads it: members are initialized in the
  // order of their declaration.
  TempDir tmp_;
  std::filesystem::path location_;
  std::filesystem::path data_ = tmp_ / "data";
  std::shared_ptr<core::Logger> logger_;
};

// required_arg asks only that the member is there, so null and 5 pass; required_text also wants a
// string. Arguments that are not an object, such as the array ["path"], count as having no member
// at all.
TEST(ArgumentReaders, Table) {
  struct Case {
    Json args;
    const char* want_arg;   // error of required_arg, or nullptr
    const char* want_text;  // error of required_text, or nullptr
  };
  const Case cases[] = {
      {Json::object(), "path이(가) 필요합니다", "path이(가) 필요합니다"},
      {Json::array({"path"}), "path이(가) 필요합니다", "path이(가) 필요합니다"},
      {Json(nullptr), "path이(가) 필요합니다", "path이(가) 필요합니다"},
      {Json{{"path", nullptr}}, nullptr, "path은(는) 글자여야 합니다"},
      {Json{{"path", 5}}, nullptr, "path은(는) 글자여야 합니다"},
      {Json{{"path", "x"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto a = required_arg(c.args, "path");
    auto t = required_text(c.args, "path");
    if (c.want_arg) {
      ASSERT_FALSE(a) << c.args.dump();
      EXPECT_EQ(a.error(), c.want_arg);
    } else {
      EXPECT_TRUE(a) << c.args.dump();
    }
    if (c.want_text) {
      ASSERT_FALSE(t) << c.args.dump();
      EXPECT_EQ(t.error(), c.want_text);
    } else {
      EXPECT_TRUE(t) << c.args.dump();
    }
  }
}

// The date 2026-13-01 has the right shape but no such month, so the reader must check the calendar
// and not just the pattern. text_arg gives no error: it trims the text, and a blank text, a number
// or arguments that are not an object all give none.
TEST(ArgumentReaders, DatesAndOptionalTexts) {
  EXPECT_TRUE(required_date(Json{{"from", "2026-12-20"}}, "from"));
  auto bad = required_date(Json{{"from", "2026-13-01"}}, "from");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "from는 YYYY-MM-DD 날짜여야 합니다");
  EXPECT_EQ(text_arg(Json{{"find", "  찾기 "}}, "find"), "찾기");
  EXPECT_EQ(text_arg(Json{{"find", "   "}}, "find"), std::nullopt);
  EXPECT_EQ(text_arg(Json{{"find", 3}}, "find"), std::nullopt);
  EXPECT_EQ(text_arg(Json::array(), "find"), std::nullopt);
}

// Near misses of real names: other case, a trailing space, a last letter left off. Names are
// matched exactly, and the error repeats the name as it was given, with the trailing space kept.
TEST_F(AdminFixture, UnknownCommandNames) {
  auto api = make_api();
  for (std::string name :
       std::vector<std::string>{"APP_STATUS", "app_status ", "", "x", "app_statu",
                                std::string(30, 'a'), "display_driver_uninstal"}) {
    auto r = run(*api, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "알 수 없는 명령: " + name);
  }
}

// Calls the commands with no folder and no arguments. Many may fail for that reason; what counts
// is that none fails as unknown, which would mean that the list of names and the dispatcher
// disagree.
TEST_F(AdminFixture, EveryCommandOfTheTableDispatches) {
  auto api = make_api();
  const auto& names = admin_command_names();
  // A new command needs this count raised, and its name must fit the length bounds below:
  // display_driver_uninstall has 24 characters, the longest allowed.
  EXPECT_EQ(names.size(), 47u);
  for (auto name : names) {
    EXPECT_GE(name.size(), 8u);
    EXPECT_LE(name.size(), 24u);
    if (name == "pc_check") continue;  // runs outside programs; tested below
    auto r = run(*api, std::string(name));
    if (!r) {
      EXPECT_EQ(r.error().find("알 수 없는 명령"), std::string::npos) << name;
    }
  }
}

TEST_F(AdminFixture, AppStatusWithoutFolder) {
  // The suggested folder is built from HOME, so the variable is set before the command runs;
  // otherwise the expected path would depend on who runs the test.
  halvik::testing::ScopedEnv home("HOME", (tmp_ / "home").string());
  auto api = make_api();
  auto r = run(*api, "app_status");
  ASSERT_TRUE(r);
  // The folder the wizard suggests lies in the user's home folder.
  EXPECT_EQ(*r, (Json{{"version", "0.1.21"},
                      {"dataDir", nullptr},
                      {"tokenSet", false},
                      {"firstRun", true},
                      {"wizardStep", 0},
                      {"suggestedDir", (tmp_ / "home" / "HalvikBot").string()}}));
}

// Only a JSON true in "done" ends the first run; "yes" and 1 do not. A missing file, a broken one
// or one that is not an object gives step 1, while a step that is negative or written as a
// fraction gives 0: {"done": true, "step": 2.0} is finished, at step 0.
TEST_F(AdminFixture, AppStatusReadsTheSetupProgress) {
  struct Case {
    const char* file;  // nullptr: no setup.json
    bool first_run;
    int step;
  };
  const Case cases[] = {
      {nullptr, true, 1},
      {R"({"step": 4, "done": "yes"})", true, 4},
      {"[1, 2]", true, 1},
      {"{broken", true, 1},
      {R"({"done": true, "step": 2})", false, 2},
      {R"({"done": 1, "step": -3})", true, 0},
      {R"({"done": true, "step": 2.0})", false, 0},
  };
  auto api = api_with_folder();
  for (const auto& c : cases) {
    // Removed first, so that the case without a file really has none instead of the one left by
    // the case before.
    std::filesystem::remove(data_ / "config" / "setup.json");
    if (c.file) write_text(data_ / "config" / "setup.json", c.file);
    auto r = run(*api, "app_status");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["firstRun"], c.first_run) << (c.file ? c.file : "none");
    EXPECT_EQ((*r)["wizardStep"], c.step) << (c.file ? c.file : "none");
    EXPECT_EQ((*r)["dataDir"], data_.string());
    EXPECT_EQ((*r)["tokenSet"], false);
  }
}

// The token is stored past the core, and the same core must report it, so app_status has to look
// at the secrets file on each of these calls and not at a remembered answer.
TEST_F(AdminFixture, TokenSetFollowsTheSecretsFile) {
  auto api = api_with_folder();
  ASSERT_TRUE(core::set_secret(core::secret_store(core::secrets_path(data_)), "discordToken",
                               "MTIzNDU2Nzg5MDEyMzQ1Njc4.abcdef.ghijklmnopqrstuvwxyzABCDEFG"));
  auto r = run(*api, "app_status");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["tokenSet"], true);
  // An unreadable secrets file counts as no token.
  write_text(core::secrets_path(data_), "not a protected blob");
  r = run(*api, "app_status");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["tokenSet"], false);
}

// The progress is kept in the data folder, so without a folder even a valid step is refused, with
// the request to choose one.
TEST_F(AdminFixture, WizardStep) {
  auto none = make_api();
  auto r = run(*none, "wizard_step", {{"step", 3}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "데이터 폴더를 먼저 골라 주세요");

  auto api = api_with_folder();
  r = run(*api, "wizard_step", {{"step", 3}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"done", false}, {"step", 3}}));
  // The text is compared byte for byte: member names in sorted order and no spaces. The first
  // saved step also writes "done" as false.
  EXPECT_EQ(read_text(data_ / "config" / "setup.json"), R"({"done":false,"step":3})");

  // Each of these is present but is not a whole number from 0 up, and true must not pass as 1.
  // They share one message; a step that is absent altogether gets its own, below.
  for (Json bad : {Json("3"), Json(-1), Json(2.5), Json(nullptr), Json(true)}) {
    auto e = run(*api, "wizard_step", {{"step", bad}});
    ASSERT_FALSE(e) << bad.dump();
    EXPECT_EQ(e.error(), "step은 숫자여야 합니다");
  }
  auto e = run(*api, "wizard_step", Json::object());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "step이(가) 필요합니다");
}

// The member "later" stands for one that this program does not know. Saving a step replaces "step"
// alone and must carry the rest over, though the file is written back in sorted order.
TEST_F(AdminFixture, WizardStepKeepsUnknownMembers) {
  auto api = api_with_folder();
  write_text(data_ / "config" / "setup.json", R"({"later":{"x":1},"step":2,"done":false})");
  auto r = run(*api, "wizard_step", {{"step", 5}});
  ASSERT_TRUE(r);
  EXPECT_EQ(read_text(data_ / "config" / "setup.json"),
            R"({"done":false,"later":{"x":1},"step":5})");
}

TEST_F(AdminFixture, WizardFinishNeedsTheToken) {
  auto api = api_with_folder();
  write_text(data_ / "config" / "setup.json", R"({"done":false,"step":6})");
  auto r = run(*api, "wizard_finish");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "봇 토큰을 먼저 저장해 주세요");
  // The refusal comes before any write: the file is still exactly as the test left it. Once a
  // token is stored, only "done" changes and step 6 stays.
  EXPECT_EQ(read_text(data_ / "config" / "setup.json"), R"({"done":false,"step":6})");

  ASSERT_TRUE(core::set_secret(core::secret_store(core::secrets_path(data_)), "discordToken",
                               "token-value-123456"));
  r = run(*api, "wizard_finish");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"done", true}, {"step", 6}}));
  auto status = run(*api, "app_status");
  EXPECT_EQ((*status)["firstRun"], false);
}

// These forms do not name a full path on this system. D:\HalvikBot is refused here although
// is_full_folder_path accepts it by its form, and ~x is refused because only ~ itself and ~/ stand
// for the home folder.
TEST_F(AdminFixture, FolderCheck) {
  auto api = make_api();
  for (const char* bad : {"data", "D:data", "\\data", "", "\\\\server", "D:\\HalvikBot", "~x"}) {
    auto r = run(*api, "folder_check", {{"path", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "전체 경로를 적어 주세요 (예: ~/HalvikBot)");
  }
  // Neither the folder nor its parent exists, yet the command succeeds and still reports free
  // space, so the wizard can show the figure before anything is made.
  auto r = run(*api, "folder_check", {{"path", (tmp_ / "not" / "yet").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["exists"], false);
  EXPECT_GT((*r)["freeBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ((*r)["recommendedBytes"], 200000000000ULL);
  // Free space differs between machines, so the expected answer is worked out from the reported
  // figure. The limit itself is enough: exactly 200000000000 bytes gives true.
  EXPECT_EQ((*r)["enough"], (*r)["freeBytes"].get<uint64_t>() >= 200000000000ULL);

  r = run(*api, "folder_check", {{"path", tmp_.path().string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["exists"], true);
}

// Judges the text alone, for both kinds of system, so none of these paths has to exist. D:data
// depends on the drive's current folder and \data on the current drive, so neither is a full path.
TEST(FullFolderPath, WindowsAndLocalForms) {
  EXPECT_TRUE(is_full_folder_path("D:\\HalvikBot"));
  EXPECT_TRUE(is_full_folder_path("\\\\server\\share\\folder"));
  EXPECT_TRUE(is_full_folder_path("/home/u/halvik"));
  EXPECT_FALSE(is_full_folder_path("D:data"));
  EXPECT_FALSE(is_full_folder_path("\\data"));
  EXPECT_FALSE(is_full_folder_path("relative/dir"));
}

// The fixture never makes data_ itself, so the command has to create the folder as well as its
// layout. The location file holds the one member dataDir.
TEST_F(AdminFixture, FolderChooseMakesTheLayoutAndTheLocationFile) {
  auto api = make_api();
  auto r = run(*api, "folder_choose", {{"path", data_.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"dataDir", data_.string()}}));
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "config"));
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "models" / "nltk"));
  EXPECT_EQ(read_text(location_), base::write_json(Json{{"dataDir", data_.string()}}));
  EXPECT_EQ(api->chosen_folder(), data_);
  // A new core finds the folder through the location file.
  EXPECT_EQ(make_api()->chosen_folder(), data_);
}

// What the folder step accepts on this system, and the Korean refusals.
TEST_F(AdminFixture, FolderChooseTable) {
  const auto home = tmp_ / "home";
  // Set before the cases run, so that ~ leads into the fixture and no layout is made in the real
  // home folder.
  halvik::testing::ScopedEnv home_env("HOME", home.string());
  std::filesystem::create_directories(home);
  write_text(tmp_ / "a-file", "x");
  // A folder of another user: one the test hands over where it may (as the
  // administrator), else the first folder under /home of someone else.
  auto other = tmp_ / "other";
  std::filesystem::create_directories(other);
  uid_t other_uid = 65534;
  // Giving a folder away needs privileges. Without them the path is cleared, and it stays empty if
  // the search below finds nothing; the two cases about another user are then left out.
  if (::chown(other.c_str(), other_uid, other_uid) != 0) {
    other.clear();
    std::error_code ec;
    // With the error code, a /home that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator("/home", ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && st.st_uid != ::getuid() && st.st_uid != 0) {
        other = e.path();
        other_uid = st.st_uid;
        break;
      }
    }
  }
  const std::string root_error =
      "파일 시스템의 맨 위(/)에는 데이터 폴더를 둘 수 없습니다. 홈 폴더 아래의 폴더를 골라 주세요";
  // The message names the owner by account name, or by the bare number when the system has no
  // account for it, so the expected text is built by the same rule.
  const std::string other_error =
      "다른 사용자(" +
      (getpwuid(other_uid) ? std::string(getpwuid(other_uid)->pw_name)
                           : std::to_string(other_uid)) +
      ")의 폴더에는 데이터 폴더를 둘 수 없습니다. 내 홈 폴더 아래의 폴더를 골라 주세요";
  struct Case {
    std::string path;
    std::optional<std::filesystem::path> chosen;  // none: refused with `error`
    std::string error;
  };
  // Spaces around the path and a slash at its end are dropped before it is judged and stored: " /
  // " and "//" are refused just like "/", and a path ending in y/ is stored ending in y.
  std::vector<Case> cases = {
      {"/", std::nullopt, root_error},
      {" / ", std::nullopt, root_error},
      {"//", std::nullopt, root_error},
      {"~/HalvikBot", home / "HalvikBot", ""},
      {"~", home, ""},
      {" " + (tmp_ / "x").string() + " ", tmp_ / "x", ""},
      {(tmp_ / "y").string() + "/", tmp_ / "y", ""},
      {(tmp_ / "a-file").string(), std::nullopt,
       "같은 이름의 파일이 있어 폴더로 쓸 수 없습니다: " + (tmp_ / "a-file").string()},
  };
  if (!other.empty()) {
    cases.push_back({other.string(), std::nullopt, other_error});
    // This folder need not exist yet: a path below another user's folder is refused just like that
    // folder itself.
    cases.push_back({(other / "HalvikBot").string(), std::nullopt, other_error});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto api = make_api();
    auto r = run(*api, "folder_choose", {{"path", c.path}});
    if (!c.chosen) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(api->chosen_folder(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"dataDir", c.chosen->string()}}));
    EXPECT_TRUE(std::filesystem::is_directory(*c.chosen / "config"));
    EXPECT_EQ(api->chosen_folder(), *c.chosen);
    // Forgets the accepted folder. Otherwise the next case's new core would find it through the
    // location file, and a refused case such as a-file, which follows the accepted y, would fail
    // its check that no folder is chosen.
    std::filesystem::remove(location_);
  }
  // Nothing was laid out in the other user's folder.
  if (other == tmp_ / "other") {
    // Looked at only in the folder this test made; what a real user's folder under /home already
    // holds cannot be known.
    EXPECT_FALSE(std::filesystem::exists(other / "config"));
    EXPECT_FALSE(std::filesystem::exists(other / "HalvikBot"));
  }
}

// A refused path and an argument of the wrong type must both leave the earlier choice in force, so
// the new folder may replace the old one only after it has been accepted.
TEST_F(AdminFixture, FailedFolderChooseChangesNothing) {
  auto api = api_with_folder();
  write_text(tmp_ / "a-file", "x");
  auto r = run(*api, "folder_choose", {{"path", (tmp_ / "a-file").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(api->chosen_folder(), data_);
  r = run(*api, "folder_choose", {{"path", 7}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path은(는) 글자여야 합니다");
}

// The first core only leaves a location file and a stored token behind. The second gets a new
// logger, so the value can reach that logger only if the core reads the stored secrets while it is
// being made, before any command runs.
TEST_F(AdminFixture, NewCoreMasksStoredSecrets) {
  {
    auto api = api_with_folder();
    ASSERT_TRUE(core::set_secret(core::secret_store(core::secrets_path(data_)), "discordToken",
                                 "supersecretvalue"));
  }
  auto logger = core::new_logger(std::nullopt);
  auto api = new_admin_api(location_, logger);
  core::log_to(*logger, core::LogLevel::info, "app", "token is supersecretvalue");
  auto values = core::secret_values_snapshot(*logger);
  EXPECT_EQ(values, std::vector<std::string>{"supersecretvalue"});
}

TEST_F(AdminFixture, PcCheckReportsWhatTheProbeGives) {
  struct Case {
    std::optional<std::string> driver_out;
    unsigned threads;
    engine::MemoryInfo memory;
    Json want_driver;
    bool want_ok;
  };
  const Case cases[] = {
      {"580.88\n", 16, {1000, 32000}, "580.88", true},
      {"579.99\n", 8, {1, 2}, "579.99", false},
      {"\n", 8, {}, "", false},
      {"", 8, {}, nullptr, false},
      {std::nullopt, 0, {}, nullptr, false},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<engine::SystemSource>();
    // Stands in for the nvidia-smi program and answers by its first argument: the driver query
    // gets the case's text, and any other query gets one good GPU line and one that cannot be
    // parsed.
    probe->nvidia_smi = [c](const std::vector<std::string>& args, std::chrono::milliseconds) {
      if (args[0] == "--query-gpu=driver_version") return c.driver_out;
      return std::optional<std::string>("RTX 4090, 35, 8123, 24564\nbad line\n");
    };
    probe->memory = [c] { return c.memory; };
    probe->logical_processors = [c] { return c.threads; };
    AdminDependencies deps;
    deps.system_probe = probe;
    auto api = api_with_folder(std::move(deps));
    auto r = run(*api, "pc_check");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["driver"], c.want_driver);
    EXPECT_EQ((*r)["driverOk"], c.want_ok);
    EXPECT_EQ((*r)["minDriver"], 580);
    // A count of 0 means that the number is not known, and it is reported as null rather than as
    // 0.
    EXPECT_EQ((*r)["cpuThreads"], c.threads ? Json(c.threads) : Json(nullptr));
    EXPECT_EQ((*r)["ramTotalMb"],
              c.memory.ram_total_mb ? Json(*c.memory.ram_total_mb) : Json(nullptr));
    // Two lines came back and one entry remains: the bad line is skipped without failing the
    // command or losing the good one.
    ASSERT_EQ((*r)["gpus"].size(), 1u);
    EXPECT_EQ((*r)["gpus"][0]["name"], "RTX 4090");
    EXPECT_TRUE((*r)["diskFreeBytes"].is_number_unsigned());
  }
}

// With no data folder there is no disk to measure, so the figure is null, not 0. When nvidia-smi
// gives nothing, the GPU list is an empty array, so a reader can still loop over it.
TEST_F(AdminFixture, PcCheckWithoutFolderHasNoDiskFigure) {
  auto probe = std::make_shared<engine::SystemSource>();
  probe->nvidia_smi = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    return std::optional<std::string>();
  };
  probe->memory = [] { return engine::MemoryInfo{}; };
  probe->logical_processors = [] { return 4u; };
  AdminDependencies deps;
  deps.system_probe = probe;
  auto api = make_api(std::move(deps));
  auto r = run(*api, "pc_check");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["diskFreeBytes"].is_null());
  EXPECT_EQ((*r)["gpus"], Json::array());
}

// A successful begin holds the job until end is called, and a second begin is refused at once
// instead of waiting. Each successful begin therefore needs its end, or later jobs stay refused.
TEST_F(AdminFixture, DisplayDriverJobIsExclusive) {
  auto api = make_api();
  ASSERT_TRUE(api->begin_display_driver_job());
  auto again = api->begin_display_driver_job();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "가상 모니터 드라이버 작업이 이미 진행 중입니다");
  api->end_display_driver_job();
  EXPECT_TRUE(api->begin_display_driver_job());
}

// One core sees each new text of the settings file, so the setting is read anew on these calls.
// Only "tray" gives true; no folder, no setting, "quit" and a broken file all fall back to
// quitting.
TEST_F(AdminFixture, CloseToTrayOnlyWithReadableTraySetting) {
  EXPECT_FALSE(make_api()->close_to_tray());  // no folder
  auto api = api_with_folder();
  EXPECT_FALSE(api->close_to_tray());  // default: quit
  write_text(core::settings_path(data_), R"({"app":{"closeButton":"tray"}})");
  EXPECT_TRUE(api->close_to_tray());
  write_text(core::settings_path(data_), R"({"app":{"closeButton":"quit"}})");
  EXPECT_FALSE(api->close_to_tray());
  write_text(core::settings_path(data_), "{not json");
  EXPECT_FALSE(api->close_to_tray());
}

// The handles of a data folder are made once, from the core's services
// factory, and a new folder choice swaps them all: the next command makes
// them for the new folder.
TEST_F(AdminFixture, AFolderChoiceSwapsTheFoldersHandlesWhole) {
  // The context outlives the core, whose updater keeps its executor.
  boost::asio::io_context io;
  // Records the folder of each factory call. The comparison at the end shows one call per folder,
  // although the controller is asked for twice with the first one. It is declared before the core
  // because the factory keeps a reference to it.
  std::vector<std::filesystem::path> made;
  AdminDependencies deps;
  deps.services = [&made](const std::filesystem::path& folder) {
    made.push_back(folder);
    return std::shared_ptr<ServicesControl>(stopped_services());
  };
  auto api = api_with_folder(std::move(deps));
  auto first = api->services_controller();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get(), api->services_controller()->get());
  auto updater = api->updater_handle(io.get_executor());
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->get(), api->updater_handle(io.get_executor())->get());

  const auto other = tmp_ / "other";
  api->set_chosen_folder(other);
  // This getter does not make a controller. Null here shows that the choice dropped the old one at
  // once and that the factory has not yet run for the new folder.
  EXPECT_EQ(api->existing_services_controller(), nullptr);
  auto second = api->services_controller();
  ASSERT_TRUE(second);
  // The old controller is still held by first, so a new one cannot turn up at the same address and
  // the comparison means something.
  EXPECT_NE(first->get(), second->get());
  EXPECT_NE(updater->get(), api->updater_handle(io.get_executor())->get());
  EXPECT_EQ(made, (std::vector<std::filesystem::path>{data_, other}));
  // Closed while io still exists, since the updaters were made with its executor.
  halvik::testing::run_sync(api->close());
}

// Stopping is valid even with no folder chosen and no services made, so a caller that is quitting
// need not ask first whether anything was started.
TEST_F(AdminFixture, StopEverythingWithNothingStartedSucceeds) {
  auto api = make_api();
  EXPECT_TRUE(halvik::testing::run_sync(api->stop_everything()));
}

}  // namespace
}  // namespace halvik::admin
