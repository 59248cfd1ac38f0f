/*
 * Follows the voice gateway's messages to keep one member's MLS group current, and turns the
 * group's secrets into media keys for each user. JSON and binary messages are dispatched by
 * opcode; an accepted commit or welcome ends in adopt, which installs the receive keys at once but
 * keeps the new send key until the matching transition executes. A commit or welcome that fails
 * ends in invalid, which drops the group and offers a fresh key package. Frames pass through one
 * encryptor and one decryptor per sender, and those whose keys may still arrive are held and
 * retried for a limited time.
 */
#include "discord_client/dave/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "discord_client/mls/crypto.hpp"

namespace discord_client::dave {

using mls::Reader;
using mls::Writer;

namespace {

// Label, context and length all feed the exported secret, so changing any of them gives keys that
// other participants do not derive.
constexpr const char* kExporterLabel = "Discord Secure Frames v0";
constexpr size_t kBaseSecretSize = 16;

// Reads the identity as a big-endian number, so bytes ending in 01 02 after six zeros give 258. It
// must stay the inverse of user_identity.
Result<uint64_t> identity_user(const mls::LeafNode& leaf) {
  const Bytes& id = leaf.credential.identity;
  if (leaf.credential.type != 1 || id.size() != 8) return Error("member identity is not a user id");
  uint64_t v = 0;
  for (uint8_t b : id) v = v << 8 | b;
  return v;
}

Outbound json_message(int opcode, nlohmann::json d) {
  Outbound o;
  o.opcode = opcode;
  o.json = nlohmann::json{{"op", opcode}, {"d", std::move(d)}};
  return o;
}

// The opcode is the first byte on the wire. Incoming messages carry a two-byte sequence number
// before it, outgoing ones do not.
Outbound binary_message(int opcode, const Bytes& payload) {
  Outbound o;
  o.opcode = opcode;
  o.binary.reserve(payload.size() + 1);
  o.binary.push_back(static_cast<uint8_t>(opcode));
  o.binary.insert(o.binary.end(), payload.begin(), payload.end());
  return o;
}

mls::Capabilities capabilities() {
  mls::Capabilities c;
  c.versions = {mls::kProtocolVersion};
  c.cipher_suites = {mls::kCipherSuite};
  // Must list the credential type that identity_user accepts, or members would refuse each other's
  // leaves.
  c.credentials = {1};
  return c;
}

// A user id: a string of digits or an unsigned number.
Result<uint64_t> json_id(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A non-negative number may still be stored as a signed JSON integer, for instance when built
  // from an int.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
  if (!v.is_string()) return Error("a user id is not a string");
  const auto& text = v.get_ref<const std::string&>();
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole string must be consumed: "12a" stops at the a and is refused, as is a number that
  // does not fit in 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Error("bad user id \"" + text + "\"");
  return id;
}

// A member of the "d" object.
Result<const nlohmann::json*> member(const nlohmann::json& d, const char* name) {
  if (!d.is_object()) return Error("the payload is not an object");
  auto it = d.find(name);
  if (it == d.end()) return Error(std::string("no ") + name);
  // Points into d, so it is valid only while the caller's JSON lives and is not changed.
  return &*it;
}

Result<int64_t> integer(const nlohmann::json& d, const char* name) {
  HALVIK_TRY_ASSIGN(const nlohmann::json* v, member(d, name));
  if (!v->is_number_integer()) return Error(std::string(name) + " is not an integer");
  return v->get<int64_t>();
}

}  // namespace

Bytes user_identity(uint64_t user_id) {
  Writer w;
  w.u64(user_id);
  return w.take();
}

// Little-endian, unlike the identity in the credential: 258 becomes 02 01 followed by six zeros.
// Mixing up the two orders would derive wrong media keys without any error here.
Bytes sender_context(uint64_t user_id) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(user_id >> (8 * i));
  return b;
}

Session::Session(uint64_t self_user_id, uint64_t channel_id, ClockFn clock)
    : self_user_id_(self_user_id), channel_id_(channel_id), clock_(std::move(clock)) {
  // Made once per session and kept across group resets, so all key packages of this session are
  // signed with the same key.
  signature_key_ = mls::generate_signature_key();
}

Session::~Session() = default;

