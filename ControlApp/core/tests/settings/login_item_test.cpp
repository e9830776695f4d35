// The login item as an XDG autostart entry in a temporary config folder; its Exec run for real by
// GLib's desktop-entry launcher (gio launch).
#include <sarnvpn/settings/login_item.hpp>

#include <platform/testing/temp_dir.hpp>
#include <platform/testing/thread_capabilities.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>

namespace sarn::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// Switches the login item on and off in a temporary folder and reads the resulting desktop entry
// back as bytes, mode bits and state. The static helpers for the folder, the parsing and the
// escaping are checked through tables, and the parser's cases are repeated through a real file.
// Failures are compared as the text setEnabled returns, where an empty string means success. The
// last test hands a written entry to the launcher in a child process and waits for the program to
// leave a marker file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Stands in for the process environment. A name missing from the map reads as an unset variable,
// while an empty value stays a set one, and the folder rules are tested with both. The lambda owns
// the map, so a caller may pass a temporary; std::less<> lets find take the string_view directly.
LoginItem::Environment env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The members build on each other in this order: the folder path comes from the temporary
// directory, then the item and the file path from the folder. Dereferencing the optional is fine
// because XDG_CONFIG_HOME is set to an absolute path here. The rig does not create the autostart
// folder, so a test that writes an entry by hand creates it first.
struct LoginRig {
  TempDir config{"sarn-login-item"};
  fs::path autostart = *LoginItem::autostartDirectory(env({{"XDG_CONFIG_HOME", config.path().string()}}));
  LoginItem item{autostart, {"com.sarnvpn.app", "Sarn VPN", "/usr/bin/sarnvpn"}};
  fs::path file = autostart / "com.sarnvpn.app.desktop";
};

TEST(LoginItem, TheAutostartFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<fs::path> dir;
  };
  // XDG_CONFIG_HOME counts only when it is an absolute path; empty, relative or unset, it gives
  // way to .config under HOME. With neither variable there is no folder at all.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, fs::path("/cfg/autostart")},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.config/autostart")},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, fs::path("/home/u/.config/autostart")},
      {{{"HOME", "/home/u"}}, fs::path("/home/u/.config/autostart")},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginItem::autostartDirectory(env(c.vars)), c.dir);
}

