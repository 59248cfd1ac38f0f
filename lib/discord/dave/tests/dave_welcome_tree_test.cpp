// A Welcome whose ratchet tree names nodes outside itself, as any member of
// the call can send one through the voice gateway: the session refuses it
// with the invalid commit/welcome answer and a fresh key package, and stays
// out of any group.

#include <gtest/gtest.h>

#include "discord_client/dave/session.hpp"
#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/group.hpp"
#include "discord_client/mls/key_schedule.hpp"
#include "discord_client/mls/ratchet_tree.hpp"

namespace discord_client::dave {
namespace {

using namespace discord_client::mls;

constexpr uint64_t kChannel = 1190000000000000009ull;
constexpr uint64_t kAlice = 1090000000000000011ull;

Capabilities caps() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {1};
  return c;
}

// The Welcome a sender builds for `tree` and the joiner's key package: the
// sender sets the tree hash, the confirmation tag and its signature itself.
Bytes welcome_for(const KeyPackage& joiner, const KeyPackageBundle& sender,
                  const RatchetTree& tree) {
  const Bytes joiner_secret(kHashLen, 0x21);
  GroupInfo gi;
  gi.group_context.group_id = user_identity(kChannel);
  gi.group_context.epoch = 1;
  gi.group_context.tree_hash = tree.tree_hash();
  gi.group_context.confirmed_transcript_hash = Bytes(kHashLen, 0x42);
  gi.extensions.push_back({kExtRatchetTree, tree.encode()});
  auto secrets =
      EpochSecrets::from_joiner(joiner_secret, Bytes(kHashLen, 0), encoded(gi.group_context));
  gi.confirmation_tag = mac(secrets.confirmation_key, gi.group_context.confirmed_transcript_hash);
  gi.signer = 0;
  gi.signature = sign_with_label(sender.signature_priv, "GroupInfoTBS", gi.to_be_signed());

  Welcome w;
  Bytes ws = derive_secret(extract(joiner_secret, Bytes(kHashLen, 0)), "welcome");
  w.encrypted_group_info = aead_seal(welcome_key(ws), welcome_nonce(ws), {}, encoded(gi));
  GroupSecrets gs;
  gs.joiner_secret = joiner_secret;
  auto sealed = encrypt_with_label(joiner.init_key, "Welcome", w.encrypted_group_info, encoded(gs));
  EXPECT_TRUE(sealed);
  w.secrets.push_back({joiner.ref(), {sealed->kem_output, sealed->ciphertext}});
  return encoded(w);
}

TEST(DaveWelcomeTree, AWelcomeWithAnUnmergedLeafBeyondItsTreeIsRefusedAsInvalid) {
  Session alice(kAlice, kChannel);
  auto announced = alice.on_select_protocol_ack(1);
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_EQ(announced[0].opcode, op::kKeyPackage);
  Bytes kp_bytes(announced[0].binary.begin() + 1, announced[0].binary.end());
  auto kp = decode_all<KeyPackage>(kp_bytes, "key package");
  ASSERT_TRUE(kp) << kp.error();

  auto sender = make_key_package(user_identity(1), generate_signature_key(), caps());
  auto other1 = make_key_package(user_identity(2), generate_signature_key(), caps());
  auto other2 = make_key_package(user_identity(3), generate_signature_key(), caps());
  // [leaf, blank, leaf, parent, leaf, parent with unmerged leaf 0x40000000, leaf]
  RatchetTree tree;
  tree.add_leaf(sender.key_package.leaf_node);
  tree.add_leaf(kp->leaf_node);
  tree.add_leaf(other1.key_package.leaf_node);
  tree.add_leaf(other2.key_package.leaf_node);
  ASSERT_EQ(tree.size(), 7u);
  ParentNode parent;
  parent.encryption_key = generate_key_pair().pub;
  tree.node(3).parent = parent;
  parent.unmerged_leaves = {0x40000000};
  tree.node(5).parent = parent;

  Bytes message{0x00, 0x07, static_cast<uint8_t>(op::kWelcome), 0x00, 0x05};
  Bytes w = welcome_for(*kp, sender, tree);
  message.insert(message.end(), w.begin(), w.end());
  auto out = alice.on_binary(message);
  ASSERT_TRUE(out) << out.error();
  ASSERT_GE(out->size(), 2u);
  EXPECT_EQ((*out)[0].opcode, op::kInvalidCommitWelcome);
  ASSERT_TRUE((*out)[0].json);
  EXPECT_EQ((*(*out)[0].json)["d"]["transition_id"], 5);
  EXPECT_EQ((*out)[1].opcode, op::kKeyPackage);
  EXPECT_NE(alice.last_error().find("unmerged leaf"), std::string::npos) << alice.last_error();
  EXPECT_FALSE(alice.epoch());
  EXPECT_TRUE(alice.members().empty());
}

}  // namespace
}  // namespace discord_client::dave
