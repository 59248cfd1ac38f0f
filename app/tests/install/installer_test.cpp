#include "install/installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "install/archive.hpp"
#include "install/components.hpp"
#include "install/posted_digest.hpp"
#include "install/runtime_layout.hpp"
#include "io_threads.hpp"
#include "peer_server.hpp"
#include "tar_gz.hpp"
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
using testing::make_tar_gz;

// A zip archive of (name, bytes, unix mode) entries.
void make_zip(const fs::path& path,
              const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  // libzip creates the archive file but no missing folders, so the parent has to exist first.
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;
  // libzip reads a buffer source when zip_close writes the archive, not when the entry is added,
  // so the bytes must stay where they are until then. Reserving room for all entries keeps
  // push_back from moving the strings, which would also move the bytes of short ones stored inside
  // the string object.
  keep.reserve(entries.size());
  for (const auto& [name, bytes, mode] : entries) {
    keep.push_back(bytes);
    if (!name.empty() && name.back() == '/') {
      // A name ending in a slash becomes a folder entry; its bytes and mode are not used.
      zip_dir_add(z, name.c_str(), 0);
      continue;
    }
    // The last argument, 0, leaves the buffer owned by keep, so libzip does not free it.
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    // For Unix entries the upper 16 bits of the external attributes hold the mode, so 0100755 is
    // stored shifted left by 16.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  // The entries are read and written here, while keep still holds their bytes.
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
    root_ = dir_.path() / "srv";
    const std::string tool = read_text(std::string(HALVIK_BIN_DIR) + "/fake_runtime_tool");
    uv_archive_ =
        root_ / "astral-sh/uv/releases/download/0.11.20/uv-x86_64-unknown-linux-gnu.tar.gz";
    // Besides the program and a plain file, the archive holds a folder (type 5), a symbolic link
    // (type 2) and a name that climbs out of the target, so a full install also exercises what
    // unpacking leaves out.
    make_tar_gz(uv_archive_, {{"uv-x86_64-unknown-linux-gnu/", "", 0755, '5'},
                              {"uv-x86_64-unknown-linux-gnu/uv", tool, 0755},
                              {"uv-x86_64-unknown-linux-gnu/README.md", "readme", 0644},
                              {"../evil.txt", "evil", 0644},
                              {"uv-x86_64-unknown-linux-gnu/link", "", 0777, '2', "uv"}});
    // The digest is computed from the file on disk, so this has to follow make_tar_gz.
    post_digest(uv_archive_);
    engine_script_ = root_ / "orvane-ai/orvane/releases/download/v1.0.0/install.sh";
    write_text(engine_script_, "echo install\n");
    post_digest(engine_script_);
    // The base address contains the port that the server reports at its start, so the server must
    // run before the sources can be filled in.
    server_.emplace(root_);
    sources_.uv_host = server_->base() + "/files";
    sources_.chrome_host = server_->base() + "/files";
    sources_.engine_host = server_->base() + "/files";
    const fs::path shell = dir_.path() / "tools" / "sh";
    fs::create_directories(shell.parent_path());
    fs::copy_file(std::string(HALVIK_BIN_DIR) + "/fake_runtime_tool", shell);
    sources_.script_shell = shell.string();
    // The system's browser program.
    sources_.browser_program = dir_.path() / "tools" / "chromium";
    write_text(sources_.browser_program, "#!/bin/sh\n");
    fs::permissions(sources_.browser_program, fs::perms::owner_all, fs::perm_options::add);
    log_ = dir_.path() / "tool.log";
    setenv("FAKE_TOOL_LOG", log_.c_str(), 1);
    // The environment belongs to the whole test process, and some tests leave these variables set
    // when they end. Removing them here keeps a failure or a hang asked for by one test out of the
    // next.
    unsetenv("FAKE_TOOL_FAIL");
    unsetenv("FAKE_TOOL_HANG");
  }

  // Every installer made is closed when the test ends, as its owner must.
  ~InstallerTest() override {
    // The members are still alive in the destructor's body, so the io threads can run each close
    // to its end. An installer that a test has already closed is closed a second time here.
    for (const auto& installer : made_) io_.run_task(closed(installer));
  }

  // Waits until the install works in its third step (melo_env), where a
  // hanging stand-in tool holds it.
  static bool working_in_melo_env(RuntimeInstaller& installer) {
    // The note is checked along with the state, since a step can be running before it has noted
    // anything.
    return eventually(
        [&] {
          return installer.steps->get(2).state == StepState::running &&
                 installer.steps->get(2).note == "working";
        },
        std::chrono::seconds(30));
  }
  std::shared_ptr<RuntimeInstaller> make() {
    // The component list is built from sources_ as it is at this call, so tests that change a
    // source do so first. made_ keeps a share of the installer for the destructor to close.
    made_.push_back(new_installer(io_.executor(), data_, src_, component_list(sources_)));
    return made_.back();
  }

  // The pointer is taken by value so that the coroutine's frame keeps the installer alive across
  // the wait.
  static asio::awaitable<bool> closed(std::shared_ptr<RuntimeInstaller> installer) {
    co_await close_installer(*installer);
    co_return true;
  }

  // Gives one string per logged call: the program's name and its arguments, joined by tabs, as in
  // uv, cache, clean.
  std::vector<std::string> tool_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_text(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Shortens each step's state to its first letter. With eight steps, ppppppdp means that the
  // seventh is done and the others are pending.
  static std::string states(const base::Json& status) {
    std::string out;
    for (const auto& s : status["steps"]) out += s["state"].get<std::string>().substr(0, 1);
    return out;
  }

  // The publisher's "<file>.sha256" beside the file.
  static void post_digest(const fs::path& file) {
    // Same form as a line of sha256sum: the digest, two spaces, the file's bare name, a line end.
    write_text(file.string() + ".sha256",
               *sha256_file(file) + "  " + file.filename().string() + "\n");
  }

  // Members are destroyed in reverse order, so the installers in made_ go first, then the io
  // threads, then the server, and the folder that they all use goes last.
  halvik::testing::TempDir dir_;
  fs::path data_, src_, log_, root_, uv_archive_, engine_script_;
  // Optional because the server can be started only in the constructor's body, once root_ is set
  // and filled.
  std::optional<DownloadServer> server_;
  InstallSources sources_;
  IoThreads io_;
  std::vector<std::shared_ptr<RuntimeInstaller>> made_;
};

// The full run from an empty data folder: the steps' end states, the files on disk, the tool
// calls, the settings, the log and the requests that the server saw.
TEST_F(InstallerTest, InstallsEveryComponentWithTheStandIns) {
  auto installer = make();
  // The system's browser is there: its step is done before any install.
  EXPECT_EQ(states(install_status_json(*installer)), "ppppppdp");
  testing::LogCapture log;
  // The start returns while the work goes on elsewhere, so the end is found by polling, with a
  // generous limit for eight steps.
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(60)));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "dddddddd") << status.dump();
  EXPECT_TRUE(status["done"].get<bool>());
  EXPECT_FALSE(status["running"].get<bool>());
  // The flattened uv archive, with its executable bit; nothing climbed out,
  // no link was made.
  EXPECT_EQ(uv_exe_path(data_), data_ / "runtime/uv/uv");
  // The archive's entry has mode 0755, and uv is run as a program by later steps, so the owner's
  // execute bit must survive unpacking.
  EXPECT_EQ(fs::status(uv_exe_path(data_)).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(data_ / "runtime/uv/README.md"));
  // symlink_status looks at the link itself. A plain exists would follow it, and so would miss a
  // link whose target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "runtime/uv/link")));
  // Unpacked by its full name into runtime/uv, the entry ../evil.txt would have landed here.
  EXPECT_FALSE(fs::exists(data_ / "runtime/evil.txt"));
  // With the system's browser present, no browser is put into the runtime folder.
  EXPECT_FALSE(fs::exists(data_ / "runtime/chrome"));
  EXPECT_TRUE(fs::exists(data_ / "cache/downloads/uv-x86_64-unknown-linux-gnu.tar.gz"));
  // The marker holds the component's fingerprint, which for uv is its version. A later run
  // compares the two to tell whether the step is done.
  EXPECT_EQ(read_text(done_marker_path(data_, "uv")), "0.11.20");
  EXPECT_EQ(read_text(venv_dir(data_, "melo") / "torch-pin.txt"),
            "torch==2.11.0+cu128\ntorchaudio==2.11.0+cu128\n");
  EXPECT_TRUE(fs::exists(data_ / "runtime/venvs/worker/bin/python"));
  EXPECT_TRUE(fs::exists(orvane_cmd_path(data_)));
  // The NLTK folder reaches the script as an argument, not inside its text.
  bool nltk_seen = false, cache_clean = false, script_run = false;
  for (const auto& l : tool_lines()) {
    if (l.find("nltk.download") != std::string::npos) {
      nltk_seen = true;
      EXPECT_NE(l.find("download_dir=sys.argv[1]"), std::string::npos);
      // The text after the last tab is the call's last argument, so this checks that the folder
      // was passed by itself and unchanged.
      EXPECT_EQ(l.substr(l.rfind('\t') + 1), (data_ / "models" / "nltk").string());
    }
    if (l == "uv\tcache\tclean") cache_clean = true;
    // The downloaded script is handed to the shell by its path in the download cache, under a name
    // of its own.
    if (l == "sh\t" + (data_ / "cache/downloads/orvane-install.sh").string()) script_run = true;
  }
  EXPECT_TRUE(nltk_seen);
  EXPECT_TRUE(cache_clean);
  EXPECT_TRUE(script_run);
  auto settings = base::parse_json(read_text(data_ / "config/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["voiceWorker"]["cwd"], src_.string());
  EXPECT_EQ((*settings)["voiceWorker"]["python"],
            (data_ / "runtime/venvs/worker/bin/python").string());
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO [install] download cache cleaned: true"));
  // Each pinned download was checked against the digest posted beside it.
  const auto requests = server_->requests();
  // A recorded request goes on with its range and accept parts after the first bar, so only its
  // start is compared.
  EXPECT_THAT(requests, ::testing::Contains(::testing::StartsWith(
                            "GET /files/astral-sh/uv/releases/download/0.11.20/"
                            "uv-x86_64-unknown-linux-gnu.tar.gz.sha256|")));
  EXPECT_THAT(requests,
              ::testing::Contains(::testing::StartsWith(
                  "GET /files/orvane-ai/orvane/releases/download/v1.0.0/install.sh.sha256|")));
}

// A posted digest that does not match stops the install at that component
// with a note in Korean; nothing of the archive is unpacked, and the next
// run resumes there once the release is right.
TEST_F(InstallerTest, WrongPostedDigestStopsAtItsComponentAndTheNextRunResumes) {
  // Sixty-four letters a are a well-formed digest with the right file name, so the reading
  // succeeds and it is the comparison that fails.
  write_text(uv_archive_.string() + ".sha256",
             std::string(64, 'a') + "  uv-x86_64-unknown-linux-gnu.tar.gz\n");
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(30)));
  auto status = install_status_json(*installer);
  // Only the first step has failed. The steps behind it were not begun, and the seventh is done
  // because the browser program exists.
  EXPECT_EQ(states(status), "fpppppdp");
  EXPECT_EQ(status["steps"][0]["note"],
            "받은 uv-x86_64-unknown-linux-gnu.tar.gz의 체크섬이 게시된 값과 다릅니다 (받은 값 " +
                *sha256_file(uv_archive_) + ", 게시된 값 " + std::string(64, 'a') + ")");
  EXPECT_FALSE(fs::exists(data_ / "runtime/uv"));
  // Neither the finished download nor its partial file may remain, or a later run could pick up
  // bytes that failed the check.
  EXPECT_FALSE(fs::exists(data_ / "cache/downloads/uv-x86_64-unknown-linux-gnu.tar.gz"));
  EXPECT_FALSE(fs::exists(data_ / "cache/downloads/uv-x86_64-unknown-linux-gnu.tar.gz.part"));
  EXPECT_FALSE(fs::exists(log_));

  // Only the posted digest is corrected; the same installer then takes up the failed step and goes
  // through to the last one.
  post_digest(uv_archive_);
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(60)));
  EXPECT_EQ(states(install_status_json(*installer)), "dddddddd");
}

