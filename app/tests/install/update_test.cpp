/*
 * Tests an application update from the check of its address to the start of the installer.
 * Addresses, versions, the choice of a release and the digest text are tested on literal values.
 * The Updater itself runs against a loopback server that serves a temporary folder: a check finds
 * the release, a download fetches and verifies the installer, and ready_update hands out its path.
 * The tests follow this through the phase in update_status_json, because the download goes on in
 * the background after its start returns.
 */
#include "install/update.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "io_threads.hpp"
#include "peer_server.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::install {
namespace {

namespace fs = std::filesystem;
using base::Json;
using halvik::testing::write_text;
using testing::DownloadServer;
using testing::eventually;
using testing::IoThreads;

TEST(UpdateUrl, AllowedAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c :
       {Case{"https://example.com/r", true}, Case{"http://127.0.0.1:8080/r", true},
        Case{"http://localhost:1/r", true}, Case{"http://localhost/r", false},
        Case{"http://localhost:1@evil.example/x", false}, Case{"https://user@example.com/r", false},
        Case{"http://example.com:80/r", false}, Case{"ftp://127.0.0.1:21/", false},
        Case{"not an address", false}}) {
    EXPECT_EQ(is_allowed_update_url(c.url), c.allowed) << c.url;
  }
  // The limit is joined with "?" or, when the address already has a query, with "&".
  EXPECT_EQ(release_list_request_url("https://a/r"), "https://a/r?limit=50");
  EXPECT_EQ(release_list_request_url("https://a/r?x=1"), "https://a/r?x=1&limit=50");
  // Port 443 is the default of https, so naming it changes nothing, and the path does not count.
  // Another port is another origin.
  EXPECT_EQ(url_origin("https://a.example/x/y"), url_origin("https://a.example:443/z"));
  EXPECT_NE(url_origin("http://127.0.0.1:1/x"), url_origin("http://127.0.0.1:2/x"));
}

