/*
 * Turns MLS structures into wire bytes and back. Where a type has both encode and decode, the two
 * handle the same fields in the same order, so a change to one needs the matching change in the
 * other. Larger messages call the encoders of the structures they contain, with MlsMessage as the
 * outer envelope. The to_be_signed methods reuse those encoders to build the input for signing and
 * verifying. Decoders report bad input through r.fail but still return an object, so the object
 * alone does not show whether decoding succeeded.
 */
#include "discord_client/mls/messages.hpp"

#include "discord_client/mls/crypto.hpp"

namespace discord_client::mls {
namespace {

// MLS vectors are prefixed with their length in bytes, not their element count, so the elements go
// through a nested writer. Three u16 values make a 6-byte body.
void u16_list(Writer& w, const std::vector<uint16_t>& v) {
  w.nested([&](Writer& in) {
    for (auto x : v) in.u16(x);
  });
}
std::vector<uint16_t> read_u16_list(Reader& r) {
  std::vector<uint16_t> v;
  r.each([&](Reader& in) { v.push_back(in.u16()); });
  return v;
}

template <typename T>
void list(Writer& w, const std::vector<T>& v) {
  w.nested([&](Writer& in) {
    for (auto& x : v) x.encode(in);
  });
}
// Counterpart of list(). T needs a static decode that consumes exactly one element, because
// nothing on the wire marks where one element ends and the next begins.
template <typename T>
std::vector<T> read_list(Reader& r) {
  std::vector<T> v;
  r.each([&](Reader& in) { v.push_back(T::decode(in)); });
  return v;
}

}  // namespace

// The type selects the layout: type 1 carries a single identity, type 2 a list of certificates,
// each with its own length inside the outer vector.
void Credential::encode(Writer& w) const {
  w.u16(type);
  if (type == 1) {
    w.vec(identity);
  } else if (type == 2) {
    w.nested([&](Writer& in) {
      for (auto& c : certs) in.vec(c);
    });
  } else {
    // Decoding refuses other types, and ours are basic.
    invariant_failed("unsupported credential type");
  }
}

Credential Credential::decode(Reader& r) {
  Credential c;
  c.type = r.u16();
  if (c.type == 1) {
    c.identity = r.vec();
  } else if (c.type == 2) {
    r.each([&](Reader& in) { c.certs.push_back(in.vec()); });
  } else {
    r.fail("unsupported credential type");
  }
  return c;
}

void Extension::encode(Writer& w) const {
  w.u16(type);
  w.vec(data);
}
Extension Extension::decode(Reader& r) {
  Extension e;
  e.type = r.u16();
  e.data = r.vec();
  return e;
}
void encode_extensions(Writer& w, const std::vector<Extension>& e) { list(w, e); }
// Compares every pair, so types 5, 7, 5 fail when the first meets the third. The encoder makes no
// such check, so whoever builds a list must keep its types distinct.
std::vector<Extension> decode_extensions(Reader& r) {
  auto v = read_list<Extension>(r);
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[i].type == v[j].type) r.fail("repeated extension");
  return v;
}

void Capabilities::encode(Writer& w) const {
  u16_list(w, versions);
  u16_list(w, cipher_suites);
  u16_list(w, extensions);
  u16_list(w, proposals);
  u16_list(w, credentials);
}
// The five lists have the same shape and carry no tags. Position alone tells them apart, so
// swapping two lines would still parse but mix up their meaning.
Capabilities Capabilities::decode(Reader& r) {
  Capabilities c;
  c.versions = read_u16_list(r);
  c.cipher_suites = read_u16_list(r);
  c.extensions = read_u16_list(r);
  c.proposals = read_u16_list(r);
  c.credentials = read_u16_list(r);
  return c;
}

