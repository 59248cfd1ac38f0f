#pragma once

// Where the private runtime lives inside the data folder, and the one
// environment that every child program of the application receives. Pure:
// nothing here touches the disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvik::install {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The names of the runtime's programs and archives on the platform this
// build is for: the one place where they differ between platforms.
struct RuntimeForms {
  // uv's release archive of the platform (a .zip or a .tar.gz) and the name
  // of its program.
  std::string_view uv_archive;
  std::string_view uv_program;
  // An environment's Python: its folder inside the environment and its name.
  std::string_view venv_bin;
  std::string_view venv_python;
  // The engine's command-line tool under terminal/current/bin, its install
  // script in the engine's release and the program that runs the script.
  std::string_view orvane_program;
  std::string_view engine_script;
  std::string_view script_shell;
  // Chrome for Testing's archive (path under the version) and its program
  // inside runtime/chrome. Where the system's browser is used instead, the
  // browser component downloads nothing (`system_browser`).
  std::string_view chrome_archive;
  std::string_view chrome_folder;
  std::string_view chrome_program;
  bool system_browser;
  // The system's browser program and the package that brings it.
  std::string_view browser_program;
  std::string_view browser_package;
};

const RuntimeForms& runtime_forms();

std::filesystem::path uv_exe_path(const std::filesystem::path& data_dir);
std::filesystem::path venv_dir(const std::filesystem::path& data_dir, std::string_view name);
std::filesystem::path venv_python(const std::filesystem::path& data_dir, std::string_view name);
std::filesystem::path orvane_dir(const std::filesystem::path& data_dir);
std::filesystem::path orvane_cmd_path(const std::filesystem::path& data_dir);
std::filesystem::path chrome_exe_path(const std::filesystem::path& data_dir);
std::filesystem::path done_marker_path(const std::filesystem::path& data_dir,
                                       std::string_view component_id);

// The 17 (name, value) pairs given to every child, in their fixed order.
EnvList child_env(const std::filesystem::path& data_dir);

}  // namespace halvik::install
