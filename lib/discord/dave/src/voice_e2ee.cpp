#include "discord_client/dave/voice_e2ee.hpp"

#include <nlohmann/json.hpp>

namespace discord_client::dave {

VoiceE2ee::VoiceE2ee(const VoiceE2eeContext& context, std::shared_ptr<VoiceGatewayLink> link,
                     Session::ClockFn clock)
    : session_(context.user_id, context.channel_id, std::move(clock)),
      link_(std::move(link)),
      max_version_(std::min(context.max_dave_protocol_version, kMaxProtocolVersion)) {}

std::string VoiceE2ee::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

void VoiceE2ee::deliver(Result<std::vector<Outbound>> r, bool keys_may_have_changed) {
  // Sent outside the lock: the link may call back into the cryptor.
  if (!r) {
    std::lock_guard lock(mu_);
    last_error_ = r.error();
  } else {
    for (auto& o : *r) {
      if (o.json)
        link_->send_json(o.opcode, (*o.json)["d"]);
      else if (!o.binary.empty())
        link_->send_binary(o.opcode, std::span<const uint8_t>(o.binary).subspan(1));
    }
  }
  if (keys_may_have_changed) link_->retry_held_frames();
}

void VoiceE2ee::on_session_description(int dave_protocol_version) {
  std::vector<Outbound> out;
  {
    std::lock_guard lock(mu_);
    enabled_ = max_version_ > 0;
    out = session_.on_select_protocol_ack(std::min(dave_protocol_version, max_version_));
  }
  deliver(std::move(out), true);
}

void VoiceE2ee::on_clients_connect(const std::vector<std::uint64_t>& user_ids) {
  nlohmann::json ids = nlohmann::json::array();
  for (auto id : user_ids) ids.push_back(std::to_string(id));
  Result<std::vector<Outbound>> r = std::vector<Outbound>{};
  {
    std::lock_guard lock(mu_);
    r = session_.on_json(op::kClientsConnect, {{"user_ids", ids}});
  }
  deliver(std::move(r), false);
}

void VoiceE2ee::on_client_disconnect(std::uint64_t user_id) {
  Result<std::vector<Outbound>> r = std::vector<Outbound>{};
  {
    std::lock_guard lock(mu_);
    r = session_.on_json(op::kClientDisconnect, {{"user_id", std::to_string(user_id)}});
  }
  deliver(std::move(r), false);
}

void VoiceE2ee::on_gateway_json(int op, const nlohmann::json& d) {
  Result<std::vector<Outbound>> r = std::vector<Outbound>{};
  {
    std::lock_guard lock(mu_);
    r = session_.on_json(op, d);
  }
  deliver(std::move(r), true);
}

void VoiceE2ee::on_gateway_binary(int op, std::span<const std::uint8_t> payload) {
  // The session reads the whole message; the driver already took the sequence number.
  Bytes message{0, 0, static_cast<uint8_t>(op)};
  message.insert(message.end(), payload.begin(), payload.end());
  Result<std::vector<Outbound>> r = std::vector<Outbound>{};
  {
    std::lock_guard lock(mu_);
    r = session_.on_binary(message);
  }
  deliver(std::move(r), true);
}

FrameOutcome VoiceE2ee::encrypt(std::uint32_t, std::span<const std::uint8_t> frame,
                                std::vector<std::uint8_t>& out) {
  std::lock_guard lock(mu_);
  if (!enabled_) {
    out.assign(frame.begin(), frame.end());
    return FrameOutcome::kOk;
  }
  return session_.encrypt(frame.data(), frame.size(), out) ? FrameOutcome::kOk
                                                           : FrameOutcome::kHold;
}

FrameOutcome VoiceE2ee::decrypt(std::optional<std::uint64_t> user_id, std::uint32_t,
                                std::span<const std::uint8_t> frame,
                                std::vector<std::uint8_t>& out) {
  Session::FrameResult result;
  std::vector<Outbound> recovery;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) {
      out.assign(frame.begin(), frame.end());
      return FrameOutcome::kOk;
    }
    if (!user_id) return FrameOutcome::kHold;  // the speaker is not known yet
    result = session_.decrypt(*user_id, frame.data(), frame.size(), out);
    recovery = session_.take_recovery();
  }
  // Out of step with the group: report it and ask to be added again.
  if (!recovery.empty()) deliver(std::move(recovery), false);
  switch (result) {
    case Session::FrameResult::ok:
      return FrameOutcome::kOk;
    case Session::FrameResult::hold:
      return FrameOutcome::kHold;
    case Session::FrameResult::drop:
      return FrameOutcome::kDrop;
  }
  return FrameOutcome::kDrop;
}

VoiceE2eeFactory make_voice_e2ee_factory(Session::ClockFn clock) {
  return [clock](const VoiceE2eeContext& context, std::shared_ptr<VoiceGatewayLink> link) {
    return std::make_unique<VoiceE2ee>(context, std::move(link), clock);
  };
}

}  // namespace discord_client::dave