// Writes everything except the signature. Both encode and to_be_signed use it, which keeps the
// transmitted and the signed fields identical. A key package leaf adds its lifetime, a commit leaf
// its parent hash, and the remaining source adds nothing.
static void leaf_body(Writer& w, const LeafNode& n) {
  w.vec(n.encryption_key);
  w.vec(n.signature_key);
  n.credential.encode(w);
  n.capabilities.encode(w);
  w.u8(static_cast<uint8_t>(n.source));
  if (n.source == LeafNodeSource::key_package) {
    w.u64(n.not_before);
    w.u64(n.not_after);
  } else if (n.source == LeafNodeSource::commit) {
    w.vec(n.parent_hash);
  }
  encode_extensions(w, n.extensions);
}

void LeafNode::encode(Writer& w) const {
  leaf_body(w, *this);
  w.vec(signature);
}

LeafNode LeafNode::decode(Reader& r) {
  LeafNode n;
  n.encryption_key = r.vec();
  n.signature_key = r.vec();
  n.credential = Credential::decode(r);
  n.capabilities = Capabilities::decode(r);
  uint8_t s = r.u8();
  // Tested before the cast so that the enum holds a known value. Decoding stops here because the
  // source decides which fields follow.
  if (s < 1 || s > 3) {
    r.fail("bad leaf node source");
    return n;
  }
  n.source = static_cast<LeafNodeSource>(s);
  if (n.source == LeafNodeSource::key_package) {
    n.not_before = r.u64();
    n.not_after = r.u64();
  } else if (n.source == LeafNodeSource::commit) {
    n.parent_hash = r.vec();
  }
  n.extensions = decode_extensions(r);
  n.signature = r.vec();
  return n;
}

