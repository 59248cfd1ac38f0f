// The low-level EC_KEY interface is the shortest route to raw P-256 scalars
// and points in OpenSSL 3.0; it is deprecated there but fully supported.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "discord_client/mls/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace discord_client::mls {
namespace {

struct Free {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

const EC_GROUP* p256() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// OpenSSL failing on values of our own making.
void check(bool ok, const char* what) {
  if (!ok) invariant_failed(what);
}

// A peer's public key.
Result<Ptr<EC_POINT>> point_from(const Bytes& pub) {
  Ptr<EC_POINT> p(EC_POINT_new(p256()));
  check(p != nullptr, "out of memory");
  if (EC_POINT_oct2point(p256(), p.get(), pub.data(), pub.size(), nullptr) != 1)
    return Error("invalid P-256 public key");
  return p;
}

Ptr<BIGNUM> scalar_from(const Bytes& priv) {
  check(priv.size() == 32, "invalid P-256 private key");
  Ptr<BIGNUM> b(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  check(b != nullptr, "invalid P-256 private key");
  return b;
}

Ptr<EC_KEY> key_from_private(const Bytes& priv) {
  Ptr<EC_KEY> k(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  auto s = scalar_from(priv);
  check(k && EC_KEY_set_private_key(k.get(), s.get()) == 1, "invalid P-256 private key");
  Ptr<EC_POINT> p(EC_POINT_new(p256()));
  check(EC_POINT_mul(p256(), p.get(), s.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_KEY_set_public_key(k.get(), p.get()) == 1,
        "invalid P-256 private key");
  return k;
}

Bytes encode_point(const EC_POINT* p) {
  Bytes out(65);
  size_t n =
      EC_POINT_point2oct(p256(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  check(n == 65, "cannot encode P-256 point");
  return out;
}

Result<Bytes> dh(const Bytes& priv, const Bytes& pub) {
  auto k = key_from_private(priv);
  HALVIK_TRY_ASSIGN(auto p, point_from(pub));
  Bytes out(32);
  int n = ECDH_compute_key(out.data(), out.size(), p.get(), k.get(), nullptr);
  if (n != 32) return Error("P-256 key agreement failed");
  return out;
}

Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// HPKE labelled KDF with a suite id.
Bytes labeled_extract(const Bytes& suite, const Bytes& salt, std::string_view label,
                      const Bytes& ikm) {
  Bytes in = to_bytes("HPKE-v1");
  in.insert(in.end(), suite.begin(), suite.end());
  in.insert(in.end(), label.begin(), label.end());
  in.insert(in.end(), ikm.begin(), ikm.end());
  return extract(salt, in);
}

Bytes labeled_expand(const Bytes& suite, const Bytes& prk, std::string_view label,
                     const Bytes& info, size_t len) {
  Bytes in{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  Bytes v = to_bytes("HPKE-v1");
  in.insert(in.end(), v.begin(), v.end());
  in.insert(in.end(), suite.begin(), suite.end());
  in.insert(in.end(), label.begin(), label.end());
  in.insert(in.end(), info.begin(), info.end());
  return expand(prk, in, len);
}

const Bytes& kem_suite() {
  static const Bytes s{'K', 'E', 'M', 0x00, 0x10};
  return s;
}
const Bytes& hpke_suite() {
  static const Bytes s{'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x01};
  return s;
}

Bytes extract_and_expand(const Bytes& dh_out, const Bytes& kem_context) {
  Bytes prk = labeled_extract(kem_suite(), {}, "eae_prk", dh_out);
  return labeled_expand(kem_suite(), prk, "shared_secret", kem_context, 32);
}

struct HpkeContext {
  Bytes key;
  Bytes nonce;
};

HpkeContext key_schedule(const Bytes& shared, const Bytes& info) {
  const Bytes& s = hpke_suite();
  Bytes psk_id_hash = labeled_extract(s, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(s, {}, "info_hash", info);
  Bytes ctx{0x00};
  ctx.insert(ctx.end(), psk_id_hash.begin(), psk_id_hash.end());
  ctx.insert(ctx.end(), info_hash.begin(), info_hash.end());
  Bytes secret = labeled_extract(s, shared, "secret", {});
  return {labeled_expand(s, secret, "key", ctx, kKeyLen),
          labeled_expand(s, secret, "base_nonce", ctx, kNonceLen)};
}

Bytes encrypt_context(std::string_view label, const Bytes& context) {
  Writer w;
  w.vec(to_bytes(std::string("MLS 1.0 ") + std::string(label)));
  w.vec(context);
  return w.take();
}

Bytes sign_content(std::string_view label, const Bytes& content) {
  return encrypt_context(label, content);  // same shape: label<V>, content<V>
}

}  // namespace

Bytes hash(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes mac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  static const uint8_t empty = 0;
  check(HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
             data.data(), data.size(), out.data(), &n) != nullptr &&
            n == 32,
        "HMAC failed");
  return out;
}

bool equal_ct(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random generator failed");
  return out;
}

Bytes extract(const Bytes& salt, const Bytes& ikm) {
  return mac(salt.empty() ? Bytes(kHashLen, 0) : salt, ikm);
}

Bytes expand(const Bytes& prk, const Bytes& info, size_t len) {
  check(len <= 255 * kHashLen, "HKDF output too long");
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = mac(prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

Bytes expand_with_label(const Bytes& secret, std::string_view label, const Bytes& context,
                        size_t len) {
  Writer w;
  w.u16(static_cast<uint16_t>(len));
  w.vec(to_bytes(std::string("MLS 1.0 ") + std::string(label)));
  w.vec(context);
  return expand(secret, w.bytes(), len);
}

Bytes derive_secret(const Bytes& secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashLen);
}

Bytes derive_tree_secret(const Bytes& secret, std::string_view label, uint32_t generation,
                         size_t len) {
  Writer w;
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), len);
}

Bytes ref_hash(std::string_view label, const Bytes& value) {
  Writer w;
  w.vec(to_bytes(label));
  w.vec(value);
  return hash(w.bytes());
}

Bytes aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
  check(key.size() == kKeyLen && nonce.size() == kNonceLen, "bad AEAD key or nonce");
  Ptr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
  Bytes out(pt.size() + 16);
  int n = 0, m = 0;
  check(c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) &&
            (aad.empty() ||
             EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()))) &&
            EVP_EncryptUpdate(c.get(), out.data(), &n, pt.data(), static_cast<int>(pt.size())) &&
            EVP_EncryptFinal_ex(c.get(), out.data() + n, &m) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()),
        "AEAD encryption failed");
  return out;
}

Result<Bytes> aead_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ct) {
  check(key.size() == kKeyLen && nonce.size() == kNonceLen, "bad AEAD key or nonce");
  if (ct.size() < 16) return Error("ciphertext too short");
  size_t len = ct.size() - 16;
  Ptr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
  Bytes out(len);
  int n = 0, m = 0;
  Bytes tag(ct.end() - 16, ct.end());
  bool ok = c &&
            EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) &&
            (aad.empty() ||
             EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()))) &&
            EVP_DecryptUpdate(c.get(), out.data(), &n, ct.data(), static_cast<int>(len)) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) &&
            EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) == 1;
  if (!ok) return Error("AEAD decryption failed");
  return out;
}

