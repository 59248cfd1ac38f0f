#include "discord_client/voice_receiver.hpp"

#include <cstring>

namespace discord_client {

VoiceReceiver::VoiceReceiver(TransportCipher cipher, FrameCryptor* cryptor, Clock clock)
    : cipher_(std::move(cipher)), cryptor_(cryptor), clock_(std::move(clock)) {
  plain_.reserve(1500);
}

std::chrono::steady_clock::time_point VoiceReceiver::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void VoiceReceiver::map_ssrc(std::uint32_t ssrc, std::uint64_t user_id) {
  ssrc_users_[ssrc] = user_id;
}

void VoiceReceiver::forget_user(std::uint64_t user_id) {
  for (auto it = ssrc_users_.begin(); it != ssrc_users_.end();) {
    if (it->second == user_id) {
      held_.erase(it->first);
      it = ssrc_users_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::uint64_t> VoiceReceiver::user_of(std::uint32_t ssrc) const {
  auto it = ssrc_users_.find(ssrc);
  if (it == ssrc_users_.end()) return std::nullopt;
  return it->second;
}

void VoiceReceiver::process(std::span<const std::uint8_t> datagram, const Sink& sink) {
  if (is_rtcp(datagram)) {
    ++stats_.rtcp;
    return;
  }
  auto header = parse_rtp_header(datagram);
  if (!header || header->payload_type != kOpusPayloadType) {
    ++stats_.not_voice;
    return;
  }
  if (datagram.size() < header->unencrypted_size + kTransportTagSize + kTransportNonceSuffixSize) {
    ++stats_.malformed;
    return;
  }
  if (!cipher_.open(datagram, header->unencrypted_size, plain_)) {
    ++stats_.auth_failed;
    return;
  }
  // The decrypted part starts with the extension body, then the payload,
  // then the padding whose count is the last byte.
  const std::size_t body = plain_.size() - header->unencrypted_size;
  std::size_t payload_offset = 0;
  if (header->extension) {
    const std::size_t ext_body = 4u * header->extension_words;
    if (ext_body > body) {
      ++stats_.malformed;
      return;
    }
    payload_offset = 4 + ext_body;
  }
  std::size_t pad = 0;
  const std::size_t after_ext = body - (payload_offset ? payload_offset - 4 : 0);
  if (header->padding) {
    if (after_ext == 0) {
      ++stats_.malformed;
      return;
    }
    pad = plain_.back();
    if (pad == 0 || pad > after_ext) {
      ++stats_.malformed;
      return;
    }
  }
  if (after_ext - pad == 0) {
    ++stats_.malformed;
    return;
  }
  // Frames held for this SSRC go first; while some are still held, a newer
  // frame waits behind them instead of overtaking.
  if (auto it = held_.find(header->ssrc); it != held_.end() && !it->second.empty()) {
    release(it->second, sink);
    if (!it->second.empty()) {
      hold(plain_, *header, payload_offset, pad);
      return;
    }
  }
  if (!deliver(plain_, *header, payload_offset, pad, sink, false)) {
    hold(plain_, *header, payload_offset, pad);
  }
}

void VoiceReceiver::release(std::deque<Held>& queue, const Sink& sink) {
  const auto cutoff = now() - kHeldFrameLifetime;
  while (!queue.empty()) {
    Held& h = queue.front();
    if (h.at < cutoff) {
      ++stats_.e2ee_dropped;
      queue.pop_front();
      continue;
    }
    if (!deliver(h.packet, h.header, h.payload_offset, h.payload_end_pad, sink, true)) break;
    queue.pop_front();
  }
}

bool VoiceReceiver::deliver(std::span<const std::uint8_t> packet, const RtpHeader& header,
                            std::size_t payload_offset, std::size_t payload_end_pad,
                            const Sink& sink, bool from_hold) {
  RtpPacket event;
  event.header = header;
  event.user_id = user_of(header.ssrc);
  event.packet = packet;
  event.payload_offset = payload_offset;
  event.payload_end_pad = payload_end_pad;
  if (cryptor_ == nullptr) {
    ++stats_.delivered;
    sink(event);
    return true;
  }
  switch (cryptor_->decrypt(event.user_id, header.ssrc, event.opus(), e2ee_out_)) {
    case FrameOutcome::kOk:
      break;
    case FrameOutcome::kHold:
      return false;  // the caller keeps (or keeps holding) the frame
    case FrameOutcome::kDrop:
      ++stats_.e2ee_dropped;
      return true;
  }
  // Rebuild the packet around the frame the cryptor gave back; padding is
  // not carried over.
  const std::size_t prefix = kRtpFixedHeaderSize + 4u * header.csrc_count + payload_offset;
  rebuilt_.resize(prefix + e2ee_out_.size());
  std::memcpy(rebuilt_.data(), packet.data(), prefix);
  if (!e2ee_out_.empty()) std::memcpy(rebuilt_.data() + prefix, e2ee_out_.data(), e2ee_out_.size());
  rebuilt_[0] &= static_cast<std::uint8_t>(~0x20);
  event.header.padding = false;
  event.packet = rebuilt_;
  event.payload_end_pad = 0;
  ++stats_.delivered;
  sink(event);
  return true;
}

void VoiceReceiver::hold(std::span<const std::uint8_t> packet, const RtpHeader& header,
                         std::size_t payload_offset, std::size_t payload_end_pad) {
  auto& queue = held_[header.ssrc];
  const auto cutoff = now() - kHeldFrameLifetime;
  while (!queue.empty() && queue.front().at < cutoff) {
    queue.pop_front();
    ++stats_.e2ee_dropped;
  }
  if (queue.size() >= kHeldFramesPerSsrc) {
    queue.pop_front();
    ++stats_.e2ee_dropped;
  }
  queue.push_back(Held{std::vector<std::uint8_t>(packet.begin(), packet.end()), header,
                       payload_offset, payload_end_pad, now()});
  ++stats_.held;
}

void VoiceReceiver::retry_held(const Sink& sink) {
  for (auto& [ssrc, queue] : held_) release(queue, sink);
}

}  // namespace discord_client
