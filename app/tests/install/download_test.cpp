#include "install/download.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "io_threads.hpp"
#include "peer_server.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::install {
namespace {

namespace fs = std::filesystem;
using halvik::testing::read_text;
using halvik::testing::write_text;
using testing::DownloadServer;
using testing::IoThreads;

struct Progress {
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> reports;
  DownloadProgress callback() {
    return [this](uint64_t d, std::optional<uint64_t> t) {
      std::lock_guard lock(mu);
      reports.emplace_back(d, t);
    };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : root_(dir_.path() / "srv"), server_((fs::create_directories(dir_.path() / "srv"), root_)) {
    content_.resize(300000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + 3);
    write_text(root_ / "file.bin", content_);
    digest_ = sha256_hex(content_);
    dest_ = dir_.path() / "out" / "file.bin";
    part_ = dest_.string() + ".part";
  }

  Result<void> get(const std::string& query = "", DownloadLimits limits = {}) {
    return io_.run_task(download_file(server_.base() + "/files/file.bin" + query, dest_, digest_,
                                      cancel_, progress_.callback(), limits));
  }

  halvik::testing::TempDir dir_;
  fs::path root_;
  DownloadServer server_;
  IoThreads io_;
  std::string content_, digest_;
  fs::path dest_, part_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  Progress progress_;
};

TEST_F(DownloadTest, FreshDownloadStartsAtZeroWithoutRange) {
  ASSERT_TRUE(get());
  EXPECT_EQ(read_text(dest_), content_);
  EXPECT_FALSE(fs::exists(part_));
  ASSERT_FALSE(progress_.reports.empty());
  EXPECT_EQ(progress_.reports.front(),
            std::make_pair(uint64_t{0}, std::optional<uint64_t>(300000)));
  EXPECT_EQ(progress_.reports.back().first, 300000u);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "GET /files/file.bin|range=|accept=");
}

TEST_F(DownloadTest, AlreadyCompleteMakesNoRequest) {
  write_text(dest_, content_);
  ASSERT_TRUE(get());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(progress_.reports.empty());
}

TEST_F(DownloadTest, OtherFileAtDestinationIsReplaced) {
  write_text(dest_, "old");
  ASSERT_TRUE(get());
  EXPECT_EQ(read_text(dest_), content_);
}

TEST_F(DownloadTest, ResumesWith206) {
  write_text(part_, content_.substr(0, 1000));
  ASSERT_TRUE(get());
  EXPECT_EQ(read_text(dest_), content_);
  EXPECT_EQ(server_.requests().at(0), "GET /files/file.bin|range=bytes=1000-|accept=");
  EXPECT_EQ(progress_.reports.front(),
            std::make_pair(uint64_t{1000}, std::optional<uint64_t>(300000)));
}

TEST_F(DownloadTest, RestartsOn200ToARangeRequest) {
  write_text(part_, "garbage that is not the start");
  ASSERT_TRUE(get("?ignore_range=1"));
  EXPECT_EQ(read_text(dest_), content_);
  EXPECT_EQ(progress_.reports.front(),
            std::make_pair(uint64_t{0}, std::optional<uint64_t>(300000)));
}

TEST_F(DownloadTest, On416AWholePartIsVerified) {
  write_text(part_, content_);
  ASSERT_TRUE(get());
  EXPECT_EQ(read_text(dest_), content_);
  ASSERT_EQ(progress_.reports.size(), 1u);
  EXPECT_EQ(progress_.reports[0].first, 300000u);
}

TEST_F(DownloadTest, On416ADamagedPartIsDeleted) {
  write_text(part_, std::string(400000, 'x'));
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is damaged"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(part_));
}

TEST_F(DownloadTest, RefusedStatusesLeaveThePart) {
  struct Case {
    std::string query;
    std::string text;
  };
  for (const Case& c : {Case{"?status=404", "HTTP 404 Not Found"},
                        Case{"?status=503", "HTTP 503 Service Unavailable"}}) {
    write_text(part_, "abc");
    auto r = get(c.query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "download of " + server_.base() + "/files/file.bin" + c.query + " failed: " + c.text);
    EXPECT_EQ(read_text(part_), "abc");
  }
}

TEST_F(DownloadTest, NotFoundWithoutPart) {
  auto r = io_.run_task(download_file(server_.base() + "/files/missing.bin", dest_, digest_,
                                      cancel_, progress_.callback()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("failed: HTTP 404 Not Found"), std::string::npos);
  EXPECT_FALSE(fs::exists(part_));
}

TEST_F(DownloadTest, DamagedDownloadRemovesPartAndNextStartsOver) {
  digest_ = std::string(64, 'a');
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the download of " + server_.base() + "/files/file.bin" +
                           " is damaged (checksum " + sha256_hex(content_) + ", expected " +
                           digest_ + ")");
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(dest_));
  digest_ = sha256_hex(content_);
  ASSERT_TRUE(get());
  auto reqs = server_.requests();
  EXPECT_EQ(reqs.back(), "GET /files/file.bin|range=|accept=");
}