// A key package leaf is signed before it has a place in a group, so both arguments are ignored for
// it. For other sources the group id and leaf index are appended, and a signature made for leaf 3
// does not verify at leaf 4.
Bytes LeafNode::to_be_signed(const Bytes& group_id, uint32_t leaf_index) const {
  Writer w;
  leaf_body(w, *this);
  if (source != LeafNodeSource::key_package) {
    w.vec(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

// Call this after the other fields are final, since a later change to any of them leaves the
// signature stale. The private key must belong to signature_key, which verify() uses.
void LeafNode::sign(const Bytes& priv, const Bytes& group_id, uint32_t leaf_index) {
  signature = sign_with_label(priv, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

bool LeafNode::verify(const Bytes& group_id, uint32_t leaf_index) const {
  return verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index),
                           signature);
}

// Includes the complete leaf node with its signature, so the leaf must be signed before the
// package is.
Bytes KeyPackage::to_be_signed() const {
  Writer w;
  w.u16(version);
  w.u16(cipher_suite);
  w.vec(init_key);
  leaf_node.encode(w);
  encode_extensions(w, extensions);
  return w.take();
}
void KeyPackage::encode(Writer& w) const {
  // Written raw because the fields already carry their own framing; a length prefix here would
  // break decode().
  w.raw(to_be_signed());
  w.vec(signature);
}
KeyPackage KeyPackage::decode(Reader& r) {
  KeyPackage k;
  k.version = r.u16();
  k.cipher_suite = r.u16();
  k.init_key = r.vec();
  k.leaf_node = LeafNode::decode(r);
  k.extensions = decode_extensions(r);
  k.signature = r.vec();
  return k;
}
void KeyPackage::sign(const Bytes& priv) {
  signature = sign_with_label(priv, "KeyPackageTBS", to_be_signed());
}
// Checks the outer signature with the key held in the leaf. The leaf's own signature needs a
// separate LeafNode::verify call.
bool KeyPackage::verify() const {
  return verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}
// Hashes the full encoding, signature included, so take the reference after sign(). A Welcome uses
// it to tell a new member which entry is theirs.
Bytes KeyPackage::ref() const { return ref_hash("MLS 1.0 KeyPackage Reference", encoded(*this)); }

void ParentNode::encode(Writer& w) const {
  w.vec(encryption_key);
  w.vec(parent_hash);
  w.nested([&](Writer& in) {
    for (auto l : unmerged_leaves) in.u32(l);
  });
}
ParentNode ParentNode::decode(Reader& r) {
  ParentNode p;
  p.encryption_key = r.vec();
  p.parent_hash = r.vec();
  r.each([&](Reader& in) { p.unmerged_leaves.push_back(in.u32()); });
  return p;
}

void HpkeCiphertext::encode(Writer& w) const {
  w.vec(kem_output);
  w.vec(ciphertext);
}
HpkeCiphertext HpkeCiphertext::decode(Reader& r) {
  HpkeCiphertext c;
  c.kem_output = r.vec();
  c.ciphertext = r.vec();
  return c;
}

// Each path node is a public key followed by its own vector of ciphertexts, so lengths nest two
// deep: one for the node list and one per node.
void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  w.nested([&](Writer& in) {
    for (auto& n : nodes) {
      in.vec(n.encryption_key);
      list(in, n.encrypted_path_secret);
    }
  });
}
UpdatePath UpdatePath::decode(Reader& r) {
  UpdatePath p;
  p.leaf_node = LeafNode::decode(r);
  r.each([&](Reader& in) {
    UpdatePathNode n;
    n.encryption_key = in.vec();
    n.encrypted_path_secret = read_list<HpkeCiphertext>(in);
    p.nodes.push_back(std::move(n));
  });
  return p;
}

// The type byte decides the middle fields: an id for an external PSK, or usage, group id and epoch
// for a resumption one. The nonce closes both forms.
void PreSharedKeyId::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  if (type == PskType::external) {
    w.vec(psk_id);
  } else {
    w.u8(usage);
    w.vec(psk_group_id);
    w.u64(psk_epoch);
  }
  w.vec(psk_nonce);
}
PreSharedKeyId PreSharedKeyId::decode(Reader& r) {
  PreSharedKeyId p;
  uint8_t t = r.u8();
  if (t == 1) {
    p.type = PskType::external;
    p.psk_id = r.vec();
  } else if (t == 2) {
    p.type = PskType::resumption;
    p.usage = r.u8();
    p.psk_group_id = r.vec();
    p.psk_epoch = r.u64();
  } else {
    r.fail("bad PSK type");
  }
  p.psk_nonce = r.vec();
  return p;
}

// Writes just the fields that belong to the type. An add needs key_package set and an update needs
// leaf_node set, since both are dereferenced without a check.
void Proposal::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(type));
  switch (type) {
    case ProposalType::add:
      key_package->encode(w);
      break;
    case ProposalType::update:
      leaf_node->encode(w);
      break;
    case ProposalType::remove:
      w.u32(removed);
      break;
    case ProposalType::psk:
      psk.encode(w);
      break;
    case ProposalType::reinit:
      w.vec(reinit_group_id);
      w.u16(reinit_version);
      w.u16(reinit_suite);
      encode_extensions(w, extensions);
      break;
    case ProposalType::external_init:
      w.vec(kem_output);
      break;
    case ProposalType::group_context_extensions:
      encode_extensions(w, extensions);
      break;
  }
}
Proposal Proposal::decode(Reader& r) {
  Proposal p;
  uint16_t t = r.u16();
  // The range 1 to 7 matches the seven cases below, so after the cast the switch always finds its
  // branch.
  if (t < 1 || t > 7) {
    r.fail("unsupported proposal type");
    return p;
  }
  p.type = static_cast<ProposalType>(t);
  switch (p.type) {
    case ProposalType::add:
      p.key_package = KeyPackage::decode(r);
      break;
    case ProposalType::update:
      p.leaf_node = LeafNode::decode(r);
      break;
    case ProposalType::remove:
      p.removed = r.u32();
      break;
    case ProposalType::psk:
      p.psk = PreSharedKeyId::decode(r);
      break;
    case ProposalType::reinit:
      p.reinit_group_id = r.vec();
      p.reinit_version = r.u16();
      p.reinit_suite = r.u16();
      // The extensions field is shared with group_context_extensions; the proposal type tells
      // which meaning applies.
      p.extensions = decode_extensions(r);
      break;
    case ProposalType::external_init:
      p.kem_output = r.vec();
      break;
    case ProposalType::group_context_extensions:
      p.extensions = decode_extensions(r);
      break;
  }
  return p;
}

