// Who stands behind a destination, as up to three stacked lines: why it was flagged, who runs it
// and its reverse name. The notice detail, the attention cards, the blocked list's rows and the scan
// report draw it; the view only lays out what this model decides (which lines, their limits, the
// reverse-name text).
#pragma once

#include <SarnVPNKit/guardian/context_text.hpp>
#include <SarnVPNKit/guardian/score_reply.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

// One line of plain text for a view: control characters (line breaks and tabs included) become
// blanks and the text is cut, on a character boundary, after `maxBytes`, so neither a hostile
// nor a huge value costs more than a line's layout.
std::string guardianDisplayLine(std::string_view text, std::size_t maxBytes = 1024);

class GuardianContextLinesModel {
 public:
  // No line limit.
  static constexpr int kUnlimited = 0;

  GuardianContextLinesModel(kit::GuardianContextText text, bool showReason, bool compact)
      : text_(std::move(text)), showReason_(showReason), compact_(compact) {}

  // A present text counts even when it is empty.
  bool showsReason() const { return showReason_ && text_.reason.has_value(); }
  bool showsWho() const { return text_.who.has_value(); }
  bool showsRdns() const { return text_.rdns.has_value(); }
  // Nothing to say: the view takes no space.
  bool isEmpty() const { return !showsReason() && !showsWho() && !showsRdns(); }

  int reasonMaxLines() const { return compact_ ? 2 : kUnlimited; }
  int whoMaxLines() const { return compact_ ? 1 : 2; }

  std::string reason() const;
  std::string who() const;
  // "Reverse DNS: <name>" in the texts' language.
  std::string rdnsLine(const kit::Localizer& texts) const;
  // The shown lines in order, joined by line breaks: the one accessibility text of the view.
  std::string accessibilityText(const kit::Localizer& texts) const;

  const kit::GuardianContextText& text() const { return text_; }

  // A scan-report item's text: its context's fields, the gaps filled from the item's own (the
  // organisation from the service, then the AS name; the reason from the label).
  static kit::GuardianContextText lines(const kit::GuardianScanReport::Item& item, const kit::Localizer& texts);

 private:
  kit::GuardianContextText text_;
  bool showReason_;
  bool compact_;
};

}  // namespace sarn::app
