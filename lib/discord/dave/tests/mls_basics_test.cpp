// The MLS working group's vectors for the primitives: crypto basics, tree
// math, key schedule, secret tree, PSK secrets and transcript hashes.

#include <gtest/gtest.h>

#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/key_schedule.hpp"
#include "discord_client/mls/messages.hpp"
#include "discord_client/mls/tree_math.hpp"
#include "vectors.hpp"

namespace discord_client::mls {
namespace {

using testing::hex;
using testing::load_vectors;
using testing::must;

// Runs the MLS building blocks on published inputs and compares the results with the published
// outputs, then feeds the byte reader malformed input. Each vector test loads one JSON file, turns
// its hex fields into bytes and checks every case in it. Cases are independent, but inside one the
// order can matter: key schedule epochs pass a secret on to the next, and a secret tree gives out
// each key once. Randomised operations cannot be compared byte for byte, so they are checked by
// verifying or opening their own output.
TEST(MlsCryptoBasics, MatchesVectors) {
  for (auto& v : load_vectors("crypto-basics.json")) {
    // The expected values belong to one cipher suite, so a vector of another suite would fail in
    // every check below. Stopping here names the real cause.
    ASSERT_EQ(v["cipher_suite"], 2);
    auto& rh = v["ref_hash"];
    EXPECT_EQ(ref_hash(rh["label"].get<std::string>(), hex(rh["value"])), hex(rh["out"]));
    auto& ewl = v["expand_with_label"];
    EXPECT_EQ(expand_with_label(hex(ewl["secret"]), ewl["label"].get<std::string>(),
                                hex(ewl["context"]), ewl["length"].get<size_t>()),
              hex(ewl["out"]));
    auto& ds = v["derive_secret"];
    EXPECT_EQ(derive_secret(hex(ds["secret"]), ds["label"].get<std::string>()), hex(ds["out"]));
    auto& dts = v["derive_tree_secret"];
    EXPECT_EQ(derive_tree_secret(hex(dts["secret"]), dts["label"].get<std::string>(),
                                 dts["generation"].get<uint32_t>(), dts["length"].get<size_t>()),
              hex(dts["out"]));

    auto& sw = v["sign_with_label"];
    std::string label = sw["label"];
    EXPECT_EQ(public_from_private(hex(sw["priv"])), hex(sw["pub"]));
    EXPECT_TRUE(verify_with_label(hex(sw["pub"]), label, hex(sw["content"]), hex(sw["signature"])));
    // An ECDSA signature may contain fresh randomness, so ours is verified with the public key and
    // not compared with the signature in the vector.
    Bytes ours = sign_with_label(hex(sw["priv"]), label, hex(sw["content"]));
    EXPECT_TRUE(verify_with_label(hex(sw["pub"]), label, hex(sw["content"]), ours));
    // The label is part of what is signed, so a signature made for one purpose must not verify for
    // another.
    EXPECT_FALSE(verify_with_label(hex(sw["pub"]), "other", hex(sw["content"]), ours));

    auto& e = v["encrypt_with_label"];
    std::string elabel = e["label"];
    EXPECT_EQ(must(decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]),
                                      hex(e["kem_output"]), hex(e["ciphertext"]))),
              hex(e["plaintext"]));
    // Each encryption uses a new ephemeral key, so the output differs from the vector and can only
    // be checked by decrypting it again.
    auto sealed =
        must(encrypt_with_label(hex(e["pub"]), elabel, hex(e["context"]), hex(e["plaintext"])));
    EXPECT_EQ(must(decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), sealed.kem_output,
                                      sealed.ciphertext)),
              hex(e["plaintext"]));
    Bytes tampered = sealed.ciphertext;
    tampered[0] ^= 1;
    auto opened =
        decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), sealed.kem_output, tampered);
    ASSERT_FALSE(opened);
    // The exact error shows that the key exchange still succeeded and that the changed byte was
    // caught by the authentication of the ciphertext.
    EXPECT_EQ(opened.error(), "AEAD decryption failed");
    // A KEM output or recipient key that is not a P-256 point.
    Bytes bad_point(65, 0x04);
    // The value has the right length for an uncompressed point, 65 bytes, and the right first
    // byte, 04. Only a check of the point itself can refuse it.
    EXPECT_FALSE(decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), bad_point,
                                    sealed.ciphertext));
    EXPECT_FALSE(encrypt_with_label(bad_point, elabel, hex(e["context"]), hex(e["plaintext"])));
  }
}