// With version 0 frames go out plain, so no key is needed; otherwise a send ratchet must have been
// installed by an executed transition.
bool Session::ready() const {
  return protocol_version_ == 0 ? encryptor_.passthrough() : encryptor_.has_key();
}

std::optional<uint64_t> Session::epoch() const {
  // A group that was only created locally does not count until a commit or welcome has been
  // adopted.
  if (!group_ || !established_) return std::nullopt;
  return group_->epoch();
}

Bytes Session::epoch_authenticator() const {
  if (!group_ || !established_) return {};
  return group_->epoch_authenticator();
}

std::vector<uint64_t> Session::members() const {
  std::vector<uint64_t> out;
  if (!group_ || !established_) return out;
  const auto& t = group_->tree();
  for (uint32_t i = 0; i < t.n_leaves(); ++i) {
    // check_group let only user ids into an established group.
    if (auto* l = t.leaf(i); l && identity_user(*l)) out.push_back(*identity_user(*l));
  }
  return out;
}

// Clears what belongs to one group. The external sender, signature key, decryptors, announced
// transitions and current send key remain, so media can go on under the old keys while a new group
// forms.
void Session::reset_group() {
  group_.reset();
  pending_.reset();
  pending_commit_.clear();
  established_ = false;
  key_package_.reset();
  next_send_ratchet_.reset();
}

std::vector<Outbound> Session::new_key_package() {
  key_package_ =
      mls::make_key_package(user_identity(self_user_id_), signature_key_, capabilities());
  // The key package and the external sender may arrive in either order, and whichever comes second
  // creates the local group. The key package must be set before this call, which dereferences it.
  if (external_sender_) create_local_group();
  // The bare KeyPackage, as the voice gateway takes it from Discord's clients.
  return {binary_message(op::kKeyPackage, mls::encoded(key_package_->key_package))};
}

// Requires both external_sender_ and key_package_. The group id is the channel id, written with
// the same 64-bit encoding as a user id. The group stays unestablished: it is a base for
// committing proposals, not yet a source of media keys.
void Session::create_local_group() {
  Writer senders;
  senders.nested([&](Writer& in) { external_sender_->encode(in); });
  std::vector<mls::Extension> ext{{mls::kExtExternalSenders, senders.take()}};
  group_ = std::make_shared<mls::Group>(
      mls::Group::create(user_identity(channel_id_), *key_package_, std::move(ext)));
  established_ = false;
  pending_.reset();
  pending_commit_.clear();
}

// Version 0 opens both directions to plain frames and leaves the group alone. Any other version
// discards the group and answers with a new key package.
std::vector<Outbound> Session::on_select_protocol_ack(int protocol_version) {
  protocol_version_ = protocol_version;
  if (protocol_version == 0) {
    encryptor_.set_passthrough(true);
    for (auto& [id, d] : decryptors_) d.set_passthrough(true, clock_());
    return {};
  }
  encryptor_.set_passthrough(false);
  reset_group();
  return new_key_package();
}

Result<std::vector<Outbound>> Session::on_json(int opcode, const nlohmann::json& d) {
  HALVIK_TRY_ASSIGN_CONTEXT(auto out, handle_json(opcode, d), "bad DAVE opcode {}", opcode);
  return out;
}