// What stops a download before it is fetched: a posted file that cannot be
// read strictly, a missing one, or a digest that is not served over https.
TEST_F(InstallerTest, PostedDigestThatCannotBeUsedRefusesTheDownload) {
  // One posted file and the exact error that it must lead to.
  struct Case {
    std::string posted;  // empty: no .sha256 file at all
    std::string note;
  };
  const std::string bad =
      "uv-x86_64-unknown-linux-gnu.tar.gz.sha256의 내용이 올바르지 않습니다 (64자리 16진수와 "
      "파일 이름 한 줄이어야 합니다)";
  const std::string url = server_->base() +
                          "/files/astral-sh/uv/releases/download/0.11.20/"
                          "uv-x86_64-unknown-linux-gnu.tar.gz.sha256";
  const std::string digest = *sha256_file(uv_archive_);
  // The first case has a correct digest but names another file. The second has only 63 digits as
  // well as a wrong name. The third leaves the file out, so the note carries the address and the
  // server's HTTP status.
  for (const Case& c :
       {Case{digest + "  other.tar.gz\n", bad}, Case{digest.substr(1) + "  x\n", bad},
        Case{"", "체크섬 파일을 받지 못했습니다 (" + url + "): HTTP 404 Not Found"}}) {
    SCOPED_TRACE(c.posted);
    // The file is removed first so that nothing posted for the case before it remains.
    fs::remove(uv_archive_.string() + ".sha256");
    if (!c.posted.empty()) write_text(uv_archive_.string() + ".sha256", c.posted);
    auto context = single_step_job(data_, src_, "install", new_cancel_flag());
    // Component 0 is uv. Calling its install directly gives the error itself, without a run of the
    // whole installer.
    auto r = io_.run_task(component_list(sources_)[0]->install(context));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.note);
    EXPECT_FALSE(fs::exists(data_ / "cache/downloads/uv-x86_64-unknown-linux-gnu.tar.gz"));
  }
  // The test server is also reached over plain http, but at a loopback address, and its digest
  // requests go through. This host is not loopback, so the address is refused. Names under
  // .invalid never resolve, so the exact note also shows that the refusal is not a network error.
  sources_.uv_host = "http://example.invalid";
  auto context = single_step_job(data_, src_, "install", new_cancel_flag());
  auto r = io_.run_task(component_list(sources_)[0]->install(context));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "체크섬 파일은 https로만 받습니다: http://example.invalid/astral-sh/uv/releases/download/"
      "0.11.20/uv-x86_64-unknown-linux-gnu.tar.gz.sha256");
}

