#pragma once

// The ratchet tree: leaves and parent nodes, tree and parent hashes,
// resolutions and the public side of TreeKEM path updates.

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/messages.hpp"

namespace discord_client::mls {

struct TreeNode {
  std::optional<LeafNode> leaf;
  std::optional<ParentNode> parent;
  bool blank() const { return !leaf && !parent; }
  const Bytes* encryption_key() const {
    if (leaf) return &leaf->encryption_key;
    if (parent) return &parent->encryption_key;
    return nullptr;
  }
};

class RatchetTree {
 public:
  RatchetTree() = default;
  // Decodes the ratchet_tree extension body: optional<Node> nodes<V>.
  static Result<RatchetTree> decode(const Bytes& data);
  Bytes encode() const;

  uint32_t n_leaves() const { return static_cast<uint32_t>((nodes_.size() + 1) / 2); }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
  TreeNode& node(uint32_t i) { return nodes_.at(i); }
  const TreeNode& node(uint32_t i) const { return nodes_.at(i); }
  const LeafNode* leaf(uint32_t leaf_index) const {
    if (2 * leaf_index >= nodes_.size()) return nullptr;
    auto& n = nodes_[2 * leaf_index].leaf;
    return n ? &*n : nullptr;
  }

  Bytes tree_hash() const;
  // Hash of the subtree at node, with the given leaves treated as absent.
  Bytes node_hash(uint32_t node, const std::set<uint32_t>& excluded = {}) const;
  std::vector<uint32_t> resolution(uint32_t node, const std::set<uint32_t>& excluded = {}) const;
  // Direct path nodes whose copath child has a non-empty resolution, with that copath child.
  std::vector<std::pair<uint32_t, uint32_t>> filtered_direct_path(uint32_t leaf_index) const;

  // Places the leaf in the leftmost free slot (growing the tree when full).
  uint32_t add_leaf(const LeafNode& leaf);
  void update_leaf(uint32_t leaf_index, const LeafNode& leaf);
  // An error for a blank leaf.
  Result<void> remove_leaf(uint32_t leaf_index);
  void truncate();
  void blank_direct_path(uint32_t leaf_index);

  // Applies the public part of an update path: blanks the direct path, sets
  // the new keys on the filtered direct path (one per node, bottom up) and
  // their parent hashes. Returns the parent_hash the sender's leaf must carry.
  // The leaf itself is set separately with update_leaf. An error when the
  // keys do not fit the filtered direct path.
  Result<Bytes> merge_path(uint32_t leaf_index, const std::vector<Bytes>& parent_keys);

  bool parent_hashes_valid() const;
  bool has_leaf_with_signature_key(const Bytes& key, uint32_t except) const;

 private:
  std::vector<TreeNode> nodes_;
};

// The receiving side of a TreeKEM update path, after merge_path. `privates`
// holds the private keys we know by node index; it gains those of the path
// nodes above the common ancestor. Returns the commit secret and sets
// ancestor_secret to the path secret learnt at the common ancestor.
Result<Bytes> decrypt_path(const RatchetTree& tree, uint32_t sender, const UpdatePath& path,
                           uint32_t own_leaf, std::map<uint32_t, KeyPair>& privates,
                           const std::set<uint32_t>& joiners, const Bytes& provisional_context,
                           Bytes* ancestor_secret = nullptr);

}  // namespace discord_client::mls
