// Our MLS group against ts-mls (an RFC 9420 implementation nobody here
// wrote), live: we join its group by Welcome, follow its commit, it follows
// ours, and application messages go both ways in every epoch.

#include <gtest/gtest.h>

#include "discord_client/mls/group.hpp"
#include "node_peer.hpp"
#include "vectors.hpp"

namespace discord_client::mls {
namespace {

using dave::testing::NodePeer;
using testing::hex;
using testing::must;

MlsMessage decode_hex(const nlohmann::json& j) {
  Bytes b = hex(j);
  return must(decode_all<MlsMessage>(b, "message"));
}

nlohmann::json call(NodePeer& peer, const nlohmann::json& req) {
  auto r = peer.call(req);
  if (r.contains("error")) ADD_FAILURE() << "ts-mls: " << r["error"].get<std::string>();
  return r;
}

void exchange(NodePeer& peer, Group& ours, const std::string& tag) {
  Bytes hello = to_bytes("from ts-mls " + tag);
  auto sent = call(peer, {{"cmd", "send"}, {"data", to_hex(hello)}});
  ASSERT_TRUE(sent.contains("message"));
  auto ac = must(ours.unprotect(decode_hex(sent["message"])));
  EXPECT_EQ(ac.content.application_data, hello);

  Bytes reply = to_bytes("from us " + tag);
  Bytes msg = must(ours.protect(reply));
  auto got = call(peer, {{"cmd", "receive"}, {"message", to_hex(msg)}});
  ASSERT_TRUE(got.contains("data"));
  EXPECT_EQ(hex(got["data"]), reply);
}

TEST(MlsTsMls, JoinsByWelcomeAndFollowsCommitsBothWays) {
  ASSERT_TRUE(NodePeer::installed()) << "run scripts/setup to install the MLS test peers";
  NodePeer peer("tsmls_peer.mjs");
  Capabilities caps;
  caps.versions = {1};
  caps.cipher_suites = {2};
  caps.credentials = {1};
  KeyPackageBundle me = make_key_package(to_bytes("ours"), generate_signature_key(), caps);
  Bytes kp = encoded(MlsMessage{WireFormat::key_package, me.key_package});

  auto created = call(peer, {{"cmd", "create_and_add"}, {"key_package", to_hex(kp)}});
  ASSERT_TRUE(created.contains("welcome"));
  auto welcome = decode_hex(created["welcome"]);
  Group ours = must(Group::join(std::get<Welcome>(welcome.body), me));
  EXPECT_EQ(ours.epoch(), 1u);
  EXPECT_EQ(ours.tree().n_leaves(), 2u);
  exchange(peer, ours, "epoch 1");

  // ts-mls commits an update path; we follow.
  auto update = call(peer, {{"cmd", "update"}});
  ours = must(ours.process_commit(decode_hex(update["commit"])));
  EXPECT_EQ(ours.epoch(), 2u);
  exchange(peer, ours, "epoch 2");

  // We commit an update path; ts-mls follows.
  auto out = must(ours.commit(/*force_path=*/true));
  auto r = call(peer, {{"cmd", "receive"}, {"message", to_hex(out.commit_message)}});
  EXPECT_EQ(r["epoch"], "3");
  ours = *out.next;
  EXPECT_EQ(ours.epoch(), 3u);
  exchange(peer, ours, "epoch 3");
}

}  // namespace
}  // namespace discord_client::mls
