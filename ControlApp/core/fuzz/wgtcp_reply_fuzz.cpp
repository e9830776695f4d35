// The account service's profile reply, read into the eight-member profile.
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

// Only the reply varies: the key is fixed, and one static instance serves every input. A refused
// reply ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sarn::app::WgtcpProvisioning provisioning({}, {});
  const auto profile = provisioning.makeProfile("cHJpdmF0ZQ==", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile) return 0;
  // With exceptions off, unparsable text gives a discarded value, which fails the object test
  // below.
  const auto doc = nlohmann::json::parse(profile->text(), nullptr, false);
  if (!doc.is_object() || doc.size() != 8 || doc["private_key"] != "cHJpdmF0ZQ==" || !doc["mtu"].is_number_integer())
    __builtin_trap();
  return 0;
}
