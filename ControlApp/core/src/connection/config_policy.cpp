/*
 * Turns a JSON configuration text into a Snapshot of server regions, protection settings and
 * transport order. current() takes the text stored under "config", else the text of the fallback
 * file, else the defaults, and parses again just when that text differs from the one behind the
 * cached snapshot. The fallback file is read at most once per object, behind a once flag, while
 * the cached text and snapshot share one lock.
 */
#include <sarnvpn/connection/config_policy.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/linux/bundle_info.hpp>
#include <runtime/unique_fd.hpp>
#include <runtime/utf8.hpp>
#include <runtime/retry_eintr.hpp>
#include <sarnsocket/text.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarn::app {
namespace {

// A configuration document is well below this; a larger file is not one.
constexpr std::size_t kMaxFallbackBytes = std::size_t{8} << 20;

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The size is checked twice: fstat turns away a file that is already too big, and the loop counts
// again because the file may grow while it is read. A failed read gives nullopt, not the part read
// so far.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFallbackBytes)
    return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = sarn::rt::retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxFallbackBytes) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

ConfigPolicy::ConfigPolicy(StoreProvider store, std::optional<std::filesystem::path> fallbackFile)
    : store_(std::move(store)), fallbackFile_(std::move(fallbackFile)) {}

std::filesystem::path ConfigPolicy::installedFallbackFile() {
  return platform::linux_impl::PlistBundleInfo::defaultPath().parent_path() / "default-config.json";
}

// The outcome of the first call holds for the life of the object, so a file that appears or
// changes later is not seen. An empty file, or one that is not valid UTF-8, counts as no file.
const std::optional<std::string>& ConfigPolicy::fallbackConfigText() {
  std::call_once(fallbackOnce_, [this] {
    if (!fallbackFile_) return;
    auto text = readSmallFile(*fallbackFile_);
    if (text && !text->empty() && sarn::utf8::valid(*text)) fallbackText_ = std::move(text);
  });
  return fallbackText_;
}

ConfigPolicy::Snapshot ConfigPolicy::current() {
  // The store and file reads happen before the lock, so a slow disk never holds other readers.
  // Only a text value counts; it is compared where it lies, without a second copy.
  std::optional<platform::plist::Value> stored;
  if (const auto store = store_ ? store_() : nullptr) stored = store->objectForKey("config");
  const std::string* text = stored ? stored->get<std::string>() : nullptr;
  // From here text points into stored or into fallbackText_. The latter does not change after the
  // once block, so it can be read before lock_ is taken.
  if (!text && fallbackConfigText()) text = &*fallbackText_;

  std::lock_guard guard(lock_);
  // With cached_ set, an empty cachedText_ means that the defaults were cached, so finding no text
  // again is a hit too. Without cached_ the first call would take the unfilled snapshot for a hit.
  const bool same = cached_ && (text ? cachedText_ && *cachedText_ == *text : !cachedText_);
  if (same) return cachedSnapshot_;
  parses_.fetch_add(1, std::memory_order_relaxed);
  // Parsing comes before the text is kept, because text may point into stored and the move below
  // empties that string. A text that does not parse is remembered as well, so it is not parsed
  // again at each call.
  cachedSnapshot_ = text ? parseText(*text) : defaultSnapshot();
  if (!text) cachedText_.reset();
  else if (fallbackText_ && text == &*fallbackText_) cachedText_ = *text;
  else cachedText_ = std::move(*stored->get<std::string>());
  cached_ = true;
  return cachedSnapshot_;
}

ConfigPolicy::Snapshot ConfigPolicy::parseText(std::string_view text) {
  // With exceptions off, malformed JSON gives a discarded value, for which is_object() is false.
  // It ends in the defaults just as an array or a number does.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  return doc.is_object() ? parse(doc) : defaultSnapshot();
}

ConfigPolicy::Snapshot ConfigPolicy::parse(const nlohmann::json& object) {
  Snapshot s;
  if (!object.is_object()) return s;
  if (const auto v = object.find("version"); v != object.end() && v->is_string()) s.version = v->get<std::string>();

  // The document's object keeps its members ordered by their UTF-8 bytes already.
  if (const auto regions = object.find("regions"); regions != object.end() && regions->is_object()) {
    for (const auto& [id, region] : regions->items()) {
      std::string name;
      if (region.is_object())
        if (const auto label = region.find("label"); label != region.end() && label->is_string())
          name = label->get<std::string>();
      // A region without a usable label shows its id in capitals: "de1" with no label becomes
      // "DE1".
      s.serverRegions.emplace_back(id, name.empty() ? upperASCII(id) : name);
    }
  }

  if (const auto protection = object.find("protection"); protection != object.end() && protection->is_object()) {
    if (const auto enabled = protection->find("enabled"); enabled != protection->end() && enabled->is_boolean())
      s.protectionEnabled = enabled->get<bool>();
    if (const auto categories = protection->find("categories");
        categories != protection->end() && categories->is_object()) {
      for (const auto& [name, value] : categories->items()) {
        // Only an integer token counts: 3.0 or "3" does not.
        if (value.is_number_unsigned()) {
          if (const auto bit = value.get<std::uint64_t>(); bit <= 15) s.protectionCategories[name] = static_cast<int>(bit);
        } else if (value.is_number_integer()) {
          // The parser makes a token with a minus sign a signed integer, so the lower bound turns
          // -1 away here, as the upper bound turns 16 away above.
          if (const auto bit = value.get<std::int64_t>(); bit >= 0 && bit <= 15)
            s.protectionCategories[name] = static_cast<int>(bit);
        }
      }
    }
  }

  std::vector<std::string> order;
  if (const auto transports = object.find("transport_order"); transports != object.end() && transports->is_array()) {
    for (const auto& item : *transports) {
      if (!item.is_string()) {
        // One entry that is not a string voids the entire list: ["a", 5, "b"] leaves
        // transportOrder as the Snapshot had it, not shortened to "a".
        order.clear();
        break;
      }
      std::string name = ss::text::ascii_lower_copy(item.get_ref<const std::string&>());
      if (!name.empty()) order.push_back(std::move(name));
    }
  }
  if (!order.empty()) s.transportOrder = std::move(order);
  return s;
}

std::string ConfigPolicy::routeStatusText(int attempt) {
  // Attempts count from 0. Any number outside 0 to 3, a negative one included, gets the last text.
  switch (attempt) {
    case 0: return "Finding the fastest route";
    case 1: return "First route is slow — trying another";
    case 2: return "This network is blocking directly. Working around it.";
    case 3: return "Switching to a backup route";
    default: return "Last route. Hold on.";
  }
}

}  // namespace sarn::app