Result<std::vector<Outbound>> Session::handle_json(int opcode, const nlohmann::json& d) {
  switch (opcode) {
    case op::kClientsConnect: {
      HALVIK_TRY_ASSIGN(const nlohmann::json* ids, member(d, "user_ids"));
      if (!ids->is_array()) return Error("user_ids is not an array");
      std::vector<uint64_t> users;
      for (auto& id : *ids) {
        HALVIK_TRY_ASSIGN(uint64_t user, json_id(id));
        users.push_back(user);
      }
      // Inserted only after every id has parsed, so one bad id leaves the set unchanged.
      recognized_users_.insert(users.begin(), users.end());
      return std::vector<Outbound>{};
    }
    case op::kClientDisconnect: {
      HALVIK_TRY_ASSIGN(const nlohmann::json* id, member(d, "user_id"));
      HALVIK_TRY_ASSIGN(uint64_t user, json_id(*id));
      // Affects later add proposals only. The user's leaf stays in the group until a commit
      // removes it.
      recognized_users_.erase(user);
      return std::vector<Outbound>{};
    }
    case op::kPrepareTransition: {
      HALVIK_TRY_ASSIGN(int64_t transition, integer(d, "transition_id"));
      HALVIK_TRY_ASSIGN(int64_t version, integer(d, "protocol_version"));
      const auto tid = static_cast<uint16_t>(transition);
      transitions_[tid] = static_cast<int>(version);
      // Others may start sending plain frames before we execute the downgrade, so receiving is
      // opened now while our own sending changes at execution.
      if (version == 0)
        for (auto& [id, dec] : decryptors_) dec.set_passthrough(true, clock_());
      // Transition 0 takes effect at once and gets no ready reply; other ids wait for the execute
      // message.
      if (tid == 0) {
        execute_transition(0);
        return std::vector<Outbound>{};
      }
      return std::vector<Outbound>{ready_for(tid)};
    }
    case op::kExecuteTransition: {
      HALVIK_TRY_ASSIGN(int64_t transition, integer(d, "transition_id"));
      execute_transition(static_cast<uint16_t>(transition));
      return std::vector<Outbound>{};
    }
    case op::kPrepareEpoch: {
      HALVIK_TRY_ASSIGN(int64_t epoch, integer(d, "epoch"));
      HALVIK_TRY_ASSIGN(int64_t version, integer(d, "protocol_version"));
      // Epoch 1 means a new group is being formed, so the old one is dropped. Later epochs arrive
      // as commits and need nothing here.
      if (epoch != 1) return std::vector<Outbound>{};
      protocol_version_ = static_cast<int>(version);
      reset_group();
      return new_key_package();
    }
    default:
      return std::vector<Outbound>{};
  }
}

Result<std::vector<Outbound>> Session::on_binary(const Bytes& message) {
  auto bad = [](const std::string& why) { return Error("bad DAVE binary message: " + why); };
  Reader r(message);
  uint16_t seq = r.u16();
  uint8_t opcode = r.u8();
  if (r.failed()) return bad(r.error());
  // Recorded as soon as the header parses, so a message whose body is then rejected still counts
  // as received.
  last_sequence_ = seq;
  switch (opcode) {
    case op::kExternalSenderPackage: {
      auto sender = mls::ExternalSender::decode(r);
      r.expect_done("external sender package");
      if (r.failed()) return bad(r.error());
      // An established group was checked against the known sender, so a different one is refused.
      // Receiving the same one again is harmless.
      if (established_ && external_sender_ && !(*external_sender_ == sender))
        return Error("external sender changed for an established group");
      external_sender_ = std::move(sender);
      if (key_package_ && !group_) create_local_group();
      return std::vector<Outbound>{};
    }
    case op::kProposals: {
      HALVIK_TRY_ASSIGN_CONTEXT(auto out, handle_proposals(r), "bad DAVE binary message");
      return out;
    }
    case op::kAnnounceCommitTransition: {
      uint16_t tid = r.u16();
      // The commit is kept as raw bytes because handle_commit compares it with our own pending
      // commit.
      Bytes commit = r.raw(r.remaining());
      if (r.failed()) return bad(r.error());
      return handle_commit(tid, commit);
    }
    case op::kWelcome: {
      uint16_t tid = r.u16();
      Bytes welcome = r.raw(r.remaining());
      if (r.failed()) return bad(r.error());
      return handle_welcome(tid, welcome);
    }
    default:
      return Error("unknown DAVE binary opcode " + std::to_string(opcode));
  }
}