Bytes public_from_private(const Bytes& priv) {
  auto s = scalar_from(priv);
  Ptr<EC_POINT> p(EC_POINT_new(p256()));
  check(EC_POINT_mul(p256(), p.get(), s.get(), nullptr, nullptr, nullptr) == 1,
        "invalid P-256 private key");
  return encode_point(p.get());
}

KeyPair derive_key_pair(const Bytes& ikm) {
  Bytes prk = labeled_extract(kem_suite(), {}, "dkp_prk", ikm);
  Ptr<BIGNUM> order(BN_new());
  check(EC_GROUP_get_order(p256(), order.get(), nullptr) == 1, "P-256 order");
  for (int counter = 0; counter < 256; ++counter) {
    Bytes cand =
        labeled_expand(kem_suite(), prk, "candidate", Bytes{static_cast<uint8_t>(counter)}, 32);
    Ptr<BIGNUM> sk(BN_bin2bn(cand.data(), 32, nullptr));
    if (BN_is_zero(sk.get()) || BN_cmp(sk.get(), order.get()) >= 0) continue;
    return {cand, public_from_private(cand)};
  }
  // Each candidate fails with a chance below 2^-32.
  invariant_failed("key derivation failed");
}

KeyPair generate_key_pair() { return derive_key_pair(random_bytes(32)); }

