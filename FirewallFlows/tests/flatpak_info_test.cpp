/*
 * Runs flatpakAppId over a table of description texts and compares the id it returns, or its
 * refusal, with the expected one. The accepted texts have a name key in the [Application] group
 * with three dot-separated elements; blanks around the key and value, CRLF endings and a missing
 * final newline do no harm.
 */
#include <FirewallFlows/flatpak_info.hpp>

#include <gtest/gtest.h>

namespace sarn::flows {
namespace {

TEST(FlatpakInfoTest, ReadsTheApplicationNameWhenItIsAnAppId) {
  const struct {
    const char* name;
    // A std::string, not a C string, because one case holds a NUL byte and has to give its length
    // explicitly.
    std::string text;
    // No value means the text must be refused. The name in the too long case has 12 + 250 = 262
    // characters.
    std::optional<std::string> expected;
  } cases[] = {
      {"a usual description",
       "[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n[Instance]\n"
       "instance-id=123\n",
       "org.mozilla.firefox"},
      {"blanks, CRLF and comments", "# made by flatpak\r\n[Application]\r\n  name = org.example.App_2-x \r\n", "org.example.App_2-x"},
      {"a later key wins", "[Application]\nname=org.example.One\nname=org.example.Two\n", "org.example.Two"},
      {"no final newline", "[Application]\nname=org.example.App", "org.example.App"},
      {"a runtime's description", "[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
      {"name in another group", "[Instance]\nname=org.example.App\n[Application]\nruntime=x\n", std::nullopt},
      {"only two elements", "[Application]\nname=org.example\n", std::nullopt},
      {"an element starting with a digit", "[Application]\nname=org.9example.App\n", std::nullopt},
      {"an empty element", "[Application]\nname=org..example.App\n", std::nullopt},
      {"a blank inside", "[Application]\nname=org.example.My App\n", std::nullopt},
      {"a slash", "[Application]\nname=org.example.App/../x\n", std::nullopt},
      {"too long", "[Application]\nname=org.example." + std::string(250, 'a') + "\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a NUL byte", std::string("[Application]\nname=org.ex\0ample.App\n", 37), std::nullopt},
      {"a group header never closed", "[Application\nname=org.example.App\n", std::nullopt},
  };
  // A mismatch does not end the loop, and the case's name tells which text failed.
  for (const auto& c : cases) EXPECT_EQ(flatpakAppId(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace sarn::flows
