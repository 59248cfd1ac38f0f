#pragma once

// PublicMessage and PrivateMessage protection.

#include <functional>

#include "discord_client/mls/key_schedule.hpp"
#include "discord_client/mls/messages.hpp"

namespace discord_client::mls {

// Signs the content (public framing) and adds the membership tag for member senders.
PublicMessage protect_public(FramedContent content, const Bytes& sig_priv,
                             const GroupContext& context, const Bytes& membership_key,
                             const Bytes& confirmation_tag = {});
// Checks the membership tag (member senders) and the signature.
Result<void> verify_public(const PublicMessage& msg, const Bytes& sig_pub,
                           const GroupContext& context, const Bytes& membership_key);

// Content from a member whose leaf is inside the secret tree.
Result<PrivateMessage> protect_private(FramedContent content, const Bytes& sig_priv,
                                       const GroupContext& context, const Bytes& sender_data_secret,
                                       SecretTree& secret_tree, size_t padding = 0,
                                       const Bytes& confirmation_tag = {});
// Decrypts and verifies; signature_key gives a member's signature key by leaf.
Result<AuthenticatedContent> unprotect_private(
    const PrivateMessage& msg, const GroupContext& context, const Bytes& sender_data_secret,
    SecretTree& secret_tree, const std::function<const Bytes*(uint32_t)>& signature_key);

}  // namespace discord_client::mls
