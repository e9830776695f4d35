// The control channel seen through the C interface: a configuration that switches protection on,
// the app tag, rules set with ss_set_user_rule(s) arriving at a scripted exit's control stream as
// exact frame bytes, and the notes drained with ss_drain_notes.
#include "sarnsocket.h"

#include "sarnsocket/ctl.hpp"
#include "sarnsocket/mux.hpp"

#include <exitsim/exitsim.hpp>
#include <exitsim/mux_exit.hpp>
#include <runtime/runtime.hpp>
#include <runtime/c_string.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string take(char* s) { return sarn::take(s, ss_free_string, "(null)"); }

std::vector<std::uint8_t> frame_bytes(std::string_view text) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(text.size() & 0xFF),
                                static_cast<std::uint8_t>(text.size() >> 8)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(CtlCApi, RulesReachTheExitsControlStream) {
  ss_load_config(R"({"protection":{"enabled":true},"ctl_cursor":{"since":5,"broadcast_seq":2}})");
  ss_set_app("(ios-2)");
  take(ss_drain_notes());

  sarn::rt::Runtime rt(2, 1);
  auto exit = std::make_unique<sarn::exitsim::MuxExit>();
  sarn::exitsim::Options so;
  so.handler = exit->handler();
  auto sim = std::make_unique<sarn::exitsim::ExitSim>(so);

  ss::mux::MuxPool pool;
  auto carrier = rt.block_on(pool.acquire("Europe/Berlin", "c1", sim->endpoint(), sim->public_key()));
  EXPECT_TRUE(carrier->blocking_accepted);
  ASSERT_TRUE(sim->wait_hellos(1, std::chrono::seconds(5)));
  EXPECT_EQ(sim->hellos().back(), "MUX2|Europe/Berlin|ios-2||c1||blk1,msg1");
  ASSERT_TRUE(exit->wait_control_frames(0, 2, std::chrono::seconds(5)));
  EXPECT_EQ(exit->control_frames(0)[0], R"({"broadcast_seq":2,"since":5})");
  EXPECT_EQ(take(ss_drain_notes()), R"([{"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"}])");

  // One rule set through the C interface: the exit reads exactly this frame.
  EXPECT_EQ(take(ss_set_user_rule("example.org", "allow")), "ok:allow");
  ASSERT_TRUE(exit->wait_control_frames(0, 3, std::chrono::seconds(5)));
  auto bytes = exit->control_bytes(0);
  const std::string rule = R"({"rules":{"allow":["example.org"],"categories_off":0,"deny":[]}})";
  const auto want = frame_bytes(rule);
  ASSERT_GE(bytes.size(), want.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(want.size()), bytes.end()), want);

  // Both lists replaced, categories off 5: the frame 33 00 + the 51-byte text.
  EXPECT_EQ(take(ss_set_user_rules(R"({"allow":[],"deny":[],"categories_off":5})")).rfind("ok:", 0), 0u);
  ASSERT_TRUE(exit->wait_control_frames(0, 4, std::chrono::seconds(5)));
  bytes = exit->control_bytes(0);
  std::vector<std::uint8_t> exact{0x33, 0x00};
  const std::string text = R"({"rules":{"allow":[],"categories_off":5,"deny":[]}})";
  exact.insert(exact.end(), text.begin(), text.end());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 53, bytes.end()), exact);

  // The same rules again: nothing new reaches the exit.
  take(ss_set_user_rules(R"({"allow":[],"deny":[],"categories_off":5})"));
  const auto note = sarn::exitsim::MuxExit::frame(R"({"type":"t","seq":9})");
  ASSERT_TRUE(exit->send_control(0, note));
  ASSERT_TRUE(exit->wait_control_frames(0, 5, std::chrono::seconds(5)));
  EXPECT_EQ(exit->control_frames(0)[4], R"({"ack":9})");
  EXPECT_EQ(take(ss_drain_notes()), R"([{"seq":9,"type":"t"}])");

  exit->drop_all();
  (void)sim.release();  // see mux_test.cpp: the simulator's destructor is not safe yet
}

}  // namespace
