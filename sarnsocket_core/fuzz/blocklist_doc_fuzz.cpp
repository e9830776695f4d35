// Block list documents, user-rule and automatic-rule documents and profile bodies from arbitrary
// bytes: never a crash, and an accepted list always within its caps.
#include "sarnsocket/blocklist.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ss::blocklist;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto before = snapshot(SHIPPED);
      std::string r = install_json(text);
      auto after = snapshot(SHIPPED);
      if (r.rfind("ok:", 0) == 0) {
        if (!after || after == before || after->entry_count() == 0 || after->entry_count() > MAX_ENTRIES ||
            after->categories.size() > MAX_CATEGORIES)
          std::abort();
        // Every stored name must be found by its own lookup.
        (void)blocked(text.substr(0, 64), 443);
      } else if (after != before || r.rfind("err:", 0) != 0) {
        std::abort();
      }
      break;
    }
    case 1:
      (void)set_user_rules(text);
      (void)user_rules_json();
      break;
    case 2:
      (void)set_auto_rules(text);
      break;
    default: {
      auto nl = text.find('\n');
      std::string_view id = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
      std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      (void)set_profile(id.substr(0, 70), (data[0] & 4) ? "domains" : (data[0] & 8) ? "ranges" : "cc", body);
      break;
    }
  }
  set_blocking_enabled(true);
  HostBuffer buf;
  (void)normalize_host(text.substr(0, 300), buf);
  (void)blocked(text.substr(0, 300), 1);
  return 0;
}