// A digest in the installer's settings wins over the posted one, which is
// then not even fetched.
TEST_F(InstallerTest, SettingsDigestWinsOverThePostedOne) {
  // This text would be refused by the strict reading, so the install can succeed only if the
  // posted file plays no part.
  write_text(uv_archive_.string() + ".sha256", "not a digest");
  sources_.uv_sha256 = *sha256_file(uv_archive_);
  auto context = single_step_job(data_, src_, "install", new_cancel_flag());
  auto r = io_.run_task(component_list(sources_)[0]->install(context));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(uv_exe_path(data_)));
  // The archive itself was requested, but no request may name a digest file.
  EXPECT_THAT(server_->requests(),
              ::testing::Not(::testing::Contains(::testing::HasSubstr(".sha256"))));
}

// Without the system's browser program its step waits for the package,
// and its note names it.
TEST_F(InstallerTest, MissingSystemBrowserNamesItsPackage) {
  // Nothing exists at this path, so the seventh step starts as pending instead of done.
  sources_.browser_program = dir_.path() / "tools" / "no-chromium";
  auto installer = make();
  EXPECT_EQ(states(install_status_json(*installer)), "pppppppp");
  EXPECT_FALSE(component_done(*installer, "browser"));
  auto context = single_step_job(data_, src_, "install", new_cancel_flag());
  // Component 6 is the browser step. It does not install the package itself: it fails, and its
  // error gives the path it looked at and the command to type.
  auto r = io_.run_task(component_list(sources_)[6]->install(context));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "봇용 브라우저(" + sources_.browser_program.string() +
                           ")가 없습니다. 터미널에서 \"sudo apt install chromium\"로 chromium "
                           "패키지를 설치한 뒤 다시 시도해 주세요");
}

