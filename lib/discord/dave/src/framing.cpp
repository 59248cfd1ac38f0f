/*
 * Turns MLS content into public or private messages and back. Public messages are signed and, when
 * sent by a member, also carry a MAC under the membership key. Private messages are signed, then
 * encrypted with a one-time key from the sender's ratchet, while the sender's leaf, generation and
 * nonce guard are sealed separately. Opening runs the other way: the sender data reveals which
 * ratchet key to fetch, and the signature is checked last.
 */
#include "discord_client/mls/framing.hpp"

#include "discord_client/mls/crypto.hpp"

namespace discord_client::mls {

PublicMessage protect_public(FramedContent content, const Bytes& sig_priv,
                             const GroupContext& context, const Bytes& membership_key,
                             const Bytes& confirmation_tag) {
  AuthenticatedContent ac{WireFormat::public_message, std::move(content), {}};
  ac.sign(sig_priv, context);
  // The confirmation tag is attached after signing, so the signature does not cover it; the
  // membership MAC is computed last, over the finished message.
  ac.auth.confirmation_tag = confirmation_tag;
  PublicMessage m{std::move(ac.content), std::move(ac.auth), {}};
  if (m.content.sender.type == SenderType::member)
    m.membership_tag = mac(membership_key, m.membership_mac_input(context));
  return m;
}

// The caller must already have matched group and epoch and picked sig_pub for the sender. Messages
// from non-members rest on the signature alone.
Result<void> verify_public(const PublicMessage& msg, const Bytes& sig_pub,
                           const GroupContext& context, const Bytes& membership_key) {
  if (msg.content.sender.type == SenderType::member &&
      !equal_ct(msg.membership_tag, mac(membership_key, msg.membership_mac_input(context))))
    return Error("membership tag does not verify");
  if (!msg.authenticated().verify(sig_pub, context))
    return Error("message signature does not verify");
  return Ok();
}

namespace {
Bytes sender_data_aad(const Bytes& group_id, uint64_t epoch, ContentType t) {
  Writer w;
  w.vec(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(t));
  return w.take();
}
Bytes content_aad(const Bytes& group_id, uint64_t epoch, ContentType t, const Bytes& ad) {
  Writer w;
  w.vec(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(t));
  w.vec(ad);
  return w.take();
}
// Proposals and commits share the handshake ratchet, while application data has its own. A null
// result means the leaf has no ratchet.
HashRatchet* ratchet_for(SecretTree& tree, ContentType t, uint32_t leaf) {
  return t == ContentType::application ? tree.application(leaf) : tree.handshake(leaf);
}
}  // namespace

Result<PrivateMessage> protect_private(FramedContent content, const Bytes& sig_priv,
                                       const GroupContext& context, const Bytes& sender_data_secret,
                                       SecretTree& secret_tree, size_t padding,
                                       const Bytes& confirmation_tag) {
  if (content.sender.type != SenderType::member) return Error("private messages come from members");
  // Looked up before content is moved from below.
  HashRatchet* ratchet = ratchet_for(secret_tree, content.content_type, content.sender.index);
  if (!ratchet) return Error("sender outside the tree");
  AuthenticatedContent ac{WireFormat::private_message, std::move(content), {}};
  ac.sign(sig_priv, context);
  ac.auth.confirmation_tag = confirmation_tag;
  const FramedContent& c = ac.content;

  Writer pt;
  c.encode_body(pt);
  ac.auth.encode(pt, c.content_type);
  // Padding is zeros after the auth data; the receiver rejects any other value there.
  for (size_t i = 0; i < padding; ++i) pt.u8(0);

  uint32_t generation = 0;
  KeyAndNonce kn = ratchet->next(&generation);
  Bytes guard = random_bytes(4);
  // The random guard changes the first four nonce bytes, so a generation used twice by mistake
  // would still be unlikely to repeat a nonce. The receiver gets the guard in the sender data and
  // undoes the XOR.
  for (int i = 0; i < 4; ++i) kn.nonce[i] ^= guard[i];

  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.content_type;
  m.authenticated_data = c.authenticated_data;
  m.ciphertext =
      aead_seal(kn.key, kn.nonce,
                content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data), pt.bytes());
  Writer sd;
  sd.u32(c.sender.index);
  sd.u32(generation);
  sd.raw(guard);
  // This key is derived from the ciphertext, so the content has to be sealed first.
  KeyAndNonce sk = sender_data_key(sender_data_secret, m.ciphertext);
  m.encrypted_sender_data =
      aead_seal(sk.key, sk.nonce, sender_data_aad(m.group_id, m.epoch, m.content_type), sd.bytes());
  return m;
}

Result<AuthenticatedContent> unprotect_private(
    const PrivateMessage& m, const GroupContext& context, const Bytes& sender_data_secret,
    SecretTree& secret_tree, const std::function<const Bytes*(uint32_t)>& signature_key) {
  if (m.group_id != context.group_id || m.epoch != context.epoch)
    return Error("message for another group or epoch");
  KeyAndNonce sk = sender_data_key(sender_data_secret, m.ciphertext);
  HALVIK_TRY_ASSIGN(
      Bytes sd, aead_open(sk.key, sk.nonce, sender_data_aad(m.group_id, m.epoch, m.content_type),
                          m.encrypted_sender_data));
  // Sender data is exactly 12 bytes: leaf, generation and guard, four each. Reader errors surface
  // at status(), which must pass before the values are used.
  Reader sr(sd);
  uint32_t leaf = sr.u32();
  uint32_t generation = sr.u32();
  Bytes guard = sr.raw(4);
  sr.expect_done("sender data");
  HALVIK_TRY(sr.status());
  // Resolving the signer first means that a blank leaf is refused before any ratchet key is taken.
  const Bytes* sig_key = signature_key(leaf);
  if (!sig_key) return Error("private message from a blank leaf");
  HashRatchet* ratchet = ratchet_for(secret_tree, m.content_type, leaf);
  if (!ratchet) return Error("sender outside the tree");

  HALVIK_TRY_ASSIGN(KeyAndNonce kn, ratchet->get(generation));
  for (int i = 0; i < 4; ++i) kn.nonce[i] ^= guard[i];
  HALVIK_TRY_ASSIGN(
      Bytes pt, aead_open(kn.key, kn.nonce,
                          content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data),
                          m.ciphertext));

  // The header fields arrive in clear but are bound by the additional data, so they can be trusted
  // once the AEAD opens.
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  ac.content.sender = {SenderType::member, leaf};
  ac.content.authenticated_data = m.authenticated_data;
  ac.content.content_type = m.content_type;
  Reader r(pt);
  ac.content.decode_body(r);
  ac.auth = FramedContentAuthData::decode(r, m.content_type);
  while (!r.done())
    if (r.u8() != 0) r.fail("non-zero padding");
  HALVIK_TRY(r.status());
  // Any member can derive the content key, so only this signature proves which leaf wrote the
  // message.
  if (!ac.verify(*sig_key, context)) return Error("message signature does not verify");
  return ac;
}

}  // namespace discord_client::mls
