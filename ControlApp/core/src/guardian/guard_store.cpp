/*
 * Keeps a log of guard decisions in memory and in a JSON file, leaves out near repeats and answers
 * queries about it. Each public call becomes a job, run in order on the store's own thread or
 * handed to a supplied worker, and its result is posted back to the queue. The rows, their index
 * and the loaded flag belong to those jobs and have no lock, so a supplied worker must also run
 * them one at a time; mutex_ covers just the job list and the stop flag. The file is read by the
 * first job that needs it and rewritten whole after new rows are merged.
 */
#include <sarnvpn/guardian/guard_store.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/linux/secret_file_store.hpp>
#include <platform/tunnel_control/protocol.hpp>
#include <runtime/json_string.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace sarn::app {
namespace {

using nlohmann::json;

}  // namespace

std::string GuardStoreRow::id() const {
  char buf[64];
  // The shortest text that reads back to the same time, so rows with different times get different
  // ids. Host h, port 443, refused, at 12.5 gives "h:443:true:12.5".
  const auto r = std::to_chars(buf, buf + sizeof buf, ts.unixSeconds());
  return host + ":" + std::to_string(port) + ":" + (refused ? "true" : "false") + ":" + std::string(buf, r.ptr);
}

LiveGuardStore::LiveGuardStore(MainQueue& queue, Options options) : queue_(queue), o_(std::move(options)) {
  if (!o_.worker) thread_ = std::thread([this] { runWorker(); });
}

