// The secret store over a real file: round trips, the inner JSON form, damaged
// and foreign files, failed writes, concurrent changes, the per-user key and
// the Logger's masking list.

#include "core/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "platform/linux/sodium_protection.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;
using halvik::testing::read_text;
using platform::SodiumDataProtection;
using platform::user_secret_key_path;
using Strings = std::vector<std::string>;

// Readable stand-in for the user's protection: a tag, then the bytes
// reversed. Blobs of another tag ("another user") do not unprotect.
class FakeProtection : public platform::DataProtection {
 public:
  explicit FakeProtection(std::string tag = "user1:") : tag_(std::move(tag)) {}
  Result<std::string> protect(std::string_view plain) const override {
    if (fail_protect) return Error("refused");
    return tag_ + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> unprotect(std::string_view blob) const override {
    if (!blob.starts_with(tag_)) return Error("not ours");
    blob.remove_prefix(tag_.size());
    return std::string(blob.rbegin(), blob.rend());
  }
  std::string seal(std::string_view inner) const {
    return tag_ + std::string(inner.rbegin(), inner.rend());
  }
  bool fail_protect = false;

 private:
  std::string tag_;
};

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_ / "data" / "config" / "secrets.dat";
    fake_ = std::make_shared<FakeProtection>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
  }

  SecretStore store() const { return secret_store(path_, fake_); }

  // The inner JSON text as the file holds it.
  std::string inner() const {
    auto plain = fake_->unprotect(read_text(path_));
    return plain ? *plain : "<" + plain.error() + ">";
  }

  void write_inner(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << fake_->seal(text);
  }

  halvik::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
  fs::path path_;
  std::shared_ptr<FakeProtection> fake_;
};

TEST_F(SecretsTest, MissingFileIsAnEmptyStore) {
  auto token = get_secret(store(), "discordToken");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, std::nullopt);
  EXPECT_EQ(*secret_names(store()), Strings{});
  EXPECT_EQ(secret_values(store()), Strings{});
  ASSERT_TRUE(delete_secret(store(), "discordToken"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_.parent_path()));
}

TEST_F(SecretsTest, SetCreatesTheFileAndAnotherHandleReadsIt) {
  ASSERT_TRUE(set_secret(store(), "discordToken", "abc.def.ghi"));
  EXPECT_TRUE(fs::exists(path_));
  SecretStore other = secret_store(path_, std::make_shared<FakeProtection>());
  EXPECT_EQ(**get_secret(other, "discordToken"), "abc.def.ghi");
  EXPECT_EQ(*get_secret(other, "discordtoken"), std::nullopt);  // exact names
}

TEST_F(SecretsTest, InnerTextIsCompactAndSorted) {
  EXPECT_TRUE(set_secret(store(), "mcp:files:API_KEY", "k1"));
  EXPECT_TRUE(set_secret(store(), "discordToken", "first"));
  EXPECT_TRUE(set_secret(store(), "discordToken", "두 번째 \"값\"\n"));
  EXPECT_EQ(inner(), R"({"discordToken":"두 번째 \"값\"\n","mcp:files:API_KEY":"k1"})");
  EXPECT_EQ(*secret_names(store()), (Strings{"discordToken", "mcp:files:API_KEY"}));
  EXPECT_EQ(secret_values(store()), (Strings{"두 번째 \"값\"\n", "k1"}));

  ASSERT_TRUE(delete_secret(store(), "discordToken"));
  ASSERT_TRUE(delete_secret(store(), "mcp:files:API_KEY"));
  EXPECT_EQ(inner(), "{}");
}

TEST_F(SecretsTest, DeletingAnAbsentNameLeavesTheFileUntouched) {
  ASSERT_TRUE(set_secret(store(), "a", "1"));
  std::string before = read_text(path_);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path_, old_time);
  ASSERT_TRUE(delete_secret(store(), "b"));
  EXPECT_EQ(read_text(path_), before);
  EXPECT_EQ(fs::last_write_time(path_), old_time);
}

TEST_F(SecretsTest, NonStringMembersAreKeptButNotSecrets) {
  write_inner(R"({"n": 8.0, "list": [1, -2], "s": "v"})");
  EXPECT_EQ(*get_secret(store(), "n"), std::nullopt);
  EXPECT_EQ(*secret_names(store()), (Strings{"list", "n", "s"}));
  EXPECT_EQ(secret_values(store()), Strings{"v"});
  ASSERT_TRUE(set_secret(store(), "t", "w"));
  EXPECT_EQ(inner(), R"({"list":[1,-2],"n":8.0,"s":"v","t":"w"})");
}

