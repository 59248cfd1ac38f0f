#pragma once

// The eight runtime components in install order: uv, worker_env, melo_env,
// stt_model, tts_model, orvane, browser, settings. Each later one relies on
// the earlier ones being installed.

#include <filesystem>
#include <string>

#include "install/download.hpp"
#include "install/installer.hpp"
#include "install/runtime_layout.hpp"

namespace halvik::install {

// Where the components fetch from and what they check the files against:
// settings of the installer (tests point them at loopback servers). A
// digest left empty is taken from the ".sha256" file its publisher posts
// beside the download; a digest set here is used instead.
struct InstallSources {
  // uv's release downloads; the path /astral-sh/uv/releases/download/... follows.
  std::string uv_host = "https://github.com";
  std::string uv_version = "0.11.20";
  // The SHA-256 of this platform's uv archive of that version.
  std::string uv_sha256;
  // The PyTorch wheel index host (path /whl/cu128) and the MeloTTS code host.
  std::string pytorch_host = "https://download.pytorch.org";
  std::string melotts_host = "https://github.com";
  // The engine's install script for this platform, pinned to one release
  // and checked against its SHA-256 before it runs.
  std::string engine_host = "https://github.com";
  std::string engine_release = "v1.0.0";
  std::string engine_script_sha256;
  // Chrome for Testing's public storage (path /chrome-for-testing-public/...).
  std::string chrome_host = "https://storage.googleapis.com";
  std::string chrome_version = "157.0.8103.78";
  std::string chrome_sha256;
  // The program that runs the engine's install script.
  std::string script_shell = std::string(runtime_forms().script_shell);
  // Where the system provides the bot browser: its program.
  std::filesystem::path browser_program = std::string(runtime_forms().browser_program);
  DownloadLimits limits;
};

// The installer's settings of this process: the built-in addresses, or, with
// HALVIK_INSTALL_SOURCE set to an https address (or an http one on the
// loopback host), that address in place of every host.
InstallSources install_sources();

ComponentList component_list(const InstallSources& sources = InstallSources{});

// The uv archive's address, the PyTorch CUDA index and the MeloTTS archive.
std::string uv_archive_url(const InstallSources& sources);
std::string pytorch_index_url(const InstallSources& sources);
std::string melotts_archive_url(const InstallSources& sources);
std::string chrome_archive_url(const InstallSources& sources);
std::string engine_script_url(const InstallSources& sources);

// Writes the voiceWorker section {python, cwd, args} of settings.json under
// the process-wide settings-file lock. Errors:
//   "설정 파일을 읽지 못했습니다: {}"   "voiceWorker가 객체가 아닙니다"
//   the operating system's text when the file cannot be written.
Result<void> apply_settings_step(const std::filesystem::path& settings_json,
                                 const StepContext& context);

}  // namespace halvik::install
