// Arbitrary signature texts against a fixed body and key: nothing crashes and nothing verifies
// (forging Ed25519 is out of a fuzzer's reach, so any success is a decoding fault).
#include <SarnVPNKit/guardian/profile_store.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::kit::GuardianProfileStore;
  // RFC 8032 test 1's public key.
  static const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (GuardianProfileStore::verify("body", text, key)) std::abort();
  // The same bytes as a key text must not crash either.
  (void)GuardianProfileStore::verify("body", "00", text);
  return 0;
}
