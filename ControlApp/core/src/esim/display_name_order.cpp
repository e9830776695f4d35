/*
 * Compares two display names through an ICU collator, and by bytes when the collator could not be
 * made or the comparison reports an error.
 */
#include "display_name_order.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

namespace sarn::app::esim {

DisplayNameOrder::DisplayNameOrder(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  collator_.reset(icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
  if (U_FAILURE(status)) collator_.reset();
}

// Defined here, not in the header, because unique_ptr must see the complete Collator to delete it.
DisplayNameOrder::~DisplayNameOrder() = default;

bool DisplayNameOrder::less(std::string_view a, std::string_view b) const {
  if (!collator_) return a < b;
  UErrorCode status = U_ZERO_ERROR;
  const auto r = collator_->compareUTF8(icu::StringPiece(a.data(), std::int32_t(a.size())),
                                        icu::StringPiece(b.data(), std::int32_t(b.size())), status);
  if (U_FAILURE(status)) return a < b;
  return r == UCOL_LESS;
}

}  // namespace sarn::app::esim
