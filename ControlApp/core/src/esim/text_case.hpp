// Case mapping of the service's codes and statuses: ASCII directly, anything else through ICU's full
// mapping (as the service's texts are Unicode).
#pragma once

#include <string>
#include <string_view>

namespace sarn::app::esim::textcase {

std::string upper(std::string_view text);
std::string lower(std::string_view text);

}  // namespace sarn::app::esim::textcase
