/*
 * Checks that host names are resolved and pinned as lines added to a hosts file, seen only inside
 * one mount namespace. The steps that mount run in a forked child, which sends its findings back
 * through a pipe as text. The expectations are checked in the parent, because a failure recorded
 * in the child would be lost when it exits. Pinning needs root, so those tests are skipped without
 * it.
 */
#include <platform/linux/hosts_pinning.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sarn::platform::linux_impl {
namespace {

using testing::TempDir;

// Opens the path anew on each call, so it reads whatever file is mounted there at that moment.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlainHostName, AcceptsDnsSpellingsOnly) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"exit.example.org", true}, {"a-b_c.D9", true},         {"", false},
      {"evil\n1.2.3.4 bank", false}, {"two words", false},    {"tab\there", false},
      {std::string(253, 'a'), true}, {std::string(254, 'a'), false}, {"name#x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plainHostName(c.name), c.plain) << c.name;
}

// Runs `body` in a child with a mount namespace of its own and returns what it wrote, so the
// bind mounts never reach this process.
std::string inPrivateMounts(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    // An empty text means the namespace is ready. Otherwise the error itself becomes the report
    // and the body, with its mounts, does not run.
    std::string out = isolateMountNamespace();
    if (out.empty()) out = body();
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buffer[4096];
  // Reading ends when no process holds the write end open, which is why the parent closed its own
  // copy. It comes before waitpid because a child with a long report would block on a full pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

TEST(HostsPinning, PinsResolvedNamesOverTheHostsFileOfThisNamespaceOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
  TempDir dir("sarn-pin");
  const auto hosts = dir / "hosts";
  // The file has no line break at its end, so the pinned block must begin a new line or it would
  // run into the last entry.
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.9.9.9 exit.test";
  const std::string report = inPrivateMounts([&] {
    nlohmann::json r;
    std::vector<std::string> asked;
    std::vector<std::string> answers = {"10.200.1.2", "fd00::2"};
    HostsPinning pinning({hosts, dir / "pinned", [&](const std::string& name) {
                            // Keeps the hosts file as it was during the lookup, to show that no
                            // pins were in place then.
                            asked.push_back(name + "|" + slurp(hosts));
                            return name == "gone.test" ? std::vector<std::string>{} : answers;
                          }});
    // The two addresses and the malformed name are not looked up, and gone.test gets no line as it
    // has no addresses. The repeated exit.test is asked for twice but pinned once.
    r["first"] = pinning.pin({"exit.test", "192.0.2.1", "::1", "gone.test", "bad name\n", "exit.test"});
    r["afterFirst"] = slurp(hosts);
    // The resolver reads this variable by reference, so the next round gets the new address.
    answers = {"10.200.1.3"};
    r["second"] = pinning.pin({"exit.test"});
    r["afterSecond"] = slurp(hosts);
    r["asked"] = asked;
    r["pinned"] = pinning.pinned();
    return r.dump();
  });
  // Parsing without exceptions turns a plain error text into a non-object, which the next check
  // prints.
  const auto r = nlohmann::json::parse(report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << report;
  EXPECT_EQ(r["first"], "");
  EXPECT_EQ(r["afterFirst"],
            "127.0.0.1 localhost\n10.9.9.9 exit.test\n# pinned by sarn-tunneld for its own lookups\n"
            "10.200.1.2 exit.test\nfd00::2 exit.test\n");
  EXPECT_EQ(r["second"], "");
  // The earlier pins were gone while the second round looked the name up.
  EXPECT_EQ(r["asked"], (std::vector<std::string>{
                            "exit.test|127.0.0.1 localhost\n10.9.9.9 exit.test", "gone.test|127.0.0.1 localhost\n10.9.9.9 exit.test",
                            "exit.test|127.0.0.1 localhost\n10.9.9.9 exit.test", "exit.test|127.0.0.1 localhost\n10.9.9.9 exit.test"}));
  EXPECT_EQ(r["afterSecond"],
            "127.0.0.1 localhost\n10.9.9.9 exit.test\n# pinned by sarn-tunneld for its own lookups\n10.200.1.3 exit.test\n");
  // Just the line of the last round: a new round replaces the earlier pins.
  EXPECT_EQ(r["pinned"], (std::vector<std::string>{"10.200.1.3 exit.test"}));
  // Outside the child's namespace the file never changed.
  EXPECT_EQ(slurp(hosts), "127.0.0.1 localhost\n10.9.9.9 exit.test");
}

TEST(HostsPinning, TheSystemResolverSeesThePinnedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
  TempDir dir("sarn-pin");
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  std::ofstream(dir / "resolv.conf") << "";  // no DNS: only the hosts file answers
  const std::string report = inPrivateMounts([&] {
    // The test's files cover the system's own paths, but only inside the child's namespace.
    if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return std::string("mount failed");
    HostsPinning pinning({"/etc/hosts", dir / "pinned", [](const std::string&) {
                            return std::vector<std::string>{"10.77.0.1"};
                          }});
    if (auto error = pinning.pin({"exit.sarn.test"}); !error.empty()) return error;
    const auto seen = HostsPinning::systemResolve("exit.sarn.test");
    return seen.empty() ? std::string("none") : seen.front();
  });
  EXPECT_EQ(report, "10.77.0.1");
}

}  // namespace
}  // namespace sarn::platform::linux_impl