Result<HpkeSealed> hpke_seal(const Bytes& pub, const Bytes& info, const Bytes& aad,
                             const Bytes& pt) {
  KeyPair eph = generate_key_pair();
  HALVIK_TRY_ASSIGN(Bytes agreed, dh(eph.priv, pub));  // also checks the recipient key
  Bytes shared = extract_and_expand(agreed, concat({&eph.pub, &pub}));
  HpkeContext ctx = key_schedule(shared, info);
  return HpkeSealed{eph.pub, aead_seal(ctx.key, ctx.nonce, aad, pt)};
}

Result<Bytes> hpke_open(const Bytes& priv, const Bytes& kem_output, const Bytes& info,
                        const Bytes& aad, const Bytes& ct) {
  Bytes pub = public_from_private(priv);
  HALVIK_TRY_ASSIGN(Bytes agreed, dh(priv, kem_output));
  Bytes shared = extract_and_expand(agreed, concat({&kem_output, &pub}));
  HpkeContext ctx = key_schedule(shared, info);
  return aead_open(ctx.key, ctx.nonce, aad, ct);
}

Result<HpkeSealed> encrypt_with_label(const Bytes& pub, std::string_view label,
                                      const Bytes& context, const Bytes& pt) {
  return hpke_seal(pub, encrypt_context(label, context), {}, pt);
}

Result<Bytes> decrypt_with_label(const Bytes& priv, std::string_view label, const Bytes& context,
                                 const Bytes& kem_output, const Bytes& ct) {
  return hpke_open(priv, kem_output, encrypt_context(label, context), {}, ct);
}

KeyPair generate_signature_key() {
  Ptr<EC_KEY> k(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  check(k && EC_KEY_generate_key(k.get()) == 1, "key generation failed");
  Bytes priv(32);
  check(BN_bn2binpad(EC_KEY_get0_private_key(k.get()), priv.data(), 32) == 32,
        "key generation failed");
  return {priv, encode_point(EC_KEY_get0_public_key(k.get()))};
}

Bytes sign_with_label(const Bytes& priv, std::string_view label, const Bytes& content) {
  auto k = key_from_private(priv);
  Bytes digest = hash(sign_content(label, content));
  Bytes sig(ECDSA_size(k.get()));
  unsigned int n = 0;
  check(ECDSA_sign(0, digest.data(), 32, sig.data(), &n, k.get()) == 1, "signing failed");
  sig.resize(n);
  return sig;
}

bool verify_with_label(const Bytes& pub, std::string_view label, const Bytes& content,
                       const Bytes& sig) {
  Ptr<EC_KEY> k(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  Ptr<EC_POINT> p(EC_POINT_new(p256()));
  if (!k || !p || EC_POINT_oct2point(p256(), p.get(), pub.data(), pub.size(), nullptr) != 1 ||
      EC_KEY_set_public_key(k.get(), p.get()) != 1)
    return false;
  Bytes digest = hash(sign_content(label, content));
  return ECDSA_verify(0, digest.data(), 32, sig.data(), static_cast<int>(sig.size()), k.get()) == 1;
}

}  // namespace discord_client::mls