TEST_F(DownloadTest, NoLengthMeansNoTotal) {
  ASSERT_TRUE(get("?nolength=1"));
  for (const auto& [done, total] : progress_.reports) EXPECT_FALSE(total.has_value());
}

// A cancel ends the call within 250 ms. ThreadSanitizer's build runs every
// thread several times slower and is scheduled late on a busy machine, so it
// gets four times as long: still far below any stall limit, so a cancel
// that is not read while the server sends nothing is still caught there.
#if defined(__SANITIZE_THREAD__)
constexpr auto kCancelLimit = std::chrono::milliseconds(4 * 250);
#else
constexpr auto kCancelLimit = std::chrono::milliseconds(250);
#endif

TEST_F(DownloadTest, CancelWhileChunksAreAwaitedKeepsThePart) {
  // The cancel comes once the first 5000 bytes are on the disk and the
  // server sends nothing more; the call must end soon after it.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread setter([&] {
    (void)testing::eventually([&] {
      std::lock_guard lock(progress_.mu);
      return !progress_.reports.empty() && progress_.reports.back().first == 5000;
    });
    cancelled_at = std::chrono::steady_clock::now();
    cancel_->store(true);
  });
  auto r = get("?stall_after=5000");
  const auto ended_at = std::chrono::steady_clock::now();
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_LT(ended_at - cancelled_at, kCancelLimit);
  EXPECT_EQ(read_text(part_), content_.substr(0, 5000));
  // The next call resumes where the cancel stopped.
  cancel_->store(false);
  ASSERT_TRUE(get());
  EXPECT_EQ(server_.requests().back(), "GET /files/file.bin|range=bytes=5000-|accept=");
}

