// The main window's seven pages, in order. The position is also the page's shortcut digit, whatever
// pages a brand shows.
#pragma once

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

enum class Page { home, protection, apps, map, timeline, esim, account };

inline constexpr std::array<Page, 7> kAllPages = {Page::home,     Page::protection, Page::apps,   Page::map,
                                                  Page::timeline, Page::esim,       Page::account};

std::string_view rawValue(Page page);
// Exactly one of the seven raw values, case-sensitive; anything else is no page.
std::optional<Page> pageFromRaw(std::string_view raw);
inline int position(Page page) { return static_cast<int>(page); }
// "1" for home up to "7" for account.
inline char shortcutKey(Page page) { return static_cast<char>(49 + position(page)); }

// The page's title: the protection name and "eSIM" as they are, the rest localised.
std::string pageTitle(Page page, const kit::BrandRuntime& brand, const kit::Localizer& texts);

// The pages the brand shows, in order: eSIM only with its feature, Protection only with a name.
std::vector<Page> visiblePages(const kit::BrandRuntime& brand);

}  // namespace sarn::app
