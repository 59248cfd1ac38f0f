/*
 * Keeps one member's view of an MLS group: the ratchet tree, the epoch's secrets, this member's
 * private node keys and the proposals awaiting a commit. A group begins with create() or join();
 * cache_proposal() collects proposals, and commit() or process_commit() applies them to a copy and
 * returns it as the next epoch, leaving the current object unchanged if anything fails. Sender and
 * receiver must change tree, context and transcript in the same order, since the confirmation tag
 * matches only if both derive the same secrets. protect() and unprotect() use the current epoch's
 * keys.
 */
#include "discord_client/mls/group.hpp"

#include <algorithm>
#include <set>

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/framing.hpp"
#include "discord_client/mls/tree_math.hpp"

namespace discord_client::mls {

namespace tm = tree_math;

namespace {

// The transcript alternates two hashes: this one folds a commit's confirmation tag into the
// confirmed hash, and confirmed_after() folds the next commit into the result.
Bytes interim_after(const Bytes& confirmed, const Bytes& tag) {
  Writer w;
  w.raw(confirmed);
  w.vec(tag);
  return hash(w.bytes());
}

// Covers the commit's content and signature but not its confirmation tag, which is itself computed
// from this hash.
Bytes confirmed_after(const Bytes& interim, const AuthenticatedContent& ac) {
  Bytes in = interim;
  Bytes c = ac.confirmed_transcript_input();
  in.insert(in.end(), c.begin(), c.end());
  return hash(in);
}

// Hashes the whole authenticated message, not just the proposal, so a reference resolves only for
// members that cached that same message.
Bytes proposal_ref(const AuthenticatedContent& ac) {
  return ref_hash("MLS 1.0 Proposal Reference", encoded(ac));
}

Result<void> verify_leaf(const LeafNode& leaf, const Bytes& group_id, uint32_t index) {
  if (!leaf.verify(group_id, index)) return Error("leaf node signature does not verify");
  if (leaf.credential.type != static_cast<uint16_t>(CredentialType::basic) &&
      leaf.credential.type != static_cast<uint16_t>(CredentialType::x509))
    return Error("unsupported credential");
  return Ok();
}

}  // namespace

// Makes two separate key pairs, one to open the Welcome and one for the leaf; apply_proposals()
// rejects a package that uses one key for both. The caller must keep the returned bundle, as
// join() needs its private keys.
KeyPackageBundle make_key_package(const Bytes& identity, const KeyPair& signature_key,
                                  const Capabilities& capabilities) {
  KeyPackageBundle b;
  KeyPair init = generate_key_pair();
  KeyPair enc = generate_key_pair();
  b.init_priv = init.priv;
  b.encryption_priv = enc.priv;
  b.signature_priv = signature_key.priv;
  LeafNode& leaf = b.key_package.leaf_node;
  leaf.encryption_key = enc.pub;
  leaf.signature_key = signature_key.pub;
  leaf.credential.type = static_cast<uint16_t>(CredentialType::basic);
  leaf.credential.identity = identity;
  leaf.capabilities = capabilities;
  leaf.source = LeafNodeSource::key_package;
  leaf.not_before = 0;
  leaf.not_after = ~uint64_t{0};
  // No group or position is known yet, so the leaf is signed with an empty group id and index 0.
  // This comes before the package signature, which covers the leaf.
  leaf.sign(signature_key.priv, {}, 0);
  b.key_package.init_key = init.pub;
  b.key_package.sign(signature_key.priv);
  return b;
}

Group Group::create(const Bytes& group_id, const KeyPackageBundle& me,
                    std::vector<Extension> extensions) {
  Group g;
  g.context_.group_id = group_id;
  g.context_.epoch = 0;
  g.context_.extensions = std::move(extensions);
  g.own_leaf_ = g.tree_.add_leaf(me.key_package.leaf_node);
  g.signature_priv_ = me.signature_priv;
  // Leaf i sits at node 2 * i, so the first member's key belongs to node 0.
  g.node_privates_[0] = {me.encryption_priv, me.key_package.leaf_node.encryption_key};
  // The tree hash must be in the context before the context is encoded into the key schedule
  // below.
  g.context_.tree_hash = g.tree_.tree_hash();
  g.secrets_ =
      EpochSecrets::derive(random_bytes(kHashLen), Bytes(kHashLen, 0), {}, encoded(g.context_));
  g.secret_tree_ = SecretTree(g.secrets_.encryption_secret, g.tree_.n_leaves());
  // This tag is not sent; it only seeds the transcript that the first commit extends.
  Bytes tag = mac(g.secrets_.confirmation_key, g.context_.confirmed_transcript_hash);
  g.interim_transcript_hash_ = interim_after(g.context_.confirmed_transcript_hash, tag);
  return g;
}

// Opens a Welcome in layers: our init key opens the group secrets, and these with the PSKs give
// the key for the group info, which names the tree hash and the signer. The tree and its
// signatures are checked before any state is taken over. Any failure discards the half-built
// group.
Result<Group> Group::join(const Welcome& welcome, const KeyPackageBundle& me,
                          const std::optional<RatchetTree>& tree, const PskLookup& psks) {
  if (welcome.cipher_suite != kCipherSuite) return Error("welcome for another cipher suite");
  Bytes ref = me.key_package.ref();
  const EncryptedGroupSecrets* mine = nullptr;
  for (auto& s : welcome.secrets)
    if (s.new_member == ref) mine = &s;
  if (!mine) return Error("welcome is not for our key package");
  // The encrypted group info serves as context for this decryption, so secrets moved over from
  // another Welcome do not open.
  HALVIK_TRY_ASSIGN(Bytes gs_bytes,
                    decrypt_with_label(me.init_priv, "Welcome", welcome.encrypted_group_info,
                                       mine->encrypted_group_secrets.kem_output,
                                       mine->encrypted_group_secrets.ciphertext));
  HALVIK_TRY_ASSIGN(GroupSecrets gs, decode_all<GroupSecrets>(gs_bytes, "group secrets"));

  Group g;
  // g is still empty here and holds no resumption PSKs, so each one named must come from the
  // callback.
  HALVIK_TRY_ASSIGN(Bytes psk, g.psk_secret_for(gs.psks, psks));
  Bytes member = extract(gs.joiner_secret, psk);
  Bytes ws = derive_secret(member, "welcome");
  HALVIK_TRY_ASSIGN(Bytes gi_bytes, aead_open(welcome_key(ws), welcome_nonce(ws), {},
                                              welcome.encrypted_group_info));
  HALVIK_TRY_ASSIGN(GroupInfo gi, decode_all<GroupInfo>(gi_bytes, "group info"));
  const GroupContext& ctx = gi.group_context;
  if (ctx.cipher_suite != kCipherSuite || ctx.version != kProtocolVersion)
    return Error("group uses another version or cipher suite");

  std::optional<RatchetTree> t;
  for (auto& e : gi.extensions) {
    if (e.type != kExtRatchetTree) continue;
    HALVIK_TRY_ASSIGN(t, RatchetTree::decode(e.data));
  }
  // A tree inside the Welcome wins; the caller's tree is used only when there is none. Either must
  // match the signed tree hash.
  if (!t) t = tree;
  if (!t) return Error("welcome carries no ratchet tree");
  g.tree_ = std::move(*t);
  if (g.tree_.tree_hash() != ctx.tree_hash) return Error("ratchet tree does not match");
  if (!g.tree_.parent_hashes_valid()) return Error("ratchet tree parent hashes are invalid");
  for (uint32_t i = 0; i < g.tree_.n_leaves(); ++i)
    if (auto* leaf = g.tree_.leaf(i)) HALVIK_TRY(verify_leaf(*leaf, ctx.group_id, i));
  const LeafNode* signer = g.tree_.leaf(gi.signer);
  if (!signer ||
      !verify_with_label(signer->signature_key, "GroupInfoTBS", gi.to_be_signed(), gi.signature))
    return Error("group info signature does not verify");

  bool found = false;
  for (uint32_t i = 0; i < g.tree_.n_leaves() && !found; ++i) {
    // Compares the complete leaf, so an entry that shares only our identity or signature key does
    // not count as ours.
    if (auto* leaf = g.tree_.leaf(i); leaf && *leaf == me.key_package.leaf_node) {
      g.own_leaf_ = i;
      found = true;
    }
  }
  if (!found) return Error("our leaf is not in the welcomed tree");

  g.context_ = ctx;
  g.signature_priv_ = me.signature_priv;
  g.node_privates_[2 * g.own_leaf_] = {me.encryption_priv, me.key_package.leaf_node.encryption_key};
  if (gs.path_secret) {
    // Climbs from our leaf to the lowest node that also covers the signer. In a four-leaf tree
    // with us at leaf 2 and the signer at leaf 0, x goes from node 4 to 5 to 3, and 3 is the first
    // with node 0 below it.
    uint32_t x = 2 * g.own_leaf_;
    while (!tm::in_subtree(2 * gi.signer, x)) x = tm::parent(x);
    HALVIK_TRY(g.set_path_privates(x, *gs.path_secret, gi.signer));
  }
  g.secrets_ = EpochSecrets::from_joiner(gs.joiner_secret, psk, encoded(ctx));
  // A match proves that joiner secret, PSKs and context led us to the same epoch keys as the
  // committer.
  if (!equal_ct(mac(g.secrets_.confirmation_key, ctx.confirmed_transcript_hash),
                gi.confirmation_tag))
    return Error("welcome confirmation tag does not verify");
  g.interim_transcript_hash_ = interim_after(ctx.confirmed_transcript_hash, gi.confirmation_tag);
  g.secret_tree_ = SecretTree(g.secrets_.encryption_secret, g.tree_.n_leaves());
  g.resumption_psks_[g.context_.epoch] = g.secrets_.resumption_psk;
  return g;
}

// One path secret yields the key pairs of its node and of all later nodes on the sender's filtered
// path: label "node" gives a node's key, and "path" the secret for the next one up. Each public
// key must equal the one in the tree. A failure can leave earlier nodes already stored, so the
// caller must drop the object.
Result<void> Group::set_path_privates(uint32_t from_node, Bytes path_secret, uint32_t sender_leaf) {
  auto fdp = tree_.filtered_direct_path(sender_leaf);
  auto it = std::find_if(fdp.begin(), fdp.end(), [&](auto& p) { return p.first == from_node; });
  if (it == fdp.end()) return Error("path secret for a node off the sender's path");
  for (; it != fdp.end(); ++it) {
    KeyPair kp = derive_key_pair(derive_secret(path_secret, "node"));
    const Bytes* pub = tree_.node(it->first).encryption_key();
    if (!pub || *pub != kp.pub) return Error("path secret does not match the tree");
    node_privates_[it->first] = std::move(kp);
    path_secret = derive_secret(path_secret, "path");
  }
  return Ok();
}

// Forgets private keys whose node is gone, blank or now carries another public key. It must run
// after the tree changes, or outdated keys would stay paired with replaced nodes.
void Group::prune_privates() {
  for (auto it = node_privates_.begin(); it != node_privates_.end();) {
    const Bytes* pub = it->first < tree_.size() ? tree_.node(it->first).encryption_key() : nullptr;
    if (!pub || *pub != it->second.pub)
      it = node_privates_.erase(it);
    else
      ++it;
  }
}

// The pointer leads into the tree and holds only until the tree changes; it is null for a blank
// leaf.
const Bytes* Group::leaf_signature_key(uint32_t leaf) const {
  auto* l = tree_.leaf(leaf);
  return l ? &l->signature_key : nullptr;
}

// The order matters, because an external proposal names its sender by position in this list.
Result<std::vector<ExternalSender>> Group::external_senders() const {
  std::vector<ExternalSender> out;
  for (auto& e : context_.extensions) {
    if (e.type != kExtExternalSenders) continue;
    Reader r(e.data);
    r.each([&](Reader& in) { out.push_back(ExternalSender::decode(in)); });
    r.expect_done("external senders");
    HALVIK_TRY(r.status());
  }
  return out;
}

// Verifies a proposal for the current epoch and stores it under its reference, which is returned
// for later commits or revocation. Where the signature key comes from depends on the sender type.
// Private messages go through unprotect(), which uses up a ratchet key, so this method cannot be
// const.
Result<Bytes> Group::cache_proposal(const MlsMessage& message) {
  AuthenticatedContent ac;
  if (auto* pm = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pm->content;
    if (c.group_id != context_.group_id || c.epoch != context_.epoch)
      return Error("proposal for another group or epoch");
    if (c.content_type != ContentType::proposal) return Error("not a proposal");
    const Bytes* key = nullptr;
    // Declared outside the switch because key may point to it until the signature is verified.
    Bytes external_key;
    switch (c.sender.type) {
      case SenderType::member:
        key = leaf_signature_key(c.sender.index);
        break;
      case SenderType::external: {
        HALVIK_TRY_ASSIGN(auto senders, external_senders());
        if (c.sender.index >= senders.size()) return Error("unknown external sender");
        external_key = senders[c.sender.index].signature_key;
        key = &external_key;
        // External senders are not in the tree, so types tied to a member's own leaf, such as
        // update, are refused.
        if (c.proposal->type != ProposalType::add && c.proposal->type != ProposalType::remove &&
            c.proposal->type != ProposalType::psk && c.proposal->type != ProposalType::reinit &&
            c.proposal->type != ProposalType::group_context_extensions)
          return Error("proposal type not allowed from an external sender");
        break;
      }
      case SenderType::new_member_proposal:
        if (c.proposal->type != ProposalType::add) return Error("new members may only add");
        // A newcomer has no leaf yet, so the proposal is checked with the key from its own key
        // package.
        key = &c.proposal->key_package->leaf_node.signature_key;
        break;
      default:
        return Error("bad proposal sender");
    }
    if (!key) return Error("proposal from a blank leaf");
    HALVIK_TRY(verify_public(*pm, *key, context_, secrets_.membership_key));
    ac = pm->authenticated();
  } else if (std::get_if<PrivateMessage>(&message.body)) {
    HALVIK_TRY_ASSIGN(ac, unprotect(message));
    if (ac.content.content_type != ContentType::proposal) return Error("not a proposal");
  } else {
    return Error("not a proposal message");
  }
  Bytes ref = proposal_ref(ac);
  pending_.push_back({ref, *ac.content.proposal, ac.content.sender});
  return ref;
}

bool Group::revoke_proposal(const Bytes& ref) {
  // Erases every entry with this reference, so a message cached twice is gone after one call.
  auto n = std::erase_if(pending_, [&](const CachedProposal& p) { return p.ref == ref; });
  return n > 0;
}

// The pointers refer to entries of pending_ and must not be kept across caching, revoking or
// replacing the group.
std::vector<const Proposal*> Group::pending() const {
  std::vector<const Proposal*> out;
  for (auto& p : pending_) out.push_back(&p.proposal);
  return out;
}

// Keeps the commit's order. Inline proposals are credited to the committer, and referenced ones
// keep their original sender. One unknown reference fails the commit, so referenced proposals must
// be cached before it is processed.
Result<std::vector<std::pair<Proposal, Sender>>> Group::resolve(const Commit& commit,
                                                                Sender committer) const {
  std::vector<std::pair<Proposal, Sender>> out;
  for (auto& p : commit.proposals) {
    if (p.proposal) {
      out.push_back({*p.proposal, committer});
      continue;
    }
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const CachedProposal& c) { return c.ref == p.reference; });
    if (it == pending_.end()) return Error("commit references an unknown proposal");
    out.push_back({it->proposal, it->sender});
  }
  return out;
}

