// The desktop-entry reader on what an applications folder may hold, and the names and icons the
// firewall takes from it.
#include <sarnvpn/firewall/app_directory.hpp>
#include <sarnvpn/settings/desktop_entry.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = sarn::app::DesktopEntry::parse(text);
  if (auto name = entry.localized("Name", "pt-BR")) (void)sarn::app::displayName(*name);
  if (auto icon = entry.value("Icon")) (void)sarn::app::iconReference(*icon);
  (void)entry.execProgram();
  (void)entry.autostartEnabled();
  (void)sarn::app::isLookupName(text);
  return 0;
}
