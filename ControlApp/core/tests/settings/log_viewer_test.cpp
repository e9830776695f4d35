// The Diagnostics tab's log: "extension.log" read from a real shared directory.
#include <sarnvpn/settings/log_viewer_model.hpp>
#include <sarnvpn/testing/recording_desktop.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace sarn::app {
namespace {

namespace fs = std::filesystem;

// Drives the log viewer model against a real file in a fresh temporary directory. A test builds a
// rig, writes raw bytes, makes a model and calls loadLog, then compares log() with those bytes.
// The model finds the directory through a callback that points back into the rig, so the rig must
// outlive the model. Flipping the rig's flag between loads makes the directory vanish while the
// file stays.
void writeLogFile(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string line(int n) { return "[2026-12-14T19:36:51Z] [HealthCheck] line " + std::to_string(n) + " ok\n"; }

struct LogViewerRig {
  // Owner-only mode gives every test a directory the model accepts; the 0777 case further down
  // shows that one writable by others is refused.
  LogViewerRig() { ::chmod(dir.path().c_str(), 0700); }
  LogViewerModel model(std::size_t maxBytes = LogViewerModel::kMaxBytes) {
    return LogViewerModel([this]() -> std::optional<fs::path> { return available ? std::optional(dir.path()) : std::nullopt; },
                          clipboard, maxBytes);
  }
  platform::testing::TempDir dir{"sarn-log-viewer"};
  // Has to stay below dir: members are initialised in declaration order and this one reads
  // dir.path().
  fs::path file = dir.path() / "extension.log";
  testing::RecordingClipboard clipboard;
  bool available = true;
};

TEST(LogViewer, ShowsTheLogAsUtf8OrNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    std::string log;
  };
  // One invalid sequence empties the whole log, even the valid line before it: 0xff never occurs
  // in UTF-8, and c0 af is an overlong form of "/".
  const Case cases[] = {
      {"log", line(1) + "[2026-12-14T19:36:52Z] région «ok» ✓\n", line(1) + "[2026-12-14T19:36:52Z] région «ok» ✓\n"},
      {"empty", "", ""},
      {"missing", std::nullopt, ""},
      {"bad utf-8", line(1) + "\xff\xfe broken\n", ""},
      {"overlong", "\xc0\xaf", ""},
      {"markup stays text", "<b>bold</b> &amp;\n", "<b>bold</b> &amp;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogViewerRig rig;
    if (c.contents) writeLogFile(rig.file, *c.contents);
    auto model = rig.model();
    model.loadLog();
    EXPECT_EQ(model.log(), c.log);
    EXPECT_EQ(model.displayText(), c.log.empty() ? "No log yet." : c.log);
  }
}

TEST(LogViewer, ALongLogShowsItsLastFourMegabytesFromALineStart) {
  LogViewerRig rig;
  std::string text;
  int lines = 0;
  while (text.size() < (std::size_t{5} << 20)) text += line(++lines);
  writeLogFile(rig.file, text);
  auto model = rig.model();
  model.loadLog();
  const std::string& log = model.log();
  ASSERT_FALSE(log.empty());
  EXPECT_LE(log.size(), LogViewerModel::kMaxBytes);
  // Moving to a line start drops less than one line, and the last line is the longest because its
  // number has the most digits.
  EXPECT_GT(log.size(), LogViewerModel::kMaxBytes - line(lines).size());
  EXPECT_TRUE(log.ends_with(line(lines)));
  EXPECT_TRUE(text.ends_with(log));
  EXPECT_TRUE(log.starts_with("[2026-12-14T19:36:51Z] [HealthCheck] line ")) << log.substr(0, 80);
}

TEST(LogViewer, ACutInsideACharacterOfALineWithoutBreaksStartsAtTheNextCharacter) {
  LogViewerRig rig;
  writeLogFile(rig.file, "ééééé");  // ten bytes, two per character
  auto model = rig.model(5);    // the cut falls inside the third character
  // The last five bytes start at offset 5, the second byte of the character at offsets 4 and 5.
  // With no line break to move to, the text starts at offset 6 and keeps two characters.
  model.loadLog();
  EXPECT_EQ(model.log(), "éé");
}

TEST(LogViewer, NoSharedDirectoryKeepsTheTextAndAnUnusableOneClearsIt) {
  LogViewerRig rig;
  writeLogFile(rig.file, line(1));
  auto model = rig.model();
  int changes = 0;
  auto sub = model.changed().connect([&] { ++changes; });
  model.loadLog();
  EXPECT_EQ(model.log(), line(1));
  rig.available = false;
  writeLogFile(rig.file, line(2));
  model.loadLog();
  EXPECT_EQ(model.log(), line(1)) << "no directory: the shown text stays";
  rig.available = true;
  ASSERT_EQ(::chmod(rig.dir.path().c_str(), 0777), 0);  // writable by others: refused
  model.loadLog();
  EXPECT_EQ(model.log(), "");
  // One change for the first load and one for the clearing; the load without a directory reports
  // none.
  EXPECT_EQ(changes, 2);
}

TEST(LogViewer, TheTextChangesOnlyWhenReadAgainAndCopiesAsItIs) {
  LogViewerRig rig;
  auto model = rig.model();
  model.loadLog();
  model.copyLog();
  writeLogFile(rig.file, line(1));
  EXPECT_EQ(model.log(), "") << "a log that appears is not read by itself";
  model.loadLog();
  model.copyLog();
  EXPECT_EQ(rig.clipboard.texts, (std::vector<std::string>{"", line(1)})) << "an empty log is copied too";
}

}  // namespace
}  // namespace sarn::app