// Changes tree_ and context_ in place and can fail halfway, so it must run on a copy. Proposals
// are handled by type and not by position: context extensions, updates, removes, adds, then PSKs.
// The result points into props, which must outlive it.
Result<Group::Applied> Group::apply_proposals(const std::vector<std::pair<Proposal, Sender>>& props,
                                              uint32_t committer) {
  Applied a;
  // An empty commit needs a path, as do updates, removes and extension changes. A commit with only
  // adds or PSKs does not; an add together with a remove does.
  a.path_required = props.empty();
  auto of_type = [&](ProposalType t) {
    std::vector<const std::pair<Proposal, Sender>*> v;
    for (auto& p : props)
      if (p.first.type == t) v.push_back(&p);
    return v;
  };
  for (auto* p : of_type(ProposalType::group_context_extensions)) {
    context_.extensions = p->first.extensions;
    a.path_required = true;
  }
  // Shared by updates and removes, so a leaf can be updated or removed once per commit, but not
  // both.
  std::set<uint32_t> touched;
  for (auto* p : of_type(ProposalType::update)) {
    if (p->second.type != SenderType::member) return Error("update from a non-member");
    uint32_t leaf = p->second.index;
    // A committer renews its own leaf through the commit's path instead.
    if (leaf == committer) return Error("committer cannot commit its own update");
    if (!touched.insert(leaf).second) return Error("two changes to one leaf");
    const LeafNode& ln = *p->first.leaf_node;
    if (ln.source != LeafNodeSource::update) return Error("update leaf has the wrong source");
    HALVIK_TRY(verify_leaf(ln, context_.group_id, leaf));
    if (!tree_.leaf(leaf)) return Error("update of a blank leaf");
    tree_.update_leaf(leaf, ln);
    // The old keys above this leaf are known to holders of its former key, so these nodes are
    // blanked until a later path fills them.
    tree_.blank_direct_path(leaf);
    a.path_required = true;
  }
  for (auto* p : of_type(ProposalType::remove)) {
    uint32_t leaf = p->first.removed;
    if (!touched.insert(leaf).second) return Error("two changes to one leaf");
    if (leaf == committer) return Error("committer cannot remove itself");
    HALVIK_TRY(tree_.remove_leaf(leaf));
    // Not an error here: process_commit() uses the flag to report that we were removed.
    if (leaf == own_leaf_) a.self_removed = true;
    a.path_required = true;
  }
  // Runs after all removes and before any add, because the tree's size affects which index a new
  // leaf gets, and members must agree on it.
  tree_.truncate();
  for (auto* p : of_type(ProposalType::add)) {
    const KeyPackage& kp = *p->first.key_package;
    if (kp.version != kProtocolVersion || kp.cipher_suite != kCipherSuite)
      return Error("key package for another version or cipher suite");
    if (!kp.verify()) return Error("key package signature does not verify");
    // A key package leaf is signed without group or position, so these arguments do not tie it to
    // a place in the tree.
    HALVIK_TRY(verify_leaf(kp.leaf_node, context_.group_id, 0));
    if (kp.leaf_node.source != LeafNodeSource::key_package)
      return Error("key package leaf has the wrong source");
    if (kp.init_key == kp.leaf_node.encryption_key)
      return Error("key package reuses its encryption key");
    // The check sees the tree as changed so far: a second add with the same key fails, while a
    // member removed by this commit may be added back in it.
    if (tree_.has_leaf_with_signature_key(kp.leaf_node.signature_key, ~0u))
      return Error("added member's signature key is already in the group");
    // joiners[i] and added[i] describe the same member; commit() pairs them by index when it
    // builds the Welcome.
    a.joiners.push_back(tree_.add_leaf(kp.leaf_node));
    a.added.push_back(&kp);
  }
  for (auto* p : of_type(ProposalType::psk)) a.psks.push_back(p->first.psk);
  // A reinit proposal can be cached but makes a commit that includes it fail here.
  if (!of_type(ProposalType::external_init).empty() || !of_type(ProposalType::reinit).empty())
    return Error("unsupported proposal in commit");
  return a;
}

