// A stand-in for the installer's outside programs, chosen by the name it is
// started under: "uv" (venv, pip, --version, cache clean), "python" (any
// script) and anything else as the engine's install-script runner, which
// makes ORVANE_DATA_DIR/terminal/current/bin/orvane. A venv gets bin/python:
// a copy of this program, or of the file named by FAKE_TOOL_PYTHON. Every
// run appends "name<TAB>arg<TAB>arg..." to the file named by FAKE_TOOL_LOG.
// FAKE_TOOL_FAIL=<text>: a command line holding it exits with 3.
// FAKE_TOOL_HANG=<text>: a command line holding it sleeps for a minute.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = name;
  for (const auto& a : args) line += "\t" + a;
  if (const char* log = std::getenv("FAKE_TOOL_LOG")) {
    std::ofstream(log, std::ios::app) << line << "\n";
  }
  if (const char* fail = std::getenv("FAKE_TOOL_FAIL");
      fail && *fail && line.find(fail) != std::string::npos) {
    std::fprintf(stderr, "boom: %s\n", fail);
    return 3;
  }
  if (const char* hang = std::getenv("FAKE_TOOL_HANG");
      hang && *hang && line.find(hang) != std::string::npos) {
    std::printf("working\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (name == "uv") {
    if (!args.empty() && args[0] == "--version") {
      std::printf("uv 0.11.20\n");
      return 0;
    }
    if (args.size() >= 5 && args[0] == "venv") {
      const fs::path bin = fs::path(args[4]) / "bin";
      fs::create_directories(bin);
      const char* python = std::getenv("FAKE_TOOL_PYTHON");
      fs::copy_file(python && *python ? python : "/proc/self/exe", bin / "python",
                    fs::copy_options::overwrite_existing);
      fs::permissions(bin / "python", fs::perms::owner_all, fs::perm_options::add);
      std::printf("Creating virtual environment at: %s\n", args[4].c_str());
      return 0;
    }
    std::printf("Resolved %zu packages\n", args.size());
    return 0;
  }
  if (name == "python") {
    std::printf("python ok\n");
    return 0;
  }
  if (const char* data = std::getenv("ORVANE_DATA_DIR")) {
    const fs::path bin = fs::path(data) / "terminal" / "current" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "orvane") << "#!/bin/sh\n";
  }
  std::printf("engine installed\n");
  return 0;
}
