// Welcome processing: a GroupInfo sealed into a Welcome for our key package,
// as any member of the call may send one. The sender controls the tree hash,
// the signature and the confirmation tag, so the target sets them to fit the
// tree it sends: the received tree is then checked (indexes, parent hashes,
// leaves) as a real sender's would be. With the first byte's low bit set the
// input edits a GroupInfo that joins as it is (pairs of offset and value);
// otherwise the input is the GroupInfo's own bytes.

#include "discord_client/dave/session.hpp"
#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/group.hpp"
#include "discord_client/mls/key_schedule.hpp"
#include "discord_client/mls/messages.hpp"
#include "discord_client/mls/ratchet_tree.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace discord_client;
using namespace discord_client::mls;

struct World {
  KeyPackageBundle me;
  KeyPackageBundle sender;
  Bytes joiner = Bytes(kHashLen, 0x33);
  Bytes seed;  // a GroupInfo of the sender and us that joins
};

Capabilities capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {1};
  return c;
}

// Makes `gi` what its sender would send for its tree: tree hash, signature
// and confirmation tag.
void fit(const World& w, GroupInfo& gi) {
  for (auto& e : gi.extensions) {
    if (e.type != kExtRatchetTree) continue;
    if (auto tree = RatchetTree::decode(e.data)) gi.group_context.tree_hash = tree->tree_hash();
  }
  auto secrets = EpochSecrets::from_joiner(w.joiner, Bytes(kHashLen, 0), encoded(gi.group_context));
  gi.confirmation_tag = mac(secrets.confirmation_key, gi.group_context.confirmed_transcript_hash);
  gi.signature = sign_with_label(w.sender.signature_priv, "GroupInfoTBS", gi.to_be_signed());
}

World& world() {
  static World w = [] {
    World w;
    w.me = make_key_package(dave::user_identity(2), generate_signature_key(), capabilities());
    w.sender = make_key_package(dave::user_identity(3), generate_signature_key(), capabilities());
    RatchetTree tree;
    tree.add_leaf(w.sender.key_package.leaf_node);
    tree.add_leaf(w.me.key_package.leaf_node);
    GroupInfo gi;
    gi.group_context.group_id = dave::user_identity(9);
    gi.group_context.epoch = 1;
    gi.group_context.confirmed_transcript_hash = Bytes(kHashLen, 0x44);
    gi.extensions.push_back({kExtRatchetTree, tree.encode()});
    gi.signer = 0;
    fit(w, gi);
    w.seed = encoded(gi);
    return w;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  halvik::fuzz::Input in(data, size);
  Bytes gi_bytes;
  if (in.byte() & 1) {
    gi_bytes = w.seed;
    while (in.remaining() >= 3) {
      std::size_t at = in.byte();
      at = (at << 8 | in.byte()) % gi_bytes.size();
      gi_bytes[at] = in.byte();
    }
  } else {
    auto rest = in.rest_bytes();
    gi_bytes.assign(rest.begin(), rest.end());
  }
  if (auto gi = decode_all<GroupInfo>(gi_bytes, "group info")) {
    fit(w, *gi);
    gi_bytes = encoded(*gi);
  }

  Welcome welcome;
  Bytes member = extract(w.joiner, Bytes(kHashLen, 0));
  Bytes ws = derive_secret(member, "welcome");
  welcome.encrypted_group_info = aead_seal(welcome_key(ws), welcome_nonce(ws), {}, gi_bytes);
  GroupSecrets gs;
  gs.joiner_secret = w.joiner;
  auto sealed = encrypt_with_label(w.me.key_package.init_key, "Welcome",
                                   welcome.encrypted_group_info, encoded(gs));
  if (!sealed) halvik::fuzz::fail();
  welcome.secrets.push_back({w.me.key_package.ref(), {sealed->kem_output, sealed->ciphertext}});
  auto group = Group::join(welcome, w.me);
  if (group) {
    (void)group->tree().tree_hash();
    (void)group->epoch_authenticator();
  }
  return 0;
}
