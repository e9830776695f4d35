#include "sarnsocket/core_state.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace ss::core {
namespace {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  return fallback();
}

std::mutex g_client_id_mutex;  // makes generate-and-store one step

}  // namespace

std::optional<std::string> get_region() {
  auto r = REGION.get();
  if (!r || r->empty() || *r == "auto") return std::nullopt;
  return r;
}

void set_timezone(const std::string& tz) {
  if (tz.empty())
    TIMEZONE.clear();
  else
    TIMEZONE.set(tz);
}

std::string get_timezone() { return TIMEZONE.get().value_or(""); }

void set_client_id(const std::string& id) {
  std::lock_guard lock(g_client_id_mutex);
  CLIENT_ID.set(id);
}

std::string client_id() {
  std::lock_guard lock(g_client_id_mutex);
  if (auto id = CLIENT_ID.get()) return *id;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random_u64()));
  CLIENT_ID.set(std::string(buf));
  return buf;
}

void set_race_status(const std::string& status) { RACE_STATUS.set(status); }

void set_active_carrier(const std::string& label) {
  if (!RUNNING.load()) return;
  ACTIVE_CARRIER.set("http:" + label);
  ACTIVE_ENDPOINT.set(label);
}

}  // namespace ss::core
