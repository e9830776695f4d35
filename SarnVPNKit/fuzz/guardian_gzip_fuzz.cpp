// Arbitrary bytes as a gzip body: nothing crashes, and no output ever passes the limit.
#include <SarnVPNKit/guardian/profile_store.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::kit::GuardianGzip;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t limit = 1 << 20;  // small, so bombs are reached quickly
  const auto out = GuardianGzip::inflate(bytes, limit);
  if (out && (out->size() > limit || !GuardianGzip::isGzip(bytes))) std::abort();
  return 0;
}
