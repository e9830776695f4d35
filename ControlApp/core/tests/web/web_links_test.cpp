// The brand's web-link hosts, the https-only link rule, the privacy address and web sheets.
#include <sarnvpn/web/terms_text.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>
#include <sarnvpn/web/web_link_router.hpp>
#include <sarnvpn/web/web_sheet_model.hpp>

#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using Hosts = std::vector<std::string>;

// Each row runs twice, through parseHosts directly and through a router built on a bundle holding
// the same value under kHostsKey, so the two ways in must agree.
TEST(WebLinkRouter, HostsAreTrimmedLowerCasedAndInOrder) {
  struct Case {
    std::optional<std::string> value;
    Hosts hosts;
  };
  // The first value splits at commas into " Host-A ", "" and "host-b"; trimming, lower-casing and
  // dropping the empty piece leave host-a and host-b. A "$(" anywhere empties the whole list, even
  // with a good host-a in front of it. The last row shows that lower-casing reaches beyond ASCII.
  const Case cases[] = {
      {" Host-A ,,host-b", {"host-a", "host-b"}},
      {"\tWWW.Example.COM\t, shop.example.com ,", {"www.example.com", "shop.example.com"}},
      {"host-a,$(WEB_HOSTS)", {}},
      {"$(", {}},
      {" , ,\t", {}},
      {"", {}},
      {std::nullopt, {}},
      {"a\n, b", {"a\n", "b"}},  // line breaks are not blanks here
      {"ÉCOLE.example", {"école.example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebLinkRouter::parseHosts(c.value), c.hosts) << c.value.value_or("<missing>");
    platform::testing::MemoryBundleInfo bundle;
    // A missing value leaves the key unset, so the router meets an absent key and not an empty
    // string; both must give no hosts.
    if (c.value) bundle.set(std::string(WebLinkRouter::kHostsKey), *c.value);
    const WebLinkRouter router(bundle);
    EXPECT_EQ(router.allowedHosts(), c.hosts);
    // With no hosts the site host is nullopt, not "". The empty() test also keeps front() from
    // running on an empty vector, which is undefined.
    EXPECT_EQ(router.siteHost(), c.hosts.empty() ? std::nullopt : std::optional(c.hosts.front()));
  }
}

// A link passes only when its scheme is https and its host equals a listed one in full. User name,
// port, path, query and fragment play no part.
TEST(WebLinkRouter, OnlyHttpsLinksToAListedHostAreAllowed) {
  const WebLinkRouter router(WebLinkRouter::parseHosts(" Host-A ,,host-b"));
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"HTTPS://HOST-B/x", true},
      {"https://host-b", true},
      {"https://host-a:8443/account?next=%2F#top", true},
      {"https://someone@host-b/", true},
      {"http://host-b/x", false},
      {"https://sub.host-b/x", false},
      {"https://host-b.evil.example/", false},
      {"https://evil.example/host-b", false},
      {"https://host-b@evil.example/", false},
      {"https://host-c/", false},
      {"ftp://host-b/", false},
      {"file:///host-b", false},
      {"javascript:alert(1)//host-b", false},
      {"//host-b/x", false},
      {"host-b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(router.isAllowed(c.url), c.allowed) << c.url;
  EXPECT_FALSE(WebLinkRouter(Hosts{}).isAllowed("https://host-b/")) << "no hosts, no links";
}

TEST(WebLinkRouter, ThePrivacyPageIsOnTheFirstHost) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> privacy;
  };
  // The address uses the host as parsed, so "Site.example" comes out lower-cased. In the last row
  // the router does not move on to ok.example: without a usable first host there is no privacy
  // address.
  const Case cases[] = {
      {"Site.example, shop.example", "https://site.example/privacy"},
      {"site.example", "https://site.example/privacy"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"$(SITE)", std::nullopt},
      {"bad host, ok.example", std::nullopt},  // the first host does not form a URL
  };
  for (const auto& c : cases) {
    platform::testing::MemoryBundleInfo bundle;
    if (c.value) bundle.set(std::string(WebLinkRouter::kHostsKey), *c.value);
    EXPECT_EQ(WebLinkRouter(bundle).privacyURL(), c.privacy) << c.value.value_or("<missing>");
  }
}