// Tag 1 means the proposal is inline, tag 2 that it is named by reference. If both members are
// set, the inline proposal wins and the reference is not written.
void ProposalOrRef::encode(Writer& w) const {
  if (proposal) {
    w.u8(1);
    proposal->encode(w);
  } else {
    w.u8(2);
    w.vec(reference);
  }
}
ProposalOrRef ProposalOrRef::decode(Reader& r) {
  ProposalOrRef p;
  uint8_t t = r.u8();
  if (t == 1)
    p.proposal = Proposal::decode(r);
  else if (t == 2)
    p.reference = r.vec();
  else
    r.fail("bad proposal-or-reference type");
  return p;
}

// The path is optional, so a presence byte comes first: 1 followed by the path, or 0 and nothing
// more. optional_present() reads that byte when decoding.
void Commit::encode(Writer& w) const {
  list(w, proposals);
  if (path) {
    w.u8(1);
    path->encode(w);
  } else {
    w.u8(0);
  }
}
Commit Commit::decode(Reader& r) {
  Commit c;
  c.proposals = read_list<ProposalOrRef>(r);
  if (r.optional_present()) c.path = UpdatePath::decode(r);
  return c;
}

// Members must produce identical bytes here, because this encoding goes into signatures. A changed
// field order or a differing extension order would make verification fail.
void GroupContext::encode(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.vec(group_id);
  w.u64(epoch);
  w.vec(tree_hash);
  w.vec(confirmed_transcript_hash);
  encode_extensions(w, extensions);
}
GroupContext GroupContext::decode(Reader& r) {
  GroupContext g;
  g.version = r.u16();
  g.cipher_suite = r.u16();
  g.group_id = r.vec();
  g.epoch = r.u64();
  g.tree_hash = r.vec();
  g.confirmed_transcript_hash = r.vec();
  g.extensions = decode_extensions(r);
  return g;
}

void Sender::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  // Only these two sender types carry an index: a leaf index for a member, a position in the
  // group's external senders list for an external one. The condition must match the one in
  // decode().
  if (type == SenderType::member || type == SenderType::external) w.u32(index);
}
Sender Sender::decode(Reader& r) {
  Sender s;
  uint8_t t = r.u8();
  if (t < 1 || t > 4) {
    r.fail("bad sender type");
    return s;
  }
  s.type = static_cast<SenderType>(t);
  if (s.type == SenderType::member || s.type == SenderType::external) s.index = r.u32();
  return s;
}

