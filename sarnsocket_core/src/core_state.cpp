/*
 * Holds the client's region, time zone, id and carrier labels behind small accessors; the id is
 * made on first use under a mutex, so concurrent callers share one.
 */
#include "sarnsocket/core_state.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace ss::core {
namespace {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  // If OpenSSL yields no random bytes, a per-thread generator seeded from random_device steps in.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  return fallback();
}

}  // namespace

std::optional<std::string> CoreState::get_region() const {
  auto r = region.get();
  if (!r || r->empty() || *r == "auto") return std::nullopt;
  return r;
}

void CoreState::set_timezone(const std::string& tz) {
  if (tz.empty())
    time_zone.clear();
  else
    time_zone.set(tz);
}

std::string CoreState::get_timezone() const { return time_zone.get().value_or(""); }

void CoreState::set_client_id(const std::string& id) {
  std::lock_guard lock(client_id_mutex_);
  client_id_text.set(id);
}

std::string CoreState::client_id() {
  // Held across both the read and the set, so two first callers cannot create different ids.
  std::lock_guard lock(client_id_mutex_);
  if (auto id = client_id_text.get()) return *id;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random_u64()));
  client_id_text.set(std::string(buf));
  return buf;
}

void CoreState::set_race_status(const std::string& status) { race_status.set(status); }

void CoreState::set_active_carrier(const std::string& label) {
  // Labels that arrive while running is false are dropped.
  if (!running.load()) return;
  active_carrier.set("http:" + label);
  active_endpoint.set(label);
}

}  // namespace ss::core