// A cancelled run must leave its finished steps done, so that the next start begins with the step
// that was cut. While a run is going, another start returns false and does not disturb it.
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
  // The first two steps keep their done state, and the cut one counts as failed with the cancel
  // note. The steps behind it stay pending.
  EXPECT_EQ(states(status), "ddfpppdp");
  EXPECT_EQ(status["steps"][2]["note"], std::string(kCancelledNote));
  EXPECT_THAT(log.lines(), ::testing::Contains("ERROR [install] step melo_env failed: cancelled"));

  // Without this the second run would hang at the same call.
  unsetenv("FAKE_TOOL_HANG");
  // With the old log gone, tool_lines shows only the calls of the second run.
  fs::remove(log_);
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(60)));
  EXPECT_EQ(states(install_status_json(*installer)), "dddddddd");
  // Resumed with melo_env: uv and worker_env did not run again.
  for (const auto& l : tool_lines()) {
    // These two texts stand for calls of the first two steps, so finding either would mean that a
    // finished step was repeated.
    EXPECT_EQ(l.find("3.12"), std::string::npos) << l;
    EXPECT_EQ(l.find("--version"), std::string::npos) << l;
  }
}

// Closing the installer in the middle of a step cancels the run and waits
// for its task; nothing starts afterwards, and the step is left to resume.
TEST_F(InstallerTest, CloseEndsARunningInstallAndRefusesLaterStarts) {
  // Holds the run inside melo_env, so that the close meets a step that is truly at work.
  setenv("FAKE_TOOL_HANG", "torchaudio==2.11.0\t--index-url", 1);
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(working_in_melo_env(*installer));
  // run_task returns when the close has finished, so the checks below need no polling.
  io_.run_task(closed(installer));
  EXPECT_FALSE(install_running(*installer));
  // No child task may be left, since one would go on using an installer that its owner considers
  // closed.
  EXPECT_TRUE(installer->tasks.children().empty());
  EXPECT_FALSE(start_install(installer));
  EXPECT_FALSE(install_running(*installer));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "ddfpppdp");
  EXPECT_EQ(status["steps"][2]["note"], std::string(kCancelledNote));
  // The next installer of the folder resumes with the step that was cut.
  EXPECT_EQ(states(install_status_json(*make())), "ddppppdp");
}

