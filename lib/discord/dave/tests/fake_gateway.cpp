#include "fake_gateway.hpp"

#include <algorithm>
#include <stdexcept>

#include "discord_client/mls/framing.hpp"

namespace discord_client::dave::testing {

using mls::Reader;
using mls::Writer;

namespace {

Bytes hex_bytes(const nlohmann::json& j) {
  auto b = mls::from_hex(j.get<std::string>());
  if (!b) throw std::runtime_error(b.error());
  return std::move(*b);
}

std::vector<Outbound> unwrap(Result<std::vector<Outbound>> r) {
  if (!r) throw std::runtime_error("session refused a message: " + r.error());
  return std::move(*r);
}

uint64_t user_of(const mls::KeyPackage& kp) {
  uint64_t v = 0;
  for (uint8_t b : kp.leaf_node.credential.identity) v = v << 8 | b;
  return v;
}

}  // namespace

std::vector<Outbound> OurClient::json(int op, const nlohmann::json& d) {
  return unwrap(session_.on_json(op, d));
}
std::vector<Outbound> OurClient::binary(const Bytes& message) {
  return unwrap(session_.on_binary(message));
}
std::optional<Bytes> OurClient::encrypt(const Bytes& frame) {
  Bytes out;
  if (!session_.encrypt(frame.data(), frame.size(), out)) return std::nullopt;
  return out;
}
std::optional<Bytes> OurClient::decrypt(uint64_t sender, const Bytes& frame) {
  auto frames = session_.receive(sender, frame.data(), frame.size());
  if (frames.empty()) return std::nullopt;
  return frames.back();
}

std::vector<Outbound> DaveyClient::outputs(const nlohmann::json& reply) {
  if (reply.contains("error")) throw std::runtime_error("davey: " + reply["error"].dump());
  std::vector<Outbound> out;
  for (auto& o : reply["out"]) {
    Outbound m;
    m.opcode = o["op"];
    if (o.contains("json"))
      m.json = o["json"];
    else
      m.binary = hex_bytes(o["binary"]);
    out.push_back(std::move(m));
  }
  return out;
}
std::vector<Outbound> DaveyClient::start(int v) {
  return outputs(peer_.call({{"cmd", "start"},
                             {"user", std::to_string(user_)},
                             {"channel", std::to_string(channel_)},
                             {"version", v}}));
}
std::vector<Outbound> DaveyClient::json(int op, const nlohmann::json& d) {
  return outputs(peer_.call({{"cmd", "json"}, {"op", op}, {"d", d}}));
}
std::vector<Outbound> DaveyClient::binary(const Bytes& message) {
  return outputs(peer_.call({{"cmd", "binary"}, {"data", mls::to_hex(message)}}));
}
std::optional<Bytes> DaveyClient::encrypt(const Bytes& frame) {
  auto r = peer_.call({{"cmd", "encrypt"}, {"data", mls::to_hex(frame)}});
  if (r.contains("error")) return std::nullopt;
  return hex_bytes(r["data"]);
}
std::optional<Bytes> DaveyClient::decrypt(uint64_t sender, const Bytes& frame) {
  auto r = peer_.call(
      {{"cmd", "decrypt"}, {"user", std::to_string(sender)}, {"data", mls::to_hex(frame)}});
  if (r.contains("error")) return std::nullopt;
  return hex_bytes(r["data"]);
}
std::optional<uint64_t> DaveyClient::epoch() {
  auto s = state();
  if (s["epoch"].is_null()) return std::nullopt;
  return s["epoch"].get<uint64_t>();
}

FakeGateway::FakeGateway(uint64_t channel_id) : channel_id_(channel_id) {
  key_ = mls::generate_signature_key();
  sender_.signature_key = key_.pub;
  sender_.credential.type = 1;
  sender_.credential.identity = user_identity(0);
  group_id_ = user_identity(channel_id);
}

Bytes FakeGateway::external_sender_package() const { return mls::encoded(sender_); }

std::vector<uint64_t> FakeGateway::roster() const {
  std::vector<uint64_t> out;
  for (auto& l : leaves_)
    if (l) out.push_back(*l);
  return out;
}

std::optional<uint32_t> FakeGateway::leaf_of(uint64_t user) const {
  for (uint32_t i = 0; i < leaves_.size(); ++i)
    if (leaves_[i] == user) return i;
  return std::nullopt;
}

void FakeGateway::send_json(uint64_t to, int op, nlohmann::json d) {
  auto it = members_.find(to);
  if (it == members_.end()) return;
  if (paused_.count(to)) {
    Bytes text = mls::to_bytes(nlohmann::json{{"op", op}, {"d", d}}.dump());
    text.insert(text.begin(), 0);  // marks a JSON message
    parked_.push_back({to, std::move(text)});
    return;
  }
  for (auto& o : it->second.client->json(op, d)) inbox_.push_back({to, std::move(o)});
}

void FakeGateway::send_binary(uint64_t to, int op, const Bytes& payload) {
  auto it = members_.find(to);
  if (it == members_.end()) return;
  Writer w;
  w.u16(seq_++);
  w.u8(static_cast<uint8_t>(op));
  w.raw(payload);
  if (paused_.count(to)) {
    Bytes b = w.take();
    b.insert(b.begin(), 1);  // marks a binary message
    parked_.push_back({to, std::move(b)});
    return;
  }
  for (auto& o : it->second.client->binary(w.bytes())) inbox_.push_back({to, std::move(o)});
}

void FakeGateway::resume(uint64_t user) {
  paused_.erase(user);
  std::deque<std::pair<uint64_t, Bytes>> keep;
  for (auto& [to, m] : parked_) {
    if (to != user) {
      keep.push_back({to, std::move(m)});
      continue;
    }
    auto it = members_.find(to);
    if (it == members_.end()) continue;
    std::vector<Outbound> outs;
    if (m[0] == 0) {
      auto j = nlohmann::json::parse(std::string(m.begin() + 1, m.end()));
      outs = it->second.client->json(j["op"], j["d"]);
    } else {
      outs = it->second.client->binary(Bytes(m.begin() + 1, m.end()));
    }
    for (auto& o : outs) inbox_.push_back({to, std::move(o)});
  }
  parked_ = std::move(keep);
}

void FakeGateway::execute_now() {
  if (!transition_) return;
  uint16_t tid = *transition_;
  transition_.reset();
  awaiting_ready_.clear();
  for (auto& [uid, m] : members_) send_json(uid, op::kExecuteTransition, {{"transition_id", tid}});
}

void FakeGateway::connect(Client* c) {
  uint64_t id = c->user_id();
  std::vector<std::string> others;
  for (auto& [uid, m] : members_) {
    others.push_back(std::to_string(uid));
    send_json(uid, op::kClientsConnect, {{"user_ids", {std::to_string(id)}}});
  }
  members_[id].client = c;
  if (!others.empty()) send_json(id, op::kClientsConnect, {{"user_ids", others}});
  for (auto& o : c->start(protocol_version_)) inbox_.push_back({id, std::move(o)});
  if (protocol_version_ == 0) return;
  send_binary(id, op::kExternalSenderPackage, external_sender_package());
  if (!established_) {
    // A newcomer to a group being formed hears the adds already in flight.
    Writer w;
    w.u8(0);
    w.nested([&](Writer& in) {
      for (auto& p : proposals_)
        if (p.type == mls::ProposalType::add) in.raw(p.message);
    });
    bool any = std::any_of(proposals_.begin(), proposals_.end(),
                           [](auto& p) { return p.type == mls::ProposalType::add; });
    if (any) send_binary(id, op::kProposals, w.bytes());
  }
}

FakeGateway::PendingProposal FakeGateway::make_proposal(const mls::Proposal& p) {
  mls::FramedContent c;
  c.group_id = group_id_;
  c.epoch = epoch_;
  c.sender = {mls::SenderType::external, 0};
  c.content_type = mls::ContentType::proposal;
  c.proposal = p;
  mls::PublicMessage pm = mls::protect_public(c, key_.priv, mls::GroupContext{}, {});
  PendingProposal out;
  out.ref = mls::ref_hash("MLS 1.0 Proposal Reference", mls::encoded(pm.authenticated()));
  out.message = mls::encoded(mls::MlsMessage{mls::WireFormat::public_message, pm});
  out.type = p.type;
  out.removed = p.removed;
  out.key_package = p.key_package;
  return out;
}

void FakeGateway::propose(PendingProposal p, const std::set<uint64_t>& to) {
  Writer w;
  w.u8(0);
  w.nested([&](Writer& in) { in.raw(p.message); });
  proposals_.push_back(std::move(p));
  for (uint64_t u : to) send_binary(u, op::kProposals, w.bytes());
}

void FakeGateway::on_key_package(uint64_t from, const Bytes& payload) {
  Reader r(payload);
  mls::KeyPackage kp;
  if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 1 && payload[2] == 0 &&
      payload[3] == 5) {
    auto m = mls::MlsMessage::decode(r);
    kp = std::get<mls::KeyPackage>(m.body);
  } else {
    kp = mls::KeyPackage::decode(r);
  }
  r.expect_done("key package");
  if (r.failed() || !kp.verify() || user_of(kp) != from)
    throw std::runtime_error("bad key package");
  auto& m = members_.at(from);
  // A replaced key package withdraws the earlier add.
  std::vector<Bytes> stale;
  for (auto& p : proposals_)
    if (p.type == mls::ProposalType::add && p.user == from) stale.push_back(p.ref);
  if (!stale.empty()) {
    std::erase_if(proposals_,
                  [&](auto& p) { return p.type == mls::ProposalType::add && p.user == from; });
    Writer w;
    w.u8(1);
    w.nested([&](Writer& in) {
      for (auto& s : stale) in.vec(s);
    });
    for (auto& [uid, mm] : members_)
      if (uid != from) send_binary(uid, op::kProposals, w.bytes());
  }
  m.key_package = kp;
  mls::Proposal add;
  add.type = mls::ProposalType::add;
  add.key_package = kp;
  PendingProposal p = make_proposal(add);
  p.user = from;
  std::set<uint64_t> to;
  for (auto& [uid, mm] : members_)
    if (uid != from && (established_ ? mm.in_group : true)) to.insert(uid);
  propose(std::move(p), to);
}