// Takes a batch of proposals or revocations, then commits whatever remains cached. The commit is
// only offered: group_ does not move until the gateway announces a commit.
Result<std::vector<Outbound>> Session::handle_proposals(Reader& r) {
  if (!group_) return std::vector<Outbound>{};  // proposals before we have a group are ignored
  uint8_t type = r.u8();
  if (type == 0) {
    std::vector<mls::MlsMessage> messages;
    r.each([&](Reader& in) { messages.push_back(mls::MlsMessage::decode(in)); });
    r.expect_done("proposals");
    HALVIK_TRY(r.status());
    // Validate the whole batch before caching any of it.
    for (auto& m : messages) {
      auto* pm = std::get_if<mls::PublicMessage>(&m.body);
      // Members may not propose changes themselves; only proposals from the external sender pass.
      if (!pm || pm->content.sender.type != mls::SenderType::external ||
          pm->content.content_type != mls::ContentType::proposal)
        return Error("proposal not from the voice gateway");
      const auto& p = *pm->content.proposal;
      if (p.type == mls::ProposalType::add) {
        HALVIK_TRY_ASSIGN(uint64_t user, identity_user(p.key_package->leaf_node));
        // Stops a user whom the gateway has not announced as connected from being added to the
        // group.
        if (!recognized_users_.count(user))
          return Error("add proposal for unexpected user " + std::to_string(user));
      } else if (p.type != mls::ProposalType::remove) {
        return Error("proposal type not allowed");
      }
    }
    for (auto& m : messages) HALVIK_TRY(group_->cache_proposal(m));
  } else if (type == 1) {
    std::vector<Bytes> refs;
    r.each([&](Reader& in) { refs.push_back(in.vec()); });
    r.expect_done("proposal revocation");
    HALVIK_TRY(r.status());
    for (auto& ref : refs) group_->revoke_proposal(ref);
  } else {
    return Error("bad proposals operation");
  }
  // The earlier commit covered a different set of proposals, so it must not be adopted any more.
  pending_.reset();
  pending_commit_.clear();
  if (group_->pending_proposals() == 0) return std::vector<Outbound>{};
  HALVIK_TRY_ASSIGN(auto out, group_->commit());
  // The state after our commit is kept beside its bytes, so that handle_commit can switch to it if
  // this commit is chosen.
  pending_ = out.next;
  pending_commit_ = out.commit_message;
  Bytes payload = out.commit_message;
  if (out.welcome) {
    Bytes w = mls::encoded(*out.welcome);
    // The welcome follows the commit directly, with no length between them.
    payload.insert(payload.end(), w.begin(), w.end());
  }
  return std::vector<Outbound>{binary_message(op::kCommitWelcome, payload)};
}

// Holds before any group is adopted: one external sender, equal to the known one, and a distinct
// user id in every filled leaf. members() relies on this, and a user listed twice would have two
// leaves behind a single media key.
Result<void> Session::check_group(const mls::Group& g) const {
  HALVIK_TRY_ASSIGN(auto senders, g.external_senders());
  if (senders.size() != 1 || !external_sender_ || !(senders[0] == *external_sender_))
    return Error("group's external sender is not the voice gateway");
  std::set<uint64_t> users;
  const auto& t = g.tree();
  for (uint32_t i = 0; i < t.n_leaves(); ++i) {
    auto* l = t.leaf(i);
    if (!l) continue;
    HALVIK_TRY_ASSIGN(uint64_t user, identity_user(*l));
    if (!users.insert(user).second) return Error("user twice in the group");
  }
  return Ok();
}

Result<std::shared_ptr<mls::Group>> Session::next_group(const Bytes& commit) const {
  HALVIK_TRY_ASSIGN(auto m, mls::decode_all<mls::MlsMessage>(commit, "commit"));
  auto* pm = std::get_if<mls::PublicMessage>(&m.body);
  if (!pm || !pm->content.commit) return Error("not a commit");
  // Proposals must be referenced, not embedded, so that each one has passed the checks in
  // handle_proposals.
  for (auto& p : pm->content.commit->proposals)
    if (p.proposal) return Error("commit carries proposals by value");
  HALVIK_TRY_ASSIGN(mls::Group next, group_->process_commit(m));
  // A group that we were removed from is thrown away by handle_commit, so it needs no check.
  if (!next.removed()) HALVIK_TRY(check_group(next));
  return std::make_shared<mls::Group>(std::move(next));
}

// Dereferences key_package_, so the caller must have made sure that it exists.
Result<std::shared_ptr<mls::Group>> Session::welcomed_group(const Bytes& welcome) const {
  HALVIK_TRY_ASSIGN(auto w, mls::decode_all<mls::Welcome>(welcome, "welcome"));
  HALVIK_TRY_ASSIGN(mls::Group g, mls::Group::join(w, *key_package_));
  HALVIK_TRY(check_group(g));
  return std::make_shared<mls::Group>(std::move(g));
}