TEST(UpdateVersion, Parse) {
  // Parts left out count as zero.
  EXPECT_EQ(parse_version("1.2"), (Version{1, 2, 0, 0}));
  // Parts compare as numbers; as text, "1.10" would sort before "1.9".
  EXPECT_GT(*parse_version("1.10"), *parse_version("1.9"));
  for (const char* bad : {"", "1..2", "1.2.3.4.5", "x", "1.-2", "0.2.x"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

Json release(std::string tag, std::string base, bool checksum = true) {
  // Drops the five characters of "app-v": "app-v0.1.23" gives "0.1.23". Shorter tags give an empty
  // version.
  const std::string version = tag.size() > 5 ? tag.substr(5) : "";
  const std::string file = "Halvik-Setup-" + version + ".exe";
  Json assets = Json::array(
      {{{"name", file}, {"browser_download_url", base + "/files/" + file}, {"size", 10}}});
  if (checksum) {
    assets.push_back({{"name", file + ".sha256"},
                      {"browser_download_url", base + "/files/" + file + ".sha256"}});
  }
  return {{"tag_name", tag}, {"body", "notes " + version}, {"assets", assets}};
}

TEST(PickUpdate, ChoosesTheNewestAcceptable) {
  const std::string base = "http://127.0.0.1:9";
  const std::string source = base + "/releases";
  // The installed version is 0.1.21, so a candidate must be above it.
  auto pick = [&](Json list) { return pick_update(list, "0.1.21", source); };
  EXPECT_EQ(
      (*pick(Json::array({release("app-v0.1.22", base), release("app-v0.1.23", base)})))->version,
      "0.1.23");
  EXPECT_EQ(
      (*pick(Json::array({release("app-v0.1.22", base), release("app-v0.1.22.0", base)})))->version,
      "0.1.22");
  Json draft = release("app-v0.2.0", base);
  draft["draft"] = true;
  Json pre = release("app-v0.2.1", base);
  pre["prerelease"] = true;
  // Each entry fails for its own reason: a draft, a prerelease, a tag without the "app-" prefix,
  // the installed version itself, and a version that does not parse. The result is a success that
  // holds no update, not an error.
  EXPECT_FALSE(*pick(Json::array({draft, pre, release("v0.3.0", base), release("app-v0.1.21", base),
                                  release("app-v0.2.x", base)})));
  // The newer 0.1.25 has no checksum file, so the choice falls back to 0.1.24.
  EXPECT_EQ(
      (*pick(Json::array({release("app-v0.1.25", base, false), release("app-v0.1.24", base)})))
          ->version,
      "0.1.24");
  // The files lie on port 10 but the list came from port 9, so the origins differ and the release
  // is passed over.
  EXPECT_FALSE(*pick(Json::array({release("app-v0.1.30", "http://127.0.0.1:10")})));
  Json odd = release("app-v0.1.40", base);
  odd["assets"][0]["size"] = 12.5;
  // A size that is not a whole number is read as 0 and does not rule the release out.
  EXPECT_EQ((*pick(Json::array({odd})))->size, 0u);
  EXPECT_EQ(pick(Json::object()).error(), "릴리스 목록을 읽지 못했습니다");
  EXPECT_EQ(pick_update(Json::array(), "x", source).error(), "현재 버전을 읽지 못했습니다");
}

TEST(Sha256Text, Forms) {
  const std::string d(64, 'a');
  const std::string D(64, 'A');
  EXPECT_EQ(*parse_sha256_text(d + "  f.exe\n", "f.exe"), d);
  // Capital digits come back in lower case, and the "*" before the name is accepted.
  EXPECT_EQ(*parse_sha256_text(D + " *f.exe", "f.exe"), d);
  EXPECT_EQ(*parse_sha256_text(d, "f.exe"), d);
  // Refused are a digest for another file, 63 or 65 digits instead of 64, and an empty text.
  for (std::string bad :
       {d + "  g.exe", std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
    EXPECT_EQ(parse_sha256_text(bad, "f.exe").error(), "릴리스의 SHA-256 파일이 올바르지 않습니다");
  }
}

// Takes the place of the elevated start in run_installer_with and checks the parameters that it is
// handed.
ElevatedStart started(const fs::path&, std::string_view params) {
  EXPECT_EQ(params, "/S /RUN");
  return {ElevatedStart::Outcome::started, 0, ""};
}
ElevatedStart declined(const fs::path&, std::string_view) {
  return {ElevatedStart::Outcome::declined, 1223, ""};
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    (void)testing::test_logger();
    root_ = dir_.path() / "srv";
    installer_ = std::string(50000, 'i');
    write_text(root_ / "Halvik-Setup-0.1.23.exe", installer_);
    write_text(root_ / "Halvik-Setup-0.1.23.exe.sha256",
               sha256_hex(installer_) + "  Halvik-Setup-0.1.23.exe\n");
    // The server must exist before the release list is written, because the list holds its
    // address.
    server_.emplace(root_);
    write_text(root_ / "releases.json",
               Json::array({release("app-v0.1.23", server_->base())}).dump());
    updater_ = make(server_->base() + "/files/releases.json", dir_.path() / "cache" / "updates");
  }
  // Every updater made is closed when the test ends, as its owner must.
  ~UpdaterTest() override {
    for (const auto& updater : made_) io_.run_task(closed(updater));
  }

  std::shared_ptr<Updater> make(std::string source, fs::path folder) {
    // made_ keeps each updater so that the destructor can close it, including those a test makes
    // for itself.
    made_.push_back(new_updater(io_.executor(), std::move(source), "0.1.21", std::move(folder)));
    return made_.back();
  }
  // The pointer is taken by value, so the coroutine holds the updater alive while it is suspended.
  static boost::asio::awaitable<bool> closed(std::shared_ptr<Updater> updater) {
    co_await close_updater(*updater);
    co_return true;
  }

  // Members go in reverse order: the updaters, then the threads that ran their tasks, then the
  // server, and the temporary folder last.
  halvik::testing::TempDir dir_;
  fs::path root_;
  std::string installer_;
  std::optional<DownloadServer> server_;
  IoThreads io_;
  std::vector<std::shared_ptr<Updater>> made_;
  std::shared_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, CheckDownloadAndInstall) {
  // Without a finished check there is no release to fetch, so the start is refused.
  EXPECT_EQ(start_update_download(updater_).error(), "먼저 새 버전을 확인해 주세요");
  auto reply = io_.run_task(update_check(updater_));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["phase"], "available");
  EXPECT_EQ((*reply)["latest"]["version"], "0.1.23");
  EXPECT_EQ(server_->requests().at(0),
            "GET /files/releases.json?limit=50|range=|accept=application/json");
  EXPECT_EQ(ready_update(*updater_).error(), "설치할 업데이트를 먼저 받아 주세요");
  // An installer of another version, which must be gone once the new one is ready.
  write_text(dir_.path() / "cache/updates/Halvik-Setup-0.1.22.exe", "old");
  // A broken earlier attempt left a part: it resumes.
  write_text(dir_.path() / "cache/updates/Halvik-Setup-0.1.23.exe.part", installer_.substr(0, 100));
  ASSERT_TRUE(start_update_download(updater_));
  // A second start right after the first is accepted and not reported as an error.
  ASSERT_TRUE(start_update_download(updater_));
  ASSERT_TRUE(eventually([&] { return update_status_json(*updater_)["phase"] == "ready"; }));
  auto status = update_status_json(*updater_);
  // The count covers the whole file, including the 100 bytes that were already there.
  EXPECT_EQ(status["done"], 50000);
  EXPECT_FALSE(fs::exists(dir_.path() / "cache/updates/Halvik-Setup-0.1.22.exe"));
  // Shows that the download went on from byte 100 and did not begin again.
  bool ranged = false;
  for (const auto& r : server_->requests())
    ranged |= r.find("range=bytes=100-") != std::string::npos;
  EXPECT_TRUE(ranged);
  // A check during ready that finds the same release keeps ready.
  EXPECT_EQ((*io_.run_task(update_check(updater_)))["phase"], "ready");
  auto path = ready_update(*updater_);
  ASSERT_TRUE(path);
  // The start is passed in as a function, so its outcomes can be tested without asking for any
  // rights.
  EXPECT_TRUE(run_installer_with(&started, *path));
  EXPECT_EQ(run_installer_with(&declined, *path).error(),
            "관리자 권한을 받지 못해 업데이트를 설치하지 않았습니다");
  EXPECT_EQ(run_installer(*path).error(), std::string(kNoElevationText));
  write_text(*path, "changed");
  // The file is compared again on this call, so a change made after the download is noticed before
  // the installer runs.
  EXPECT_EQ(ready_update(*updater_).error(), "받은 설치 파일이 바뀌었습니다. 다시 받아 주세요");
}

TEST_F(UpdaterTest, FailuresAreStoredAndKeepLatest) {
  ASSERT_TRUE(io_.run_task(update_check(updater_)));
  // The query makes the test server answer with status 404.
  auto bad = make(server_->base() + "/files/releases.json?status=404", dir_.path() / "u2");
  auto r = io_.run_task(update_check(bad));
  EXPECT_EQ(r.error(), "업데이트 서버가 HTTP 404 Not Found로 답했습니다");
  EXPECT_EQ(update_status_json(*bad)["phase"], "failed");
  auto evil = make("http://localhost:1@evil.example/x", dir_.path() / "u3");
  EXPECT_EQ(io_.run_task(update_check(evil)).error(),
            "업데이트 주소는 https여야 합니다: http://localhost:1@evil.example/x");
  // A changed checksum file fails the download; latest stays for a retry.
  write_text(root_ / "Halvik-Setup-0.1.23.exe.sha256", "nonsense");
  // The checksum file was changed after the check and still fails the download, so it is read
  // during the download and not during the check.
  ASSERT_TRUE(start_update_download(updater_));
  ASSERT_TRUE(eventually([&] { return update_status_json(*updater_)["phase"] == "failed"; }));
  auto s = update_status_json(*updater_);
  EXPECT_EQ(s["error"], "릴리스의 SHA-256 파일이 올바르지 않습니다");
  EXPECT_FALSE(s["latest"].is_null());
}

// Closing the updater while its download hangs on a server that stopped
// sending ends the download (its part stays for a later resume), waits for
// the task, and refuses a new download.
TEST_F(UpdaterTest, CloseEndsAHangingDownloadAndRefusesLaterOnes) {
  Json hanging = release("app-v0.1.23", server_->base());
  // The server sends 1000 bytes of the installer and then falls silent with the connection open.
  hanging["assets"][0]["browser_download_url"] =
      server_->base() + "/files/Halvik-Setup-0.1.23.exe?stall_after=1000";
  write_text(root_ / "releases.json", Json::array({hanging}).dump());
  ASSERT_TRUE(io_.run_task(update_check(updater_)));
  ASSERT_TRUE(start_update_download(updater_));
  const fs::path part = dir_.path() / "cache/updates/Halvik-Setup-0.1.23.exe.part";
  // Waits until those 1000 bytes are counted, so the close below meets a download that is already
  // hanging.
  ASSERT_TRUE(eventually([&] { return update_status_json(*updater_)["done"] == 1000; }));
  io_.run_task(closed(updater_));
  // Closing returns only after the download task has ended, so no child may be left by now.
  EXPECT_TRUE(updater_->tasks.children().empty());
  auto status = update_status_json(*updater_);
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["error"], "설치 파일을 받지 못했습니다: cancelled");
  EXPECT_EQ(fs::file_size(part), 1000u);
  EXPECT_FALSE(start_update_download(updater_));
}

}  // namespace
}  // namespace halvik::install
