// App names and icons from desktop entries in fixture XDG folders: real files, links and bad input.
#include <sarnvpn/firewall/app_directory.hpp>
#include <sarnvpn/settings/desktop_entry.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace sarn::app {
namespace {

using platform::testing::TempDir;
namespace fs = std::filesystem;

// Missing parent folders are made first. The stream is a temporary that closes at the end of its
// statement, so the bytes are written before the mode is set, and chmod gives that exact mode
// whatever the umask.
void writeFile(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

// The body follows the header directly and must bring its own line ends.
std::string entry(std::string_view body) { return "[Desktop Entry]\nType=Application\n" + std::string(body); }

struct Fixture {
  // dir comes first because the paths below are built from it, and env in turn from those paths;
  // members are initialised in the order they are declared.
  TempDir dir{"sarn-xdg"};
  fs::path home = dir / "home", dataHome = dir / "home/.local/share", system = dir / "usr/share", bin = dir / "bin";
  fs::path flatpak = dir / "var/lib/flatpak";
  // XDG_DATA_HOME is left unset, so the user's entries have to be found through HOME, under
  // .local/share.
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_DATA_DIRS", system.string() + ":" + (flatpak / "exports/share").string()},
                                         {"PATH", bin.string()}};

  Fixture() {
    writeFile(bin / "nautilus", "#!/bin/sh\n", 0755);
    writeFile(bin / "gedit", "#!/bin/sh\n", 0755);
    writeFile(bin / "notexec", "", 0644);
    // A second path to the same program, used by the Exec line of the editor's entry.
    fs::create_symlink(bin / "gedit", bin / "gedit-link");
    auto apps = system / "applications";
    writeFile(apps / "org.gnome.Nautilus.desktop",
              entry("Name=Files\nName[de]=Dateien\nName[pt_BR]=Arquivos\nExec=nautilus --new-window %U\nIcon=org.gnome.Nautilus\n"));
    // The two keys name the program in different ways: TryExec is a bare name to be found on PATH,
    // Exec a quoted absolute path through the link.
    writeFile(apps / "org.gnome.gedit.desktop", entry("Name=Text Editor\nTryExec=gedit\nExec=\"" + (bin / "gedit-link").string() +
                                                      "\" %F\nIcon=" + (dir / "icons/gedit.png").string() + "\n"));
    writeFile(apps / "org.example.Hidden.desktop", entry("Name=Hidden App\nHidden=true\nExec=notexec\nIcon=hidden\n"));
    // Without a Name the id stands in for it, and an icon that climbs out of its folder is left
    // out while the entry itself is kept.
    writeFile(apps / "org.example.NoName.desktop", entry("Icon=../../etc/passwd\n"));
    // The file holds a backslash and an n, the desktop format's escape for a line break, which has
    // to come out as a space in the name. The markup and shell text stay as plain characters.
    writeFile(apps / "org.example.Markup.desktop",
              entry("Name=<b>Bold</b> $(rm -rf ~) `id`\\nSecond\nExec=sh -c 'rm -rf ~'\nIcon=x y\n"));
    // The length is passed because the name contains a NUL byte, where a plain C string would end.
    // Such a name is not used, and the id is shown instead.
    writeFile(apps / "org.example.Binary.desktop", std::string("[Desktop Entry]\nName=Bin\0ary\n\x01\x02\xff", 28));
    // The filler alone is as long as the limit, so the header and the name push the file over it.
    // The entry is then refused as a whole, although its name comes early.
    writeFile(apps / "org.example.Huge.desktop", entry("Name=Huge\n" + std::string(DesktopEntry::kMaxBytes, '#')));
    // A user's entry hides the system's of the same id.
    writeFile(dataHome / "applications/org.example.Shadow.desktop", entry("Name=Mine\nHidden=true\n"));
    // The user's hidden entry must end the search: falling through to this one would show "System"
    // for an app the user has hidden.
    writeFile(apps / "org.example.Shadow.desktop", entry("Name=System\n"));
    // A link in a plain folder is never followed.
    writeFile(dir / "elsewhere/secret.desktop", entry("Name=Secret\n"));
    // The target is a valid entry outside the data folders, so finding "Secret" would mean that
    // the link had been followed.
    fs::create_symlink(dir / "elsewhere/secret.desktop", apps / "org.example.Link.desktop");
    // A FIFO must not hold the reader.
    ::mkfifo((apps / "org.example.Fifo.desktop").c_str(), 0644);
    // Flatpak: exported entries link into the installation.
    const auto exported = flatpak / "app/org.mozilla.firefox/current/active/export/share/applications/org.mozilla.firefox.desktop";
    writeFile(exported, entry("Name=Firefox\nExec=/usr/bin/flatpak run org.mozilla.firefox\nIcon=org.mozilla.firefox\nX-Flatpak=org.mozilla.firefox\n"));
    fs::create_directories(flatpak / "exports/share/applications");
    // A relative target counts from the folder of the link: three steps up from
    // exports/share/applications is the installation itself, so this link stays inside it.
    fs::create_symlink(fs::path("../../../app/org.mozilla.firefox/current/active/export/share/applications/org.mozilla.firefox.desktop"),
                       flatpak / "exports/share/applications/org.mozilla.firefox.desktop");
    // One that leaves the installation is not followed.
    fs::create_symlink(dir / "elsewhere/secret.desktop", flatpak / "exports/share/applications/org.example.Escape.desktop");
  }

  XdgAppDirectory directory(std::string language = "en") {
    // The lookup keeps a pointer to the fixture and reads env when called, so the fixture must
    // outlive the directory made here.
    return XdgAppDirectory([this](std::string_view k) -> std::optional<std::string> {
      const auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    }, std::move(language));
  }
};

TEST(AppDirectory, FindsEntriesByIdWithLocalisedNamesAndIcons) {
  Fixture f;
  // The tag pt-BR matches the key Name[pt_BR], but plain pt doesn't borrow it and gets the
  // unmarked Name. An Identity without an icon is still a found app; nullopt means that no entry
  // may be used.
  struct Case {
    std::string language, id;
    std::optional<AppDirectory::Identity> expected;
  };
  const Case cases[] = {
      {"en", "org.gnome.Nautilus", AppDirectory::Identity{"Files", "org.gnome.Nautilus"}},
      {"de", "org.gnome.Nautilus", AppDirectory::Identity{"Dateien", "org.gnome.Nautilus"}},
      {"pt-BR", "org.gnome.Nautilus", AppDirectory::Identity{"Arquivos", "org.gnome.Nautilus"}},
      {"pt", "org.gnome.Nautilus", AppDirectory::Identity{"Files", "org.gnome.Nautilus"}},
      {"en", "org.mozilla.firefox", AppDirectory::Identity{"Firefox", "org.mozilla.firefox"}},  // Flatpak export
      {"en", "org.example.NoName", AppDirectory::Identity{"org.example.NoName", std::nullopt}},  // file name, no icon path tricks
      {"en", "org.example.Markup", AppDirectory::Identity{"<b>Bold</b> $(rm -rf ~) `id` Second", std::nullopt}},
      {"en", "org.example.Binary", AppDirectory::Identity{"org.example.Binary", std::nullopt}},
      {"en", "org.example.Hidden", std::nullopt},
      {"en", "org.example.Shadow", std::nullopt},
      {"en", "org.example.Huge", std::nullopt},
      {"en", "org.example.Link", std::nullopt},
      {"en", "org.example.Escape", std::nullopt},
      {"en", "org.example.Fifo", std::nullopt},
      {"en", "org.example.Missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = f.directory(c.language);
    EXPECT_EQ(dir.application(c.id), c.expected) << c.id << " in " << c.language;
  }
}

TEST(AppDirectory, IdsThatAreNoPlainFileNameAreNotLookedUp) {
  Fixture f;
  // Both files really exist, so a missing result below comes from the check of the id and not from
  // an absent file.
  writeFile(f.system / "evil.desktop", entry("Name=Outside\n"));
  writeFile(f.system / "applications/.hidden.desktop", entry("Name=Dot\n"));
  auto dir = f.directory();
  // The third last kind of trap is length and content at once: 20 bytes keep the NUL and the x
  // after a known id, and code that stopped at the NUL would find Nautilus.
  const std::vector<std::string> ids{"../evil", "sub/../../evil", ".hidden", std::string("org.gnome.Nautilus\0x", 20),
                                     std::string(10 * 1024, 'a'), "", "org gnome"};
  for (const auto& id : ids) {
    // The messages print the size because one id holds a NUL and another is 10 KB long.
    EXPECT_FALSE(dir.application(id)) << id.size();
    EXPECT_FALSE(isLookupName(id)) << id.size();
  }
  EXPECT_TRUE(isLookupName("org.gnome.Nautilus"));
  EXPECT_TRUE(isLookupName("my-app_2"));
}

TEST(AppDirectory, ProgramIconsComeFromTryExecOrTheFirstExecWordOnThePath) {
  Fixture f;
  auto dir = f.directory();
  // The entry says just "nautilus", which is found in the PATH folder and then matches the
  // absolute path asked for.
  EXPECT_EQ(dir.iconForExecutable((f.bin / "nautilus").string()), std::optional<std::string>("org.gnome.Nautilus"));
  // The fixture writes no such picture: an absolute icon path is judged by its form and returned
  // without the file having to exist.
  const auto geditIcon = std::optional((f.dir / "icons/gedit.png").string());
  EXPECT_EQ(dir.iconForExecutable((f.bin / "gedit").string()), geditIcon);       // TryExec
  EXPECT_EQ(dir.iconForExecutable((f.bin / "gedit-link").string()), geditIcon);  // Exec as written
  EXPECT_EQ(dir.iconForExecutable((f.bin / "notexec").string()), std::nullopt);  // hidden entry
  EXPECT_EQ(dir.iconForExecutable("/usr/bin/flatpak"), std::nullopt);            // Flatpak apps go by their id
  EXPECT_EQ(dir.iconForExecutable("nautilus"), std::nullopt);                    // only absolute paths
  EXPECT_EQ(dir.iconForExecutable(""), std::nullopt);
}

TEST(AppDirectory, NamesAndIconsFromOutsideAreMadeSafeToShow) {
  // Blanks at both ends go and the inner tab becomes a space. A name made of nothing else counts
  // as no name.
  EXPECT_EQ(displayName("  Tab\there\r\n "), std::optional<std::string>("Tab here"));
  EXPECT_EQ(displayName("\n\t"), std::nullopt);
  // The é takes two bytes and would be cut in half at the limit, leaving broken UTF-8, so the
  // whole character is dropped.
  const std::string longName = std::string(255, 'a') + "\xc3\xa9" + "tail";  // é across the limit
  EXPECT_EQ(displayName(longName), std::optional(std::string(255, 'a')));
  EXPECT_EQ(iconReference("org.gnome.Nautilus"), std::optional<std::string>("org.gnome.Nautilus"));
  EXPECT_EQ(iconReference("/usr/share/icons/a.png"), std::optional<std::string>("/usr/share/icons/a.png"));
  EXPECT_EQ(iconReference("gtk+-3"), std::optional<std::string>("gtk+-3"));
  // An icon is either an absolute path or a plain theme name. A relative path, a leading dot, a
  // blank, an empty text or markup is neither.
  for (std::string_view bad : {"../x.png", "icons/x.png", ".hidden", "x y", "", "<img src=x>"})
    EXPECT_EQ(iconReference(bad), std::nullopt) << bad;
}

TEST(DesktopEntry, ExecProgramResolvesTheFirstWordsQuoting) {
  struct Case {
    const char* exec;
    std::optional<std::string> program;
  };
  // Escapes are undone twice, first for the value and then inside the quotes. In the third row the
  // file has five backslashes before the inner quote; the first pass leaves three, the second one
  // backslash and the quote. An unclosed quote gives no program, and neither does a field code
  // such as %U standing alone.
  const Case cases[] = {
      {"Exec=firefox %u", "firefox"},
      {"Exec=\"/opt/My App/run\" --x", "/opt/My App/run"},
      {"Exec=\"/opt/a\\\\\\\\\\\"b\" %f", "/opt/a\\\"b"},
      {"Exec=\"/unterminated", std::nullopt},
      {"Exec=   ", std::nullopt},
      {"Exec=%U", std::nullopt},
      {"Name=no exec", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopEntry::parse(entry(std::string(c.exec) + "\n")).execProgram(), c.program) << c.exec;
}

}  // namespace
}  // namespace sarn::app
