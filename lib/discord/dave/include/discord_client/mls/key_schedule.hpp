#pragma once

// The epoch key schedule, the exporter and the secret tree with its hash
// ratchets.

#include <map>
#include <optional>

#include "discord_client/mls/messages.hpp"

namespace discord_client::mls {

struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes epoch_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes epoch_authenticator;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes init_secret;  // init secret of the next epoch

  // From the previous epoch's init secret and this epoch's commit secret.
  static EpochSecrets derive(const Bytes& init_secret, const Bytes& commit_secret,
                             const Bytes& psk_secret, const Bytes& group_context);
  // From a joiner secret (Welcome).
  static EpochSecrets from_joiner(const Bytes& joiner_secret, const Bytes& psk_secret,
                                  const Bytes& group_context);
  Bytes export_secret(std::string_view label, const Bytes& context, size_t length) const;
};

Bytes welcome_key(const Bytes& welcome_secret);
Bytes welcome_nonce(const Bytes& welcome_secret);

// The PSK secret from the PSKs of a commit or welcome, in order.
struct PskInput {
  PreSharedKeyId id;
  Bytes secret;
};
Bytes psk_secret(const std::vector<PskInput>& psks);

struct KeyAndNonce {
  Bytes key;
  Bytes nonce;
};

// One sender's ratchet: keys for a generation, ratcheting forward and keeping
// skipped generations until used.
class HashRatchet {
 public:
  HashRatchet() = default;
  explicit HashRatchet(Bytes secret) : next_secret_(std::move(secret)) {}
  // Consumes the generation; an error for one already used or more than
  // 1024 ahead.
  Result<KeyAndNonce> get(uint32_t generation);
  KeyAndNonce next(uint32_t* generation);  // for sending
  uint32_t next_generation() const { return next_generation_; }

 private:
  KeyAndNonce ratchet_to(uint32_t generation);

  Bytes next_secret_;
  uint32_t next_generation_ = 0;
  std::map<uint32_t, KeyAndNonce> cache_;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const Bytes& encryption_secret, uint32_t n_leaves);
  // A leaf's ratchets; null for a leaf outside the tree.
  HashRatchet* handshake(uint32_t leaf);
  HashRatchet* application(uint32_t leaf);

 private:
  std::pair<HashRatchet, HashRatchet>* ratchets(uint32_t leaf);
  Bytes secret_for_leaf(uint32_t leaf) const;
  Bytes root_secret_;
  uint32_t n_leaves_ = 0;
  std::map<uint32_t, std::pair<HashRatchet, HashRatchet>> ratchets_;
};

// Sender data key and nonce for a PrivateMessage ciphertext sample.
KeyAndNonce sender_data_key(const Bytes& sender_data_secret, const Bytes& ciphertext);

}  // namespace discord_client::mls
