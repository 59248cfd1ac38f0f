// The MLS wire format: messages (public and private messages, Welcome,
// GroupInfo, KeyPackage), group secrets and ratchet trees. What decodes
// encodes to bytes that decode to the same encoding; a decoded tree can be
// hashed and walked.

#include "discord_client/mls/messages.hpp"
#include "discord_client/mls/ratchet_tree.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace discord_client::mls;

template <typename T>
void round_trip(const Bytes& bytes, const char* what) {
  auto value = decode_all<T>(bytes, what);
  if (!value) return;
  Bytes once = encoded(*value);
  auto again = decode_all<T>(once, what);
  if (!again || encoded(*again) != once) halvik::fuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const std::uint8_t kind = in.byte();
  auto rest = in.rest_bytes();
  const Bytes bytes(rest.begin(), rest.end());
  switch (kind % 6) {
    case 0:
      round_trip<MlsMessage>(bytes, "message");
      break;
    case 1:
      round_trip<Welcome>(bytes, "welcome");
      break;
    case 2:
      round_trip<GroupInfo>(bytes, "group info");
      break;
    case 3:
      round_trip<KeyPackage>(bytes, "key package");
      break;
    case 4:
      round_trip<GroupSecrets>(bytes, "group secrets");
      break;
    default: {
      auto tree = RatchetTree::decode(bytes);
      if (!tree) break;
      (void)tree->tree_hash();
      (void)tree->parent_hashes_valid();
      for (std::uint32_t x = 0; x < tree->size(); ++x) (void)tree->resolution(x);
      for (std::uint32_t l = 0; l < tree->n_leaves(); ++l) (void)tree->filtered_direct_path(l);
      auto again = RatchetTree::decode(tree->encode());
      if (!again || again->tree_hash() != tree->tree_hash()) halvik::fuzz::fail();
      break;
    }
  }
  return 0;
}
