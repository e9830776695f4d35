#include <sarnvpn/guardian/guardian_places.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <runtime/utf8.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

namespace sarn::app {
namespace {

using Store = kit::GuardianProfileStore;
using kit::GuardianProfile;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// ---- countries and regions ----

GuardianPlacesModel::GuardianPlacesModel(std::shared_ptr<GuardianProfilesModel> profiles,
                                         std::function<std::string()> geoLine)
    : profiles_(std::move(profiles)), geoLine_(std::move(geoLine)) {
  profilesChanged_ = profiles_->changed().connect([this] { changed_.notify(); });
}

GuardianPlacesModel::~GuardianPlacesModel() = default;

void GuardianPlacesModel::setQuery(std::string query) {
  query_ = std::move(query);
  changed_.notify();
}

std::vector<GuardianProfile> GuardianPlacesModel::filteredCountries() const {
  auto countries = profiles_->countries();
  const std::string q = lower(trimBlanks(query_));
  if (q.empty()) return countries;
  std::vector<GuardianProfile> out;
  for (auto& p : countries) {
    const auto code = p.countryCode();
    if (lower(displayName(p)).find(q) != std::string::npos || (code && lower(*code) == q)) out.push_back(std::move(p));
  }
  return out;
}

bool GuardianPlacesModel::showsRegions() const { return query_.empty() && !profiles_->regions().empty(); }

GuardianPlacesModel::RowState GuardianPlacesModel::rowState(const std::string& id) const {
  if (isBusy(id)) return RowState::busy;
  return isOn(id) ? RowState::selected : RowState::none;
}

std::optional<std::string> GuardianPlacesModel::message() const {
  if (const auto& m = profiles_->message()) return m->text;
  return std::nullopt;
}

void GuardianPlacesModel::toggleCountry(const std::string& id) { profiles_->setEnabled(id, !isOn(id)); }

// ---- custom list ----

GuardianCustomListModel::GuardianCustomListModel(CustomListServices services) : s_(std::move(services)) {}
GuardianCustomListModel::~GuardianCustomListModel() = default;

const kit::Localizer& GuardianCustomListModel::texts() const { return s_.texts ? *s_.texts : kit::Localizer::shared(); }

void GuardianCustomListModel::setName(std::string name) {
  name_ = std::move(name);
  changed_.notify();
}

void GuardianCustomListModel::setUrl(std::string url) {
  url_ = std::move(url);
  changed_.notify();
}

void GuardianCustomListModel::setText(std::string text) {
  text_ = std::make_shared<const std::string>(std::move(text));
  ++revision_;
  parse();
  changed_.notify();
}

// Once per revision of the text. A long text is parsed on the blocking queue; the count shows the
// newest parse that finished, and Save waits for the current one.
void GuardianCustomListModel::parse() {
  const auto revision = revision_;
  if (text_->size() <= kInlineParseBytes || !s_.queue) {
    hosts_ = Store::parseCustom(*text_);
    parsedRevision_ = revision;
    return;
  }
  auto apply = [weak = std::weak_ptr<Life>(life_), this, revision](std::vector<std::string> hosts) {
    if (weak.expired() || revision <= parsedRevision_) return;
    hosts_ = std::move(hosts);
    parsedRevision_ = revision;
    changed_.notify();
  };
  s_.queue([text = text_, apply = std::move(apply), main = s_.main]() mutable {
    auto hosts = Store::parseCustom(*text);
    if (!main) return apply(std::move(hosts));
    main->post([apply = std::move(apply), hosts = std::move(hosts)]() mutable { apply(std::move(hosts)); });
  });
}

bool GuardianCustomListModel::canImport() const {
  if (importing_ || !url_.starts_with("http")) return false;
  const auto parts = platform::urlParts(url_);
  return parts && !parts->host.empty();
}

platform::HttpRequest GuardianCustomListModel::importRequest(std::string url, std::chrono::milliseconds limit) {
  platform::HttpRequest r;
  r.url = std::move(url);
  r.limits.connect = limit;
  r.limits.idle = limit;
  r.limits.total = limit;
  r.limits.maxBodyBytes = kImportBytes;
  return r;
}

platform::HttpSession GuardianCustomListModel::importSession() {
  auto o = platform::HttpSession::direct().options();
  o.maxRedirects = kRedirects;
  o.truncateBody = true;  // an endless reply must not fill memory
  return platform::HttpSession(std::move(o));
}

std::optional<std::string> GuardianCustomListModel::importedText(const platform::HttpResult& result) {
  if (!result.response || result.response->status != 200) return std::nullopt;
  // A cut through a character fails the check, as it should: the text would end in a broken name.
  if (!utf8::valid(result.response->body)) return std::nullopt;
  return result.response->body;
}

void GuardianCustomListModel::importFromLink() {
  if (importing_) return;
  const auto parts = platform::urlParts(url_);
  if (!parts) return;
  importing_ = true;
  changed_.notify();
  importFailed_ = false;
  changed_.notify();
  auto apply = [weak = std::weak_ptr<Life>(life_), this, host = parts->host](std::optional<std::string> text) {
    if (weak.expired()) return;
    if (text) {
      setText(std::move(*text));
      if (name_.empty()) setName(host);
    } else {
      importFailed_ = true;
    }
    importing_ = false;
    changed_.notify();
  };
  auto work = [request = importRequest(url_, s_.importLimit)] { return importedText(importSession().perform(request)); };
  if (!s_.queue) return apply(work());
  s_.queue([work = std::move(work), apply = std::move(apply), main = s_.main]() mutable {
    auto text = work();
    if (!main) return apply(std::move(text));
    main->post([apply = std::move(apply), text = std::move(text)]() mutable { apply(std::move(text)); });
  });
}

std::string GuardianCustomListModel::countLine() const {
  const auto& formats = s_.formats ? *s_.formats : kit::LocaleFormats::shared();
  return texts().localized("guardian_custom_count",
                           "%1$@ domains. Hosts files and one domain per line both work; up to %2$@ are kept.",
                           {formats.integer(static_cast<std::int64_t>(hosts_.size())),
                            formats.integer(static_cast<std::int64_t>(Store::customCap))});
}

bool GuardianCustomListModel::save() {
  if (!canSave()) return false;
  std::string name(trimBlanks(name_));
  if (name.empty()) name = texts().localized("Custom list", "Custom list");
  if (!Store::addCustom(name, hosts_)) return false;
  if (s_.onSaved) s_.onSaved();
  return true;
}

}  // namespace sarn::app
