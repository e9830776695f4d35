// The login item's reading of an autostart entry the user may have edited.
#include <sarnvpn/settings/login_item.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sarn::app::LoginItem::entryEnabled(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)sarn::app::LoginItem::execArgument(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