void FakeGateway::on_commit_welcome(uint64_t from, const Bytes& payload) {
  Reader r(payload);
  size_t start = r.position();
  auto msg = mls::MlsMessage::decode(r);
  Bytes commit(payload.begin() + start, payload.begin() + r.position());
  Bytes welcome_bytes = r.raw(r.remaining());
  if (r.failed()) throw std::runtime_error("bad commit message: " + r.error());
  if (refuse_from_ == from) {
    refuse_from_.reset();
    return;
  }
  auto* pm = std::get_if<mls::PublicMessage>(&msg.body);
  if (!pm || !pm->content.commit) throw std::runtime_error("commit message is not a commit");
  if (pm->content.epoch != epoch_ || pm->content.group_id != group_id_) return;  // too late
  // The commit must cover exactly the proposals in flight (a founder's own add aside).
  std::set<Bytes> refs;
  for (auto& p : pm->content.commit->proposals) {
    if (p.proposal) return;
    refs.insert(p.reference);
  }
  std::set<Bytes> expected;
  for (auto& p : proposals_)
    if (established_ || !(p.type == mls::ProposalType::add && p.user == from))
      expected.insert(p.ref);
  if (refs != expected || refs.empty()) return;

  std::optional<mls::Welcome> welcome;
  if (!welcome_bytes.empty()) {
    Reader wr(welcome_bytes);
    if (welcome_bytes.size() >= 4 && welcome_bytes[0] == 0 && welcome_bytes[1] == 1 &&
        welcome_bytes[2] == 0 && welcome_bytes[3] == 3) {
      auto wm = mls::MlsMessage::decode(wr);
      welcome = std::get<mls::Welcome>(wm.body);
    } else {
      welcome = mls::Welcome::decode(wr);
    }
    if (wr.failed()) throw std::runtime_error("bad welcome: " + wr.error());
  }

  uint16_t tid = next_transition_++;
  ++commits_accepted_;
  last_committer_ = from;
  if (!established_) {
    leaves_.assign(1, from);
    members_.at(from).in_group = true;
  }
  std::vector<uint64_t> added;
  std::vector<const PendingProposal*> in_commit;
  for (auto& ref : pm->content.commit->proposals)
    for (auto& p : proposals_)
      if (p.ref == ref.reference) in_commit.push_back(&p);
  for (auto* p : in_commit) {
    if (p->type != mls::ProposalType::remove) continue;
    if (p->removed < leaves_.size()) {
      if (auto u = leaves_[p->removed]; u && members_.count(*u)) members_.at(*u).in_group = false;
      leaves_[p->removed].reset();
    }
  }
  for (auto* p : in_commit) {
    if (p->type != mls::ProposalType::add) continue;
    auto slot = std::find(leaves_.begin(), leaves_.end(), std::nullopt);
    if (slot == leaves_.end())
      leaves_.push_back(p->user);
    else
      *slot = p->user;
    added.push_back(p->user);
  }
  while (!leaves_.empty() && !leaves_.back()) leaves_.pop_back();
  std::map<uint64_t, Bytes> kp_refs;
  for (auto* p : in_commit)
    if (p->type == mls::ProposalType::add) kp_refs[p->user] = p->key_package->ref();
  proposals_.clear();
  epoch_ = established_ ? epoch_ + 1 : 1;
  established_ = true;

  Writer announce;
  announce.u16(tid);
  announce.raw(commit);
  awaiting_ready_.clear();
  for (auto& [uid, m] : members_) {
    if (!m.in_group) continue;
    awaiting_ready_.insert(uid);
    if (corrupt_for_ == uid) {
      corrupt_for_.reset();
      Bytes bad = announce.bytes();
      bad[bad.size() - 5] ^= 0x55;
      send_binary(uid, op::kAnnounceCommitTransition, bad);
    } else {
      send_binary(uid, op::kAnnounceCommitTransition, announce.bytes());
    }
  }
  for (uint64_t u : added) {
    auto& m = members_.at(u);
    m.in_group = true;
    awaiting_ready_.insert(u);
    if (!welcome) throw std::runtime_error("commit adds members without a welcome");
    mls::Welcome mine = *welcome;
    std::erase_if(mine.secrets, [&](auto& s) { return s.new_member != kp_refs[u]; });
    Writer w;
    w.u16(tid);
    w.raw(mls::encoded(mine));
    send_binary(u, op::kWelcome, w.bytes());
  }
  transition_ = tid;
}

