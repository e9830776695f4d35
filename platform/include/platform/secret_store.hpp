// A per-user store of small secrets, one byte string per account name. The app's keychain sits on
// two of them: the desktop's Secret Service and a private file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::platform {

struct SecretLookup {
  std::optional<std::string> value;  // the stored bytes; none when the account has no item
  std::int32_t status = 0;           // 0, or the store's code of a failed lookup
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether the store can be asked now (a Secret Service owns or can activate its bus name).
  virtual bool reachable() = 0;
  virtual SecretLookup lookup(std::string_view account) = 0;
  // Replaces the account's item in one step: a failure leaves the previous value. 0 or a code.
  virtual std::int32_t store(std::string_view account, std::string_view bytes) = 0;
  // Removes the account's item; 0 also when there was none, else a code.
  virtual std::int32_t clear(std::string_view account) = 0;
};

}  // namespace sarn::platform
