// Arbitrary pasted text: nothing crashes, and every name found is distinct, has a dot, no blanks,
// slashes, colons or "#".
#include <SarnVPNKit/guardian/profile_store.hpp>

#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::kit::GuardianProfileStore;
  const auto hosts = GuardianProfileStore::parseCustom({reinterpret_cast<const char*>(data), size});
  if (hosts.size() > GuardianProfileStore::customCap) std::abort();
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    if (!seen.insert(h).second || h.find('.') == std::string::npos || h == "localhost" ||
        h.find_first_of(" \t/:#") != std::string::npos)
      std::abort();
  }
  return 0;
}
