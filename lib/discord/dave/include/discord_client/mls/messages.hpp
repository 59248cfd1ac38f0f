#pragma once

// MLS wire structures (RFC 9420) with their encodings. Each type writes
// itself with encode() and reads itself with decode(); decode records
// malformed input in the Reader (see codec.hpp), and decode_all turns it into
// an error.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "discord_client/mls/codec.hpp"

namespace discord_client::mls {

template <typename T>
Bytes encoded(const T& v) {
  Writer w;
  v.encode(w);
  return w.take();
}

template <typename T>
Result<T> decode_all(const Bytes& b, const char* what) {
  Reader r(b);
  T v = T::decode(r);
  r.expect_done(what);
  if (r.failed()) return Error(r.error());
  return v;
}

enum class CredentialType : uint16_t { basic = 1, x509 = 2 };

struct Credential {
  uint16_t type = 1;
  Bytes identity;            // basic
  std::vector<Bytes> certs;  // x509
  void encode(Writer& w) const;
  static Credential decode(Reader& r);
  bool operator==(const Credential&) const = default;
};

struct Extension {
  uint16_t type = 0;
  Bytes data;
  void encode(Writer& w) const;
  static Extension decode(Reader& r);
  bool operator==(const Extension&) const = default;
};
void encode_extensions(Writer& w, const std::vector<Extension>& e);
std::vector<Extension> decode_extensions(Reader& r);

constexpr uint16_t kExtApplicationId = 1;
constexpr uint16_t kExtRatchetTree = 2;
constexpr uint16_t kExtRequiredCapabilities = 3;
constexpr uint16_t kExtExternalPub = 4;
constexpr uint16_t kExtExternalSenders = 5;

struct Capabilities {
  std::vector<uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  void encode(Writer& w) const;
  static Capabilities decode(Reader& r);
  bool operator==(const Capabilities&) const = default;
};

enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  uint64_t not_before = 0, not_after = 0;  // key_package
  Bytes parent_hash;                       // commit
  std::vector<Extension> extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static LeafNode decode(Reader& r);
  // The signed content; group_id and leaf_index only count for update and commit.
  Bytes to_be_signed(const Bytes& group_id, uint32_t leaf_index) const;
  void sign(const Bytes& priv, const Bytes& group_id, uint32_t leaf_index);
  bool verify(const Bytes& group_id, uint32_t leaf_index) const;
  bool operator==(const LeafNode&) const = default;
};

struct KeyPackage {
  uint16_t version = 1;
  uint16_t cipher_suite = 2;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static KeyPackage decode(Reader& r);
  Bytes to_be_signed() const;
  void sign(const Bytes& priv);
  bool verify() const;
  Bytes ref() const;
  bool operator==(const KeyPackage&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  void encode(Writer& w) const;
  static ParentNode decode(Reader& r);
  bool operator==(const ParentNode&) const = default;
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static HpkeCiphertext decode(Reader& r);
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  void encode(Writer& w) const;
  static UpdatePath decode(Reader& r);
};

enum class PskType : uint8_t { external = 1, resumption = 2 };

struct PreSharedKeyId {
  PskType type = PskType::external;
  Bytes psk_id;  // external
  uint8_t usage = 1;
  Bytes psk_group_id;
  uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void encode(Writer& w) const;
  static PreSharedKeyId decode(Reader& r);
};

enum class ProposalType : uint16_t {
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};

struct Proposal {
  ProposalType type = ProposalType::add;
  std::optional<KeyPackage> key_package;  // add
  std::optional<LeafNode> leaf_node;      // update
  uint32_t removed = 0;                   // remove
  PreSharedKeyId psk;                     // psk
  Bytes reinit_group_id;                  // reinit
  uint16_t reinit_version = 0, reinit_suite = 0;
  std::vector<Extension> extensions;  // reinit, group_context_extensions
  Bytes kem_output;                   // external_init
  void encode(Writer& w) const;
  static Proposal decode(Reader& r);
};

struct ProposalOrRef {
  std::optional<Proposal> proposal;
  Bytes reference;
  void encode(Writer& w) const;
  static ProposalOrRef decode(Reader& r);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  void encode(Writer& w) const;
  static Commit decode(Reader& r);
};

struct GroupContext {
  uint16_t version = 1;
  uint16_t cipher_suite = 2;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  void encode(Writer& w) const;
  static GroupContext decode(Reader& r);
};

enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};
enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4
};

struct Sender {
  SenderType type = SenderType::member;
  uint32_t index = 0;  // leaf_index or sender_index
  void encode(Writer& w) const;
  static Sender decode(Reader& r);
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentType content_type = ContentType::application;
  Bytes application_data;
  std::optional<Proposal> proposal;
  std::optional<Commit> commit;
  void encode(Writer& w) const;
  static FramedContent decode(Reader& r);
  void encode_body(Writer& w) const;
  void decode_body(Reader& r);
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  void encode(Writer& w, ContentType t) const;
  static FramedContentAuthData decode(Reader& r, ContentType t);
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;
  void encode(Writer& w) const;
  // FramedContentTBS; context is used for member and new-member-commit senders.
  Bytes to_be_signed(const GroupContext& context) const;
  void sign(const Bytes& priv, const GroupContext& context);
  bool verify(const Bytes& pub, const GroupContext& context) const;
  Bytes confirmed_transcript_input() const;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders
  void encode(Writer& w) const;
  static PublicMessage decode(Reader& r);
  AuthenticatedContent authenticated() const { return {WireFormat::public_message, content, auth}; }
  Bytes membership_mac_input(const GroupContext& context) const;
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static PrivateMessage decode(Reader& r);
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  void encode(Writer& w) const;
  static GroupInfo decode(Reader& r);
  Bytes to_be_signed() const;
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  void encode(Writer& w) const;
  static GroupSecrets decode(Reader& r);
};

struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
};

struct Welcome {
  uint16_t cipher_suite = 2;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  void encode(Writer& w) const;
  static Welcome decode(Reader& r);
};

struct MlsMessage {
  WireFormat wire_format = WireFormat::public_message;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  void encode(Writer& w) const;
  static MlsMessage decode(Reader& r);
};

// The ExternalSender entry of the external_senders group extension.
struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  void encode(Writer& w) const;
  static ExternalSender decode(Reader& r);
  bool operator==(const ExternalSender&) const = default;
};

}  // namespace discord_client::mls