TEST(WebLinkRouter, TheEsimDestinationIsPublished) {
  WebLinkRouter router(Hosts{"site.example"});
  // The callback holds a reference to this counter, so it is declared before the subscription and
  // outlives it.
  int changes = 0;
  auto sub = router.changed().connect([&] { ++changes; });
  EXPECT_EQ(router.esimDestination(), std::nullopt);
  router.setEsimDestination("JP");
  router.setEsimDestination("JP");
  EXPECT_EQ(router.esimDestination(), "JP");
  router.setEsimDestination(std::nullopt);
  // The first "JP" counts once, its repeat not at all, and the reset to nullopt once more.
  EXPECT_EQ(changes, 2) << "one change per new value";
}

TEST(WebSheet, LoadsOnceInTheBrowserAndReopensItsOwnAddress) {
  testing::RecordingUrlOpener opener;
  WebSheetModel sheet("https://shop.example/plans/jp?ref=app");
  EXPECT_TRUE(sheet.accepted());
  EXPECT_EQ(sheet.host(), "shop.example");
  // Identity follows the full address: two separate sheets with the same URL match, while a
  // different query makes another sheet.
  EXPECT_EQ(sheet.identity(), WebSheetModel("https://shop.example/plans/jp?ref=app").identity());
  EXPECT_NE(sheet.identity(), WebSheetModel("https://shop.example/plans/jp").identity());
  EXPECT_TRUE(sheet.appeared(opener));
  EXPECT_FALSE(sheet.appeared(opener)) << "shown again, the page is not loaded again";
  EXPECT_TRUE(sheet.loaded());
  EXPECT_TRUE(sheet.openInBrowser(opener));
  // One entry comes from the first appeared() and one from openInBrowser(); the refused second
  // appeared() adds none. Hosts serves here just as a list of strings.
  EXPECT_EQ(opener.opened(), (Hosts{"https://shop.example/plans/jp?ref=app", "https://shop.example/plans/jp?ref=app"}));
}

TEST(WebSheet, RefusesAddressesThatAreNotWebPages) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:help@example.com", "ftp://x.example/",
                          "https://", "not a url", ""}) {
    testing::RecordingUrlOpener opener;
    WebSheetModel sheet(url);
    EXPECT_FALSE(sheet.accepted()) << url;
    EXPECT_FALSE(sheet.appeared(opener)) << url;
    EXPECT_FALSE(sheet.openInBrowser(opener)) << url;
    EXPECT_TRUE(opener.opened().empty()) << url;
    // Even a refused sheet keeps its address, unchanged, as its identity.
    EXPECT_EQ(sheet.identity(), url);
  }
  EXPECT_EQ(WebSheetModel("file:///etc/passwd").host(), "");
  // The sheet takes plain http, unlike the router's isAllowed, so one check cannot stand in for
  // the other.
  EXPECT_TRUE(WebSheetModel("http://plain.example/").accepted());
}

TEST(TermsText, TheProductNameAppearsTwiceExactlyAsItReads) {
  platform::testing::TempDir strings("sarn-terms");
  const kit::Localizer texts(strings.path(), {"en"});
  // These names hold what formatting or escaping could alter: non-ASCII letters, markup, quotes
  // and a "%@" that must stay as text when the name is put into a sentence.
  for (const std::string name : {"Ørsted VPN+", "sarnvpn", "A <b>bold</b> & \"quoted\" %@ name"}) {
    const TermsText terms = TermsText::make(name, texts);
    // An ASSERT, because the loop below indexes five sections and must not run on a shorter list.
    ASSERT_EQ(terms.sections.size(), 5u);
    const char* headings[] = {"Agreement", "What the app does", "Acceptable use", "No warranty", "Changes"};
    std::size_t count = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(terms.sections[i].heading, headings[i]);
      // The search resumes one byte after each hit and runs over the bodies only, so a name in a
      // heading would not count.
      for (auto at = terms.sections[i].body.find(name); at != std::string::npos;
           at = terms.sections[i].body.find(name, at + 1))
        ++count;
    }
    EXPECT_EQ(count, 2u) << name;
    EXPECT_EQ(terms.sections[0].body,
              "By downloading or using " + name + ", you agree to these terms. If you do not agree, do not use the app.");
    EXPECT_TRUE(terms.sections[1].body.starts_with(name + " routes your internet traffic through an encrypted "));
    EXPECT_EQ(terms.effectiveDate, "Effective date: 27 August 2026");
    EXPECT_EQ(terms.title, "Terms of Use");
    EXPECT_TRUE(terms.footnote.starts_with("Apple's standard licence terms also apply: https://"));
  }
}

}  // namespace
}  // namespace sarn::app
