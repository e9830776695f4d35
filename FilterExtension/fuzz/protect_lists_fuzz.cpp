// Guardian profile bodies (plain lines or gzip) and catalogue data as another process may write
// them. The first byte chooses what the rest is.
#include <FilterExtension/protect_lists.hpp>
#include <platform/testing/temp_dir.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::filter::ProtectLists;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (mode % 4) {
    case 0: {  // a body's lines, as domains and as ranges
      ProtectLists lists;
      const auto domains = lists.addEntries(text, false, "d");
      const auto nets = lists.addEntries(text, true, "n");
      if (lists.domainCount() > domains || lists.networkCount() > nets) __builtin_trap();
      (void)lists.match(text.substr(0, 64), text.substr(0, 48));
      break;
    }
    case 1: {  // gzip, bounded
      const auto out = ProtectLists::gunzip(rest, 1 << 20);
      if (out && out->size() > (1u << 20)) __builtin_trap();
      break;
    }
    case 2: {  // a network token and an address
      (void)ProtectLists::network(text);
      if (const auto bytes = ProtectLists::addressBytes(text); bytes && bytes->size() != 4 && bytes->size() != 16) __builtin_trap();
      break;
    }
    default: {  // catalogue and custom data, with one body file
      static sarn::platform::testing::TempDir dir("sarn-fuzz-protect");
      ProtectLists::Source source;
      source.enabled = {"a", "country:zz", "b"};
      source.catalogue = std::vector<std::uint8_t>(rest.begin(), rest.end());
      source.custom = std::vector<std::uint8_t>(rest.begin(), rest.end());
      source.shared = dir.path();
      const auto lists = ProtectLists::build(source);
      for (const auto& l : lists.lists())
        if (l.entries < 1) __builtin_trap();
      break;
    }
  }
  return 0;
}