TEST(MlsTreeMath, MatchesVectors) {
  for (auto& v : load_vectors("tree-math.json")) {
    // Nodes are numbered from left to right, with leaves at even and parents at odd indexes. Four
    // leaves give 7 nodes with root 3, whose children are 1 and 5.
    uint32_t n = v["n_leaves"];
    ASSERT_EQ(tree_math::node_width(n), v["n_nodes"].get<uint32_t>());
    EXPECT_EQ(tree_math::root(n), v["root"].get<uint32_t>());
    uint32_t r = tree_math::root(n);
    for (uint32_t x = 0; x < tree_math::node_width(n); ++x) {
      SCOPED_TRACE(x);
      // A null child in the vector marks a leaf, so left and right are called for parents only.
      if (v["left"][x].is_null()) {
        EXPECT_TRUE(tree_math::is_leaf(x));
      } else {
        EXPECT_EQ(tree_math::left(x), v["left"][x].get<uint32_t>());
        EXPECT_EQ(tree_math::right(x), v["right"][x].get<uint32_t>());
      }
      // Only the root has no parent, and it has no sibling either, so both functions are left out
      // for it.
      if (v["parent"][x].is_null()) {
        EXPECT_EQ(x, r);
      } else {
        EXPECT_EQ(tree_math::parent(x), v["parent"][x].get<uint32_t>());
        EXPECT_EQ(tree_math::sibling(x), v["sibling"][x].get<uint32_t>());
      }
    }
  }
}

TEST(MlsKeySchedule, MatchesVectors) {
  for (auto& v : load_vectors("key-schedule.json")) {
    Bytes group_id = hex(v["group_id"]);
    // The first init secret comes from the vector, and each later epoch uses the one derived by
    // the epoch before it.
    Bytes init = hex(v["initial_init_secret"]);
    uint64_t epoch = 0;
    for (auto& e : v["epochs"]) {
      SCOPED_TRACE(epoch);
      GroupContext ctx;
      ctx.group_id = group_id;
      ctx.epoch = epoch++;
      ctx.tree_hash = hex(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      Bytes ctx_bytes = encoded(ctx);
      // The encoded context goes into the derivation below. Comparing it first separates an
      // encoding error from an error in the key schedule.
      EXPECT_EQ(ctx_bytes, hex(e["group_context"]));
      auto s = EpochSecrets::derive(init, hex(e["commit_secret"]), hex(e["psk_secret"]), ctx_bytes);
      EXPECT_EQ(s.joiner_secret, hex(e["joiner_secret"]));
      EXPECT_EQ(s.welcome_secret, hex(e["welcome_secret"]));
      EXPECT_EQ(s.sender_data_secret, hex(e["sender_data_secret"]));
      EXPECT_EQ(s.encryption_secret, hex(e["encryption_secret"]));
      EXPECT_EQ(s.exporter_secret, hex(e["exporter_secret"]));
      EXPECT_EQ(s.epoch_authenticator, hex(e["epoch_authenticator"]));
      EXPECT_EQ(s.external_secret, hex(e["external_secret"]));
      EXPECT_EQ(s.confirmation_key, hex(e["confirmation_key"]));
      EXPECT_EQ(s.membership_key, hex(e["membership_key"]));
      EXPECT_EQ(s.resumption_psk, hex(e["resumption_psk"]));
      EXPECT_EQ(s.init_secret, hex(e["init_secret"]));
      // The external secret is not used as a key directly: a key pair is derived from it, and the
      // vector lists the public half.
      EXPECT_EQ(derive_key_pair(s.external_secret).pub, hex(e["external_pub"]));
      auto& x = e["exporter"];
      // The vectors use the label's hex text itself as the label.
      EXPECT_EQ(s.export_secret(x["label"].get<std::string>(), hex(x["context"]),
                                x["length"].get<size_t>()),
                hex(x["secret"]));
      // Passing on our own value, not the one in the vector, makes the epochs a real chain.
      init = s.init_secret;
    }
  }
}

TEST(MlsSecretTree, MatchesVectors) {
  for (auto& v : load_vectors("secret-tree.json")) {
    auto& sd = v["sender_data"];
    // This key depends on the ciphertext as well as on the secret, so both are needed to get it.
    auto kn = sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    EXPECT_EQ(kn.key, hex(sd["key"]));
    EXPECT_EQ(kn.nonce, hex(sd["nonce"]));
    uint32_t n = static_cast<uint32_t>(v["leaves"].size());
    // One tree serves all leaves of the case and remembers which keys it has given out.
    SecretTree tree(hex(v["encryption_secret"]), n);
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (auto& g : v["leaves"][leaf]) {
        uint32_t gen = g["generation"];
        SCOPED_TRACE(::testing::Message() << "leaf " << leaf << " generation " << gen);
        // Handshake and application keys come from separate ratchets, so taking generation gen
        // from one leaves the same generation available in the other.
        auto h = must(tree.handshake(leaf)->get(gen));
        auto a = must(tree.application(leaf)->get(gen));
        EXPECT_EQ(h.key, hex(g["handshake_key"]));
        EXPECT_EQ(h.nonce, hex(g["handshake_nonce"]));
        EXPECT_EQ(a.key, hex(g["application_key"]));
        EXPECT_EQ(a.nonce, hex(g["application_nonce"]));
      }
    }
    // A consumed generation cannot be derived again.
    uint32_t first = v["leaves"][0][0]["generation"];
    EXPECT_FALSE(tree.application(0)->get(first));
    EXPECT_FALSE(tree.application(0)->get(first + 2000));  // too far ahead
    // Leaves run from 0 to n - 1, so n is the first index outside. The answer is a null pointer,
    // and the unchecked calls in the loop rely on staying below n.
    EXPECT_EQ(tree.application(n), nullptr);               // outside the tree
  }
}