// Combines the PSKs in the order given, which both sides must share. Resumption secrets of this
// group are looked up in our own store first, then the callback is asked if there is one. With no
// PSKs the result is a zero string of hash length, and one unknown PSK fails the whole call.
Result<Bytes> Group::psk_secret_for(const std::vector<PreSharedKeyId>& ids,
                                    const PskLookup& psks) const {
  std::vector<PskInput> in;
  for (auto& id : ids) {
    std::optional<Bytes> secret;
    if (id.type == PskType::resumption && id.psk_group_id == context_.group_id) {
      if (auto it = resumption_psks_.find(id.psk_epoch); it != resumption_psks_.end())
        secret = it->second;
    }
    if (!secret && psks) secret = psks(id);
    if (!secret) return Error("unknown pre-shared key");
    in.push_back({id, *secret});
  }
  if (in.empty()) return Bytes(kHashLen, 0);
  return psk_secret(in);
}

// Mixes the previous init secret with the commit and PSK secrets, so context_ must already
// describe the new epoch while secrets_ still holds the old one. Replacing secret_tree_ ends
// decryption of messages from the old epoch.
void Group::derive_epoch(const Bytes& commit_secret, const Bytes& psk) {
  secrets_ = EpochSecrets::derive(secrets_.init_secret, commit_secret, psk, encoded(context_));
  secret_tree_ = SecretTree(secrets_.encryption_secret, tree_.n_leaves());
  // Keeps at most eight resumption secrets; adding a ninth drops the entry at the front of the
  // map.
  resumption_psks_[context_.epoch] = secrets_.resumption_psk;
  while (resumption_psks_.size() > 8) resumption_psks_.erase(resumption_psks_.begin());
}

