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

TEST(CoreState, RegionIgnoresEmptyAndExactAuto) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> want;
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt},
               {"Auto", "Auto"},             {"de", "de"},         {" auto", " auto"}};
  for (const auto& c : cases) {
    REGION.set(c.stored);
    EXPECT_EQ(get_region(), c.want) << c.stored.value_or("<none>");
  }
  REGION.clear();
}

TEST(CoreState, TimezoneEmptyClears) {
  set_timezone("Europe/Berlin");
  EXPECT_EQ(get_timezone(), "Europe/Berlin");
  set_timezone("");
  EXPECT_EQ(get_timezone(), "");
  EXPECT_FALSE(TIMEZONE.get().has_value());
}

TEST(CoreState, ClientIdIsGeneratedOnceEvenUnderRace) {
  CLIENT_ID.clear();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = client_id(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex("[0-9a-f]{16}")));
  set_client_id("given");
  EXPECT_EQ(client_id(), "given");
  CLIENT_ID.clear();
  EXPECT_NE(client_id(), seen[0]);  // a fresh random id
  CLIENT_ID.clear();
}

TEST(CoreState, ActiveCarrierOnlyWhileRunning) {
  ACTIVE_CARRIER.clear();
  ACTIVE_ENDPOINT.clear();
  RUNNING = false;
  set_active_carrier("exit.example:443");
  EXPECT_FALSE(ACTIVE_CARRIER.get().has_value());
  RUNNING = true;
  set_active_carrier("2001:db8::1:443");
  EXPECT_EQ(ACTIVE_CARRIER.get(), "http:2001:db8::1:443");
  EXPECT_EQ(ACTIVE_ENDPOINT.get(), "2001:db8::1:443");
  RUNNING = false;
  ACTIVE_CARRIER.clear();
  ACTIVE_ENDPOINT.clear();
}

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
