/*
 * Checks how a core state object filters, clears and generates the values its callers set, and how
 * error codes from several sources map to the library's error kinds. Every test builds its own
 * state, so tests do not depend on each other; within one, later steps build on earlier ones.
 */
#include "sarnsocket/error.hpp"
#include "sarnsocket/core_state.hpp"

#include <asio/error.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace ss::core;

// Values go straight into the slot, so the filtering under test happens when get_region reads it.
// The match is exact: "Auto" and " auto" come back unchanged.
TEST(CoreState, RegionIgnoresEmptyAndExactAuto) {
  CoreState state;
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> want;
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt},
               {"Auto", "Auto"},             {"de", "de"},         {" auto", " auto"}};
  for (const auto& c : cases) {
    state.region.set(c.stored);
    EXPECT_EQ(state.get_region(), c.want) << c.stored.value_or("<none>");
  }
}

TEST(CoreState, TimezoneEmptyClears) {
  CoreState state;
  state.set_timezone("Europe/Berlin");
  EXPECT_EQ(state.get_timezone(), "Europe/Berlin");
  state.set_timezone("");
  EXPECT_EQ(state.get_timezone(), "");
  EXPECT_FALSE(state.time_zone.get().has_value());
}

// Eight threads race for the first id, each writing its own element, so the vector needs no lock.
// A set of size one proves they all got the same id.
TEST(CoreState, ClientIdIsGeneratedOnceEvenUnderRace) {
  CoreState state;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = state.client_id(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex("[0-9a-f]{16}")));
  state.set_client_id("given");
  EXPECT_EQ(state.client_id(), "given");
  // Clearing the slot makes the next call generate again; the first random id is not remembered.
  state.client_id_text.clear();
  EXPECT_NE(state.client_id(), seen[0]);  // a fresh random id
  // Each core keeps its own.
  CoreState other;
  EXPECT_NE(other.client_id(), state.client_id());
}

// A carrier set while stopped is dropped, not held until the start. The endpoint is stored
// verbatim, so an IPv6 address keeps its colons and gains no brackets.
TEST(CoreState, ActiveCarrierOnlyWhileRunning) {
  CoreState state;
  state.set_active_carrier("exit.example:443");
  EXPECT_FALSE(state.active_carrier.get().has_value());
  state.running = true;
  state.set_active_carrier("2001:db8::1:443");
  EXPECT_EQ(state.active_carrier.get(), "http:2001:db8::1:443");
  EXPECT_EQ(state.active_endpoint.get(), "2001:db8::1:443");
}

// These codes come from different error categories, such as the resolver's for host_not_found, so
// the number alone cannot identify the kind.
TEST(ErrorKind, SocketErrorsKeepTheirKind) {
  struct Case {
    std::error_code ec;
    ss::ErrorKind kind;
  } cases[] = {
      {asio::error::connection_reset, ss::ErrorKind::ConnectionReset},
      {asio::error::connection_refused, ss::ErrorKind::ConnectionRefused},
      {asio::error::broken_pipe, ss::ErrorKind::BrokenPipe},
      {asio::error::eof, ss::ErrorKind::UnexpectedEof},
      {asio::error::timed_out, ss::ErrorKind::TimedOut},
      {std::make_error_code(std::errc::address_in_use), ss::ErrorKind::AddrInUse},
      {asio::error::host_not_found, ss::ErrorKind::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::kind_of(c.ec), c.kind) << c.ec.message();
}

}  // namespace
