#pragma once

// Worker event routing: the single consumer of the voice worker link's
// events. Transcripts become conversation events, synthesized speech feeds
// the speech queue, note and schedule actions are answered on the spot, chat
// and screen actions get tasks of their own, reply texts go to a waiting
// scheduled task or to the conversation task, and every worker connection
// learns the Discord state again.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conversation/events.hpp"
#include "worker/worker_client.hpp"

namespace halvik::discord {

struct DiscordCore;

// The task body: handles each event to completion, in arrival order, until
// the link's channel closes or the core is gone.
boost::asio::awaitable<void> worker_event_task(std::weak_ptr<DiscordCore> core,
                                               std::shared_ptr<worker::WorkerEventReceiver> events);

// Handles one event (the task's step, without waiting).
void route_worker_event(const std::shared_ptr<DiscordCore>& core, worker::WorkerEvent event);

void remember_utterance(DiscordCore& core, const std::string& speaker, uint32_t utt);
std::optional<conversation::UtteranceInfo> utterance_info(DiscordCore& core,
                                                          const std::string& speaker, uint32_t utt);
void forward_final(DiscordCore& core, const worker::Final& final);

}  // namespace halvik::discord