std::vector<Outbound> Session::handle_commit(uint16_t tid, const Bytes& commit) {
  // Our own commit is recognized by its bytes and its prepared state adopted. This runs before the
  // established_ test because it is also how a locally created group becomes established.
  if (pending_ && commit == pending_commit_) return adopt(pending_, tid);
  if (!group_ || !established_) return {};  // we are waiting for a welcome
  auto next = next_group(commit);
  if (!next) return invalid(tid, next.error());
  // Removal is a valid outcome, so nothing is reported as invalid; we only offer a new key
  // package.
  if ((*next)->removed()) {
    reset_group();
    return new_key_package();
  }
  return adopt(std::move(*next), tid);
}

std::vector<Outbound> Session::handle_welcome(uint16_t tid, const Bytes& welcome) {
  // Welcomes are meant for newcomers, so a member that already has an established group ignores
  // them.
  if (established_) return {};
  if (!key_package_) return invalid(tid, "welcome without a key package");
  auto g = welcomed_group(welcome);
  if (!g) return invalid(tid, g.error());
  return adopt(std::move(*g), tid);
}

// Reports the transition first and then sends the new key package, in that order. The reset comes
// before new_key_package because that call may already create the next local group, which a later
// reset would wipe.
std::vector<Outbound> Session::invalid(uint16_t tid, const std::string& why) {
  last_error_ = why;
  reset_group();
  std::vector<Outbound> out{json_message(op::kInvalidCommitWelcome, {{"transition_id", tid}})};
  auto kp = new_key_package();
  out.insert(out.end(), kp.begin(), kp.end());
  return out;
}

// Common end of every accepted commit and welcome. group_ must be set and established_ true before
// the ratchets are made, since members() returns nothing otherwise.
std::vector<Outbound> Session::adopt(std::shared_ptr<mls::Group> g, uint16_t tid) {
  group_ = std::move(g);
  established_ = true;
  pending_.reset();
  pending_commit_.clear();
  install_receive_ratchets();
  // Only prepared here. Sending with it before the transition executes could reach members who do
  // not have the new key yet.
  next_send_ratchet_ = ratchet_for(self_user_id_);
  transitions_[tid] = kMaxProtocolVersion;
  last_transition_ = tid;
  failure_run_ = 0;
  if (tid == 0) {
    execute_transition(0);
    return {};
  }
  return {ready_for(tid)};
}

// The user id is part of the export context, so each sender gets its own key and every member of
// the group derives the same one.
std::shared_ptr<KeyRatchet> Session::ratchet_for(uint64_t user_id) const {
  return std::make_shared<KeyRatchet>(
      group_->export_secret(kExporterLabel, sender_context(user_id), kBaseSecretSize));
}

void Session::install_receive_ratchets() {
  auto now = clock_();
  for (uint64_t user : members()) {
    if (user == self_user_id_) continue;
    auto& d = decryptor(user);
    d.add_ratchet(ratchet_for(user), now);
    d.set_passthrough(false, now);
  }
}

void Session::execute_transition(uint16_t tid) {
  auto it = transitions_.find(tid);
  // An unknown id is ignored. Since the entry is erased below, a repeated execute does nothing.
  if (it == transitions_.end()) return;
  int version = it->second;
  transitions_.erase(it);
  last_transition_ = tid;
  auto now = clock_();
  protocol_version_ = version;
  if (version == 0) {
    encryptor_.set_passthrough(true);
    for (auto& [id, d] : decryptors_) d.set_passthrough(true, now);
    return;
  }
  encryptor_.set_passthrough(false);
  // Empty when the transition brought no new group, in which case the encryptor keeps the key it
  // has.
  if (next_send_ratchet_) encryptor_.set_ratchet(std::move(next_send_ratchet_));
  for (auto& [id, d] : decryptors_) d.set_passthrough(false, now);
}

Outbound Session::ready_for(uint16_t tid) const {
  return json_message(op::kReadyForTransition, {{"transition_id", tid}});
}

bool Session::downgrade_pending() const {
  return std::any_of(transitions_.begin(), transitions_.end(),
                     [](const auto& t) { return t.second == 0; });
}

FrameDecryptor& Session::decryptor(uint64_t user_id) {
  auto [it, inserted] = decryptors_.try_emplace(user_id);
  // A sender first heard during an announced downgrade may already send
  // plain frames, as the others may.
  if (inserted && (protocol_version_ == 0 || downgrade_pending()))
    it->second.set_passthrough(true, clock_());
  return it->second;
}

