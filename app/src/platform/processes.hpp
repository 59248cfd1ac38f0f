#pragma once

// Facts about running processes: a process's program file, every program
// that runs, and whether a process still runs. Read from /proc here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvik::platform {

// The full path of the program file of process `pid`, or none when it cannot
// be read (no such process, no right to look).
std::optional<std::string> process_image_path(uint32_t pid);

// The program paths of every running process that can be read.
std::vector<std::string> running_process_paths();

// Whether process `pid` exists and has not ended (a zombie has ended).
bool is_process_running(uint32_t pid);

}  // namespace halvik::platform