TEST(MlsPskSecret, MatchesVectors) {
  for (auto& v : load_vectors("psk_secret.json")) {
    // The PSKs are chained, and the position of each one enters the result, so the list must keep
    // the order of the file.
    std::vector<PskInput> in;
    for (auto& p : v["psks"]) {
      PskInput i;
      i.id.type = PskType::external;
      i.id.psk_id = hex(p["psk_id"]);
      i.id.psk_nonce = hex(p["psk_nonce"]);
      i.secret = hex(p["psk"]);
      in.push_back(i);
    }
    EXPECT_EQ(psk_secret(in), hex(v["psk_secret"]));
  }
}

TEST(MlsTranscriptHashes, MatchesVectors) {
  for (auto& v : load_vectors("transcript-hashes.json")) {
    Bytes raw = hex(v["authenticated_content"]);
    Reader r(raw);
    AuthenticatedContent ac;
    // The wire format stands in front of the content and is part of what gets hashed, so it is
    // read separately and kept.
    uint16_t wf = r.u16();
    ac.wire_format = static_cast<WireFormat>(wf);
    ac.content = FramedContent::decode(r);
    // The content type has to be known first, because only a commit carries a confirmation tag
    // after the signature.
    ac.auth = FramedContentAuthData::decode(r, ac.content.content_type);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(encoded(ac), hex(v["authenticated_content"]));
    EXPECT_EQ(mac(hex(v["confirmation_key"]), hex(v["confirmed_transcript_hash_after"])),
              ac.auth.confirmation_tag);
    // The confirmed hash covers the previous interim hash followed directly by the commit's
    // transcript input, with no length between them.
    Bytes in = hex(v["interim_transcript_hash_before"]);
    Bytes cti = ac.confirmed_transcript_input();
    in.insert(in.end(), cti.begin(), cti.end());
    Bytes confirmed = hash(in);
    EXPECT_EQ(confirmed, hex(v["confirmed_transcript_hash_after"]));
    Writer w;
    w.raw(confirmed);
    // The tag goes in with a length prefix, but the confirmed hash before it goes in raw. Swapping
    // the two forms would change the interim hash.
    w.vec(ac.auth.confirmation_tag);
    EXPECT_EQ(hash(w.bytes()), hex(v["interim_transcript_hash_after"]));
  }
}

// The top two bits of the first byte give the width: 00 one byte, 01 two, 10 four, and 11 is
// refused. A value must use the shortest form: 4040 is 64 and needs two bytes, but 4001 is 1 and
// would fit in one. The same rule accepts 80004000, which is 16384, and refuses 80000001. The last
// case ends before its second byte.
TEST(MlsCodec, RejectsMalformedLengths) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {{"00", true},       {"3f", true},        {"4040", true}, {"4001", false},
               {"80004000", true}, {"80000001", false}, {"c0", false},  {"40", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes raw = hex(std::string_view(c.hex));
    Reader r(raw);
    r.varint();
    EXPECT_EQ(!r.failed(), c.ok);
  }
  // A vector longer than its message: the failure sticks, to the readers
  // below too, and later reads yield nothing.
  Bytes raw = hex(std::string_view("0205aabb"));
  Reader r(raw);
  // The outer length 2 gives the inner reader the bytes 05 aa. It then finds a vector of 5 bytes
  // with only one left.
  Reader inner = r.sub();
  EXPECT_TRUE(inner.vec().empty());
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error(), "vector longer than its message");
  // The byte bb has not been read, yet the result is 0, because a failed reader gives out no more
  // data.
  EXPECT_EQ(r.u8(), 0);
  // done() is also true after a failure, so it does not prove a good parse on its own. status()
  // has to be checked too.
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.status());
  EXPECT_FALSE(decode_all<KeyPackage>(raw, "key package"));
  // One string contains a character that is not a hex digit, the other has an odd number of
  // digits.
  EXPECT_FALSE(from_hex("0g"));
  EXPECT_FALSE(from_hex("abc"));
}

}  // namespace
}  // namespace discord_client::mls