TEST(LoginItem, OnWritesTheEntryAndOffRemovesIt) {
  LoginRig rig;
  EXPECT_FALSE(rig.item.enabled());
  EXPECT_EQ(rig.item.setEnabled(true), "");
  EXPECT_TRUE(rig.item.enabled());
  const std::string text = readFile(rig.file);
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Sarn VPN\nExec=/usr/bin/sarnvpn\nTerminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(rig.file.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
  // mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.autostart), fs::directory_iterator()), 1) << "no temporary left";

  EXPECT_EQ(rig.item.setEnabled(true), "") << "on again rewrites it";
  EXPECT_EQ(rig.item.setEnabled(false), "");
  EXPECT_FALSE(fs::exists(rig.file));
  EXPECT_FALSE(rig.item.enabled());
  EXPECT_EQ(rig.item.setEnabled(false), "") << "off when there is none is fine";
}

TEST(LoginItem, AnEntryThatIsHiddenOrSwitchedOffIsOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // Either Hidden=true or X-GNOME-Autostart-enabled=false switches an entry off, and with neither
  // it is on, even when the text is empty. Spaces around "=" and a carriage return at the line's
  // end are tolerated. Comment lines and keys of other groups do not count.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/sarnvpn\n", true},
      {"[Desktop Entry]\nHidden=true\nExec=/usr/bin/sarnvpn\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\r\nHidden=true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Action quit]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginItem::entryEnabled(c.text), c.enabled) << c.text;
    // The same text goes through a file as well, so enabled() has to agree with the bare parser
    // whenever the entry exists.
    LoginRig rig;
    fs::create_directories(rig.autostart);
    writeFile(rig.file, c.text);
    EXPECT_EQ(rig.item.enabled(), c.enabled) << c.text;
  }
  // Turning on replaces a hidden entry with a live one.
  LoginRig rig;
  fs::create_directories(rig.autostart);
  writeFile(rig.file, "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(rig.item.setEnabled(true), "");
  EXPECT_TRUE(rig.item.enabled());
}

TEST(LoginItem, AReadOnlyFolderNamesTheFileWithTheSystemsTextUntilAChangeSucceeds) {
  LoginRig rig;
  fs::create_directories(rig.autostart);
  ASSERT_EQ(::chmod(rig.autostart.c_str(), 0555), 0);
  {
    // Root passes over mode bits, so the 0555 folder refuses the write only while this guard
    // lives. The inner block ends it before the folder is made writable again.
    platform::testing::WithoutFileModeOverride modes;
    EXPECT_EQ(rig.item.setEnabled(true), "Could not write " + rig.file.string() + ": Permission denied");
    EXPECT_FALSE(rig.item.enabled());
  }
  ASSERT_EQ(::chmod(rig.autostart.c_str(), 0755), 0);
  EXPECT_EQ(rig.item.setEnabled(true), "");
  ASSERT_EQ(::chmod(rig.autostart.c_str(), 0555), 0);
  {
    platform::testing::WithoutFileModeOverride modes;
    // Removing a file needs write permission on its folder, not on the file, so the folder's mode
    // alone makes this fail.
    EXPECT_EQ(rig.item.setEnabled(false), "Could not remove " + rig.file.string() + ": Permission denied");
    EXPECT_TRUE(rig.item.enabled()) << "a failed removal leaves it on";
  }
  // A folder that cannot be made at all.
  TempDir other{"sarn-login-item"};
  // A plain file already holds the folder's path, so creating the folder fails whatever the
  // privileges.
  writeFile(other.path() / "autostart", "a file where the folder should be");
  LoginItem blocked(other.path() / "autostart", {"com.sarnvpn.app", "Sarn VPN", "/usr/bin/sarnvpn"});
  // rfind with position 0 is a prefix test; the system's reason after the colon is left open.
  EXPECT_EQ(blocked.setEnabled(true).rfind("Could not create the folder " + (other.path() / "autostart").string() + ": ", 0), 0u);
  EXPECT_FALSE(blocked.enabled());
  EXPECT_EQ(LoginItem(std::nullopt, {"com.sarnvpn.app", "x", "/x"}).setEnabled(true),
            "Could not write the autostart entry: there is no home folder (HOME is not set)");
  // The identifier becomes the file name, so one with a path separator would lead out of the
  // autostart folder.
  EXPECT_EQ(LoginItem(rig.autostart, {"../escape", "x", "/x"}).setEnabled(true),
            "Could not write the autostart entry: \"../escape\" is not a file name");
}

TEST(LoginItem, ExecAndNameAreEscapedAsDesktopEntriesRequire) {
  struct Case {
    const char* argument;
    const char* exec;
  };
  // Two layers of escaping apply. Inside the quotes a backslash goes before a double quote,
  // backtick, dollar sign or backslash; then the string rules double each backslash and turn a
  // newline into \n. The single backslash in /opt/a\b thus becomes two, then four in the file. A
  // percent sign is doubled because it starts a field code, but does not by itself call for
  // quotes.
  const Case cases[] = {
      {"/usr/bin/sarnvpn", "/usr/bin/sarnvpn"},
      {"/opt/My App/sarnvpn", "\"/opt/My App/sarnvpn\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"/opt/a`b", "\"/opt/a\\\\`b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/a'b", "\"/opt/a'b\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/a b%", "\"/opt/a b%%\""},
      {"/opt/a\nb", "\"/opt/a\\nb\""},
      {"/opt/(x)", "\"/opt/(x)\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginItem::execArgument(c.argument), c.exec) << c.argument;
  // The leading space is written as \s because readers strip blanks after the "="; β passes
  // through unchanged.
  EXPECT_EQ(LoginItem::escapeString(" Sarn\\VPN\tβ\n"), "\\sSarn\\\\VPN\\tβ\\n");
}

// Whether GLib's launcher runs the entry's program from a folder full of reserved characters.
TEST(LoginItem, TheDesktopsLauncherRunsTheEntrysProgram) {
  if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "needs gio (libglib2.0-bin)";
  TempDir root{"sarn-login-item"};
  // Every reserved character but "%", whose doubling GLib's existence check does not undo.
  const fs::path folder = root.path() / "My \"App\" $HOME `x` 'q' \\ & (1) #;<>|*?~";
  fs::create_directories(folder);
  const fs::path marker = root.path() / "ran";
  const fs::path program = folder / "sarnvpn";
  // The script writes its own $0, so the marker shows the exact path the launcher ran, not merely
  // that something ran.
  writeFile(program, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  LoginItem item(root.path() / "autostart", {"com.sarnvpn.app", "Sarn VPN", program});
  ASSERT_EQ(item.setEnabled(true), "");

  const std::string entry = (root.path() / "autostart" / "com.sarnvpn.app.desktop").string();
  // The entry's path is passed to gio as an argument of its own, with no shell in between to
  // reinterpret it. The child drops the inherited session bus address first. If exec fails,
  // _exit(127) ends it without running the test process's exit handlers, and the status check
  // below reports it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::execl("/usr/bin/gio", "gio", "launch", entry.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gio could not launch:\n" << readFile(entry);
  // gio may return before the script has written its marker, so the file is polled. The newline is
  // the one echo adds.
  ASSERT_TRUE(sarn::testing::eventually([&] { return readFile(marker) == program.string() + "\n"; }))
      << "the program did not run as " << program << ": got " << readFile(marker);
}

}  // namespace
}  // namespace sarn::app
