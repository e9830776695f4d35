#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Log, StartsOffAndHonoursLevelAndSink) {
  using sarn::log::Level;
  EXPECT_EQ(sarn::log::max_level(), Level::off);
  std::vector<std::string> lines;
  int formatted = 0;
  auto costly = [&] { return ++formatted; };
  sarn::log::set_sink([&](Level l, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(sarn::log::level_name(l)) + " " + std::string(target) + " " + std::string(msg));
  });
  SARN_LOG_ERROR("t::a", "dropped {}", 1);
  EXPECT_TRUE(lines.empty());
  sarn::log::set_max_level(Level::warn);
  SARN_LOG_WARN("sarnsocket_core::socks5", "port {} taken", 1080);
  SARN_LOG_INFO("t::a", "too verbose {}", 2);
  if (sarn::log::enabled(Level::debug)) costly();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN sarnsocket_core::socks5 port 1080 taken");
  EXPECT_EQ(formatted, 0);
  sarn::log::set_sink({});
  SARN_LOG_ERROR("t::a", "no sink");
  EXPECT_EQ(lines.size(), 1u);
  sarn::log::set_max_level(Level::off);
}

}  // namespace
