// The MLS working group's vectors for trees, TreeKEM, Welcome, message
// protection and passive clients following a group.

#include <gtest/gtest.h>

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/framing.hpp"
#include "discord_client/mls/group.hpp"
#include "discord_client/mls/tree_math.hpp"
#include "vectors.hpp"

namespace discord_client::mls {
namespace {

using testing::hex;
using testing::load_vectors;
using testing::must;

// Tests MLS group state from single trees up to whole group histories. The lower tests call the
// tree, path, welcome and message functions step by step and compare intermediate values, so a
// failure points to one stage. The passive client tests run the same stages through Group, joining
// from a welcome and then applying one commit after another. Trees, secret trees and groups change
// as they are used, so tests that need the same starting state more than once make a new copy of
// it.
MlsMessage message(const nlohmann::json& j) {
  Bytes b = hex(j);
  return must(decode_all<MlsMessage>(b, "message"));
}

TEST(MlsTreeValidation, MatchesVectors) {
  int n = 0;
  for (auto& v : load_vectors("tree-validation.json")) {
    SCOPED_TRACE(n++);
    RatchetTree tree = must(RatchetTree::decode(hex(v["tree"])));
    Bytes group_id = hex(v["group_id"]);
    // Both counts include blank nodes, since hashes and resolutions are listed by node index and
    // not by leaf.
    ASSERT_EQ(tree.size(), v["tree_hashes"].size());
    for (uint32_t i = 0; i < tree.size(); ++i) {
      EXPECT_EQ(tree.node_hash(i), hex(v["tree_hashes"][i])) << "node " << i;
      std::vector<uint32_t> expected = v["resolutions"][i].get<std::vector<uint32_t>>();
      EXPECT_EQ(tree.resolution(i), expected) << "node " << i;
    }
    EXPECT_TRUE(tree.parent_hashes_valid());
    for (uint32_t i = 0; i < tree.n_leaves(); ++i) {
      // A blank leaf yields a null pointer and has no signature to check.
      if (auto* leaf = tree.leaf(i)) {
        // Group and leaf index are passed in because a leaf's signature can be bound to its place
        // in one group.
        EXPECT_TRUE(leaf->verify(group_id, i)) << "leaf " << i;
      }
    }
    // Encoding and decoding again must keep everything that the tree hash covers.
    EXPECT_EQ(must(RatchetTree::decode(tree.encode())).tree_hash(), tree.tree_hash());
  }
}

TEST(MlsTreeValidation, RejectsTamperedParentHash) {
  auto v = load_vectors("tree-validation.json");
  bool tested = false;
  for (auto& c : v) {
    RatchetTree tree = must(RatchetTree::decode(hex(c["tree"])));
    // Parents sit at odd indexes, so a step of two from 1 visits them alone.
    for (uint32_t x = 1; x < tree.size(); x += 2) {
      auto& p = tree.node(x).parent;
      if (!p) continue;
      // The parent hash stored below this node covers its public key, so a single changed bit has
      // to break the chain.
      p->encryption_key.back() ^= 1;
      EXPECT_FALSE(tree.parent_hashes_valid());
      tested = true;
      break;
    }
  }
  // If all parents in all trees were blank, the loop would check nothing and still pass. The flag
  // rules that out.
  EXPECT_TRUE(tested);
}

// A received tree names only nodes of its own: an unmerged leaf beyond the
// tree, outside its parent's subtree or blank is refused when the tree is
// read, before any hash or resolution walks it.
TEST(MlsTreeValidation, RefusesUnmergedLeavesThatAreNotBelowTheirParent) {
  auto v = load_vectors("tree-validation.json");
  RatchetTree base = must(RatchetTree::decode(hex(v[1]["tree"])));
  // The cases below are written for four filled leaves at nodes 0, 2, 4 and 6 with parents at 1, 3
  // and 5, so the chosen vector must have this shape.
  ASSERT_EQ(base.size(), 7u);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(base.leaf(i)) << i;
  ParentNode parent;
  // Borrowing a real public key leaves the list of unmerged leaves as the reason for a refusal.
  parent.encryption_key = base.leaf(0)->encryption_key;
  struct Case {
    const char* name;
    // Leaf i sits at node 2 * i, so index 4 would be node 8 in a tree that ends at node 6. For
    // 0xFFFFFFFF the doubling wraps in 32 bits to 0xFFFFFFFE, so the leaf index itself has to be
    // checked before it is turned into a node index. Leaf 0 does exist, but it is below node 1 and
    // not below node 5.
    std::vector<uint32_t> unmerged;  // of node 5, above leaves 2 and 3
    bool blank_leaf_2;
    bool valid;
  } cases[] = {
      {"leaf below the parent", {2}, false, true},
      {"both leaves below the parent", {2, 3}, false, true},
      {"index far beyond the tree", {0x40000000}, false, false},
      {"index just beyond the tree", {4}, false, false},
      {"largest index", {0xFFFFFFFF}, false, false},
      {"leaf of the other subtree", {0}, false, false},
      {"blank leaf", {2}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // [leaf, blank, leaf, parent, leaf, parent with the unmerged leaves, leaf]
    RatchetTree tree = base;
    // The other parents are set to fixed contents, so between cases only node 5 and leaf 2 change.
    tree.node(1) = TreeNode{};
    tree.node(3) = TreeNode{{}, parent};
    ParentNode p = parent;
    p.unmerged_leaves = c.unmerged;
    tree.node(5) = TreeNode{{}, p};
    // Leaf 2 is node 4.
    if (c.blank_leaf_2) tree.node(4) = TreeNode{};
    // Changing nodes in memory triggers no check. The tree has to pass through its encoded form,
    // since reading is where the rule is enforced.
    auto decoded = RatchetTree::decode(tree.encode());
    EXPECT_EQ(static_cast<bool>(decoded), c.valid);
    if (decoded) {
      // What is accepted can be walked.
      (void)decoded->tree_hash();
      (void)decoded->parent_hashes_valid();
    }
  }
}

TEST(MlsTreeKem, MatchesVectors) {
  int n = 0;
  for (auto& v : load_vectors("treekem.json")) {
    SCOPED_TRACE(n++);
    RatchetTree base = must(RatchetTree::decode(hex(v["ratchet_tree"])));
    for (auto& u : v["update_paths"]) {
      uint32_t sender = u["sender"];
      SCOPED_TRACE(::testing::Message() << "sender " << sender);
      Bytes raw = hex(u["update_path"]);
      UpdatePath path = must(decode_all<UpdatePath>(raw, "update path"));
      // Each update path starts from the same tree, so the changes of one sender must not reach
      // the next.
      RatchetTree tree = base;
      std::vector<Bytes> pubs;
      for (auto& node : path.nodes) pubs.push_back(node.encryption_key);
      // Merging puts the new public keys on the path above the sender and returns the parent hash
      // that results. The sender's new leaf must carry the same value.
      EXPECT_EQ(must(tree.merge_path(sender, pubs)), path.leaf_node.parent_hash);
      // The leaf goes in after the path, and only then is the tree complete and its hash
      // comparable with the vector.
      tree.update_leaf(sender, path.leaf_node);
      EXPECT_EQ(tree.tree_hash(), hex(u["tree_hash_after"]));
      EXPECT_TRUE(tree.parent_hashes_valid());

      GroupContext ctx;
      ctx.group_id = hex(v["group_id"]);
      ctx.epoch = v["epoch"];
      // The path secrets are encrypted under the context that already contains the updated tree
      // hash, so the old hash would make each decryption fail.
      ctx.tree_hash = tree.tree_hash();
      ctx.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
      Bytes ctx_bytes = encoded(ctx);
      for (auto& lp : v["leaves_private"]) {
        uint32_t index = lp["index"];
        // The sender made the path secrets and encrypted them for the others, so there is nothing
        // in the path for it to open.
        if (index == sender) continue;
        std::map<uint32_t, KeyPair> privates;
        Bytes enc = hex(lp["encryption_priv"]);
        // Private keys are stored by node index, so leaf 3 goes under 6.
        privates[2 * index] = {enc, public_from_private(enc)};
        for (auto& ps : lp["path_secrets"]) {
          // A path secret is not a private key yet: the secret for its node is derived first, and
          // the key pair comes from that.
          KeyPair kp = derive_key_pair(derive_secret(hex(ps["path_secret"]), "node"));
          privates[ps["node"].get<uint32_t>()] = kp;
        }
        Bytes ancestor;
        Bytes commit_secret =
            must(decrypt_path(tree, sender, path, index, privates, {}, ctx_bytes, &ancestor));
        EXPECT_EQ(commit_secret, hex(u["commit_secret"])) << "leaf " << index;
        // Besides the final commit secret, the secret decrypted for this leaf is compared. That
        // tells a wrong decryption from a wrong derivation further up.
        EXPECT_EQ(ancestor, hex(u["path_secrets"][index])) << "leaf " << index;
      }
    }
  }
}

TEST(MlsWelcome, MatchesVectors) {
  for (auto& v : load_vectors("welcome.json")) {
    auto kp_msg = message(v["key_package"]);
    auto& kp = std::get<KeyPackage>(kp_msg.body);
    auto w_msg = message(v["welcome"]);
    auto& w = std::get<Welcome>(w_msg.body);
    // The code below uses the first entry without searching, so there must be exactly one.
    ASSERT_EQ(w.secrets.size(), 1u);
    EXPECT_EQ(w.secrets[0].new_member, kp.ref());
    // The encrypted group info serves as context here, which ties these secrets to this one
    // welcome message.
    Bytes gs_bytes = must(decrypt_with_label(hex(v["init_priv"]), "Welcome", w.encrypted_group_info,
                                             w.secrets[0].encrypted_group_secrets.kem_output,
                                             w.secrets[0].encrypted_group_secrets.ciphertext));
    auto gs = must(decode_all<GroupSecrets>(gs_bytes, "group secrets"));
    // The derivation below has no place for PSKs, so a welcome that names any could not be
    // followed.
    ASSERT_TRUE(gs.psks.empty());
    Bytes member = extract(gs.joiner_secret, Bytes(kHashLen, 0));
    // The welcome secret depends on the joiner secret but not on the group context. It has to,
    // because the context is inside the group info that this secret opens.
    Bytes ws = derive_secret(member, "welcome");
    Bytes gi_bytes =
        must(aead_open(welcome_key(ws), welcome_nonce(ws), {}, w.encrypted_group_info));
    auto gi = must(decode_all<GroupInfo>(gi_bytes, "group info"));
    EXPECT_TRUE(
        verify_with_label(hex(v["signer_pub"]), "GroupInfoTBS", gi.to_be_signed(), gi.signature));
    // With the context now known, the full set of epoch secrets can be derived.
    auto secrets = EpochSecrets::from_joiner(gs.joiner_secret, {}, encoded(gi.group_context));
    // A matching tag shows that the new member arrived at the same epoch secrets as the sender of
    // the welcome.
    EXPECT_EQ(mac(secrets.confirmation_key, gi.group_context.confirmed_transcript_hash),
              gi.confirmation_tag);
  }
}

TEST(MlsMessageProtection, MatchesVectors) {
  for (auto& v : load_vectors("message-protection.json")) {
    GroupContext ctx;
    ctx.group_id = hex(v["group_id"]);
    ctx.epoch = v["epoch"];
    ctx.tree_hash = hex(v["tree_hash"]);
    ctx.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
    Bytes sig_pub = hex(v["signature_pub"]);
    Bytes sig_priv = hex(v["signature_priv"]);
    Bytes membership = hex(v["membership_key"]);
    Bytes sds = hex(v["sender_data_secret"]);
    // Only leaf 1 has a known signature key. A null pointer for any other leaf says that there is
    // no such sender.
    auto lookup = [&](uint32_t leaf) -> const Bytes* { return leaf == 1 ? &sig_pub : nullptr; };

    // Application data is encoded with a length in front, but the vector lists the bare bytes, so
    // the length is read off. Proposals and commits are compared in encoded form.
    auto body_of = [](const FramedContent& c) {
      Writer w;
      c.encode_body(w);
      Bytes b = w.take();
      if (c.content_type == ContentType::application) {
        Reader r(b);
        return r.vec();
      }
      return b;
    };

    struct Case {
      const char* name;
      ContentType type;
      // MLS does not allow application data in a public message, so that case has no such vector.
      bool has_public;
    } cases[] = {{"proposal", ContentType::proposal, true},
                 {"commit", ContentType::commit, true},
                 {"application", ContentType::application, false}};
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string name = c.name;
      Bytes expected = hex(v[name]);
      // Opening a message uses up its key, so each case begins with an unused tree.
      SecretTree tree(hex(v["encryption_secret"]), 2);
      auto priv_msg = message(v[name + "_priv"]);
      auto ac =
          must(unprotect_private(std::get<PrivateMessage>(priv_msg.body), ctx, sds, tree, lookup));
      EXPECT_EQ(body_of(ac.content), expected);

      if (c.has_public) {
        auto pub_msg = message(v[name + "_pub"]);
        auto& pm = std::get<PublicMessage>(pub_msg.body);
        EXPECT_TRUE(verify_public(pm, sig_pub, ctx, membership));
        EXPECT_EQ(body_of(pm.content), expected);
        PublicMessage ours =
            protect_public(pm.content, sig_priv, ctx, membership, pm.auth.confirmation_tag);
        EXPECT_TRUE(verify_public(ours, sig_pub, ctx, membership));
        // The signature is left intact, so only the membership tag can be the cause, and the error
        // text confirms it.
        ours.membership_tag.back() ^= 1;
        auto refused = verify_public(ours, sig_pub, ctx, membership);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "membership tag does not verify");
      }

      // Our own protection round-trips through a fresh copy of the tree.
      SecretTree send(hex(v["encryption_secret"]), 2), recv(hex(v["encryption_secret"]), 2);
      PrivateMessage mine =
          must(protect_private(ac.content, sig_priv, ctx, sds, send, 7, ac.auth.confirmation_tag));
      auto back = must(unprotect_private(mine, ctx, sds, recv, lookup));
      EXPECT_EQ(body_of(back.content), expected);
      // Replaying the same message fails: its key is used up.
      auto replayed = unprotect_private(mine, ctx, sds, recv, lookup);
      ASSERT_FALSE(replayed);
      EXPECT_EQ(replayed.error(), "key for this generation already used");
      // A sender outside the tree, and a tampered ciphertext.
      PrivateMessage tampered =
          must(protect_private(ac.content, sig_priv, ctx, sds, send, 0, ac.auth.confirmation_tag));
      // This message has a generation the receiver has not used yet, so the refusal comes from the
      // changed ciphertext and not from the replay rule above.
      tampered.ciphertext.back() ^= 1;
      EXPECT_FALSE(unprotect_private(tampered, ctx, sds, recv, lookup));
      FramedContent stranger = ac.content;
      // The tree has two leaves, so index 5 has no ratchet to take a key from, and protecting must
      // fail.
      stranger.sender.index = 5;
      EXPECT_FALSE(protect_private(stranger, sig_priv, ctx, sds, send));
    }
  }
}

// Plays a member that only listens: it joins from a welcome, then follows each epoch by storing
// the proposals and applying the commit. The epoch authenticator is compared after each step, and
// since it is derived from the epoch's secrets, a match shows that the group state agrees.
void run_passive(const char* file) {
  int n = 0;
  for (auto& v : load_vectors(file)) {
    SCOPED_TRACE(::testing::Message() << file << " case " << n++);
    auto kp_msg = message(v["key_package"]);
    KeyPackageBundle me;
    me.key_package = std::get<KeyPackage>(kp_msg.body);
    me.init_priv = hex(v["init_priv"]);
    me.encryption_priv = hex(v["encryption_priv"]);
    me.signature_priv = hex(v["signature_priv"]);
    std::map<Bytes, Bytes> external;
    for (auto& p : v["external_psks"]) external[hex(p["psk_id"])] = hex(p["psk"]);
    // The lookup answers for external PSKs alone. Another type or an unknown id yields no value
    // instead of a made-up secret.
    PskLookup psks = [&](const PreSharedKeyId& id) -> std::optional<Bytes> {
      if (id.type != PskType::external) return std::nullopt;
      auto it = external.find(id.psk_id);
      if (it == external.end()) return std::nullopt;
      return it->second;
    };
    std::optional<RatchetTree> tree;
    // A null entry means that no tree is supplied next to the welcome, so join gets an empty
    // optional and has to find the tree in the message itself.
    if (!v["ratchet_tree"].is_null()) tree = must(RatchetTree::decode(hex(v["ratchet_tree"])));
    auto w_msg = message(v["welcome"]);
    Group g = must(Group::join(std::get<Welcome>(w_msg.body), me, tree, psks));
    EXPECT_EQ(g.epoch_authenticator(), hex(v["initial_epoch_authenticator"]));
    int e = 0;
    for (auto& epoch : v["epochs"]) {
      SCOPED_TRACE(::testing::Message() << "epoch " << e++);
      // A commit can name proposals by reference, so they have to be stored before it is
      // processed.
      for (auto& p : epoch["proposals"]) must(g.cache_proposal(message(p)));
      // process_commit returns the group of the next epoch, which replaces g once the call has
      // finished.
      g = must(g.process_commit(message(epoch["commit"]), psks));
      // Each epoch builds on the last, so after a mismatch the later ones would fail too, and the
      // run stops here.
      ASSERT_EQ(g.epoch_authenticator(), hex(epoch["epoch_authenticator"]));
    }
  }
}

// Both files have the same layout, so one function can play either of them.
TEST(MlsPassiveClient, FollowsWelcomeVectors) { run_passive("passive-client-welcome.json"); }
TEST(MlsPassiveClient, FollowsCommitVectors) { run_passive("passive-client-handling-commit.json"); }

}  // namespace
}  // namespace discord_client::mls
