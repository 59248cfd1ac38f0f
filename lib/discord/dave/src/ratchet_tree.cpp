/*
 * Keeps the public side of an MLS group's key tree as a flat array, with leaves at even indices
 * and parents at odd ones, so leaf i sits at node 2*i. Trees arrive through decode, change through
 * adds, removals and update paths, and are summed up by hashes that recurse from the root. The
 * resolution of a subtree, meaning the non-blank nodes that together cover its members, ties the
 * rest together: it decides which parents a path touches, who can decrypt a path secret and
 * whether stored parent hashes hold. The free function at the end uses a received path to renew
 * the private keys that one member holds.
 */
#include "discord_client/mls/ratchet_tree.hpp"

#include <algorithm>

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/tree_math.hpp"

namespace discord_client::mls {

namespace tm = tree_math;

// Rebuilds the full array from the shortened wire form. Errors raised inside the loop surface at
// r.status(), before the nodes are looked at. The position decides which node type is allowed:
// even slots take leaves, odd slots take parents, and an absent node stays blank in either.
Result<RatchetTree> RatchetTree::decode(const Bytes& data) {
  RatchetTree t;
  Reader r(data);
  r.each([&](Reader& in) {
    TreeNode n;
    if (in.optional_present()) {
      uint8_t type = in.u8();
      bool leaf_slot = (t.nodes_.size() % 2) == 0;
      if (type == 1 && leaf_slot)
        n.leaf = LeafNode::decode(in);
      else if (type == 2 && !leaf_slot)
        n.parent = ParentNode::decode(in);
      else
        in.fail("ratchet tree node of the wrong type");
    }
    t.nodes_.push_back(std::move(n));
  });
  r.expect_done("ratchet tree");
  HALVIK_TRY(r.status());
  // The sender strips trailing blanks, as encode does, so a blank last node is refused rather than
  // accepted as a second spelling of the same tree.
  if (t.nodes_.empty() || t.nodes_.back().blank())
    return Error("ratchet tree must end in a non-blank node");
  if (t.nodes_.size() % 2 == 0) return Error("ratchet tree has an even number of nodes");
  // Node positions are bounded by the leaf count a 32-bit leaf index allows.
  if (t.nodes_.size() > (size_t{1} << 31)) return Error("ratchet tree is too large");
  // Pads to a power-of-two leaf count, which the tree arithmetic works on. Five received nodes
  // hold 3 leaves, so leaves becomes 4 and the array grows to 7 nodes with the last two blank.
  uint32_t leaves = 1;
  while (leaves < t.n_leaves()) leaves *= 2;
  t.nodes_.resize(2 * leaves - 1);
  // Every index the tree carries must name a node of this tree: each
  // unmerged leaf of a parent is a non-blank leaf below that parent.
  for (uint32_t x = 1; x < t.nodes_.size(); x += 2) {
    const auto& p = t.nodes_[x].parent;
    if (!p) continue;
    for (uint32_t l : p->unmerged_leaves) {
      // The range test must come first, because it guards the lookup of node 2 * l.
      if (l >= t.n_leaves() || !t.nodes_[2 * l].leaf || !tm::in_subtree(2 * l, x))
        return Error("ratchet tree lists an unmerged leaf outside its parent");
    }
  }
  return t;
}

// Drops the blank tail that decode pads back. With 4 leaf slots, leaves 0 to 2 filled and node 5
// blank, nodes 5 and 6 are cut and five are written.
Bytes RatchetTree::encode() const {
  size_t end = nodes_.size();
  while (end > 0 && nodes_[end - 1].blank()) --end;
  Writer w;
  w.nested([&](Writer& in) {
    for (size_t i = 0; i < end; ++i) {
      auto& n = nodes_[i];
      if (n.blank()) {
        in.u8(0);
      } else if (n.leaf) {
        in.u8(1);
        in.u8(1);
        n.leaf->encode(in);
      } else {
        in.u8(1);
        in.u8(2);
        n.parent->encode(in);
      }
    }
  });
  return w.take();
}

Bytes RatchetTree::tree_hash() const { return node_hash(tm::root(n_leaves())); }

// Hashes the subtree at x recursively. Leaves in excluded count as blank and vanish from the
// unmerged lists, which gives the hash the subtree had before those leaves were added.
Bytes RatchetTree::node_hash(uint32_t x, const std::set<uint32_t>& excluded) const {
  Writer w;
  const TreeNode& n = nodes_.at(x);
  if (tm::is_leaf(x)) {
    w.u8(1);
    w.u32(x / 2);
    if (n.leaf && !excluded.count(x / 2)) {
      w.u8(1);
      n.leaf->encode(w);
    } else {
      w.u8(0);
    }
  } else {
    w.u8(2);
    if (n.parent) {
      w.u8(1);
      ParentNode p = *n.parent;
      if (!excluded.empty())
        std::erase_if(p.unmerged_leaves, [&](uint32_t l) { return excluded.count(l) > 0; });
      p.encode(w);
    } else {
      w.u8(0);
    }
    w.vec(node_hash(tm::left(x), excluded));
    w.vec(node_hash(tm::right(x), excluded));
  }
  return hash(w.bytes());
}

// Lists node indices from left to right, and that order matters because decrypt_path pairs entry j
// with ciphertext j. If node 1 is blank over two filled leaves the result is {0, 2}; if it is
// filled and leaf 1 is unmerged, the result is {1, 2}.
std::vector<uint32_t> RatchetTree::resolution(uint32_t x,
                                              const std::set<uint32_t>& excluded) const {
  const TreeNode& n = nodes_.at(x);
  if (tm::is_leaf(x)) {
    if (n.leaf && !excluded.count(x / 2)) return {x};
    return {};
  }
  if (n.parent) {
    std::vector<uint32_t> r{x};
    for (uint32_t l : n.parent->unmerged_leaves)
      if (!excluded.count(l)) r.push_back(2 * l);
    return r;
  }
  auto a = resolution(tm::left(x), excluded);
  auto b = resolution(tm::right(x), excluded);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pairs each kept ancestor with its child off the path. An ancestor is skipped when that child
// resolves to nothing, since nobody there could receive a secret. With 4 slots and leaf 1 blank,
// leaf 0 skips node 1 and yields {3, 5} if leaf 2 or 3 is filled.
std::vector<std::pair<uint32_t, uint32_t>> RatchetTree::filtered_direct_path(
    uint32_t leaf_index) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t x = 2 * leaf_index;
  uint32_t r = tm::root(n_leaves());
  while (x != r) {
    uint32_t s = tm::sibling(x);
    uint32_t p = tm::parent(x);
    if (!resolution(s).empty()) out.push_back({p, s});
    x = p;
  }
  return out;
}

// Takes the leftmost blank slot, or doubles the tree when it is full: 4 full leaves grow to 8
// slots and 15 nodes, and the new leaf gets index 4.
uint32_t RatchetTree::add_leaf(const LeafNode& leaf) {
  uint32_t index = 0;
  while (index < n_leaves() && nodes_[2 * index].leaf) ++index;
  if (index >= n_leaves()) {
    uint32_t leaves = nodes_.empty() ? 1 : 2 * n_leaves();
    nodes_.resize(2 * leaves - 1);
  }
  nodes_[2 * index].leaf = leaf;
  nodes_[2 * index].parent.reset();
  // The newcomer does not know the private keys of the filled ancestors, so each records it as
  // unmerged and resolution lists it separately.
  for (uint32_t p : tm::direct_path(2 * index, n_leaves())) {
    if (nodes_[p].parent) nodes_[p].parent->unmerged_leaves.push_back(index);
  }
  return index;
}

void RatchetTree::update_leaf(uint32_t leaf_index, const LeafNode& leaf) {
  nodes_.at(2 * leaf_index).leaf = leaf;
}

void RatchetTree::blank_direct_path(uint32_t leaf_index) {
  for (uint32_t p : tm::direct_path(2 * leaf_index, n_leaves())) nodes_[p] = TreeNode{};
}

// The ancestors are blanked too, because the removed member may know their private keys. The array
// keeps its size until truncate is called.
Result<void> RatchetTree::remove_leaf(uint32_t leaf_index) {
  if (!leaf(leaf_index)) return Error("removal of a blank leaf");
  nodes_[2 * leaf_index] = TreeNode{};
  blank_direct_path(leaf_index);
  return Ok();
}

// Halves the tree while its right half has no leaves, down to one slot at least. With 8 slots and
// leaves 0 to 2 filled, it shrinks once to 7 nodes and stops, as leaf 2 lies in the next right
// half.
void RatchetTree::truncate() {
  while (n_leaves() > 1) {
    uint32_t half = n_leaves() / 2;
    bool right_blank = true;
    for (uint32_t i = half; i < n_leaves(); ++i)
      if (nodes_[2 * i].leaf) right_blank = false;
    if (!right_blank) break;
    nodes_.resize(2 * half - 1);
  }
}

// Installs a committer's new parent keys, which must match the filtered path one for one, from the
// bottom up. The new parents start with no unmerged leaves. The result is the parent hash that
// belongs in the committer's own leaf.
Result<Bytes> RatchetTree::merge_path(uint32_t leaf_index, const std::vector<Bytes>& parent_keys) {
  blank_direct_path(leaf_index);
  auto fdp = filtered_direct_path(leaf_index);
  if (fdp.size() != parent_keys.size()) return Error("update path has the wrong length");
  for (size_t i = 0; i < fdp.size(); ++i) {
    ParentNode p;
    p.encryption_key = parent_keys[i];
    nodes_[fdp[i].first].parent = p;
  }
  // Parent hashes, top down.
  Bytes next;  // parent_hash value for the node below
  // Each hash covers the parent_hash of its own node, which comes from the node above, so the walk
  // must start at the top. The topmost parent gets an empty parent_hash.
  for (size_t i = fdp.size(); i-- > 0;) {
    ParentNode& p = *nodes_[fdp[i].first].parent;
    p.parent_hash = next;
    Writer w;
    w.vec(p.encryption_key);
    w.vec(p.parent_hash);
    w.vec(node_hash(fdp[i].second));
    next = hash(w.bytes());
  }
  return next;
}

// For each filled parent, looks on either side for a descendant that carries the hash of that
// parent, which shows that both were set by the same commit.
bool RatchetTree::parent_hashes_valid() const {
  for (uint32_t x = 1; x < nodes_.size(); x += 2) {
    const auto& pn = nodes_[x].parent;
    if (!pn) continue;
    std::set<uint32_t> unmerged(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end());
    bool valid = false;
    for (int side = 0; side < 2 && !valid; ++side) {
      uint32_t c = side == 0 ? tm::left(x) : tm::right(x);
      uint32_t s = side == 0 ? tm::right(x) : tm::left(x);
      Writer w;
      w.vec(pn->encryption_key);
      w.vec(pn->parent_hash);
      // Leaves unmerged at this parent joined after its hash was made, so the sibling is hashed
      // without them.
      w.vec(node_hash(s, unmerged));
      Bytes ph = hash(w.bytes());
      std::set<uint32_t> unmerged_under_c;
      for (uint32_t l : pn->unmerged_leaves)
        if (tm::in_subtree(2 * l, c)) unmerged_under_c.insert(2 * l);
      for (uint32_t d : resolution(c)) {
        const TreeNode& dn = nodes_[d];
        const Bytes* dph = nullptr;
        // A leaf carries a parent hash only if a commit produced it, so other leaves cannot vouch
        // for a parent.
        if (dn.leaf && dn.leaf->source == LeafNodeSource::commit) dph = &dn.leaf->parent_hash;
        if (dn.parent) dph = &dn.parent->parent_hash;
        if (!dph || *dph != ph) continue;
        std::set<uint32_t> rest;
        for (uint32_t e : resolution(c))
          if (e != d) rest.insert(e);
        // Anything else in the child's resolution must be exactly the leaves added since. Both
        // sets hold node indices, hence the 2 * l above.
        if (rest == unmerged_under_c) valid = true;
      }
    }
    if (!valid) return false;
  }
  return true;
}

bool RatchetTree::has_leaf_with_signature_key(const Bytes& key, uint32_t except) const {
  for (uint32_t i = 0; i < n_leaves(); ++i)
    if (i != except && nodes_[2 * i].leaf && nodes_[2 * i].leaf->signature_key == key) return true;
  return false;
}

// Finds the lowest path node above our leaf, decrypts its secret with a key we hold, then derives
// the keys from there to the top into privates. The result is the secret one step past the top.
// Joiners are left out of the resolution because no ciphertext is addressed to them.
Result<Bytes> decrypt_path(const RatchetTree& tree, uint32_t sender, const UpdatePath& path,
                           uint32_t own_leaf, std::map<uint32_t, KeyPair>& privates,
                           const std::set<uint32_t>& joiners, const Bytes& provisional_context,
                           Bytes* ancestor_secret) {
  auto fdp = tree.filtered_direct_path(sender);
  if (fdp.size() != path.nodes.size()) return Error("update path has the wrong length");
  for (size_t k = 0; k < fdp.size(); ++k) {
    if (!tm::in_subtree(2 * own_leaf, fdp[k].first)) continue;
    auto res = tree.resolution(fdp[k].second, joiners);
    if (res.size() != path.nodes[k].encrypted_path_secret.size())
      return Error("update path has the wrong number of ciphertexts");
    for (size_t j = 0; j < res.size(); ++j) {
      auto it = privates.find(res[j]);
      if (it == privates.end()) continue;
      const Bytes* pub = tree.node(res[j]).encryption_key();
      // A private key may belong to an earlier key of the same node, so it is used only if its
      // public half matches the tree.
      if (!pub || *pub != it->second.pub) continue;
      auto& ct = path.nodes[k].encrypted_path_secret[j];
      HALVIK_TRY_ASSIGN(Bytes ps,
                        decrypt_with_label(it->second.priv, "UpdatePathNode", provisional_context,
                                           ct.kem_output, ct.ciphertext));
      if (ancestor_secret) *ancestor_secret = ps;
      for (size_t m = k; m < fdp.size(); ++m) {
        KeyPair kp = derive_key_pair(derive_secret(ps, "node"));
        // Checking every derived key against the published one ensures that the sender gave all
        // members the same path.
        if (kp.pub != path.nodes[m].encryption_key)
          return Error("path secret does not match the path");
        privates[fdp[m].first] = std::move(kp);
        ps = derive_secret(ps, "path");
      }
      return ps;
    }
    return Error("no key to decrypt the update path");
  }
  return Error("update path does not reach us");
}

}  // namespace discord_client::mls