// A step counts as done when its marker file equals the component's current fingerprint exactly.
// The status works this out anew on each call, so a changed input shows without a new installer.
TEST_F(InstallerTest, MarkersDecideWhatIsPending) {
  auto list = component_list(sources_);
  // Writes the marker that a finished install would have left for each component, without running
  // any.
  for (const auto& c : list) {
    write_text(done_marker_path(data_, c->id()), c->fingerprint(data_, src_));
  }
  // A trailing line end does not match.
  write_text(done_marker_path(data_, "stt_model"), "large-v3-turbo\n");
  auto installer = make();
  // stt_model is the fourth step, and the extra line end alone makes it pending.
  EXPECT_EQ(states(install_status_json(*installer)), "dddpdddd");
  // Editing the requirements changes worker_env's fingerprint.
  write_text(src_ / "voice_worker" / "requirements.txt", "numpy\ntorch\n");
  // The same installer now reports the second step as pending too. The steps after it keep their
  // state, since each is judged by its own marker.
  EXPECT_EQ(states(install_status_json(*installer)), "dpdpdddd");
  EXPECT_TRUE(component_done(*installer, "browser"));
  EXPECT_FALSE(component_done(*installer, "worker_env"));
  // An id that names no component is answered with false, not with an error.
  EXPECT_FALSE(component_done(*installer, "nothing"));
}

// With all markers in place a start is still accepted, but the run ends without calling a tool.
TEST_F(InstallerTest, NothingToDoEndsAtOnce) {
  for (const auto& c : component_list(sources_)) {
    write_text(done_marker_path(data_, c->id()), c->fingerprint(data_, src_));
  }
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }));
  // No log means that not even a version query was made.
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(install_status_json(*installer)["done"].get<bool>());
}

// The first failing step ends the run. Its error, made of the tool's name, exit code and last
// output line, becomes the step's note.
TEST_F(InstallerTest, FailedStepKeepsItsErrorAsNote) {
  setenv("FAKE_TOOL_FAIL", "requirements-brain.txt", 1);
  auto installer = make();
  ASSERT_TRUE(start_install(installer));
  ASSERT_TRUE(eventually([&] { return !install_running(*installer); }, std::chrono::seconds(30)));
  auto status = install_status_json(*installer);
  EXPECT_EQ(states(status), "dfppppdp");
  EXPECT_EQ(status["steps"][1]["note"],
            "uv이(가) 실패했습니다 (exit code: 3): boom: requirements-brain.txt");
  // The first step downloaded an archive and so has byte counts. The third was never reached, and
  // its bytes are null.
  EXPECT_TRUE(status["steps"][0]["bytes"].is_array());
  EXPECT_TRUE(status["steps"][2]["bytes"].is_null());
}

