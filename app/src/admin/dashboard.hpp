#pragma once

// The dashboard's record of the current run: the bot's Discord tag, the
// voice channel and connection number, live captions (at most 30), the last
// 20 answer timings and the spoken answers under way. Each event of the
// services' event queue changes it; the dashboard command reads a snapshot.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "conversation/conversation_task.hpp"
#include "conversation/events.hpp"
#include "services/control.hpp"

namespace halvik::admin {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr size_t kCaptionsKept = 30;
inline constexpr size_t kTimingsKept = 20;
inline constexpr size_t kMissedShown = 20;

struct Caption {
  std::string speaker;  // user ID in decimal
  std::string name;
  std::string text;
  uint32_t utterance = 0;
  bool final = false;
};

struct Timing {
  std::optional<uint64_t> final_ms;
  std::optional<uint64_t> brain_ms;
  std::optional<uint64_t> voice_ms;
  std::optional<uint64_t> total_ms;
};

struct PendingAnswer {
  std::optional<Instant> replied;
  Instant speech_end;
  Instant transcribed;
  Instant queued;
};

struct DashboardState {
  std::optional<uint64_t> voice_channel;
  std::optional<uint64_t> connection;
  std::deque<Caption> captions;
  std::deque<Timing> timings;
  std::optional<std::string> discord;
  std::map<std::string, PendingAnswer> pending;
};

void apply_dashboard_event(DashboardState& state, const conversation::ConversationEvent& event,
                           Instant now);
base::Json dashboard_snapshot(const DashboardState& state,
                              const std::vector<conversation::MissedRequest>& missed, Instant now);
base::Json missed_json(const std::vector<conversation::MissedRequest>& missed, Instant now);
// "stopped", "starting", "running", "stopping", "failed".
std::string run_state_name(services::ServiceRunState state);

// A fresh, empty run record for the services controller.
std::shared_ptr<services::RunRecord> new_run_record();

}  // namespace halvik::admin
