// The user's order of display names: one ICU collator for the locale, made once and reused for
// every comparison (making one costs far more than a comparison). Without one, byte order.
#pragma once

#include <unicode/uversion.h>

#include <memory>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace sarn::app::esim {

class DisplayNameOrder {
 public:
  explicit DisplayNameOrder(const std::string& locale);
  ~DisplayNameOrder();
  DisplayNameOrder(const DisplayNameOrder&) = delete;
  DisplayNameOrder& operator=(const DisplayNameOrder&) = delete;

  bool less(std::string_view a, std::string_view b) const;

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace sarn::app::esim
