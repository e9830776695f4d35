/*
 * Checks the parts of the tunnel's networking that need no privileges: parsing masks and
 * resolv.conf text, the journal file, and the failure of apply without rights. The journal tests
 * write real files in a temporary directory, tamper with them from outside and read them back
 * through the same object. The apply test works in a forked child that gives up root and sends the
 * error text back through a pipe. An empty error string means success throughout.
 */
#include <platform/linux/net_journal.hpp>
#include <platform/linux/tunnel_network.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace sarn::platform::linux_impl {
namespace {

using testing::TempDir;

TEST(PrefixLengthOfMask, ContiguousMasksOnly) {
  const struct {
    const char* mask;
    std::optional<int> length;
  } cases[] = {
      {"255.254.0.0", 15}, {"0.0.0.0", 0},         {"255.255.255.255", 32}, {"255.255.255.0", 24},
      {"255.0.255.0", {}}, {"0.255.255.255", {}}, {"255.254.0", {}},       {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixLengthOfMask(c.mask), c.length) << c.mask;
}

TEST(ResolvConfNameservers, InOrderIgnoringOtherLines) {
  // Indentation, a tab as separator and a trailing comment are accepted. A nameserver line without
  // an address adds nothing.
  const std::string text =
      "# comment nameserver 9.9.9.9\nsearch example.org\nnameserver 10.0.0.1\n  nameserver\tfd00::53 # x\n"
      "options ndots:2\nnameserver\n";
  EXPECT_EQ(resolvConfNameservers(text), (std::vector<std::string>{"10.0.0.1", "fd00::53"}));
}

TEST(NetJournal, KeepsWholeObjectLinesAndDropsATornTail) {
  TempDir dir("sarn-journal");
  NetJournal journal(dir / "journal");
  EXPECT_TRUE(journal.entries().empty());
  ASSERT_EQ(journal.record({{"kind", "rule"}, {"priority", 5300}}), "");
  // The value ends in a newline, which JSON escapes, so the entry still takes one line of the
  // file.
  ASSERT_EQ(journal.record({{"kind", "sysctl"}, {"previous", "0\n"}}), "");
  {
    // The block closes the stream, which flushes the damaged tail before entries() reads the file.
    std::ofstream out(dir / "journal", std::ios::app);
    out << "[1,2]\n{\"kind\":\"resolv.conf\",\"orig";  // a line that is no object, then a torn one
  }
  const auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["priority"], 5300);
  EXPECT_EQ(entries[1]["previous"], "0\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "journal").c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  journal.clear();
  EXPECT_TRUE(journal.entries().empty());
}

TEST(NetJournal, RefusesToFollowALink) {
  TempDir dir("sarn-journal");
  std::ofstream(dir / "target") << "";
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "journal").c_str()), 0);
  NetJournal journal(dir / "journal");
  EXPECT_NE(journal.record({{"kind", "rule"}}), "");
  // The error is not enough: the link's target must also have received no bytes.
  EXPECT_EQ(std::filesystem::file_size(dir / "target"), 0u);
}

// Without the right to create network devices, applying settings fails with a clear reason and
// changes nothing.
TEST(LinuxTunnelNetwork, WithoutPrivilegeApplyFailsClearly) {
  TempDir dir("sarn-unpriv");
  // Lets the unprivileged user of the child create the state directory, so missing write access is
  // not what makes apply fail.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Giving up root cannot be undone in a process, so it happens in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // reports a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    LinuxTunnelNetwork::Options options;
    options.stateDirectory = dir / "state";
    options.resolvConf = dir / "resolv.conf";
    LinuxTunnelNetwork network(options);
    PacketTunnelNetworkSettings settings;
    settings.ipv4Settings = IPv4Settings{{"198.18.0.1"}, {"255.254.0.0"}, std::vector<IPv4Route>{IPv4Route::defaultRoute()}};
    const std::string error = network.apply(settings);
    (void)!::write(pipefd[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string error;
  char buffer[512];
  // Reads until end of file, which arrives once the child exits because this process has closed
  // its own write end.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // /dev/net/tun refuses to open (Permission denied) or to create a device (Operation not permitted).
  EXPECT_TRUE(error == "cannot create the tunnel interface utun%d: Operation not permitted" ||
              error == "cannot create the tunnel interface utun%d: Permission denied")
      << error;
  // The failed device creation must leave no journal entry behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "state" / "journal"));
}

}  // namespace
}  // namespace sarn::platform::linux_impl