// Commits all pending proposals by reference and returns the message, a Welcome if members were
// added, and the resulting group. This object stays in the old epoch, so the caller must switch to
// next itself once the commit is accepted; process_commit() refuses our own commits.
Result<Group::CommitOutput> Group::commit(bool force_path) const {
  Group next = *this;
  std::vector<std::pair<Proposal, Sender>> props;
  Commit commit;
  for (auto& p : pending_) {
    props.push_back({p.proposal, p.sender});
    ProposalOrRef r;
    r.reference = p.ref;
    commit.proposals.push_back(std::move(r));
  }
  HALVIK_TRY_ASSIGN(Applied applied, next.apply_proposals(props, own_leaf_));
  if (applied.self_removed) return Error("cannot commit our own removal");
  std::set<uint32_t> joiners(applied.joiners.begin(), applied.joiners.end());

  // Without a path the commit secret stays all zeros, and the new epoch then rests on the old init
  // secret and the PSKs.
  Bytes commit_secret(kHashLen, 0);
  std::vector<std::pair<uint32_t, Bytes>> path_secrets;  // node, path secret
  if (force_path || applied.path_required) {
    KeyPair leaf_key = generate_key_pair();
    auto fdp = next.tree_.filtered_direct_path(own_leaf_);
    Bytes ps = random_bytes(kHashLen);
    std::vector<Bytes> pubs;
    // Each step derives a node key and then the next path secret. With two nodes on the path, the
    // first secret keys node one, the second keys node two, and the third becomes the commit
    // secret. With no nodes, the random start value is used directly.
    for (auto& [node, copath] : fdp) {
      KeyPair kp = derive_key_pair(derive_secret(ps, "node"));
      pubs.push_back(kp.pub);
      next.node_privates_[node] = kp;
      path_secrets.push_back({node, ps});
      ps = derive_secret(ps, "path");
    }
    commit_secret = ps;
    LeafNode leaf = *tree_.leaf(own_leaf_);
    leaf.encryption_key = leaf_key.pub;
    leaf.source = LeafNodeSource::commit;
    leaf.not_before = leaf.not_after = 0;
    // The new path has to be in the tree before the leaf is signed, because the leaf's parent hash
    // depends on it.
    HALVIK_TRY_ASSIGN(leaf.parent_hash, next.tree_.merge_path(own_leaf_, pubs));
    leaf.sign(signature_priv_, context_.group_id, own_leaf_);
    next.tree_.update_leaf(own_leaf_, leaf);
    next.node_privates_[2 * own_leaf_] = leaf_key;
    next.prune_privates();

    // Path secrets are sealed under a provisional context with the new epoch and tree hash but the
    // old transcript hash. The new transcript hash covers this very commit, so it cannot be known
    // yet.
    GroupContext prov = next.context_;
    prov.epoch = context_.epoch + 1;
    prov.tree_hash = next.tree_.tree_hash();
    Bytes prov_bytes = encoded(prov);
    UpdatePath path;
    path.leaf_node = leaf;
    for (size_t k = 0; k < fdp.size(); ++k) {
      UpdatePathNode n;
      n.encryption_key = pubs[k];
      // Each path secret is encrypted to the nodes that cover the other side of that step. Joiners
      // are left out, as they get theirs in the Welcome.
      for (uint32_t r : next.tree_.resolution(fdp[k].second, joiners)) {
        HALVIK_TRY_ASSIGN(auto sealed,
                          encrypt_with_label(*next.tree_.node(r).encryption_key(), "UpdatePathNode",
                                             prov_bytes, path_secrets[k].second));
        n.encrypted_path_secret.push_back({sealed.kem_output, sealed.ciphertext});
      }
      path.nodes.push_back(std::move(n));
    }
    commit.path = std::move(path);
  }

  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = {SenderType::member, own_leaf_};
  fc.content_type = ContentType::commit;
  fc.commit = std::move(commit);
  AuthenticatedContent ac{WireFormat::public_message, fc, {}};
  // Signed under the old epoch's context, which is the one receivers still hold when they verify
  // it.
  ac.sign(signature_priv_, context_);

  Bytes confirmed = confirmed_after(interim_transcript_hash_, ac);
  next.context_.epoch = context_.epoch + 1;
  next.context_.tree_hash = next.tree_.tree_hash();
  next.context_.confirmed_transcript_hash = confirmed;
  // No callback is given, so only resumption secrets that this group still stores can be committed
  // here; any other PSK fails.
  HALVIK_TRY_ASSIGN(Bytes psk, psk_secret_for(applied.psks, {}));
  next.derive_epoch(commit_secret, psk);
  // The confirmation tag uses the new epoch's key, while the membership tag below uses the old
  // one, so receivers can check membership before they derive anything.
  Bytes tag = mac(next.secrets_.confirmation_key, confirmed);
  next.interim_transcript_hash_ = interim_after(confirmed, tag);
  next.pending_.clear();

  PublicMessage pm{std::move(ac.content), std::move(ac.auth), {}};
  pm.auth.confirmation_tag = tag;
  pm.membership_tag = mac(secrets_.membership_key, pm.membership_mac_input(context_));
  CommitOutput out;
  out.commit_message = encoded(MlsMessage{WireFormat::public_message, std::move(pm)});

  if (!applied.added.empty()) {
    GroupInfo gi;
    gi.group_context = next.context_;
    // Carrying the tree in the group info spares joiners from fetching it separately.
    gi.extensions.push_back({kExtRatchetTree, next.tree_.encode()});
    gi.confirmation_tag = tag;
    gi.signer = own_leaf_;
    gi.signature = sign_with_label(signature_priv_, "GroupInfoTBS", gi.to_be_signed());
    Welcome w;
    const Bytes& ws = next.secrets_.welcome_secret;
    w.encrypted_group_info = aead_seal(welcome_key(ws), welcome_nonce(ws), {}, encoded(gi));
    for (size_t i = 0; i < applied.added.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = next.secrets_.joiner_secret;
      gs.psks = applied.psks;
      // path_secrets runs from the lowest node upward, so the first one covering the joiner is the
      // lowest shared node. The joiner derives the rest in set_path_privates(). Without a path the
      // field stays unset.
      for (auto& [node, ps] : path_secrets) {
        if (tm::in_subtree(2 * applied.joiners[i], node)) {
          gs.path_secret = ps;
          break;
        }
      }
      const KeyPackage& kp = *applied.added[i];
      // Bound to the encrypted group info, which therefore has to be sealed before this loop.
      HALVIK_TRY_ASSIGN(auto sealed, encrypt_with_label(kp.init_key, "Welcome",
                                                        w.encrypted_group_info, encoded(gs)));
      w.secrets.push_back({kp.ref(), {sealed.kem_output, sealed.ciphertext}});
    }
    out.welcome = std::move(w);
  }
  out.next = std::make_shared<Group>(std::move(next));
  return out;
}

