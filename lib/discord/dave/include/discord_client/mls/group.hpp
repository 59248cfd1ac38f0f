#pragma once

// One member's view of an MLS group: creation, joining by Welcome, cached
// proposals, Commit creation and processing, and the exporter.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/key_schedule.hpp"
#include "discord_client/mls/messages.hpp"
#include "discord_client/mls/ratchet_tree.hpp"

namespace discord_client::mls {

// A key package with the private keys that go with it.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes init_priv;
  Bytes encryption_priv;
  Bytes signature_priv;
};

KeyPackageBundle make_key_package(const Bytes& identity, const KeyPair& signature_key,
                                  const Capabilities& capabilities);

// External and resumption PSKs a member can look up.
using PskLookup = std::function<std::optional<Bytes>(const PreSharedKeyId&)>;

class Group {
 public:
  // A one-member group at epoch 0 with the bundle's leaf.
  static Group create(const Bytes& group_id, const KeyPackageBundle& me,
                      std::vector<Extension> extensions);
  // Joins from a Welcome for our key package. `tree` is used when the Welcome
  // carries no ratchet_tree extension.
  static Result<Group> join(const Welcome& welcome, const KeyPackageBundle& me,
                            const std::optional<RatchetTree>& tree = std::nullopt,
                            const PskLookup& psks = {});

  const GroupContext& context() const { return context_; }
  uint64_t epoch() const { return context_.epoch; }
  uint32_t own_leaf() const { return own_leaf_; }
  const RatchetTree& tree() const { return tree_; }
  const EpochSecrets& secrets() const { return secrets_; }
  const Bytes& epoch_authenticator() const { return secrets_.epoch_authenticator; }
  Bytes export_secret(std::string_view label, const Bytes& context, size_t length) const {
    return secrets_.export_secret(label, context, length);
  }
  // The senders of the external_senders extension; an error when it is malformed.
  Result<std::vector<ExternalSender>> external_senders() const;

  // Verifies and caches a proposal (member or external sender); returns its reference.
  Result<Bytes> cache_proposal(const MlsMessage& message);
  bool revoke_proposal(const Bytes& ref);
  size_t pending_proposals() const { return pending_.size(); }
  std::vector<const Proposal*> pending() const;

  struct CommitOutput {
    Bytes commit_message;  // MLSMessage (PublicMessage)
    std::optional<Welcome> welcome;
    std::shared_ptr<Group> next;  // our state once the commit is accepted
  };
  // Commits every cached proposal by reference, with a path when required
  // (or always when force_path).
  Result<CommitOutput> commit(bool force_path = false) const;

  // Processes a Commit from another member; returns the next epoch's state
  // (which is removed() when the commit removed us), or why it is invalid.
  Result<Group> process_commit(const MlsMessage& message, const PskLookup& psks = {}) const;
  // True when processing a commit found that it removed this member.
  bool removed() const { return removed_; }

  // Application / handshake message protection.
  Result<Bytes> protect(const Bytes& application_data, const Bytes& authenticated_data = {});
  Result<AuthenticatedContent> unprotect(const MlsMessage& message);

 private:
  struct CachedProposal {
    Bytes ref;
    Proposal proposal;
    Sender sender;
  };
  struct Applied {
    std::vector<uint32_t> joiners;  // leaf indices of added members
    std::vector<const KeyPackage*> added;
    std::vector<PreSharedKeyId> psks;
    bool path_required = false;
    bool self_removed = false;
  };

  Result<Applied> apply_proposals(const std::vector<std::pair<Proposal, Sender>>& proposals,
                                  uint32_t committer);
  void derive_epoch(const Bytes& commit_secret, const Bytes& psk_secret);
  Result<std::vector<std::pair<Proposal, Sender>>> resolve(const Commit& commit,
                                                           Sender committer) const;
  Result<Bytes> psk_secret_for(const std::vector<PreSharedKeyId>& ids, const PskLookup& psks) const;
  Result<void> set_path_privates(uint32_t from_node, Bytes path_secret, uint32_t sender_leaf);
  void prune_privates();
  const Bytes* leaf_signature_key(uint32_t leaf) const;

  GroupContext context_;
  RatchetTree tree_;
  uint32_t own_leaf_ = 0;
  Bytes signature_priv_;
  std::map<uint32_t, KeyPair> node_privates_;  // by node index (own leaf and parents)
  EpochSecrets secrets_;
  SecretTree secret_tree_;
  Bytes interim_transcript_hash_;
  std::vector<CachedProposal> pending_;
  std::map<uint64_t, Bytes> resumption_psks_;
  bool removed_ = false;
};

}  // namespace discord_client::mls