TEST_F(SecretsTest, DamagedInnerText) {
  for (std::string_view text : {"[]", "null", "\"x\"", "{} {}", "{\"a\":", "", "{\"a\":\"b\"} x"}) {
    write_inner(text);
    std::string before = read_text(path_);
    EXPECT_EQ(get_secret(store(), "a").error(), "the secrets file is damaged") << text;
    EXPECT_EQ(secret_names(store()).error(), "the secrets file is damaged");
    EXPECT_EQ(set_secret(store(), "a", "b").error(), "the secrets file is damaged");
    EXPECT_EQ(delete_secret(store(), "a").error(), "the secrets file is damaged");
    EXPECT_EQ(secret_values(store()), Strings{});
    EXPECT_EQ(read_text(path_), before) << "a damaged file is never replaced";
  }
  write_inner("  {\"a\":\"b\"}\n ");
  EXPECT_EQ(**get_secret(store(), "a"), "b");
}

TEST_F(SecretsTest, ForeignFileCannotBeDecrypted) {
  const std::string msg = "could not decrypt the secrets (another Windows user or PC?)";
  ASSERT_TRUE(set_secret(secret_store(path_, std::make_shared<FakeProtection>("user2:")), "a",
                         "secret-of-user-2"));
  std::string before = read_text(path_);
  EXPECT_EQ(get_secret(store(), "a").error(), msg);
  EXPECT_EQ(secret_names(store()).error(), msg);
  EXPECT_EQ(set_secret(store(), "b", "c").error(), msg);
  EXPECT_EQ(delete_secret(store(), "a").error(), msg);
  EXPECT_EQ(secret_values(store()), Strings{});
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(SecretsTest, ReadFailures) {
  fs::create_directories(path_);  // a folder where the file should be
  auto r = get_secret(store(), "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not read the secrets: ")) << r.error();
  EXPECT_EQ(secret_values(store()), Strings{});
  fs::remove(path_);

  if (geteuid() != 0) {
    ASSERT_TRUE(set_secret(store(), "a", "b"));
    fs::permissions(path_, fs::perms::none);
    r = get_secret(store(), "a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not read the secrets: ")) << r.error();
  }
}

TEST_F(SecretsTest, FailedProtectOrWriteLeavesTheFile) {
  ASSERT_TRUE(set_secret(store(), "a", "1"));
  std::string before = read_text(path_);
  fake_->fail_protect = true;
  EXPECT_EQ(set_secret(store(), "a", "2").error(), "could not encrypt the secrets");
  EXPECT_EQ(read_text(path_), before);
  fake_->fail_protect = false;

  // A folder that others may write into is refused for the write.
  fs::permissions(path_.parent_path(), fs::perms::others_write, fs::perm_options::add);
  auto w = set_secret(store(), "a", "3");
  fs::permissions(path_.parent_path(), fs::perms::others_write, fs::perm_options::remove);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("could not write the secrets: ")) << w.error();
  EXPECT_GT(w.error().size(), std::string("could not write the secrets: ").size());
  EXPECT_EQ(read_text(path_), before);
  EXPECT_EQ(**get_secret(store(), "a"), "1");
}