// Verifies another member's commit, replays it on a copy and returns that copy as the next epoch.
// Errors leave this object as it was, including the ratchet state, since private commits are
// opened on the copy.
Result<Group> Group::process_commit(const MlsMessage& message, const PskLookup& psks) const {
  Group next = *this;
  AuthenticatedContent ac;
  if (auto* pm = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pm->content;
    if (c.group_id != context_.group_id || c.epoch != context_.epoch)
      return Error("commit for another group or epoch");
    if (c.sender.type != SenderType::member) return Error("commit from a non-member");
    const Bytes* key = leaf_signature_key(c.sender.index);
    if (!key) return Error("commit from a blank leaf");
    HALVIK_TRY(verify_public(*pm, *key, context_, secrets_.membership_key));
    ac = pm->authenticated();
  } else if (std::get_if<PrivateMessage>(&message.body)) {
    HALVIK_TRY_ASSIGN(ac, next.unprotect(message));
  } else {
    return Error("not a commit message");
  }
  if (ac.content.content_type != ContentType::commit) return Error("not a commit");
  const Commit& commit = *ac.content.commit;
  uint32_t sender = ac.content.sender.index;
  // A committer encrypts path secrets only for the other side of its path, so it could not recover
  // the commit secret from its own message.
  if (sender == own_leaf_) return Error("our own commit comes back through its pending state");

  HALVIK_TRY_ASSIGN(auto proposals, resolve(commit, ac.content.sender));
  HALVIK_TRY_ASSIGN(Applied applied, next.apply_proposals(proposals, sender));
  // A removed member cannot follow into the new epoch. The returned group has removed_ set but
  // keeps the old epoch and secrets, so callers must check the flag.
  if (applied.self_removed) {
    next.removed_ = true;
    return next;
  }
  std::set<uint32_t> joiners(applied.joiners.begin(), applied.joiners.end());
  if (applied.path_required && !commit.path) return Error("commit lacks a required path");

  Bytes commit_secret(kHashLen, 0);
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    const LeafNode& leaf = path.leaf_node;
    if (leaf.source != LeafNodeSource::commit) return Error("path leaf has the wrong source");
    HALVIK_TRY(verify_leaf(leaf, context_.group_id, sender));
    std::vector<Bytes> pubs;
    for (auto& n : path.nodes) pubs.push_back(n.encryption_key);
    // Recomputes the parent hash from the sent public keys and compares it with the signed leaf,
    // which ties the new path nodes to the committer.
    HALVIK_TRY_ASSIGN(Bytes ph, next.tree_.merge_path(sender, pubs));
    if (leaf.parent_hash != ph) return Error("path leaf parent hash does not match");
    next.tree_.update_leaf(sender, leaf);
    // Drops our keys for nodes the path has just replaced before decrypt_path() is given the
    // remaining ones.
    next.prune_privates();

    // Must match the committer's provisional context byte for byte, old transcript hash included,
    // or the path secret will not decrypt.
    GroupContext prov = next.context_;
    prov.epoch = context_.epoch + 1;
    prov.tree_hash = next.tree_.tree_hash();
    Bytes prov_bytes = encoded(prov);
    HALVIK_TRY_ASSIGN(commit_secret, decrypt_path(next.tree_, sender, path, own_leaf_,
                                                  next.node_privates_, joiners, prov_bytes));
  }

  Bytes confirmed = confirmed_after(interim_transcript_hash_, ac);
  next.context_.epoch = context_.epoch + 1;
  next.context_.tree_hash = next.tree_.tree_hash();
  next.context_.confirmed_transcript_hash = confirmed;
  HALVIK_TRY_ASSIGN(Bytes psk, next.psk_secret_for(applied.psks, psks));
  next.derive_epoch(commit_secret, psk);
  // The last check compares the entire result: a difference in tree, context, PSKs or path secret
  // gives another confirmation key and therefore another tag.
  if (!equal_ct(mac(next.secrets_.confirmation_key, confirmed), ac.auth.confirmation_tag))
    return Error("commit confirmation tag does not verify");
  next.interim_transcript_hash_ = interim_after(confirmed, ac.auth.confirmation_tag);
  next.pending_.clear();
  return next;
}

