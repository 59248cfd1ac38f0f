// A stand-in for nvidia-smi, installed on the tests' PATH as "nvidia-smi" (a
// copy of this program). It answers the queries the application makes:
//
//   nvidia-smi --query-gpu=<field>[,<field>...] --format=csv,noheader[,nounits]
//
// with the fields uuid, name, utilization.gpu, memory.used, memory.total and
// driver_version, one line per card ("a, b, c"), from gpu-state.json in the
// folder of the program:
//
//   {"gpus": [{"uuid": "GPU-1", "name": "NVIDIA GeForce RTX 4090", "util": 35,
//              "usedMib": 2000, "totalMib": 24576}],
//    "driver": "581.15",     the driver version
//    "exit": 0,              exit code after the answer
//    "garbage": "..."}       printed instead of the answer when set
//
// The fake engine adds its model's memory to "usedMib" of the first card
// while it runs (under gpu-state.json.lock). Without a state file it fails as
// nvidia-smi does without a driver.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(s);
  while (std::getline(in, piece, sep)) out.push_back(piece);
  return out;
}

Json read_state(const fs::path& path) {
  const std::string lock_path = path.string() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_SH);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (lock >= 0) ::close(lock);
  return Json::parse(ss.str(), nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const Json state = read_state(dir / "gpu-state.json");
  if (!state.is_object()) {
    std::cout << "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."
              << std::endl;
    return 9;
  }
  std::vector<std::string> fields;
  bool units = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--query-gpu=", 0) == 0) fields = split(a.substr(12), ',');
    if (a.rfind("--format=", 0) == 0 && a.find("nounits") != std::string::npos) units = false;
  }
  if (fields.empty()) {
    std::cerr << "fake nvidia-smi answers --query-gpu only" << std::endl;
    return 2;
  }
  if (state.contains("garbage")) {
    std::cout << state["garbage"].get<std::string>();
    return state.value("exit", 0);
  }
  const Json gpus = state.value("gpus", Json::array());
  for (const auto& gpu : gpus) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      std::string value;
      if (f == "uuid") {
        value = gpu.value("uuid", "");
      } else if (f == "name") {
        value = gpu.value("name", "");
      } else if (f == "utilization.gpu") {
        value = std::to_string(gpu.value("util", 0)) + (units ? " %" : "");
      } else if (f == "memory.used") {
        value = std::to_string(gpu.value("usedMib", 0LL)) + (units ? " MiB" : "");
      } else if (f == "memory.total") {
        value = std::to_string(gpu.value("totalMib", 0LL)) + (units ? " MiB" : "");
      } else if (f == "driver_version") {
        value = state.value("driver", "");
      } else {
        std::cerr << "Field \"" << f << "\" is not a valid field to query." << std::endl;
        return 2;
      }
      line += (i == 0 ? "" : ", ") + value;
    }
    std::cout << line << "\n";
  }
  std::cout.flush();
  return state.value("exit", 0);
}