// Does not write the content type, so a reader has to learn it beforehand. For proposals and
// commits the matching member must be set.
void FramedContent::encode_body(Writer& w) const {
  switch (content_type) {
    case ContentType::application:
      w.vec(application_data);
      break;
    case ContentType::proposal:
      proposal->encode(w);
      break;
    case ContentType::commit:
      commit->encode(w);
      break;
  }
}
// Relies on content_type being assigned already; decode() reads it just before calling this.
void FramedContent::decode_body(Reader& r) {
  switch (content_type) {
    case ContentType::application:
      application_data = r.vec();
      break;
    case ContentType::proposal:
      proposal = Proposal::decode(r);
      break;
    case ContentType::commit:
      commit = Commit::decode(r);
      break;
  }
}
void FramedContent::encode(Writer& w) const {
  w.vec(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.vec(authenticated_data);
  w.u8(static_cast<uint8_t>(content_type));
  encode_body(w);
}
static ContentType read_content_type(Reader& r) {
  uint8_t t = r.u8();
  if (t < 1 || t > 3) {
    r.fail("bad content type");
    // A placeholder that keeps the enum valid after the failure has been reported; it does not
    // mean the message holds application data.
    return ContentType::application;
  }
  return static_cast<ContentType>(t);
}
FramedContent FramedContent::decode(Reader& r) {
  FramedContent c;
  c.group_id = r.vec();
  c.epoch = r.u64();
  c.sender = Sender::decode(r);
  c.authenticated_data = r.vec();
  c.content_type = read_content_type(r);
  c.decode_body(r);
  return c;
}

// The content type is passed in because this structure does not store it. Decoding with a
// different type than was used for encoding would misplace the confirmation tag and shift the
// fields after it.
void FramedContentAuthData::encode(Writer& w, ContentType t) const {
  w.vec(signature);
  if (t == ContentType::commit) w.vec(confirmation_tag);
}
FramedContentAuthData FramedContentAuthData::decode(Reader& r, ContentType t) {
  FramedContentAuthData a;
  a.signature = r.vec();
  if (t == ContentType::commit) a.confirmation_tag = r.vec();
  return a;
}

void AuthenticatedContent::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w, content.content_type);
}
// The wire format is part of the signed bytes, so a signature made for a public message does not
// verify on the same content framed as a private one.
Bytes AuthenticatedContent::to_be_signed(const GroupContext& context) const {
  Writer w;
  w.u16(kProtocolVersion);
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  // These senders sign against the group state, so signer and verifier must pass the same epoch's
  // context. For the other sender types the context argument has no effect.
  if (content.sender.type == SenderType::member ||
      content.sender.type == SenderType::new_member_commit)
    context.encode(w);
  return w.take();
}
void AuthenticatedContent::sign(const Bytes& priv, const GroupContext& context) {
  auth.signature = sign_with_label(priv, "FramedContentTBS", to_be_signed(context));
}
bool AuthenticatedContent::verify(const Bytes& pub, const GroupContext& context) const {
  return verify_with_label(pub, "FramedContentTBS", to_be_signed(context), auth.signature);
}
// Leaves out the confirmation tag, because that tag is computed from the transcript hash this
// input feeds. The signature must already be set.
Bytes AuthenticatedContent::confirmed_transcript_input() const {
  Writer w;
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  w.vec(auth.signature);
  return w.take();
}

void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w, content.content_type);
  // Other sender types do not hold the epoch's membership key, so no tag is written for them.
  // decode() tests the sender it has just read in the same way.
  if (content.sender.type == SenderType::member) w.vec(membership_tag);
}
PublicMessage PublicMessage::decode(Reader& r) {
  PublicMessage m;
  m.content = FramedContent::decode(r);
  m.auth = FramedContentAuthData::decode(r, m.content.content_type);
  if (m.content.sender.type == SenderType::member) m.membership_tag = r.vec();
  return m;
}
// Covers the signed bytes plus the auth data. Sign first, and for a commit set the confirmation
// tag, before computing the MAC.
Bytes PublicMessage::membership_mac_input(const GroupContext& context) const {
  Writer w;
  w.raw(authenticated().to_be_signed(context));
  auth.encode(w, content.content_type);
  return w.take();
}

// The group id, epoch and content type stay readable so the receiver can pick the right keys. The
// sender is found by decrypting encrypted_sender_data, whose key depends on ciphertext.
void PrivateMessage::encode(Writer& w) const {
  w.vec(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(content_type));
  w.vec(authenticated_data);
  w.vec(encrypted_sender_data);
  w.vec(ciphertext);
}
PrivateMessage PrivateMessage::decode(Reader& r) {
  PrivateMessage m;
  m.group_id = r.vec();
  m.epoch = r.u64();
  m.content_type = read_content_type(r);
  m.authenticated_data = r.vec();
  m.encrypted_sender_data = r.vec();
  m.ciphertext = r.vec();
  return m;
}

