// A linked destination id from arbitrary bytes: the check, and the page's load over a store whose
// requests never leave (a refused id must not even ask).
#include <sarnvpn/esim/esim_tab_root_model.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/http_session.hpp>

#include <cstddef>
#include <cstdint>

#include "esim_fuzz_locale.hpp"

using namespace sarn::app::esim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sarn::app::testing::ManualMainQueue main;
  static std::size_t asked = 0;
  static ESimStore store(ESimStore::Parts{
      .api = ESimAPI("http://127.0.0.1:9", std::make_shared<sarn::platform::HttpSession>(sarn::platform::HttpSession::direct()),
                     fuzzLocale()),
      .texts = ESimTexts{"Fuzz Mobile", fuzzLocale()},
      .main = main,
      .worker = [](std::function<void()>) { ++asked; },
      .deviceID = {},
      .defaults = nullptr,
      .cacheDirectory = std::nullopt,
  });
  const std::string id(reinterpret_cast<const char*>(data), size);
  const bool linkable = isLinkableDestinationId(id);
  if (linkable && (id.size() > 64 || id.find_first_of("/.%?#") != std::string::npos)) __builtin_trap();
  const std::size_t before = asked;
  ESimLinkedDestinationModel page(store, id);
  page.load();
  if (!linkable && (asked != before || !page.failed())) __builtin_trap();
  main.drain();
  return 0;
}
