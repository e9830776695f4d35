// The land resources as input: strict keys and types, skipped entries, the size bound, the
// decode-once rule.
#include <sarnvpn/traffic/world_dots_data.hpp>

#include <gtest/gtest.h>

#include <string>

namespace sarn::app {
namespace {

// One row of the decode table. The dots count is compared only when the decode succeeds, so rows
// that expect a refusal carry 0 there as a filler.
struct DotsCase {
  const char* name;
  std::string json;
  bool decodes;
  std::size_t dots;
};

class WorldDotsDecode : public ::testing::TestWithParam<DotsCase> {};

// The presence check is an ASSERT, so a row that decodes when it should not, or the reverse, stops
// here with its JSON printed and the count is not compared.
TEST_P(WorldDotsDecode, Table) {
  const auto& c = GetParam();
  const auto d = WorldDotsData::decode(c.json);
  ASSERT_EQ(d.has_value(), c.decodes) << c.json;
  if (d) {
    EXPECT_EQ(d->dots.size(), c.dots);
  }
}

// The last argument names each instance after its row, so row names must be unique and hold only
// letters, digits and underscores. In odd_entries_skipped, the one-number, three-number, text and
// null entries are dropped, while [0.1,0.2], [1e308,0] and [0.3,0.4] stay, which gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorldDotsDecode,
    ::testing::Values(
        DotsCase{"good", R"({"aspect":1.3,"dot_radius_rel":0.003,"dots":[[0.1,0.2],[1,1]]})", true, 2},
        DotsCase{"extra_key_ignored", R"({"aspect":1,"dot_radius_rel":0,"dots":[],"x":"y"})", true, 0},
        DotsCase{"empty_dots", R"({"aspect":1,"dot_radius_rel":0.1,"dots":[]})", true, 0},
        DotsCase{"no_aspect", R"({"dot_radius_rel":0.1,"dots":[[0,0]]})", false, 0},
        DotsCase{"no_radius", R"({"aspect":1,"dots":[[0,0]]})", false, 0},
        DotsCase{"no_dots", R"({"aspect":1,"dot_radius_rel":0.1})", false, 0},
        DotsCase{"aspect_string", R"({"aspect":"1.3","dot_radius_rel":0.1,"dots":[]})", false, 0},
        DotsCase{"aspect_zero", R"({"aspect":0,"dot_radius_rel":0.1,"dots":[]})", false, 0},
        DotsCase{"aspect_negative", R"({"aspect":-2,"dot_radius_rel":0.1,"dots":[]})", false, 0},
        DotsCase{"aspect_overflow", R"({"aspect":1e309,"dot_radius_rel":0.1,"dots":[]})", false, 0},
        DotsCase{"aspect_huge_is_finite", R"({"aspect":1e308,"dot_radius_rel":0.1,"dots":[]})", true, 0},
        DotsCase{"radius_negative", R"({"aspect":1,"dot_radius_rel":-0.1,"dots":[]})", false, 0},
        DotsCase{"dots_not_array", R"({"aspect":1,"dot_radius_rel":0.1,"dots":{}})", false, 0},
        DotsCase{"odd_entries_skipped",
                 R"({"aspect":1,"dot_radius_rel":0.1,"dots":[[0.5],[0.1,0.2,0.3],["0.1",0.2],[0.1,0.2],null,[1e308,0],[0.3,0.4]]})",
                 true, 3},
        // A number past the double range makes the document unreadable, not just its entry.
        DotsCase{"entry_overflow", R"({"aspect":1,"dot_radius_rel":0.1,"dots":[[1e309,0]]})", false, 0},
        DotsCase{"not_an_object", R"([1,2])", false, 0}, DotsCase{"not_json", "{aspect", false, 0},
        DotsCase{"empty", "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorldDotsDecode, ReadsAboveTheBoundAreRefusedWhateverTheyHold) {
  // Each turn adds ten characters until the text is longer than the bound.
  std::string big = R"({"aspect":1,"dot_radius_rel":0.1,"dots":[)";
  while (big.size() <= kLandResourceMaxBytes) big += "[0.5,0.5],";
  // The last entry has no trailing comma, so the document stays well-formed and its size is what
  // makes the dots decoder refuse it.
  big += "[0.5,0.5]]}";
  EXPECT_FALSE(WorldDotsData::decode(big));
  EXPECT_FALSE(WorldLand::decode(big));
  // The same content under the bound decodes.
  EXPECT_TRUE(WorldDotsData::decode(R"({"aspect":1,"dot_radius_rel":0.1,"dots":[[0.5,0.5]]})"));
}

// The decoded value outlives the call, so a count of 1 needs this to be the first use of shared in
// the process.
TEST(WorldDotsShared, DecodesOnceAndNeverRetries) {
  int reads = 0;
  const auto& first = WorldDotsData::shared([&]() -> std::optional<std::string> {
    ++reads;
    return std::string(R"({"aspect":2,"dot_radius_rel":0.01,"dots":[[0.25,0.5]]})");
  });
  // This reader would raise the count and supply nothing. It must not run, and the caller gets a
  // reference to the object from the first call.
  const auto& second = WorldDotsData::shared([&]() -> std::optional<std::string> {
    ++reads;
    return std::nullopt;
  });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(&first, &second);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->aspect, 2);
  ASSERT_EQ(first->dots.size(), 1u);
}

// Bad points are removed before a ring's length is judged. The third ring has six entries but
// loses (500,0), (2,"x") and (3,3,3), and the three left are just enough to keep it. The two-point
// ring, the text and the empty array are dropped.
TEST(WorldLandDecode, KeepsRingsOfThreeGoodPointsAndSkipsTheRest) {
  const auto land = WorldLand::decode(
      R"({"polygons":[[[0,0],[10,0],[10,10]],[[0,0],[1,1]],[[0,0],[500,0],[1,1],[2,"x"],[3,3,3],[4,4]],"ring",[]]})");
  ASSERT_TRUE(land);
  ASSERT_EQ(land->polygons.size(), 2u);
  EXPECT_EQ(land->polygons[0].size(), 3u);
  EXPECT_EQ(land->polygons[1].size(), 3u);  // (0,0), (1,1), (4,4)
  EXPECT_EQ(land->polygons[1][2].lon, 4);
  // The polygons key must be present and hold an array; an empty array is still a valid result
  // with no land.
  EXPECT_FALSE(WorldLand::decode(R"({"rings":[]})"));
  EXPECT_FALSE(WorldLand::decode(R"({"polygons":{}})"));
  EXPECT_FALSE(WorldLand::decode("null"));
  EXPECT_TRUE(WorldLand::decode(R"({"polygons":[]})"));
}

}  // namespace
}  // namespace sarn::app
