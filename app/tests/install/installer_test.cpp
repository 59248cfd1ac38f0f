#include "install/installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "install/components.hpp"
#include "install/runtime_layout.hpp"
#include "io_threads.hpp"
#include "peer_server.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::install {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using halvik::testing::read_text;
using halvik::testing::write_text;
using testing::DownloadServer;
using testing::eventually;
using testing::IoThreads;

// A zip archive of (name, bytes, unix mode) entries.
void make_zip(const fs::path& path,
              const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& [name, bytes, mode] : entries) {
    keep.push_back(bytes);
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    (void)testing::test_logger();
    data_ = dir_.path() / "data";
    src_ = dir_.path() / "python-src";
    write_text(src_ / "voice_worker" / "requirements.txt", "numpy\n");
    write_text(src_ / "voice_worker" / "requirements-brain.txt", "httpx\n");
    write_text(src_ / "voice_worker" / "melo_child.py", "print('hi')\n");
    const fs::path root = dir_.path() / "srv";
    const std::string tool = read_text(std::string(HALVIK_BIN_DIR) + "/fake_runtime_tool");
    const fs::path uv_zip =
        root / "astral-sh/uv/releases/download/0.11.20/uv-x86_64-pc-windows-msvc.zip";
    make_zip(uv_zip, {{"uv-x86_64-pc-windows-msvc/", "", 040755},
                      {"uv-x86_64-pc-windows-msvc/uv.exe", tool, 0100755},
                      {"README.md", "readme", 0100644},
                      {"../evil.txt", "evil", 0100644},
                      {"link", "uv.exe", 0120777}});
    const fs::path chrome_zip =
        root / "chrome-for-testing-public/157.0.8103.78/win64/chrome-win64.zip";
    make_zip(chrome_zip, {{"chrome-win64/", "", 040755},
                          {"chrome-win64/chrome.exe", "chrome", 0100755},
                          {"chrome-win64\\locales\\ko.pak", "ko", 0100644}});
    write_text(root / "orvane/install.ps1", "Write-Host install\n");
    server_.emplace(root);
    sources_.uv_host = server_->base() + "/files";
    sources_.uv_sha256 = *sha256_file(uv_zip);
    sources_.chrome_host = server_->base() + "/files";
    sources_.chrome_sha256 = *sha256_file(chrome_zip);
    sources_.engine_script_url = server_->base() + "/files/orvane/install.ps1";
    sources_.engine_script_sha256 = *sha256_file(root / "orvane/install.ps1");
    const fs::path powershell = dir_.path() / "tools" / "powershell";
    fs::create_directories(powershell.parent_path());
    fs::copy_file(std::string(HALVIK_BIN_DIR) + "/fake_runtime_tool", powershell);
    sources_.powershell = powershell.string();
    log_ = dir_.path() / "tool.log";
    setenv("FAKE_TOOL_LOG", log_.c_str(), 1);
    unsetenv("FAKE_TOOL_FAIL");
    unsetenv("FAKE_TOOL_HANG");
  }

  // Every installer made is closed when the test ends, as its owner must.
  ~InstallerTest() override {
    for (const auto& installer : made_) io_.run_task(closed(installer));
  }

  // Waits until the install works in its third step (melo_env), where a
  // hanging stand-in tool holds it.
  static bool working_in_melo_env(RuntimeInstaller& installer) {
    return eventually(
        [&] {
          return installer.steps->get(2).state == StepState::running &&
                 installer.steps->get(2).note == "working";
        },
        std::chrono::seconds(30));
  }
  std::shared_ptr<RuntimeInstaller> make() {
    made_.push_back(new_installer(io_.executor(), data_, src_, component_list(sources_)));
    return made_.back();
  }

  static asio::awaitable<bool> closed(std::shared_ptr<RuntimeInstaller> installer) {
    co_await close_installer(*installer);
    co_return true;
  }

  std::vector<std::string> tool_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_text(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static std::string states(const base::Json& status) {
    std::string out;
    for (const auto& s : status["steps"]) out += s["state"].get<std::string>().substr(0, 1);
    return out;
  }

  halvik::testing::TempDir dir_;
  fs::path data_, src_, log_;
  std::optional<DownloadServer> server_;
  InstallSources sources_;
  IoThreads io_;
  std::vector<std::shared_ptr<RuntimeInstaller>> made_;
};

