#pragma once

// A cryptor that, like the end-to-end one, cannot open a frame before it
// knows who sends on the SSRC: it holds such frames and passes the rest.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "discord_client/voice_e2ee.hpp"

namespace discord_client::testing {

class UserKeyedCryptor : public FrameCryptor {
 public:
  FrameOutcome encrypt(std::uint32_t, std::span<const std::uint8_t> f,
                       std::vector<std::uint8_t>& out) override {
    out.assign(f.begin(), f.end());
    return FrameOutcome::kOk;
  }
  FrameOutcome decrypt(std::optional<std::uint64_t> user, std::uint32_t,
                       std::span<const std::uint8_t> f, std::vector<std::uint8_t>& out) override {
    if (!user) return FrameOutcome::kHold;
    out.assign(f.begin(), f.end());
    return FrameOutcome::kOk;
  }
};

}  // namespace discord_client::testing