// The secrets file is the user's alone from the moment it exists, whatever
// the umask, and a rewrite narrows a file that an older version left open.
TEST_F(SecretsTest, TheFileIsPrivateFromItsCreation) {
  ::mode_t old_mask = ::umask(022);
  auto made = set_secret(store(), "a", "1");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the config folder";

  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  ASSERT_TRUE(set_secret(store(), "a", "2"));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretsTest, InvalidUtf8ValueIsRefused) {
  auto r = set_secret(store(), "a", "\xFF\xFE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the secret is not valid UTF-8 text");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SecretsTest, ConcurrentChangesAreNotLost) {
  constexpr int kThreads = 6;
  constexpr int kEach = 12;
  ASSERT_TRUE(set_secret(store(), "keep", "x"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own handle, as separate callers do.
      SecretStore mine = secret_store(path_, fake_);
      for (int i = 0; i < kEach; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!set_secret(mine, name, name)) ++failures;
        if (i % 3 == 2 && !delete_secret(mine, name)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto names = secret_names(store());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u + kThreads * (kEach - kEach / 3));
  EXPECT_EQ(**get_secret(store(), "keep"), "x");
  EXPECT_EQ(**get_secret(store(), "t3-4"), "t3-4");
  EXPECT_EQ(*get_secret(store(), "t3-5"), std::nullopt);
}

TEST(MaskSecret, LastFourCharacters) {
  struct Case {
    std::string text, masked;
  };
  const Case cases[] = {
      {"abcdefgh", "••••efgh"},
      {"0123456789", "••••6789"},
      {"abc", "••••abc"},
      {"", "••••"},
      {"가나다라마바", "••••다라마바"},
      {"token😀", "••••ken😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret(c.text), c.masked) << c.text;
}

// The libsodium protection with a key file of its own.
class SodiumProtectionTest : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    key_ = root_ / "config-home" / "HalvikBot" / "secret.key";
  }
  fs::path key_;
};

TEST_F(SodiumProtectionTest, RoundTripThroughTheStore) {
  auto protection =
      std::make_shared<SodiumDataProtection>(root_ / "cfg" / "HalvikBot" / "secret.key");
  SecretStore s = secret_store(path_, protection);
  EXPECT_EQ(*get_secret(s, "discordToken"), std::nullopt);
  EXPECT_FALSE(fs::exists(protection->key_file())) << "reading makes no key";

  ASSERT_TRUE(set_secret(s, "discordToken", "MTIzNDU2.Nzg5MDEy.tokenvalue-of-the-bot"));
  ASSERT_TRUE(set_secret(s, "mcp:files:API_KEY", "키-값"));
  std::string blob = read_text(path_);
  EXPECT_EQ(blob.find("tokenvalue"), std::string::npos) << "the file must not hold plain text";
  EXPECT_EQ(blob.find("discordToken"), std::string::npos);

  SecretStore again =
      secret_store(path_, std::make_shared<SodiumDataProtection>(protection->key_file()));
  EXPECT_EQ(**get_secret(again, "discordToken"), "MTIzNDU2.Nzg5MDEy.tokenvalue-of-the-bot");
  EXPECT_EQ(secret_values(again), (Strings{"MTIzNDU2.Nzg5MDEy.tokenvalue-of-the-bot", "키-값"}));
}

TEST_F(SodiumProtectionTest, KeyFileIsPrivate) {
  SodiumDataProtection p(key_);
  ASSERT_TRUE(p.protect("x"));
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, geteuid());
  // Only the key is left in its folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(key_.parent_path()), fs::directory_iterator()), 1);
  // A second protect uses the same key.
  std::string key_bytes = read_text(key_);
  ASSERT_TRUE(p.protect("y"));
  EXPECT_EQ(read_text(key_), key_bytes);
}

TEST_F(SodiumProtectionTest, AnotherKeyCannotDecrypt) {
  SecretStore mine = secret_store(path_, std::make_shared<SodiumDataProtection>(key_));
  ASSERT_TRUE(set_secret(mine, "discordToken", "value-1"));
  SecretStore other =
      secret_store(path_, std::make_shared<SodiumDataProtection>(root_ / "other" / "secret.key"));
  const std::string msg = "could not decrypt the secrets (another Windows user or PC?)";
  // No key at all for the other user, then a key of its own.
  EXPECT_EQ(get_secret(other, "discordToken").error(), msg);
  ASSERT_TRUE(SodiumDataProtection(root_ / "other" / "secret.key").protect("make a key"));
  EXPECT_EQ(get_secret(other, "discordToken").error(), msg);
  EXPECT_EQ(set_secret(other, "x", "y").error(), msg);
  EXPECT_EQ(secret_values(other), Strings{});
  EXPECT_EQ(**get_secret(mine, "discordToken"), "value-1");
}

TEST_F(SodiumProtectionTest, ChangedOrCutBlobsAreRefused) {
  SodiumDataProtection p(key_);
  auto blob = p.protect("{\"a\":\"b\"}");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*p.unprotect(*blob), "{\"a\":\"b\"}");
  std::string flipped = *blob;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_FALSE(p.unprotect(flipped));
  EXPECT_FALSE(p.unprotect(blob->substr(0, blob->size() - 1)));
  EXPECT_FALSE(p.unprotect(""));
  EXPECT_FALSE(p.unprotect(std::string(39, 'x')));
  // Two blobs of the same text differ (fresh nonce every time).
  EXPECT_NE(*p.protect("same"), *p.protect("same"));
  // An empty text round-trips.
  EXPECT_EQ(*p.unprotect(*p.protect("")), "");
}

TEST_F(SodiumProtectionTest, DamagedKeyFileIsAnError) {
  fs::create_directories(key_.parent_path());
  std::ofstream(key_, std::ios::binary) << "short";
  SodiumDataProtection p(key_);
  EXPECT_FALSE(p.protect("x"));
  EXPECT_EQ(read_text(key_), "short") << "a damaged key is never replaced";
}