void FakeGateway::handle(uint64_t from, const Outbound& o) {
  if (!members_.count(from)) return;
  if (o.json) {
    const auto& d = (*o.json)["d"];
    int opcode = (*o.json)["op"];
    if (opcode == op::kReadyForTransition) {
      if (transition_ && d["transition_id"] == *transition_) {
        awaiting_ready_.erase(from);
        if (awaiting_ready_.empty()) {
          uint16_t tid = *transition_;
          transition_.reset();
          for (auto& [uid, m] : members_)
            send_json(uid, op::kExecuteTransition, {{"transition_id", tid}});
        }
      }
    } else if (opcode == op::kInvalidCommitWelcome) {
      ++invalid_reports_;
      auto& m = members_.at(from);
      awaiting_ready_.erase(from);
      if (m.in_group) {
        m.in_group = false;
        if (auto leaf = leaf_of(from)) {
          mls::Proposal rm;
          rm.type = mls::ProposalType::remove;
          rm.removed = *leaf;
          std::set<uint64_t> to;
          for (auto& [uid, mm] : members_)
            if (mm.in_group) to.insert(uid);
          propose(make_proposal(rm), to);
        }
      }
      if (transition_ && awaiting_ready_.empty()) {
        uint16_t tid = *transition_;
        transition_.reset();
        for (auto& [uid, mm] : members_)
          send_json(uid, op::kExecuteTransition, {{"transition_id", tid}});
      }
    }
    return;
  }
  if (o.binary.empty()) return;
  Bytes payload(o.binary.begin() + 1, o.binary.end());
  switch (o.binary[0]) {
    case op::kKeyPackage:
      on_key_package(from, payload);
      break;
    case op::kCommitWelcome:
      on_commit_welcome(from, payload);
      break;
    default:
      throw std::runtime_error("unexpected binary opcode from a client");
  }
}