TEST_F(InstallerTest, InstallsEveryComponentWithTheStandIns) {
  auto installer = make();
  EXPECT_EQ(states(install_status_json(*installer)), "pppppppp");
  testing::LogCapture log;
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(60)));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "dddddddd") << status.dump();
  EXPECT_TRUE(status["done"].get<bool>());
  EXPECT_FALSE(status["running"].get<bool>());
  // The flattened uv archive, with its executable bit; nothing climbed out.
  EXPECT_TRUE(fs::exists(uv_exe_path(data_)));
  EXPECT_TRUE(fs::exists(data_ / "runtime/uv/README.md"));
  EXPECT_FALSE(fs::exists(data_ / "runtime/uv/link"));
  EXPECT_FALSE(fs::exists(data_ / "runtime/evil.txt"));
  EXPECT_TRUE(fs::exists(chrome_exe_path(data_)));
  EXPECT_TRUE(fs::exists(data_ / "runtime/chrome/chrome-win64/locales/ko.pak"));
  EXPECT_FALSE(fs::exists(data_ / "cache/downloads/chrome-win64.zip"));
  EXPECT_TRUE(fs::exists(data_ / "cache/downloads/uv-x86_64-pc-windows-msvc.zip"));
  EXPECT_EQ(read_text(done_marker_path(data_, "uv")), "0.11.20");
  EXPECT_EQ(read_text(venv_dir(data_, "melo") / "torch-pin.txt"),
            "torch==2.11.0+cu128\ntorchaudio==2.11.0+cu128\n");
  // The NLTK folder reaches the script as an argument, not inside its text.
  bool nltk_seen = false, cache_clean = false, ps_file = false;
  for (const auto& l : tool_lines()) {
    if (l.find("nltk.download") != std::string::npos) {
      nltk_seen = true;
      EXPECT_NE(l.find("download_dir=sys.argv[1]"), std::string::npos);
      EXPECT_EQ(l.substr(l.rfind('\t') + 1), (data_ / "models" / "nltk").string());
    }
    if (l == "uv.exe\tcache\tclean") cache_clean = true;
    if (l.rfind("powershell\t", 0) == 0) {
      ps_file = l.find("-File\t" + (data_ / "cache/downloads/orvane-install.ps1").string()) !=
                std::string::npos;
    }
  }
  EXPECT_TRUE(nltk_seen);
  EXPECT_TRUE(cache_clean);
  EXPECT_TRUE(ps_file);
  auto settings = base::parse_json(read_text(data_ / "config/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["voiceWorker"]["cwd"], src_.string());
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO [install] download cache cleaned: true"));
}

TEST_F(InstallerTest, CancelResumesWhereItStoppedAndSecondStartIsRefused) {
  setenv("FAKE_TOOL_HANG", "torchaudio==2.11.0\t--index-url", 1);
  auto installer = make();
  testing::LogCapture log;
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(working_in_melo_env(*installer));
  EXPECT_FALSE(start_install(installer));
  cancel_install(*installer);
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "ddfppppp");
  EXPECT_EQ(status["steps"][2]["note"], std::string(kCancelledNote));
  EXPECT_THAT(log.lines(), ::testing::Contains("ERROR [install] step melo_env failed: cancelled"));

  unsetenv("FAKE_TOOL_HANG");
  fs::remove(log_);
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(60)));
  EXPECT_EQ(states(install_status_json(*installer)), "dddddddd");
  // Resumed with melo_env: uv and worker_env did not run again.
  for (const auto& l : tool_lines()) {
    EXPECT_EQ(l.find("3.12"), std::string::npos) << l;
    EXPECT_EQ(l.find("--version"), std::string::npos) << l;
  }
}

// Closing the installer in the middle of a step cancels the run and waits
// for its task; nothing starts afterwards, and the step is left to resume.
TEST_F(InstallerTest, CloseEndsARunningInstallAndRefusesLaterStarts) {
  setenv("FAKE_TOOL_HANG", "torchaudio==2.11.0\t--index-url", 1);
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(working_in_melo_env(*installer));
  io_.run_task(closed(installer));
  EXPECT_FALSE(install_running(*installer));
  EXPECT_TRUE(installer->tasks.children().empty());
  EXPECT_FALSE(start_install(installer));
  EXPECT_FALSE(install_running(*installer));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "ddfppppp");
  EXPECT_EQ(status["steps"][2]["note"], std::string(kCancelledNote));
  // The next installer of the folder resumes with the step that was cut.
  EXPECT_EQ(states(install_status_json(*make())), "ddpppppp");
}