// Whoever can read the key can read the secrets: a key file that others may
// use, or that belongs to someone else, is refused with the reason.
TEST_F(SodiumProtectionTest, AKeyFileOthersCanReachIsRefused) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool other_owner;
    const char* error_part;
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  std::vector<Case> cases = {
      {"readable by all", rw | fs::perms::group_read | fs::perms::others_read, false,
       "other users may read or change the key file"},
      {"readable by the group", rw | fs::perms::group_read, false,
       "other users may read or change the key file"},
      {"writable by others", rw | fs::perms::others_write, false, "(mode 602)"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's", rw, true, "belongs to another user (uid 54321)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(key_.parent_path());
    SodiumDataProtection p(key_);
    auto blob = p.protect("x");
    ASSERT_TRUE(blob) << blob.error();
    const std::string key_bytes = read_text(key_);
    fs::permissions(key_, c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(key_.c_str(), 54321, 54321), 0);
    }
    auto sealed = p.protect("y");
    auto opened = p.unprotect(*blob);
    ASSERT_FALSE(sealed);
    ASSERT_FALSE(opened);
    EXPECT_NE(sealed.error().find(c.error_part), std::string::npos) << sealed.error();
    EXPECT_NE(opened.error().find(key_.string()), std::string::npos) << opened.error();
    EXPECT_EQ(read_text(key_), key_bytes) << "the key is kept for the user to repair";
  }
}

// The key's folder too: whoever may write into it could put a key of theirs
// in place of the user's.
TEST_F(SodiumProtectionTest, AKeyFolderOthersMayWriteIsRefused) {
  SodiumDataProtection p(key_);
  auto blob = p.protect("x");
  ASSERT_TRUE(blob) << blob.error();
  fs::permissions(key_.parent_path(), fs::perms::others_write, fs::perm_options::add);
  auto opened = p.unprotect(*blob);
  ASSERT_FALSE(opened);
  EXPECT_NE(
      opened.error().find("other users may write to the folder " + key_.parent_path().string()),
      std::string::npos)
      << opened.error();
  // A new key is not made in such a folder either.
  fs::remove(key_);
  auto made = p.protect("y");
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(key_));
  fs::permissions(key_.parent_path(), fs::perms::others_write, fs::perm_options::remove);
  EXPECT_TRUE(p.protect("z"));
}

TEST_F(SodiumProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto b = SodiumDataProtection(key_).protect("text" + std::to_string(i));
      if (b) blobs[i] = *b;
    });
  }
  for (auto& t : threads) t.join();
  SodiumDataProtection p(key_);
  for (size_t i = 0; i < blobs.size(); ++i) {
    auto plain = p.unprotect(blobs[i]);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, "text" + std::to_string(i));
  }
}

TEST_F(SodiumProtectionTest, UserKeyLivesInTheConfigFolder) {
  fs::path config = root_ / "xdg";
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto key = user_secret_key_path();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, config / "HalvikBot" / "secret.key");

  SecretStore s = secret_store(path_);  // the user's own protection
  ASSERT_TRUE(set_secret(s, "discordToken", "user-token-123456"));
  EXPECT_TRUE(fs::exists(config / "HalvikBot" / "secret.key"));
  EXPECT_EQ(**get_secret(s, "discordToken"), "user-token-123456");
  // Nothing of the key lies in the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "data")) {
    EXPECT_NE(entry.path().filename(), "secret.key");
  }
}

TEST_F(SecretsTest, StoredValuesReachTheLoggersMasking) {
  ASSERT_TRUE(set_secret(store(), "discordToken", "tok-123456789"));
  ASSERT_TRUE(set_secret(store(), "mcp:files:API_KEY", "sk-abcdef"));
  std::shared_ptr<Logger> logger = new_logger(std::nullopt);
  set_secret_values(*logger, secret_values(store()));
  log_to(*logger, LogLevel::info, "app", "token tok-123456789 and key sk-abcdef in use");
  std::string text = logger->inspect([](const Logger::View& v) { return v.ring.back().text; });
  EXPECT_EQ(text, "token [비밀값] and key [비밀값] in use");

  // After a change the new list replaces the old one.
  ASSERT_TRUE(delete_secret(store(), "mcp:files:API_KEY"));
  set_secret_values(*logger, secret_values(store()));
  log_to(*logger, LogLevel::info, "app", "key sk-abcdef");
  text = logger->inspect([](const Logger::View& v) { return v.ring.back().text; });
  EXPECT_EQ(text, "key sk-abcdef");
}

}  // namespace
}  // namespace halvik::core