std::vector<Outbound> Session::take_recovery() {
  // Needs a long enough run of failures in an established, encrypted group. The reset inside
  // invalid clears established_, so this cannot fire again until a new group is adopted.
  if (failure_run_ < kFailuresBeforeRecovery || !established_ || protocol_version_ == 0) return {};
  failure_run_ = 0;
  return invalid(last_transition_, "frames of the group cannot be decrypted; rejoining it");
}

bool Session::encrypt(const uint8_t* frame, size_t size, Bytes& out) {
  return encryptor_.encrypt(frame, size, out, clock_());
}

// Sets keep when the frame could become readable later, which lets the callers tell holding from
// dropping.
bool Session::try_decrypt(uint64_t user_id, const uint8_t* frame, size_t size, Bytes& out,
                          bool& keep) {
  keep = false;
  switch (decryptor(user_id).decrypt(frame, size, out, clock_())) {
    case FrameDecryptor::Outcome::decrypted:
      // One real decryption ends the run of failures. A plain frame that passed through does not,
      // as it says nothing about the keys.
      failure_run_ = 0;
      return true;
    case FrameDecryptor::Outcome::passed_through:
      return true;
    case FrameDecryptor::Outcome::no_key:
      // A missing key is expected while a group is changing, so it is not counted as a failure.
      keep = true;
      return false;
    case FrameDecryptor::Outcome::failed:
      if (established_ && protocol_version_ > 0) ++failure_run_;
      // A protocol frame may be under keys that are still on their way.
      keep = is_protocol_frame(frame, size);
      return false;
    case FrameDecryptor::Outcome::replayed:
      return false;
  }
  return false;
}

// For callers that store frames themselves: hold means try again later. Unlike receive, it queues
// nothing.
Session::FrameResult Session::decrypt(uint64_t user_id, const uint8_t* frame, size_t size,
                                      Bytes& out) {
  bool keep = false;
  if (try_decrypt(user_id, frame, size, out, keep)) return FrameResult::ok;
  return keep ? FrameResult::hold : FrameResult::drop;
}

std::vector<Bytes> Session::receive(uint64_t user_id, const uint8_t* frame, size_t size) {
  std::vector<Bytes> out;
  auto now = clock_();
  Bytes plain;
  bool keep = false;
  if (!try_decrypt(user_id, frame, size, plain, keep)) {
    if (keep) {
      Bytes f(frame, frame + size);
      auto& q = held_[user_id];
      while (!q.empty() && now - q.front().at > kHoldTime) q.pop_front();
      if (q.size() >= kMaxHeldFrames) q.pop_front();
      q.push_back({now, std::move(f)});
    }
    return out;
  }
  // The sender's key works now: what was held comes first, and what still
  // cannot be read belongs to keys that are not coming.
  if (auto it = held_.find(user_id); it != held_.end()) {
    // try_decrypt does not touch held_, so the iterator stays valid through the loop. Frames that
    // fail here are lost, because the queue is erased afterwards.
    for (auto& h : it->second) {
      Bytes earlier;
      bool k = false;
      if (now - h.at <= kHoldTime &&
          try_decrypt(user_id, h.frame.data(), h.frame.size(), earlier, k))
        out.push_back(std::move(earlier));
    }
    held_.erase(it);
  }
  out.push_back(std::move(plain));
  return out;
}

// Retries held frames without waiting for a new one from the same sender, for use after keys have
// changed. Order within each sender is preserved.
std::vector<Session::Released> Session::release_held() {
  std::vector<Released> out;
  auto now = clock_();
  for (auto it = held_.begin(); it != held_.end();) {
    auto& q = it->second;
    std::deque<Held> still;
    for (auto& h : q) {
      // Frames past the hold time are dropped without another attempt.
      if (now - h.at > kHoldTime) continue;
      Bytes plain;
      bool keep = false;
      if (try_decrypt(it->first, h.frame.data(), h.frame.size(), plain, keep))
        out.push_back({it->first, std::move(plain)});
      else if (keep)
        still.push_back(std::move(h));
    }
    q = std::move(still);
    // erase returns the next entry, so the loop goes on correctly after an emptied queue is
    // removed.
    it = q.empty() ? held_.erase(it) : std::next(it);
  }
  return out;
}

}  // namespace discord_client::dave
