// Shared helpers of the traffic-policy tests: a fixture that resets the process-wide policy state,
// and a builder of geo map documents.
#pragma once

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/lib_state.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ss::testing {

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    blocklist::reset_for_testing();
    geo::clear();
    flows::set_clock(nullptr);
    flows::clear();
  }
};

// For the block-list refresh: the core counts as running and a refresh as started.
class RefreshTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    lib::RUNNING = true;
    blocklist::REFRESHING = true;
  }
  void TearDown() override {
    lib::RUNNING = false;
    PolicyTest::TearDown();
  }
};

// Builds "SSGEO1" documents.
struct GeoDoc {
  struct V4 {
    std::string start;
    std::uint8_t prefix;
    std::string cc;
  };
  struct V6 {
    std::string start;
    std::uint8_t prefix;
    std::string cc;
  };
  std::vector<V4> v4;
  std::vector<V6> v6;
  std::uint32_t day = 19723;
  std::uint32_t flags = 0;
  std::uint16_t version = 1;

  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(32, 0);
    std::memcpy(b.data(), "SSGEO1", 6);
    b[6] = static_cast<std::uint8_t>(version);
    b[7] = static_cast<std::uint8_t>(version >> 8);
    put32(b, 8, day);
    put32(b, 12, 32);
    put32(b, 16, static_cast<std::uint32_t>(v4.size()));
    put32(b, 20, static_cast<std::uint32_t>(32 + 7 * v4.size()));
    put32(b, 24, static_cast<std::uint32_t>(v6.size()));
    put32(b, 28, flags);
    for (const auto& r : v4) {
      in_addr a{};
      EXPECT_EQ(inet_pton(AF_INET, r.start.c_str(), &a), 1) << r.start;
      std::uint32_t v = ntohl(a.s_addr);
      std::size_t at = b.size();
      b.resize(at + 7);
      put32(b, at, v);
      b[at + 4] = r.prefix;
      b[at + 5] = static_cast<std::uint8_t>(r.cc[0]);
      b[at + 6] = static_cast<std::uint8_t>(r.cc[1]);
    }
    for (const auto& r : v6) {
      in6_addr a{};
      EXPECT_EQ(inet_pton(AF_INET6, r.start.c_str(), &a), 1) << r.start;
      std::size_t at = b.size();
      b.resize(at + 19);
      for (int i = 0; i < 16; ++i) b[at + static_cast<std::size_t>(i)] = a.s6_addr[15 - i];
      b[at + 16] = r.prefix;
      b[at + 17] = static_cast<std::uint8_t>(r.cc[0]);
      b[at + 18] = static_cast<std::uint8_t>(r.cc[1]);
    }
    return b;
  }
};

inline nlohmann::json stats() { return nlohmann::json::parse(blocklist::stats_json()); }

}  // namespace ss::testing