void FakeGateway::reset_group() {
  established_ = false;
  epoch_ = 0;
  leaves_.clear();
  proposals_.clear();
  transition_.reset();
  awaiting_ready_.clear();
  for (auto& [uid, m] : members_) m.in_group = false;
}

void FakeGateway::disconnect(uint64_t user) {
  auto it = members_.find(user);
  if (it == members_.end()) return;
  bool was_in_group = it->second.in_group;
  members_.erase(it);
  for (auto& [uid, m] : members_)
    send_json(uid, op::kClientDisconnect, {{"user_id", std::to_string(user)}});
  awaiting_ready_.erase(user);
  // Withdraw the departed user's pending add.
  std::vector<Bytes> stale;
  for (auto& p : proposals_)
    if (p.type == mls::ProposalType::add && p.user == user) stale.push_back(p.ref);
  if (!stale.empty()) {
    std::erase_if(proposals_,
                  [&](auto& p) { return p.type == mls::ProposalType::add && p.user == user; });
    Writer w;
    w.u8(1);
    w.nested([&](Writer& in) {
      for (auto& s : stale) in.vec(s);
    });
    for (auto& [uid, m] : members_) send_binary(uid, op::kProposals, w.bytes());
  }
  if (!was_in_group) return;
  std::vector<uint64_t> remaining;
  for (auto& [uid, m] : members_)
    if (m.in_group) remaining.push_back(uid);
  if (remaining.size() == 1) {
    // Sole member reset: nobody keeps a group alone.
    uint64_t sole = remaining[0];
    reset_group();
    send_json(sole, op::kPrepareEpoch, {{"epoch", 1}, {"protocol_version", protocol_version_}});
    send_json(sole, op::kPrepareTransition,
              {{"transition_id", 0}, {"protocol_version", protocol_version_}});
    return;
  }
  if (auto leaf = leaf_of(user)) {
    mls::Proposal rm;
    rm.type = mls::ProposalType::remove;
    rm.removed = *leaf;
    propose(make_proposal(rm), std::set<uint64_t>(remaining.begin(), remaining.end()));
  }
}

void FakeGateway::downgrade() {
  protocol_version_ = 0;
  uint16_t tid = next_transition_++;
  reset_group();
  transition_ = tid;
  for (auto& [uid, m] : members_) awaiting_ready_.insert(uid);
  for (auto& [uid, m] : members_)
    send_json(uid, op::kPrepareTransition, {{"transition_id", tid}, {"protocol_version", 0}});
}

void FakeGateway::upgrade() {
  protocol_version_ = 1;
  reset_group();
  for (auto& [uid, m] : members_) {
    send_json(uid, op::kPrepareEpoch, {{"epoch", 1}, {"protocol_version", 1}});
    send_binary(uid, op::kExternalSenderPackage, external_sender_package());
  }
}

void FakeGateway::settle() {
  for (int guard = 0; !inbox_.empty(); ++guard) {
    if (guard > 10000) throw std::runtime_error("gateway messages do not settle");
    auto [from, o] = std::move(inbox_.front());
    inbox_.pop_front();
    handle(from, o);
  }
}

}  // namespace discord_client::dave::testing
