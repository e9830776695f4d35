#include <sarnvpn/guardian/guardian_context_lines.hpp>

namespace sarn::app {

std::string guardianDisplayLine(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > text.size() || out.size() + len > maxBytes) break;
    const std::string_view ch = text.substr(i, len);
    const bool c0 = len == 1 && (c < 0x20 || c == 0x7F);
    // C1 controls (U+0080 to U+009F) and the Unicode line and paragraph separators.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0;
    const bool separator = ch == "\u2028" || ch == "\u2029";
    if (c0 || c1 || separator) out += ' ';
    else out += ch;
    i += len;
  }
  return out;
}

std::string GuardianContextLinesModel::reason() const { return guardianDisplayLine(text_.reason.value_or("")); }

std::string GuardianContextLinesModel::who() const { return guardianDisplayLine(text_.who.value_or("")); }

std::string GuardianContextLinesModel::rdnsLine(const kit::Localizer& texts) const {
  if (!text_.rdns) return {};
  return texts.localized("guardian_ctx_rdns", "Reverse DNS: %@", {guardianDisplayLine(*text_.rdns)});
}

std::string GuardianContextLinesModel::accessibilityText(const kit::Localizer& texts) const {
  std::string out;
  const auto add = [&out](const std::string& line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  if (showsReason()) add(reason());
  if (showsWho()) add(who());
  if (showsRdns()) add(rdnsLine(texts));
  return out;
}

kit::GuardianContextText GuardianContextLinesModel::lines(const kit::GuardianScanReport::Item& item,
                                                          const kit::Localizer& texts) {
  const kit::GuardianContext none;
  const kit::GuardianContext& c = item.ctx ? *item.ctx : none;
  kit::GuardianContext merged;
  merged.asn = c.asn ? c.asn : item.asn;
  merged.org = c.org ? c.org : item.service ? item.service : item.asname;
  merged.cc = c.cc ? c.cc : item.cc;
  merged.rdns = c.rdns;
  merged.reasonKey = c.reasonKey;
  merged.reason = c.reason ? c.reason : item.label;
  merged.category = c.category;
  return kit::GuardianContextText(&merged, nullptr, std::nullopt, texts);
}

}  // namespace sarn::app
