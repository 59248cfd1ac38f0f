#pragma once

// The voice recordings of a date range as one zip archive: the .wav files and
// index.jsonl of every recorded day (recordings/<YYYY-MM-DD>/), and a
// readable transcript, index.txt, with one line per utterance.
//
// The archive is written beside its final name and takes that name only when
// it is complete, so a failed export leaves an earlier archive of the same
// name as it was.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"

namespace date {
class time_zone;
}

namespace halvik::conversation {

// Writes the archive for the days from `from` to `to` (both included) and
// answers the number of .wav files in it. Blocking. Times in the transcript
// are local to `zone` (null: UTC). Errors are the file system's or the zip
// writer's text.
Result<uint64_t> export_voice_transcript(const std::filesystem::path& recordings,
                                         std::chrono::local_days from, std::chrono::local_days to,
                                         const std::filesystem::path& archive,
                                         const date::time_zone* zone);

// The day and path of a recordings entry: a folder named "YYYY-MM-DD" within
// [from, to]; none otherwise.
std::optional<std::pair<std::chrono::local_days, std::filesystem::path>> recording_day_in_range(
    const std::filesystem::directory_entry& entry, std::chrono::local_days from,
    std::chrono::local_days to);

// One transcript line of an index.jsonl value for the day `day`
// ("YYYY-MM-DD"), ending with "\n".
std::string recording_transcript_line(const std::string& day, const base::Json& line,
                                      const date::time_zone* zone);

}  // namespace halvik::conversation