LiveGuardStore::~LiveGuardStore() {
  {
    // Set under the lock so that the worker cannot miss it between testing the condition and going
    // to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The worker empties its list before it returns, so rows already handed to append() are still
  // merged and saved.
  if (thread_.joinable()) thread_.join();
}

// An empty result means there is no folder; ensureLoaded() and save() then leave the disk alone.
std::filesystem::path LiveGuardStore::defaultFolder(const kit::BrandRuntime& brand) {
  // The user's data directory as the keychain file finds it; a plain folder name in it.
  return platform::linux_impl::SecretFileStore::defaultDirectory(brand.appBundleID().value_or(brand.id()))
      .value_or(std::filesystem::path());
}

void LiveGuardStore::submit(std::function<void()> job) {
  if (o_.worker) return o_.worker(std::move(job));
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void LiveGuardStore::runWorker() {
  ::pthread_setname_np(::pthread_self(), "guard.store");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything queued has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so submit() does not have to wait for a slow job.
    job();
  }
}

void LiveGuardStore::append(std::vector<Row> rows, platform::Date at, CountDone completion) {
  submit([this, rows = std::move(rows), at, completion = std::move(completion)]() mutable {
    // The file is left untouched when every row was a repeat. The count below is delivered either
    // way, even if the save failed.
    if (merge(std::move(rows), at)) save();
    queue_.post([completion = std::move(completion), n = refusedToday(at)] { completion(n); });
  });
}

void LiveGuardStore::load(std::int64_t limit, RowsDone completion) {
  submit([this, limit, completion = std::move(completion)]() mutable {
    ensureLoaded();
    // A negative limit is raised to 0, which gives no rows; cast directly it would become a huge
    // number.
    auto rows = newest(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    queue_.post([completion = std::move(completion), rows = std::move(rows)]() mutable { completion(std::move(rows)); });
  });
}

void LiveGuardStore::refusedCount(platform::Date since, CountDone completion) {
  submit([this, since, completion = std::move(completion)]() mutable {
    ensureLoaded();
    // Counts from the start of the day that since falls in: a time of 15:00 also includes that
    // morning's rows.
    queue_.post([completion = std::move(completion), n = refusedToday(since)] { completion(n); });
  });
}

// ---- the file ----------------------------------------------------------------------------------

std::string LiveGuardStore::indexKey(const Row& row) {
  // The separator keeps the fields apart: without it host "a1" with port 2 and host "a" with port
  // 12 would both begin "a12". Bits and reason are left out, so rows that differ just in those can
  // be repeats of each other.
  std::string key = row.host;
  key += '\x1f';
  key += std::to_string(row.port);
  key += '\x1f';
  key += row.refused ? "true" : "false";
  return key;
}

std::string LiveGuardStore::encode(const std::vector<Row>& rows) {
  // Written straight into the text: a tree of 2000 rows costs several times the text itself.
  std::string out;
  out.reserve(rows.size() * 160);
  const auto text = [&out](std::string_view s) {
    // Valid text takes the direct path; the JSON value is built for broken text alone.
    if (utf8::valid(s)) return sarn::json::appendString(out, s);
    // Not UTF-8: written with replacement characters rather than losing the save.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const auto number = [&out](auto v) {
    // Enough room for any 64-bit integer and for the shortest form of any double.
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  out += '[';
  for (const auto& r : rows) {
    // A comma goes before every row except the first, recognised by its address.
    if (&r != rows.data()) out += ',';
    out += "{\"host\":";
    text(r.host);
    out += ",\"port\":";
    number(r.port);
    out += ",\"bits\":";
    number(r.bits);
    out += ",\"reason\":";
    text(r.reason);
    out += ",\"ts\":";
    // Shortest form that reads back to the same value; always with a fraction or an exponent.
    const double ts = std::isfinite(r.ts.sinceReference) ? r.ts.sinceReference : 0.0;
    const std::size_t at = out.size();
    number(ts);
    // The search starts at the number itself, since the text before it may contain a dot or an e.
    // A time of 5 is written "5.0", while 12.5 stays as it is.
    if (out.find_first_of(".e", at) == std::string::npos) out += ".0";
    out += ",\"refused\":";
    out += r.refused ? "true" : "false";
    if (r.ctx) {
      out += ",\"ctx\":";
      out += r.ctx->toJSON().dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += '}';
  }
  out += ']';
  return out;
}

// All or nothing: one row with a missing field or a wrong type rejects the whole log. Only ctx may
// be absent.
std::optional<std::vector<LiveGuardStore::Row>> LiveGuardStore::decode(std::string_view text) {
  const auto doc = platform::tunnel_control::parseDocument(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Row> rows;
  rows.reserve(doc->size());
  for (const auto& o : *doc) {
    if (!o.is_object()) return std::nullopt;
    const auto host = o.find("host"), port = o.find("port"), bits = o.find("bits"), reason = o.find("reason"),
               ts = o.find("ts"), refused = o.find("refused");
    const auto end = o.end();
    if (host == end || !host->is_string() || reason == end || !reason->is_string() || refused == end ||
        !refused->is_boolean() || ts == end || !ts->is_number())
      return std::nullopt;
    // Whole numbers within 64 bits; a larger one is not a port or a bit set this log wrote.
    const auto integer = [&](json::const_iterator it) -> std::optional<std::int64_t> {
      if (it == end) return std::nullopt;
      // The library counts unsigned numbers as integers too, so they are excluded here and checked
      // for range below. -1 takes this branch and 443 the next; 9223372036854775808 and 443.0 are
      // both refused.
      if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
      return std::nullopt;
    };
    const auto p = integer(port), b = integer(bits);
    if (!p || !b) return std::nullopt;
    Row r;
    r.host = host->get<std::string>();
    r.port = *p;
    r.bits = *b;
    r.reason = reason->get<std::string>();
    r.ts = platform::Date{ts->get<double>()};
    r.refused = refused->get<bool>();
    if (const auto ctx = o.find("ctx"); ctx != end) r.ctx = kit::GuardianContext::fromJSON(*ctx);
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- worker side --------------------------------------------------------------------------------

void LiveGuardStore::ensureLoaded() {
  if (loaded_) return;
  loaded_ = true;  // also when the read fails: the log starts empty and the next save replaces it
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link to a directory is not read.
  // Testing first also means that loading does not open a folder that is not there.
  if (!o_.folder.empty() && std::filesystem::is_directory(std::filesystem::symlink_status(o_.folder, ec))) {
    if (auto dir = platform::SharedFiles::openPrivate(o_.folder)) {
      const auto read = dir.value->read(kFileName, kMaxFileBytes);
      if (read.status == platform::FileRead::Status::ok) {
        if (auto rows = decode(read.bytes)) rows_ = std::move(*rows);
        else SARN_LOG_INFO("sarnvpn", "guard log: {} is not a valid log; starting empty", kFileName);
      } else if (read.status == platform::FileRead::Status::failed) {
        SARN_LOG_INFO("sarnvpn", "guard log: {}; starting empty", read.error);
      }
    }
  }
  rebuildIndex();
}

void LiveGuardStore::rebuildIndex() {
  index_.clear();
  // Keeps the times of each key in order, which isRepeat() needs for its search.
  for (const auto& r : rows_) index_[indexKey(r)].insert(r.ts.sinceReference);
}

bool LiveGuardStore::isRepeat(const std::string& key, double ts) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  // Finds the first time not before the window. If that one lies past the end, no other can be
  // inside. Both ends count: with a row at 100, one at 100 + kRepeatWindow is still a repeat.
  const auto near = it->second.lower_bound(ts - kRepeatWindow);
  return near != it->second.end() && *near <= ts + kRepeatWindow;
}

bool LiveGuardStore::merge(std::vector<Row> rows, platform::Date at) {
  ensureLoaded();
  std::optional<kit::GuardianScoreCache> scores;
  bool added = false;
  for (auto& row : rows) {
    std::string key = indexKey(row);
    // Skipped rows are not added to the index, so the window is measured from rows that were kept
    // and a steady stream still leaves a row now and then.
    if (isRepeat(key, row.ts.sinceReference)) continue;
    if (!row.ctx) {
      // Fetched at most once per call, and not at all when each new row brings its own context.
      if (!scores) scores = o_.scores ? o_.scores() : kit::GuardianScoreCache{};
      row.ctx = kit::GuardianContext::record(scores->score(ss::text::ascii_lower_copy(row.host)), std::nullopt);
    }
    // Indexed at once, so that later rows of the same batch are compared with this one too. It
    // comes before the move below, which takes the row away.
    index_[std::move(key)].insert(row.ts.sinceReference);
    rows_.push_back(std::move(row));
    added = true;
  }
  if (!added) return false;
  // Newest first, so that the size limit cuts off the oldest rows and newest() can read from the
  // front.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.ts > b.ts; });
  // Age is measured from the time passed in, not from the clock.
  const double oldest = at.sinceReference - kMaxAge;
  std::erase_if(rows_, [oldest](const Row& r) { return r.ts.sinceReference < oldest; });
  if (rows_.size() > kMaxRows) rows_.resize(kMaxRows);
  // Rows dropped above must leave the index as well, or they would go on suppressing new ones.
  rebuildIndex();
  return true;
}

void LiveGuardStore::save() {
  if (o_.folder.empty()) return;
  // Opened at each save: a folder that could not be made or written last time is tried again.
  auto dir = platform::SharedFiles::openPrivate(o_.folder);
  if (!dir) {
    SARN_LOG_INFO("sarnvpn", "guard log: not saved: {}", dir.error);
    return;
  }
  // A failed write is just logged. The rows stay in memory, and the next save writes them all
  // again.
  if (auto written = dir.value->write(kFileName, encode(rows_)); !written)
    SARN_LOG_INFO("sarnvpn", "guard log: not saved: {}", written.error);
}

std::int64_t LiveGuardStore::refusedToday(platform::Date at) const {
  // If the start of the day cannot be determined, counting starts at the given time itself.
  const double start = o_.calendar.startOfDay(at).value_or(at).sinceReference;
  const auto firstParty = o_.firstParty ? o_.firstParty() : nullptr;
  std::int64_t n = 0;
  for (const auto& r : rows_)
    if (r.refused && r.ts.sinceReference >= start && !(firstParty && firstParty->matches(r.host))) ++n;
  return n;
}

std::vector<LiveGuardStore::Row> LiveGuardStore::newest(std::size_t limit) const {
  std::vector<Row> out;
  if (limit == 0) return out;
  const auto firstParty = o_.firstParty ? o_.firstParty() : nullptr;
  for (const auto& r : rows_) {
    // Skipped before the limit is counted, so first-party rows do not use up places in the result.
    if (firstParty && firstParty->matches(r.host)) continue;
    out.push_back(r);
    if (out.size() == limit) break;
  }
  return out;
}

}  // namespace sarn::app
