#pragma once

// Cipher suite 2 (MLS_128_DHKEMP256_AES128GCM_SHA256_P256): SHA-256, HMAC,
// HKDF, AES-128-GCM, HPKE base mode with DHKEM(P-256, HKDF-SHA256) and ECDSA
// P-256 signatures, all over OpenSSL primitives. What a peer's bytes can make
// fail returns an error; OpenSSL failing on our own values ends the process
// (invariant_failed).

#include <cstdint>
#include <string_view>

#include "discord_client/mls/codec.hpp"

namespace discord_client::mls {

constexpr uint16_t kCipherSuite = 2;
constexpr uint16_t kProtocolVersion = 1;  // mls10
constexpr size_t kHashLen = 32;
constexpr size_t kKeyLen = 16;
constexpr size_t kNonceLen = 12;

Bytes hash(const Bytes& data);
Bytes mac(const Bytes& key, const Bytes& data);
bool equal_ct(const Bytes& a, const Bytes& b);
Bytes random_bytes(size_t n);

Bytes extract(const Bytes& salt, const Bytes& ikm);
Bytes expand(const Bytes& prk, const Bytes& info, size_t len);
Bytes expand_with_label(const Bytes& secret, std::string_view label, const Bytes& context,
                        size_t len);
Bytes derive_secret(const Bytes& secret, std::string_view label);
Bytes derive_tree_secret(const Bytes& secret, std::string_view label, uint32_t generation,
                         size_t len);
Bytes ref_hash(std::string_view label, const Bytes& value);

Bytes aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt);
// An error when the tag does not verify.
Result<Bytes> aead_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ct);

struct KeyPair {
  Bytes priv;  // 32-byte scalar
  Bytes pub;   // 65-byte uncompressed point
};

// HPKE (RFC 9180) key handling and base-mode single-shot encryption.
KeyPair derive_key_pair(const Bytes& ikm);
KeyPair generate_key_pair();
Bytes public_from_private(const Bytes& priv);

struct HpkeSealed {
  Bytes kem_output;
  Bytes ciphertext;
};
// Errors for a public key or KEM output that is not a P-256 point, and for
// a ciphertext that does not open.
Result<HpkeSealed> hpke_seal(const Bytes& pub, const Bytes& info, const Bytes& aad,
                             const Bytes& pt);
Result<Bytes> hpke_open(const Bytes& priv, const Bytes& kem_output, const Bytes& info,
                        const Bytes& aad, const Bytes& ct);

Result<HpkeSealed> encrypt_with_label(const Bytes& pub, std::string_view label,
                                      const Bytes& context, const Bytes& pt);
Result<Bytes> decrypt_with_label(const Bytes& priv, std::string_view label, const Bytes& context,
                                 const Bytes& kem_output, const Bytes& ct);

// ECDSA P-256 with SHA-256, DER signatures.
KeyPair generate_signature_key();
Bytes sign_with_label(const Bytes& priv, std::string_view label, const Bytes& content);
bool verify_with_label(const Bytes& pub, std::string_view label, const Bytes& content,
                       const Bytes& sig);

}  // namespace discord_client::mls