TEST_F(InstallerTest, EngineScriptWithTheWrongChecksumNeverRuns) {
  // The digest posted beside the script is correct, but one given in the sources takes its place,
  // so the script is refused all the same.
  sources_.engine_script_sha256 = std::string(64, '0');
  auto list = component_list(sources_);
  auto context = single_step_job(data_, src_, "install", new_cancel_flag());
  // Component 5 is the engine step.
  auto r = io_.run_task(list[5]->install(context));
  ASSERT_FALSE(r);
  // rfind with position 0 finds the text only at the very start, so this is a prefix check. The
  // digests that follow it are not compared.
  EXPECT_EQ(r.error().rfind("받은 install.sh의 체크섬이 게시된 값과 다릅니다", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(log_));
}

// The strict reading of a posted digest: one line, 64 hexadecimal digits,
// the file's own name.
TEST(PostedDigestTest, ReadsOnlyOneLineOfDigestAndName) {
  // Digests are returned in lower case, so the accepted forms, the upper-case one included, are
  // compared with this value.
  const std::string d(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted are one space, two spaces, or a space and the star that sha256sum writes for binary
  // mode, with one line end (LF or CRLF) or none. Refused are a second line end, a missing or
  // different name, further words, a tab as separator, 65 digits, and 64 characters of which one
  // is not hexadecimal.
  for (const Case& c :
       {Case{d + "  uv.tar.gz\n", true}, Case{d + " *uv.tar.gz", true},
        Case{upper + " uv.tar.gz\r\n", true}, Case{d + "  uv.tar.gz\n\n", false},
        Case{d + "\n", false}, Case{d, false}, Case{d + "  other.tar.gz", false},
        Case{d + "  uv.tar.gz extra", false}, Case{d.substr(1) + "g  uv.tar.gz", false},
        Case{d + "0  uv.tar.gz", false}, Case{"", false}, Case{d + "\tuv.tar.gz", false}}) {
    SCOPED_TRACE(c.text);
    auto r = read_posted_digest(c.text, "uv.tar.gz");
    EXPECT_EQ(r.ok(), c.ok);
    if (r) {
      EXPECT_EQ(*r, d);
    } else {
      EXPECT_EQ(
          r.error(),
          "uv.tar.gz.sha256의 내용이 올바르지 않습니다 (64자리 16진수와 파일 이름 한 줄이어야 "
          "합니다)");
    }
  }
}

// Chrome for Testing's zip, where a platform unpacks it: the tree is
// reproduced, with its backslash names.
TEST(ArchiveTest, ZipTreeReproducesTheFolders) {
  halvik::testing::TempDir dir;
  const fs::path zip = dir.path() / "chrome.zip";
  // Modes are octal and carry the file type in front: 040755 is a folder, 0100755 an executable
  // file.
  make_zip(zip, {{"chrome-linux64/", "", 040755},
                 {"chrome-linux64/chrome", "chrome", 0100755},
                 {"chrome-linux64\\locales\\ko.pak", "ko", 0100644},
                 {"../evil", "evil", 0100644}});
  // The climbing name does not make the call fail; its entry is left out and the rest is unpacked.
  ASSERT_TRUE(unzip_tree(zip, dir.path() / "out"));
  EXPECT_EQ(read_text(dir.path() / "out/chrome-linux64/chrome"), "chrome");
  // The backslashes in the entry's name have become folder separators.
  EXPECT_EQ(read_text(dir.path() / "out/chrome-linux64/locales/ko.pak"), "ko");
  // Seen from out, ../evil would be this path.
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
}

// uv's tar.gz: flattened, long names and executable bits kept, links and
// climbing names skipped; a broken archive is refused.
TEST(ArchiveTest, TarGzFlatAndItsFaults) {
  halvik::testing::TempDir dir;
  const fs::path archive = dir.path() / "uv.tar.gz";
  // The name is 124 characters long, more than the 100 bytes of a tar header's name field, so it
  // tests the reading of long names. Flattened, only uvx is left of it.
  const std::string long_name = std::string(120, 'd') + "/uvx";
  make_tar_gz(archive, {{"uv/", "", 0755, '5'},
                        {"uv/uv", "program", 0755},
                        {long_name, "second", 0755},
                        {"/abs", "x", 0644},
                        {"uv/../../up", "x", 0644},
                        {"uv/ln", "", 0777, '2', "uv"}});
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(unpack_flat(archive, out));
  EXPECT_EQ(read_text(out / "uv"), "program");
  EXPECT_EQ(read_text(out / "uvx"), "second");
  EXPECT_NE(fs::status(out / "uv").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Flattening alone would turn /abs into out/abs, so its absence shows that the whole entry is
  // skipped, not just its folder part.
  EXPECT_FALSE(fs::exists(out / "abs"));
  // Taken from out, uv/../../up leads to this path.
  EXPECT_FALSE(fs::exists(dir.path() / "up"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "ln")));

  // Cut inside an entry; not gzip at all.
  std::string bytes = testing::tar_bytes({{"uv/uv", std::string(3000, 'x'), 0755}});
  // The entry announces 3000 bytes, but 1024 bytes of tar hold its 512-byte header and only 512
  // bytes of data. The cut is made before compression, so the gzip stream itself is whole and the
  // fault lies in the tar.
  testing::write_gz(dir.path() / "cut.tar.gz", bytes.substr(0, 1024));
  auto cut = unpack_flat(dir.path() / "cut.tar.gz", out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "the archive is damaged: an entry is cut short");
  // The same tar bytes, complete but not compressed.
  write_text(dir.path() / "plain.tar.gz", bytes);
  auto plain = unpack_flat(dir.path() / "plain.tar.gz", out);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the archive is damaged: not a gzip stream");
}

// Runs the settings step alone on a file in its own folder, without an installer or a server.
class SettingsStepTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "config" / "settings.json"; }
  // Each call makes a fresh job with its own cancel flag. The step changes the file and reports
  // through the result.
  Result<void> apply() {
    auto context = single_step_job(dir_.path(), dir_.path() / "src", "install", new_cancel_flag());
    return apply_settings_step(file(), context);
  }
  halvik::testing::TempDir dir_;
};

