/*
 * Derives the secrets of one MLS epoch and the message keys below them. EpochSecrets::derive mixes
 * init and commit secrets into a joiner secret and continues in from_joiner, where a new member
 * can start directly. The encryption_secret seeds a SecretTree, which gives each leaf two
 * HashRatchets; these keep state and move forward, so request order matters.
 */
#include "discord_client/mls/key_schedule.hpp"

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/tree_math.hpp"

namespace discord_client::mls {

namespace {
EpochSecrets from_member_secret(EpochSecrets s, const Bytes& member_secret,
                                const Bytes& group_context) {
  // Comes from the member secret, not the epoch secret, so a joiner can open the Welcome before
  // knowing group_context.
  s.welcome_secret = derive_secret(member_secret, "welcome");
  s.epoch_secret = expand_with_label(member_secret, "epoch", group_context, kHashLen);
  const Bytes& e = s.epoch_secret;
  s.sender_data_secret = derive_secret(e, "sender data");
  s.encryption_secret = derive_secret(e, "encryption");
  s.exporter_secret = derive_secret(e, "exporter");
  s.external_secret = derive_secret(e, "external");
  s.confirmation_key = derive_secret(e, "confirm");
  s.membership_key = derive_secret(e, "membership");
  s.resumption_psk = derive_secret(e, "resumption");
  s.epoch_authenticator = derive_secret(e, "authentication");
  s.init_secret = derive_secret(e, "init");
  return s;
}
}  // namespace

EpochSecrets EpochSecrets::derive(const Bytes& init_secret, const Bytes& commit_secret,
                                  const Bytes& psk_secret, const Bytes& group_context) {
  Bytes joiner =
      expand_with_label(extract(init_secret, commit_secret), "joiner", group_context, kHashLen);
  return from_joiner(joiner, psk_secret, group_context);
}

EpochSecrets EpochSecrets::from_joiner(const Bytes& joiner_secret, const Bytes& psk_secret,
                                       const Bytes& group_context) {
  EpochSecrets s;
  s.joiner_secret = joiner_secret;
  // An empty psk_secret becomes kHashLen zero bytes, which psk_secret() also returns for an empty
  // list, so both forms give the same epoch.
  Bytes member = extract(joiner_secret, psk_secret.empty() ? Bytes(kHashLen, 0) : psk_secret);
  return from_member_secret(std::move(s), member, group_context);
}

Bytes EpochSecrets::export_secret(std::string_view label, const Bytes& context,
                                  size_t length) const {
  return expand_with_label(derive_secret(exporter_secret, label), "exported", hash(context),
                           length);
}

Bytes welcome_key(const Bytes& welcome_secret) {
  return expand_with_label(welcome_secret, "key", {}, kKeyLen);
}
Bytes welcome_nonce(const Bytes& welcome_secret) {
  return expand_with_label(welcome_secret, "nonce", {}, kNonceLen);
}

// Chains the PSKs in list order. Each label holds id, position and count: for two PSKs the labels
// end in (0, 2) and (1, 2), so reordering changes the result.
Bytes psk_secret(const std::vector<PskInput>& psks) {
  Bytes secret(kHashLen, 0);
  for (size_t i = 0; i < psks.size(); ++i) {
    Writer label;
    psks[i].id.encode(label);
    label.u16(static_cast<uint16_t>(i));
    label.u16(static_cast<uint16_t>(psks.size()));
    Bytes input =
        expand_with_label(extract({}, psks[i].secret), "derived psk", label.bytes(), kHashLen);
    secret = extract(input, secret);
  }
  return secret;
}

// Serves keys out of order, once each. From generation 0, get(2) caches 0 and 1 and returns 2;
// get(0) then empties its cache entry, and a second get(0) fails because next_generation_ is 3.
Result<KeyAndNonce> HashRatchet::get(uint32_t generation) {
  if (auto it = cache_.find(generation); it != cache_.end()) {
    KeyAndNonce kn = std::move(it->second);
    cache_.erase(it);
    return kn;
  }
  if (generation < next_generation_) return Error("key for this generation already used");
  // The check above keeps this unsigned subtraction from wrapping. With next_generation_ at 5,
  // generation 1029 is accepted and 1030 refused.
  if (generation - next_generation_ > 1024) return Error("generation too far ahead");
  return ratchet_to(generation);
}

// Requires generation >= next_generation_, which get() checks and next() meets by passing the
// counter itself. Skipped generations go into the cache.
KeyAndNonce HashRatchet::ratchet_to(uint32_t generation) {
  while (true) {
    KeyAndNonce kn{derive_tree_secret(next_secret_, "key", next_generation_, kKeyLen),
                   derive_tree_secret(next_secret_, "nonce", next_generation_, kNonceLen)};
    // Key, nonce and following secret must come from the current next_secret_ before it is
    // overwritten.
    Bytes following = derive_tree_secret(next_secret_, "secret", next_generation_, kHashLen);
    uint32_t g = next_generation_++;
    next_secret_ = std::move(following);
    if (g == generation) return kn;
    cache_[g] = std::move(kn);
  }
}

KeyAndNonce HashRatchet::next(uint32_t* generation) {
  *generation = next_generation_;
  return ratchet_to(next_generation_);
}

SecretTree::SecretTree(const Bytes& encryption_secret, uint32_t n_leaves)
    : root_secret_(encryption_secret), n_leaves_(n_leaves) {}

// Walks from the root down to node 2 * leaf. With 4 leaves, leaf 2 is node 4: root 3, right to 5,
// left to 4. The leaf must exist, which ratchets() checks.
Bytes SecretTree::secret_for_leaf(uint32_t leaf) const {
  uint32_t target = 2 * leaf;
  uint32_t x = tree_math::root(n_leaves_);
  Bytes secret = root_secret_;
  while (x != target) {
    bool go_left = target < x;
    secret = expand_with_label(secret, "tree", to_bytes(go_left ? "left" : "right"), kHashLen);
    x = go_left ? tree_math::left(x) : tree_math::right(x);
  }
  return secret;
}

// Creates the pair on first use and then returns the stored one, so generation counters survive
// between calls.
std::pair<HashRatchet, HashRatchet>* SecretTree::ratchets(uint32_t leaf) {
  if (leaf >= n_leaves_) return nullptr;
  auto it = ratchets_.find(leaf);
  if (it == ratchets_.end()) {
    Bytes s = secret_for_leaf(leaf);
    it = ratchets_
             .emplace(leaf, std::make_pair(HashRatchet(derive_secret(s, "handshake")),
                                           HashRatchet(derive_secret(s, "application"))))
             .first;
  }
  return &it->second;
}

HashRatchet* SecretTree::handshake(uint32_t leaf) {
  auto* r = ratchets(leaf);
  return r ? &r->first : nullptr;
}
HashRatchet* SecretTree::application(uint32_t leaf) {
  auto* r = ratchets(leaf);
  return r ? &r->second : nullptr;
}

// Samples the first kHashLen bytes, or the whole of a shorter ciphertext, so a sender must encrypt
// the content before the sender data.
KeyAndNonce sender_data_key(const Bytes& sender_data_secret, const Bytes& ciphertext) {
  Bytes sample(ciphertext.begin(), ciphertext.begin() + std::min(ciphertext.size(), kHashLen));
  return {expand_with_label(sender_data_secret, "key", sample, kKeyLen),
          expand_with_label(sender_data_secret, "nonce", sample, kNonceLen)};
}

}  // namespace discord_client::mls
