/*
 * Pins the exact paths and the child environment that the install code derives from a data folder.
 * Each result is compared as a whole value, so a renamed folder or a moved file shows up here at
 * once. The folder name holds Korean letters and a space, so the tests fail if either gets escaped
 * or split.
 */
#include "install/runtime_layout.hpp"

#include <gtest/gtest.h>

namespace halvik::install {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeLayoutTest, PathsUnderTheDataFolder) {
  const fs::path data = "/data/할 빅";
  EXPECT_EQ(uv_exe_path(data), data / "runtime" / "uv" / "uv");
  EXPECT_EQ(venv_dir(data, "worker"), data / "runtime" / "venvs" / "worker");
  EXPECT_EQ(venv_python(data, "melo"), data / "runtime" / "venvs" / "melo" / "bin" / "python");
  EXPECT_EQ(orvane_dir(data), data / "runtime" / "orvane");
  EXPECT_EQ(orvane_cmd_path(data),
            data / "runtime" / "orvane" / "terminal" / "current" / "bin" / "orvane");
  EXPECT_EQ(chrome_exe_path(data), data / "runtime" / "chrome" / "chrome-linux64" / "chrome");
  EXPECT_EQ(done_marker_path(data, "uv"), data / "runtime" / ".done" / "uv");
  // An id with a space becomes the file name as it is.
  EXPECT_EQ(done_marker_path(data, "odd id"), data / "runtime" / ".done" / "odd id");
}

TEST(RuntimeLayoutTest, ChildEnvironmentInItsFixedOrder) {
  const fs::path data = "/data/할 빅";
  const std::string d = "/data/할 빅";
  EnvList expected = {
      {"UV_CACHE_DIR", d + "/cache/uv"},
      {"UV_PYTHON_INSTALL_DIR", d + "/runtime/python"},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {"UV_LINK_MODE", "copy"},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"HF_HOME", d + "/models/hf"},
      {"NLTK_DATA", d + "/models/nltk"},
      {"TMP", d + "/cache/tmp"},
      {"TEMP", d + "/cache/tmp"},
      {"TMPDIR", d + "/cache/tmp"},
      {"ORVANE_DATA_DIR", d + "/runtime/orvane"},
      {"ORVANE_NO_PATH", "1"},
      {"ORVANE_HOME", d + "/runtime/orvane/home"},
      {"ORVANE_COMPONENTS_DIR", d + "/runtime/orvane/components"},
      {"LOCALAPPDATA", d + "/runtime/orvane/localappdata"},
      {"APPDATA", d + "/runtime/orvane/appdata"},
  };
  // The lists are compared pair by pair, so a changed order or an extra pair fails just as a wrong
  // value does.
  EXPECT_EQ(child_env(data), expected);
}

TEST(RuntimeLayoutTest, BytesWithoutTextFormBecomeReplacementCharacters) {
  const fs::path data = std::string("/data/\xFF");
  auto env = child_env(data);
  // The byte FF cannot occur in UTF-8, so the text form carries U+FFFD (EF BF BD) in its place.
  // Index 0 is UV_CACHE_DIR by the order fixed above.
  EXPECT_EQ(env[0].second, "/data/\xEF\xBF\xBD/cache/uv");
  // The path operations keep the exact bytes.
  EXPECT_EQ(uv_exe_path(data).string(), "/data/\xFF/runtime/uv/uv");
}

}  // namespace
}  // namespace halvik::install
