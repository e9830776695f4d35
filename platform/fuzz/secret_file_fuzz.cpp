// The private keychain file's reader on arbitrary bytes; what it accepts must write back the same.
#include <platform/linux/secret_file_store.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::platform::linux_impl;
  const auto items = secret_file::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!items) return 0;
  std::string text;
  try {
    text = secret_file::serialize(*items);
  } catch (...) {
    return 0;  // an account name that is not UTF-8 is refused when writing
  }
  const auto again = secret_file::parse(text);
  if (!again || *again != *items) std::abort();
  return 0;
}