TEST_F(InstallerTest, MarkersDecideWhatIsPending) {
  auto list = component_list(sources_);
  for (const auto& c : list) {
    write_text(done_marker_path(data_, c->id()), c->fingerprint(data_, src_));
  }
  // A trailing line end does not match.
  write_text(done_marker_path(data_, "stt_model"), "large-v3-turbo\n");
  auto installer = make();
  EXPECT_EQ(states(install_status_json(*installer)), "dddpdddd");
  // Editing the requirements changes worker_env's fingerprint.
  write_text(src_ / "voice_worker" / "requirements.txt", "numpy\ntorch\n");
  EXPECT_EQ(states(install_status_json(*installer)), "dpdpdddd");
  EXPECT_TRUE(component_done(*installer, "browser"));
  EXPECT_FALSE(component_done(*installer, "worker_env"));
  EXPECT_FALSE(component_done(*installer, "nothing"));
}

TEST_F(InstallerTest, NothingToDoEndsAtOnce) {
  for (const auto& c : component_list(sources_)) {
    write_text(done_marker_path(data_, c->id()), c->fingerprint(data_, src_));
  }
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }));
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(install_status_json(*installer)["done"].get<bool>());
}

TEST_F(InstallerTest, FailedStepKeepsItsErrorAsNote) {
  setenv("FAKE_TOOL_FAIL", "requirements-brain.txt", 1);
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(30)));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "dfpppppp");
  EXPECT_EQ(status["steps"][1]["note"],
            "uv.exe이(가) 실패했습니다 (exit code: 3): boom: requirements-brain.txt");
  EXPECT_TRUE(status["steps"][0]["bytes"].is_array());
  EXPECT_TRUE(status["steps"][2]["bytes"].is_null());
}

TEST_F(InstallerTest, EngineScriptWithTheWrongChecksumNeverRuns) {
  sources_.engine_script_sha256 = std::string(64, '0');
  auto list = component_list(sources_);
  auto context = single_step_job(data_, src_, "install", new_cancel_flag());
  auto r = io_.run_task(list[5]->install(context));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is damaged"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_));
}

class SettingsStepTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "config" / "settings.json"; }
  Result<void> apply() {
    auto context = single_step_job(dir_.path(), dir_.path() / "src", "install", new_cancel_flag());
    return apply_settings_step(file(), context);
  }
  halvik::testing::TempDir dir_;
};

TEST_F(SettingsStepTest, KeepsOtherSettingsDropsTheMarkAndSorts) {
  write_text(file(),
             "\xEF\xBB\xBF{\"z\": 1, \"voiceWorker\": {\"extra\": true, \"python\": \"old\"}, "
             "\"a\": [1]}");
  ASSERT_TRUE(apply());
  const std::string text = read_text(file());
  EXPECT_EQ(text.substr(0, 3), "{\n ");
  EXPECT_EQ(text.back(), '\n');
  auto j = *base::parse_json(text);
  EXPECT_EQ(j["z"], 1);
  EXPECT_EQ(j["voiceWorker"]["extra"], true);
  EXPECT_EQ(j["voiceWorker"]["python"], venv_python(dir_.path(), "worker").string());
  EXPECT_EQ(j["voiceWorker"]["args"].size(), 5u);
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
}

TEST_F(SettingsStepTest, RefusesWhatItCannotChange) {
  struct Case {
    std::string content;
    std::string error_start;
  };
  for (const Case& c :
       {Case{"{\"voiceWorker\": \"x\"}", "voiceWorker가 객체가 아닙니다"},
        Case{"", "설정 파일을 읽지 못했습니다: "}, Case{"[1]", "설정 파일을 읽지 못했습니다: "}}) {
    write_text(file(), c.content);
    auto r = apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(read_text(file()), c.content);
  }
}

TEST_F(SettingsStepTest, CreatesTheFileWhenMissing) {
  ASSERT_TRUE(apply());
  auto j = *base::parse_json(read_text(file()));
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["voiceWorker"].size(), 3u);
}

}  // namespace
}  // namespace halvik::install