// Holds everything but the signature, and encode() appends that to these same bytes. The
// confirmation tag and signer must therefore be set before signing.
Bytes GroupInfo::to_be_signed() const {
  Writer w;
  group_context.encode(w);
  encode_extensions(w, extensions);
  w.vec(confirmation_tag);
  w.u32(signer);
  return w.take();
}
void GroupInfo::encode(Writer& w) const {
  w.raw(to_be_signed());
  w.vec(signature);
}
GroupInfo GroupInfo::decode(Reader& r) {
  GroupInfo g;
  g.group_context = GroupContext::decode(r);
  g.extensions = decode_extensions(r);
  g.confirmation_tag = r.vec();
  g.signer = r.u32();
  g.signature = r.vec();
  return g;
}

// The path secret is optional and uses the same presence byte as a commit's path. The PSK list is
// written even when empty.
void GroupSecrets::encode(Writer& w) const {
  w.vec(joiner_secret);
  if (path_secret) {
    w.u8(1);
    w.vec(*path_secret);
  } else {
    w.u8(0);
  }
  list(w, psks);
}
GroupSecrets GroupSecrets::decode(Reader& r) {
  GroupSecrets g;
  g.joiner_secret = r.vec();
  if (r.optional_present()) g.path_secret = r.vec();
  g.psks = read_list<PreSharedKeyId>(r);
  return g;
}

// One encrypted group info serves all new members, while each entry in secrets carries the group
// secrets encrypted for one of them, identified by new_member.
void Welcome::encode(Writer& w) const {
  w.u16(cipher_suite);
  w.nested([&](Writer& in) {
    for (auto& s : secrets) {
      in.vec(s.new_member);
      s.encrypted_group_secrets.encode(in);
    }
  });
  w.vec(encrypted_group_info);
}
Welcome Welcome::decode(Reader& r) {
  Welcome wl;
  wl.cipher_suite = r.u16();
  r.each([&](Reader& in) {
    EncryptedGroupSecrets s;
    s.new_member = in.vec();
    s.encrypted_group_secrets = HpkeCiphertext::decode(in);
    wl.secrets.push_back(std::move(s));
  });
  wl.encrypted_group_info = r.vec();
  return wl;
}

// Writes wire_format and the active body alternative without comparing them, so whoever fills in
// the message must keep the two in step.
void MlsMessage::encode(Writer& w) const {
  w.u16(kProtocolVersion);
  w.u16(static_cast<uint16_t>(wire_format));
  std::visit([&](auto& b) { b.encode(w); }, body);
}
MlsMessage MlsMessage::decode(Reader& r) {
  MlsMessage m;
  if (r.u16() != kProtocolVersion) {
    r.fail("unsupported MLS version");
    return m;
  }
  uint16_t wf = r.u16();
  // Switches on the raw number, so an unknown format is refused before it can be cast. Each case
  // fills the body alternative that matches the wire_format set after the switch.
  switch (wf) {
    case 1:
      m.body = PublicMessage::decode(r);
      break;
    case 2:
      m.body = PrivateMessage::decode(r);
      break;
    case 3:
      m.body = Welcome::decode(r);
      break;
    case 4:
      m.body = GroupInfo::decode(r);
      break;
    case 5:
      m.body = KeyPackage::decode(r);
      break;
    default:
      r.fail("unsupported wire format");
      return m;
  }
  m.wire_format = static_cast<WireFormat>(wf);
  return m;
}

void ExternalSender::encode(Writer& w) const {
  w.vec(signature_key);
  credential.encode(w);
}
ExternalSender ExternalSender::decode(Reader& r) {
  ExternalSender e;
  e.signature_key = r.vec();
  e.credential = Credential::decode(r);
  return e;
}

}  // namespace discord_client::mls