// Each call takes a fresh key from our application ratchet in secret_tree_. The authenticated data
// travels in clear but is bound to the ciphertext.
Result<Bytes> Group::protect(const Bytes& application_data, const Bytes& authenticated_data) {
  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = {SenderType::member, own_leaf_};
  fc.authenticated_data = authenticated_data;
  fc.content_type = ContentType::application;
  fc.application_data = application_data;
  HALVIK_TRY_ASSIGN(PrivateMessage pm, protect_private(std::move(fc), signature_priv_, context_,
                                                       secrets_.sender_data_secret, secret_tree_));
  return encoded(MlsMessage{WireFormat::private_message, std::move(pm)});
}

// Accepts members' messages of the current epoch only and does not look at the content type, so
// callers such as process_commit() must check it. For private messages, unprotect_private() does
// the group and epoch test.
Result<AuthenticatedContent> Group::unprotect(const MlsMessage& message) {
  if (auto* pm = std::get_if<PrivateMessage>(&message.body)) {
    return unprotect_private(*pm, context_, secrets_.sender_data_secret, secret_tree_,
                             [this](uint32_t leaf) { return leaf_signature_key(leaf); });
  }
  if (auto* pub = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pub->content;
    if (c.group_id != context_.group_id || c.epoch != context_.epoch)
      return Error("message for another group or epoch");
    if (c.sender.type != SenderType::member) return Error("message from a non-member");
    const Bytes* key = leaf_signature_key(c.sender.index);
    if (!key) return Error("message from a blank leaf");
    HALVIK_TRY(verify_public(*pub, *key, context_, secrets_.membership_key));
    return pub->authenticated();
  }
  return Error("not a group message");
}

}  // namespace discord_client::mls
