/*
 * Derives the runtime's paths by joining fixed folder names onto the data folder the caller
 * passes, with platform-specific names taken from a table chosen at compile time. The path
 * functions build on one another: an environment's Python lies under venv_dir, the engine's
 * command under orvane_dir. child_env uses the same helpers, so the folders a child is told about
 * agree with these paths.
 */
#include "install/runtime_layout.hpp"

#include "platform/fs.hpp"

namespace halvik::install {

namespace fs = std::filesystem;

namespace {

fs::path runtime(const fs::path& data) { return data / "runtime"; }

std::string text(const fs::path& p) { return platform::path_text(p); }

#ifdef _WIN32
// Designated initializers must keep the field order of RuntimeForms, and a field left out of
// either table would silently become empty or false.
constexpr RuntimeForms kForms{
    .uv_archive = "uv-x86_64-pc-windows-msvc.zip",
    .uv_program = "uv.exe",
    .venv_bin = "Scripts",
    .venv_python = "python.exe",
    .orvane_program = "orvane.cmd",
    .engine_script = "install.ps1",
    .script_shell = "powershell",
    .chrome_archive = "win64/chrome-win64.zip",
    .chrome_folder = "chrome-win64",
    .chrome_program = "chrome.exe",
    .system_browser = false,
    .browser_program = "",
    .browser_package = "",
};
#else
constexpr RuntimeForms kForms{
    .uv_archive = "uv-x86_64-unknown-linux-gnu.tar.gz",
    .uv_program = "uv",
    .venv_bin = "bin",
    .venv_python = "python",
    .orvane_program = "orvane",
    .engine_script = "install.sh",
    .script_shell = "/bin/sh",
    .chrome_archive = "linux64/chrome-linux64.zip",
    .chrome_folder = "chrome-linux64",
    .chrome_program = "chrome",
    .system_browser = true,
    .browser_program = "/usr/bin/chromium",
    .browser_package = "chromium",
};
#endif

fs::path part(std::string_view n) { return fs::path(std::string(n)); }

}  // namespace

const RuntimeForms& runtime_forms() { return kForms; }

fs::path uv_exe_path(const fs::path& data) {
  return runtime(data) / "uv" / part(kForms.uv_program);
}

// `name` has to be relative: joining an absolute path with operator/ would discard the data
// folder.
fs::path venv_dir(const fs::path& data, std::string_view name) {
  return runtime(data) / "venvs" / fs::path(std::string(name));
}

// For the name "a" this gives runtime/venvs/a/Scripts/python.exe on Windows and
// runtime/venvs/a/bin/python elsewhere.
fs::path venv_python(const fs::path& data, std::string_view name) {
  return venv_dir(data, name) / fs::path(std::string(kForms.venv_bin)) /
         fs::path(std::string(kForms.venv_python));
}

fs::path orvane_dir(const fs::path& data) { return runtime(data) / "orvane"; }

fs::path orvane_cmd_path(const fs::path& data) {
  return orvane_dir(data) / "terminal" / "current" / "bin" / part(kForms.orvane_program);
}

// Only joins names, so it returns a path even where system_browser is true.
fs::path chrome_exe_path(const fs::path& data) {
  return runtime(data) / "chrome" / part(kForms.chrome_folder) / part(kForms.chrome_program);
}

fs::path done_marker_path(const fs::path& data, std::string_view component_id) {
  return runtime(data) / ".done" / fs::path(std::string(component_id));
}

EnvList child_env(const fs::path& data) {
  // Set under three names below because Windows programs look at TMP and TEMP, POSIX ones at
  // TMPDIR.
  const fs::path tmp = data / "cache" / "tmp";
  const fs::path orvane = orvane_dir(data);
  return {
      {"UV_CACHE_DIR", text(data / "cache" / "uv")},
      {"UV_PYTHON_INSTALL_DIR", text(runtime(data) / "python")},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {"UV_LINK_MODE", "copy"},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"HF_HOME", text(data / "models" / "hf")},
      {"NLTK_DATA", text(data / "models" / "nltk")},
      {"TMP", text(tmp)},
      {"TEMP", text(tmp)},
      {"TMPDIR", text(tmp)},
      {"ORVANE_DATA_DIR", text(orvane)},
      {"ORVANE_NO_PATH", "1"},
      {"ORVANE_HOME", text(orvane / "home")},
      {"ORVANE_COMPONENTS_DIR", text(orvane / "components")},
      {"LOCALAPPDATA", text(orvane / "localappdata")},
      {"APPDATA", text(orvane / "appdata")},
  };
}

}  // namespace halvik::install