TEST_F(DownloadTest, CancelBeforeTheReply) {
  cancel_->store(true);
  auto r = get("?stall=1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}

TEST_F(DownloadTest, StalledServerIsBrokenOff) {
  DownloadLimits limits;
  limits.stall_limit = std::chrono::seconds(1);
  auto r = get("?stall_after=7000", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().rfind(
          "download of " + server_.base() + "/files/file.bin?stall_after=7000 broke off: ", 0),
      0u)
      << r.error();
  EXPECT_EQ(fs::file_size(part_), 7000u);
}

TEST_F(DownloadTest, ConnectionDroppedMidBodyBreaksOff) {
  auto r = get("?drop_after=1000");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("broke off"), std::string::npos) << r.error();
}

TEST_F(DownloadTest, FollowsAFewLoopbackRedirects) {
  ASSERT_TRUE(get("?hops=3"));
  EXPECT_EQ(read_text(dest_), content_);
  auto r = get("?hops=9");
  // The destination is complete now: the second call makes no request.
  ASSERT_TRUE(r);
  fs::remove(dest_);
  r = get("?hops=9");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too many redirects"), std::string::npos);
}

TEST_F(DownloadTest, RefusesRedirectToPlainHttpElsewhere) {
  auto r = get("?redirect=http%3A%2F%2Fexample.com%2Fx");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refused redirect to http://example.com/x"), std::string::npos)
      << r.error();
}

// A body many times the size of the download's internal buffers, fresh and
// resumed from a part that ends mid-buffer: every byte lands in order, the
// digest matches, and progress only grows, ending at the whole size.
TEST_F(DownloadTest, LargeBodyArrivesWholeFreshAndResumed) {
  std::string big(45u << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  write_text(root_ / "big.bin", big);
  const std::string digest = sha256_hex(big);
  for (const uint64_t resume : {uint64_t{0}, uint64_t{13u << 20} + 12345}) {
    SCOPED_TRACE(resume);
    fs::remove(dest_);
    fs::remove(part_);
    if (resume > 0) write_text(part_, std::string_view(big).substr(0, resume));
    Progress progress;
    auto r = io_.run_task(download_file(server_.base() + "/files/big.bin", dest_, digest, cancel_,
                                        progress.callback()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(read_text(dest_) == big);
    EXPECT_FALSE(fs::exists(part_));
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front().first, resume);
    EXPECT_EQ(progress.reports.back().first, big.size());
    for (size_t i = 1; i < progress.reports.size(); ++i) {
      EXPECT_LE(progress.reports[i - 1].first, progress.reports[i].first);
    }
  }
}

// A part whose bytes are not the start of the file resumes, fails its
// check, is removed, and the next call starts over without a range.
TEST_F(DownloadTest, DamagedPartIsRemovedAfterResumeAndNextStartsOver) {
  write_text(part_, std::string(1000, 'x'));
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is damaged"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(dest_));
  ASSERT_TRUE(get());
  EXPECT_EQ(read_text(dest_), content_);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "GET /files/file.bin|range=bytes=1000-|accept=");
  EXPECT_EQ(reqs[1], "GET /files/file.bin|range=|accept=");
}

// Lowers this process's file size limit while it lives, as a full disk
// would stop the part file: writes past it fail with EFBIG (the signal the
// kernel sends as well is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool set_ = false;
};

// The file stops growing part-way (inside a chunk of the first or of a
// later buffer): the call fails as a write error, the part holds exactly
// the bytes that fitted, each the file's own, and once there is room
// again the next call resumes there and finishes.
TEST_F(DownloadTest, WriteFailureIsReportedAndThePartResumes) {
  std::string big(13u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write_text(root_ / "big.bin", big);
  struct Case {
    std::string name;
    const std::string* body;
    uint64_t room;
  };
  for (const Case& c :
       {Case{"file.bin", &content_, 100001}, Case{"big.bin", &big, (uint64_t{5} << 20) + 777}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_.path() / "out" / c.name;
    const fs::path part = dest.string() + ".part";
    const std::string url = server_.base() + "/files/" + c.name;
    const std::string digest = sha256_hex(*c.body);
    fs::create_directories(dest.parent_path());
    Result<void> r = Ok();
    {
      FileSizeLimit limit(c.room);
      ASSERT_TRUE(limit.set());
      r = io_.run_task(download_file(url, dest, digest, cancel_, progress_.callback()));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("could not write the download: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(dest));
    const std::string kept = read_text(part);
    EXPECT_EQ(kept.size(), c.room);
    EXPECT_TRUE(kept == std::string_view(*c.body).substr(0, kept.size()));

    r = io_.run_task(download_file(url, dest, digest, cancel_, progress_.callback()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(read_text(dest) == *c.body);
    EXPECT_EQ(server_.requests().back(),
              "GET /files/" + c.name + "|range=bytes=" + std::to_string(c.room) + "-|accept=");
  }
}

TEST(RedirectRule, Table) {
  EXPECT_TRUE(is_allowed_redirect("https://example.com/x"));
  EXPECT_TRUE(is_allowed_redirect("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(is_allowed_redirect("http://localhost/x"));
  EXPECT_FALSE(is_allowed_redirect("http://example.com/x"));
  EXPECT_FALSE(is_allowed_redirect("ftp://127.0.0.1/x"));
  EXPECT_FALSE(is_allowed_redirect("https://user:pw@example.com/x"));
}

TEST(Sha256File, KnownDigestAndMissingFile) {
  halvik::testing::TempDir dir;
  write_text(dir.path() / "abc", "abc");
  EXPECT_EQ(*sha256_file(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256_file(dir.path() / "none"));
}

}  // namespace
}  // namespace halvik::install