TEST_F(SettingsStepTest, KeepsOtherSettingsDropsTheMarkAndSorts) {
  // The file starts with a UTF-8 byte order mark, has z before a, and holds an old python path
  // beside a key that the step does not know.
  write_text(file(),
             "\xEF\xBB\xBF{\"z\": 1, \"voiceWorker\": {\"extra\": true, \"python\": \"old\"}, "
             "\"a\": [1]}");
  ASSERT_TRUE(apply());
  const std::string text = read_text(file());
  // The text begins with the brace itself, so the mark is gone, and the entries are indented on
  // lines of their own.
  EXPECT_EQ(text.substr(0, 3), "{\n ");
  EXPECT_EQ(text.back(), '\n');
  auto j = *base::parse_json(text);
  EXPECT_EQ(j["z"], 1);
  EXPECT_EQ(j["voiceWorker"]["extra"], true);
  EXPECT_EQ(j["voiceWorker"]["python"], venv_python(dir_.path(), "worker").string());
  EXPECT_EQ(j["voiceWorker"]["args"].size(), 5u);
  // z stood before a in the input, so this order comes from sorting the keys.
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
}

// A voiceWorker that is not an object, or content that cannot be read as a settings object, ends
// the step with an error before anything is written.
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
    // The file must keep its content byte for byte, so that a user's settings are not lost to a
    // failed step.
    EXPECT_EQ(read_text(file()), c.content);
  }
}

// A missing file is no error: the step starts from no settings and writes one with voiceWorker as
// its single key.
TEST_F(SettingsStepTest, CreatesTheFileWhenMissing) {
  ASSERT_TRUE(apply());
  auto j = *base::parse_json(read_text(file()));
  EXPECT_EQ(j.size(), 1u);
  // The three are cwd, python and args.
  EXPECT_EQ(j["voiceWorker"].size(), 3u);
}

}  // namespace
}  // namespace halvik::install
