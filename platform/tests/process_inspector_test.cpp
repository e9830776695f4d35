/*
 * Drives LinuxProcessInspector along the path a flow takes: findSocket turns a tuple into an inode
 * and uid, processOfSocket turns these into a pid, token pins that pid to one process and program,
 * and image or flatpakInfo answer from the token. The earlier tests do this against the kernel,
 * with sockets and children the test starts itself. The later ones build a proc directory out of
 * plain files and links, so pids, owners and descriptor numbers can be chosen exactly. An
 * inspector remembers processes between calls, so the order of lookups within a test matters, and
 * a fresh inspector is made where memory must not help.
 */
#include <platform/linux/process_inspector.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/unique_fd.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program. spawn() passes it on, so a child sees the same
// environment as the test.
extern char** environ;

namespace sarn::platform {
namespace {

using linux_impl::LinuxProcessInspector;
using testing::TempDir;
namespace fs = std::filesystem;

// Converts a socket address to the form a FlowTuple holds: address bytes stay in network order
// from the front of the array, the port becomes host order. IPv4 fills just the first 4 bytes, and
// the rest keep the value FlowEnd starts with. A family other than AF_INET is read as IPv6.
FlowEnd endOf(const sockaddr_storage& sa) {
  FlowEnd end;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(end.address.data(), &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
  }
  return end;
}

// Port 0, the default, makes bind pick a free port, so tests running side by side do not collide.
// The real port must then be read back with nameOf.
sockaddr_storage loopback(int family, std::uint16_t port = 0) {
  sockaddr_storage sa{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
  }
  return sa;
}

// The kernel wants the length that fits the family, not the size of the larger sockaddr_storage.
socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// The socket's own address, or with `peer` the address at the other end. The result of the call is
// not checked: after a failure the storage is still all zero, which shows up as family 0 and port
// 0.
sockaddr_storage nameOf(int fd, bool peer = false) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  (peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// Binds to ::1 instead of just creating a socket, because socket() can succeed on a machine where
// no IPv6 loopback address is configured.
bool hasIpv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  auto sa = loopback(AF_INET6);
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sockaddr_in6)) == 0;
}

// For a socket, st_ino is the number that /proc shows in the descriptor's link, as in
// "socket:[777]". That gives the tests an expected inode without asking the inspector.
std::uint64_t inodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// The two UDP kinds differ in what the kernel knows of the socket: a connected one has a remote
// address and a definite local one, an unconnected one has neither.
enum class Kind { tcp, udpConnected, udpUnconnected };

struct SocketCase {
  const char* name;
  int family;
  Kind kind;
};

// A flow of this test process: the socket that sends, and the tuple its packets show.
struct OwnFlow {
  // The descriptors are held here for as long as the flow is needed; closing `client` is what
  // makes the tuple's socket disappear.
  UniqueFd server;
  UniqueFd client;
  // Filled for TCP only. Keeping it open keeps the connection established while the inspector
  // looks.
  UniqueFd accepted;
  // Seen from the client: local is the client's end, remote the server's.
  FlowTuple tuple;
};

// Builds both ends inside this process. Failures are recorded with EXPECT, which does not stop the
// function, so a broken flow is still returned and the caller's own checks fail after it.
OwnFlow makeFlow(const SocketCase& c) {
  OwnFlow f;
  const bool tcp = c.kind == Kind::tcp;
  const int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  f.server.reset(::socket(c.family, type, 0));
  auto at = loopback(c.family);
  EXPECT_EQ(::bind(f.server.get(), reinterpret_cast<sockaddr*>(&at), lengthOf(c.family)), 0);
  if (tcp) {
    // Listening has to come before the connect below. The kernel completes the handshake from the
    // backlog, so a single thread can connect first and accept afterwards without blocking.
    EXPECT_EQ(::listen(f.server.get(), 4), 0);
  }
  // Read after bind, when port 0 has been replaced by the port really chosen.
  const auto serverAddress = nameOf(f.server.get());
  f.client.reset(::socket(c.family, type, 0));
  if (c.kind == Kind::udpUnconnected) {
    // Bound to the wildcard address, sending with sendto: the packet's source is loopback.
    sockaddr_storage any{};
    // With everything else zero this is the wildcard address and port 0 in both families.
    any.ss_family = static_cast<sa_family_t>(c.family);
    EXPECT_EQ(::bind(f.client.get(), reinterpret_cast<sockaddr*>(&any), lengthOf(c.family)), 0);
    EXPECT_EQ(::sendto(f.client.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&serverAddress), lengthOf(c.family)), 1);
  } else {
    EXPECT_EQ(::connect(f.client.get(), reinterpret_cast<const sockaddr*>(&serverAddress), lengthOf(c.family)), 0);
    if (tcp) {
      f.accepted.reset(::accept(f.server.get(), nullptr, nullptr));
    }
  }
  f.tuple.family = c.family;
  f.tuple.protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  f.tuple.local = endOf(nameOf(f.client.get()));
  if (c.kind == Kind::udpUnconnected) f.tuple.local.address = endOf(loopback(c.family)).address;
  f.tuple.remote = endOf(serverAddress);
  return f;
}

std::string selfExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// Walks the whole chain for each kind of socket and compares every step with what this process
// knows about itself: inode by fstat, then uid, pid and executable path.
TEST(ProcessInspectorTest, FindsTheSocketProcessAndProgramOfOwnFlows) {
  const SocketCase cases[] = {
      {"tcp4", AF_INET, Kind::tcp},
      {"udp4 connected", AF_INET, Kind::udpConnected},
      {"udp4 unconnected", AF_INET, Kind::udpUnconnected},
      {"tcp6", AF_INET6, Kind::tcp},
      {"udp6 connected", AF_INET6, Kind::udpConnected},
      {"udp6 unconnected", AF_INET6, Kind::udpUnconnected},
  };
  const bool v6 = hasIpv6Loopback();
  LinuxProcessInspector inspector;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the IPv6 cases are left out on a machine without ::1; the IPv4 ones have already run.
    if (c.family == AF_INET6 && !v6) continue;
    OwnFlow flow = makeFlow(c);
    const auto owner = inspector.findSocket(flow.tuple);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->inode, inodeOf(flow.client.get()));
    EXPECT_EQ(owner->uid, ::geteuid());
    const auto pid = inspector.processOfSocket(owner->inode, owner->uid);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, ::getpid());
    const auto token = inspector.token(*pid);
    ASSERT_TRUE(token);
    EXPECT_EQ(ProcessToken::pidOf(token->bytes()), ::getpid());
    const auto image = inspector.image(*token);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->path, selfExecutable());
    EXPECT_FALSE(image->deleted);

    // The same tuple from the other end's view names the server's socket (UDP) or nothing.
    const auto closedInode = owner->inode;
    // The tuple stays the same while its socket goes away, so an answer with the old inode could
    // only be stale.
    flow.client.reset();
    const auto after = inspector.findSocket(flow.tuple);
    EXPECT_TRUE(!after || after->inode != closedInode) << "a closed socket must not be found";
  }
}

// The rest of the tuple keeps its defaults, and each half changes one thing: first a protocol that
// is neither TCP nor UDP, then a good protocol with a family that is not IP.
TEST(ProcessInspectorTest, IgnoresFlowsOfOtherProtocolsAndFamilies) {
  LinuxProcessInspector inspector;
  FlowTuple tuple;
  tuple.family = AF_INET;
  tuple.protocol = IPPROTO_ICMP;
  EXPECT_FALSE(inspector.findSocket(tuple));
  tuple.family = AF_UNIX;
  tuple.protocol = IPPROTO_TCP;
  EXPECT_FALSE(inspector.findSocket(tuple));
}

// The fields get values that differ from one another, so two fields swapped in the packing would
// show. The raw read at offset 20 fixes the byte layout itself, which a mere round trip through
// fields() would not.
TEST(ProcessInspectorTest, TokenKeepsThePidAtOffsetTwentyAndEveryField) {
  ProcessToken::Fields f;
  f.uid = 1000;
  f.euid = 0;
  // Eight different bytes, so a value cut to 32 bits or with its halves exchanged cannot compare
  // equal.
  f.exeInode = 0x1122334455667788ull;
  f.exeDevice = 0x0801;
  f.pid = 424242;
  f.startTime = 987654321;
  const ProcessToken token(f);
  const auto back = token.fields();
  EXPECT_EQ(back.uid, f.uid);
  EXPECT_EQ(back.euid, f.euid);
  EXPECT_EQ(back.exeInode, f.exeInode);
  EXPECT_EQ(back.exeDevice, f.exeDevice);
  EXPECT_EQ(back.pid, f.pid);
  EXPECT_EQ(back.startTime, f.startTime);
  std::int32_t raw = 0;
  std::memcpy(&raw, token.bytes().data() + 20, 4);
  EXPECT_EQ(raw, 424242);
  EXPECT_EQ(ProcessToken::pidOf(token.bytes()), 424242);
  // The pid's bytes 20 to 23 are all within these 31, yet the answer is 0: pidOf goes by the
  // length of the input and does not read a pid out of a shortened token.
  EXPECT_EQ(ProcessToken::pidOf(token.bytes().first(31)), 0);
}

// Runs a program with arguments; its pid.
pid_t spawn(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in argv, which outlive the call. posix_spawn takes them as
  // non-const but does not write to them, and the array has to end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Takes the path as given, with no search of PATH, and returns an error number instead of
  // setting errno. Descriptors marked close-on-exec do not reach the child, so it does not inherit
  // the test's listener.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Uses a copy in a directory of its own, so the expected path belongs to this child alone and
// cannot be confused with another curl on the machine.
TEST(ProcessInspectorTest, NamesASpawnedCopyOfAProgramByItsPathUntilItEnds) {
  const fs::path curl = "/usr/bin/curl";
  if (!fs::exists(curl)) GTEST_SKIP() << "needs curl";
  TempDir dir("sarn-inspector");
  const fs::path copy = dir / "app-copy";
  fs::copy_file(curl, copy);
  fs::permissions(copy, fs::perms::owner_all);

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = loopback(AF_INET);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const auto server = nameOf(listener.get());
  const auto port = ntohs(reinterpret_cast<const sockaddr_in&>(server).sin_port);
  // The test accepts the connection but never answers it, so curl waits with its socket open while
  // the checks run. The limit of 20 seconds ends the child even if the test stops early.
  const pid_t child = spawn({copy.string(), "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_GT(child, 0);
  // Returns once the child has connected, which also proves that its exec is over and its socket
  // exists.
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);

  LinuxProcessInspector inspector;
  FlowTuple tuple;
  tuple.family = AF_INET;
  tuple.protocol = IPPROTO_TCP;
  // The accepted socket's peer is the child's own end, so the tuple is written from the child's
  // side, as in makeFlow.
  tuple.local = endOf(nameOf(accepted.get(), /*peer=*/true));
  tuple.remote = endOf(server);
  const auto owner = inspector.findSocket(tuple);
  ASSERT_TRUE(owner);
  const auto pid = inspector.processOfSocket(owner->inode, owner->uid);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, child);
  const auto token = inspector.token(*pid);
  ASSERT_TRUE(token);
  const auto image = inspector.image(*token);
  ASSERT_TRUE(image);
  // Compared in canonical form because the kernel reports the executable with links resolved, and
  // the temporary directory may be reached through one.
  EXPECT_EQ(image->path, fs::canonical(copy).string());

  // Once the process has gone its token names nothing, whatever runs under its pid later.
  accepted.reset();
  ::kill(child, SIGTERM);
  int status = 0;
  // Reaping matters here: a killed child that has not been waited for is a zombie and still has
  // its entry in /proc.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(inspector.image(*token));
  EXPECT_FALSE(inspector.flatpakInfo(*token, 4096));
}

// A process found once is kept open for its next flows: its token must still follow an exec,
// and once it has ended neither its pid nor its old token may name anything.
TEST(ProcessInspectorTest, AKnownProcessIsFollowedThroughExecAndForgottenWhenItEnds) {
  const fs::path bash = "/bin/bash", sleep = "/usr/bin/sleep";
  if (!fs::exists(bash) || !fs::exists(sleep)) GTEST_SKIP() << "needs bash and sleep";
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = loopback(AF_INET);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const auto server = nameOf(listener.get());
  const auto port = ntohs(reinterpret_cast<const sockaddr_in&>(server).sin_port);
  // The socket stays open as descriptor 3 across the exec.
  const pid_t child = spawn({bash.string(), "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                                    "; read -r line <&3; exec " + sleep.string() + " 30"});
  // The shell connects, then blocks reading a line from descriptor 3. Until the test writes one,
  // the child is certain to be bash.
  ASSERT_GT(child, 0);
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);

  LinuxProcessInspector inspector;
  FlowTuple tuple;
  tuple.family = AF_INET;
  tuple.protocol = IPPROTO_TCP;
  tuple.local = endOf(nameOf(accepted.get(), /*peer=*/true));
  tuple.remote = endOf(server);
  const auto owner = inspector.findSocket(tuple);
  ASSERT_TRUE(owner);
  // This first lookup is what makes the process known to the inspector; the later calls test what
  // it does with that knowledge.
  ASSERT_EQ(inspector.processOfSocket(owner->inode, owner->uid), child);
  const auto before = inspector.token(child);
  ASSERT_TRUE(before);
  ASSERT_TRUE(inspector.image(*before));
  EXPECT_EQ(inspector.image(*before)->path, fs::canonical(bash).string());

  // Ends the shell's read, and the shell then replaces itself with sleep under the same pid.
  ASSERT_EQ(::write(accepted.get(), "go\n", 3), 3);
  const auto exe = fs::path("/proc") / std::to_string(child) / "exe";
  // The write returns before the exec happens, so the link is polled. The error_code form gives an
  // empty path on failure, which simply counts as not yet.
  ASSERT_TRUE(sarn::testing::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == fs::canonical(sleep);
  })) << "the child did not exec sleep";
  EXPECT_EQ(inspector.processOfSocket(owner->inode, owner->uid), child) << "the socket survives the exec";
  const auto after = inspector.token(child);
  ASSERT_TRUE(after);
  // Pid and start time are the same before and after an exec, so the difference has to come from
  // the other fields, such as the executable's inode.
  EXPECT_NE(*after, *before);
  EXPECT_EQ(after->fields().startTime, before->fields().startTime);
  EXPECT_FALSE(inspector.image(*before)) << "the token from before the exec names nothing now";
  ASSERT_TRUE(inspector.image(*after));
  EXPECT_EQ(inspector.image(*after)->path, fs::canonical(sleep).string());

  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(inspector.image(*after));
  EXPECT_FALSE(inspector.processOfSocket(owner->inode, owner->uid)) << "an ended process holds no socket";
  // Its pid is free (or another process's): never the ended process's token.
  const auto now = inspector.token(child);
  EXPECT_TRUE(!now || *now != *after);
}

// Takes device and inode from the path as it is now. stat follows links, so for a link this would
// describe its target.
ProcessImage imageOfFile(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return ProcessImage{p.string(), false, st.st_ino, st.st_dev};
}

// Starts from a tree that passes, then breaks one condition at a time, in the program or in a
// directory above it.
TEST(ProcessInspectorTest, RootProtectedNeedsRootOwnershipAllTheWayUp) {
  LinuxProcessInspector inspector;
  TempDir dir("sarn-protected");
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  const fs::path program = bin / "program";
  std::ofstream(program) << "#!/bin/sh\n";
  if (::geteuid() != 0) {
    // Files of an ordinary user are never protected.
    EXPECT_FALSE(inspector.isRootProtected(program.string(), imageOfFile(program)));
    GTEST_SKIP() << "the owner checks need root";
  }
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(bin.c_str(), 0755);
  ::chmod(program.c_str(), 0755);
  // chmod and chown change neither inode nor device, so this one image stays valid for all the
  // cases below.
  const auto image = imageOfFile(program);
  EXPECT_TRUE(inspector.isRootProtected(program.string(), image));

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  // 0775 adds write permission for the group and 0757 for others; the two chown cases leave the
  // mode alone and change just the owner.
  const Case cases[] = {
      {"program writable by its group", [&] { ::chmod(program.c_str(), 0775); }, [&] { ::chmod(program.c_str(), 0755); }},
      {"program owned by another user", [&] { (void)::chown(program.c_str(), 65534, 0); },
       [&] { (void)::chown(program.c_str(), 0, 0); ::chmod(program.c_str(), 0755); }},
      {"directory writable by others", [&] { ::chmod(bin.c_str(), 0757); }, [&] { ::chmod(bin.c_str(), 0755); }},
      {"directory above owned by another user", [&] { (void)::chown(dir.path().c_str(), 65534, 0); },
       [&] { (void)::chown(dir.path().c_str(), 0, 0); ::chmod(dir.path().c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_FALSE(inspector.isRootProtected(program.string(), image));
    c.mend();
    // Shows that the refusal came from the spoiled condition alone, and that an earlier refusal is
    // not remembered.
    EXPECT_TRUE(inspector.isRootProtected(program.string(), image));
  }
  // A sticky directory that others may write (like /tmp) cannot lose root's entries.
  ::chmod(dir.path().c_str(), 01777);
  EXPECT_TRUE(inspector.isRootProtected(program.string(), image));
  ::chmod(dir.path().c_str(), 0755);

  // Another file at the path, a link to the program, a deleted image, a relative path.
  const fs::path other = bin / "other";
  std::ofstream(other) << "#!/bin/sh\n";
  // The path is right and the file is just as well protected, but its inode is not the one in the
  // image.
  EXPECT_FALSE(inspector.isRootProtected(program.string(), imageOfFile(other)));
  const fs::path link = bin / "link";
  fs::create_symlink(program, link);
  // The image matches the link's target, so following the link would find the right file; the path
  // itself must not be a link.
  EXPECT_FALSE(inspector.isRootProtected(link.string(), image));
  auto deleted = image;
  deleted.deleted = true;
  EXPECT_FALSE(inspector.isRootProtected(program.string(), deleted));
  EXPECT_FALSE(inspector.isRootProtected("bin/program", image));
}

// A child whose root directory is `root` and that waits until its pipe closes; its pid.
pid_t childInRoot(const fs::path& root, int readyFd, int holdFd, int holdWriteFd) {
  // The child is a plain fork without an exec, so it holds copies of all four pipe ends. It must
  // close its copy of the hold pipe's write end, or its own read would never see the end of the
  // pipe.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(holdWriteFd);
  // chdir follows chroot because chroot leaves the working directory where it was, outside the new
  // root. The ready byte is sent only after both have worked.
  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(1);
  (void)!::write(readyFd, "r", 1);
  char c;
  (void)!::read(holdFd, &c, 1);
  ::_exit(0);
}

// Each case puts something different at the same name in a fresh root. Only the regular file
// within the size limit gives its text.
TEST(ProcessInspectorTest, ReadsTheFlatpakDescriptionAtTheProcessRootOnlyAsAPlainFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process with a root of its own needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    std::optional<std::string> expected;
  };
  const std::string info = "[Application]\nname=org.example.Viewer\nruntime=runtime/org.example.Platform/x86_64/1\n";
  // The fifo has no writer, so an ordinary blocking open for reading would hang the test. The link
  // points to a valid description inside the same root, so its refusal is due to being a link. The
  // last file has 5000 bytes against the limit of 4096 passed below.
  const Case cases[] = {
      {"plain file", [&](const fs::path& r) { std::ofstream(r / ".flatpak-info") << info; }, info},
      {"none", [](const fs::path&) {}, std::nullopt},
      {"fifo", [](const fs::path& r) { ::mkfifo((r / ".flatpak-info").c_str(), 0644); }, std::nullopt},
      {"link", [&](const fs::path& r) {
         std::ofstream(r / "elsewhere") << info;
         fs::create_symlink("elsewhere", r / ".flatpak-info");
       }, std::nullopt},
      {"directory", [](const fs::path& r) { fs::create_directory(r / ".flatpak-info"); }, std::nullopt},
      {"too large", [](const fs::path& r) { std::ofstream(r / ".flatpak-info") << std::string(5000, 'x'); }, std::nullopt},
  };
  LinuxProcessInspector inspector;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("sarn-flatpak-root");
    c.make(root.path());
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]), holdRead(hold[0]), holdWrite(hold[1]);
    const pid_t child = childInRoot(root.path(), readyWrite.get(), holdRead.get(), holdWrite.get());
    ASSERT_GT(child, 0);
    char c1;
    // Waits for the child's byte, so the token and the file are read when its root has already
    // changed.
    ASSERT_EQ(::read(readyRead.get(), &c1, 1), 1);
    const auto token = inspector.token(child);
    ASSERT_TRUE(token);
    EXPECT_EQ(inspector.flatpakInfo(*token, 4096), c.expected);
    // This was the last write end still open, so the child's read returns and it exits.
    holdWrite.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(inspector.flatpakInfo(*token, 4096));
  }
}

}  // namespace
}  // namespace sarn::platform

namespace sarn::platform {
namespace {

// A /proc of the test's own making: processes (or threads) with descriptors and a Tgid.
class FakeProc {
 public:
  // The last field of loadavg is the pid given out most recently; it tells the inspector where the
  // newest processes are. `dir` is initialised before this body runs.
  explicit FakeProc(pid_t lastPid) { std::ofstream(dir / "loadavg") << "0.10 0.20 0.30 1/99 " << lastPid << "\n"; }
  // The links point at nothing that exists, which is enough because their text is what identifies
  // a socket. A `pid` that differs from `tgid` makes the entry a thread of process `tgid`.
  void add(pid_t pid, pid_t tgid, const std::vector<std::pair<int, std::string>>& fds) {
    const auto base = dir / std::to_string(pid);
    fs::create_directories(base / "fd");
    std::ofstream(base / "status") << "Name:\tapp\nTgid:\t" << tgid << "\nPid:\t" << pid << "\n";
    for (const auto& [fd, target] : fds) fs::create_symlink(target, base / "fd" / std::to_string(fd));
  }
  // Each call gives a new inspector that remembers no process. It reads from `dir`, so this object
  // has to outlive it.
  LinuxProcessInspector inspector(std::size_t window = 128) {
    return LinuxProcessInspector({.proc = dir.path(), .recentPids = 32, .newPidWindow = window});
  }
  TempDir dir{"sarn-fake-proc"};
};

// Every case looks for inode 777 and differs in where, or whether, a descriptor shows exactly that
// number.
TEST(ProcessInspectorTest, FindsTheProcessOfASocketAmongNewOldAndThreadEntries) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    std::function<void(FakeProc&)> build;
    pid_t lastPid;
    std::size_t window;
    std::optional<pid_t> expected;
  };
  // With last pid 200 and a window of 128, pid 190 is among the newest. With last pid 5000 and a
  // window of 16, pid 12 is far outside and needs the full list. The thread 195 must be answered
  // with 180, which has no entry of its own here, so the number can only come from the Tgid line.
  // 7770, 7777 and 77 share digits with 777 and must not match.
  const Case cases[] = {
      {"a new process among the last pids", [](FakeProc& p) {
         p.add(100, 100, {{0, "/dev/null"}, {3, "socket:[111]"}});
         p.add(190, 190, {{4, "socket:[777]"}});
       }, 200, 128, 190},
      {"a thread of a new process gives the process", [](FakeProc& p) {
         p.add(195, 180, {{5, "socket:[777]"}});
       }, 200, 128, 180},
      {"an old process outside the window, by the full list", [](FakeProc& p) {
         p.add(12, 12, {{1, "pipe:[5]"}, {9, "socket:[777]"}, {10, "socket:[7770]"}});
         p.add(5000, 5000, {{3, "socket:[778]"}});
       }, 5000, 16, 12},
      {"nobody holds it", [](FakeProc& p) { p.add(40, 40, {{3, "socket:[1]"}}); }, 50, 128, std::nullopt},
      {"a near miss of the inode's text", [](FakeProc& p) { p.add(41, 41, {{3, "socket:[7777]"}, {4, "socket:[77]"}}); }, 50, 128,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc(c.lastPid);
    c.build(proc);
    auto inspector = proc.inspector(c.window);
    EXPECT_EQ(inspector.processOfSocket(777, me), c.expected);
  }
}

// Both entries show the same socket, so the owner of each entry alone decides. The lookups ask for
// uid 1000, with 250 belonging to 4000 throughout.
TEST(ProcessInspectorTest, LooksAtRootOwnedProcessesAfterTheUsersOwnOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners other than the test's own need root";
  FakeProc proc(300);
  proc.add(250, 250, {{3, "socket:[777]"}});  // a process of another user holds the same socket text
  proc.add(120, 120, {{3, "socket:[777]"}});  // a non-dumpable process of the user shows root
  (void)::chown((proc.dir / "250").c_str(), 4000, 4000);
  auto inspector = proc.inspector();
  EXPECT_EQ(inspector.processOfSocket(777, 1000), 120) << "another user's process is never taken";
  (void)::chown((proc.dir / "120").c_str(), 1000, 1000);
  // A new inspector is used, so this answer comes from the entry's present owner and not from the
  // lookup before.
  EXPECT_EQ(proc.inspector().processOfSocket(777, 1000), 120);
  (void)::chown((proc.dir / "120").c_str(), 4000, 4000);
  // Now both entries belong to 4000, which is neither the user asked for nor root, so there is no
  // answer although the link text matches twice.
  EXPECT_EQ(proc.inspector().processOfSocket(777, 1000), std::nullopt);
}

}  // namespace
}  // namespace sarn::platform

namespace sarn::platform {
namespace {

// The lookup that never searches: only a process found lately, only under a descriptor number it
// used lately; everything else is left to the search.
TEST(ProcessInspectorTest, RecentLookupTriesOnlyRecentProcessesAtRecentNumbers) {
  const uid_t me = ::geteuid();
  FakeProc proc(300);
  proc.add(100, 100, {{3, "socket:[777]"}});
  proc.add(250, 250, {{3, "socket:[555]"}});
  auto inspector = proc.inspector();
  EXPECT_EQ(inspector.recentProcessOfSocket(777, me), std::nullopt) << "no process was found before";
  // The search teaches the inspector two things: process 100 is recent, and 3 is a number at which
  // it holds sockets.
  ASSERT_EQ(inspector.processOfSocket(777, me), 100);

  // A new socket under the same number: found without a search.
  const auto fd = proc.dir / "100" / "fd";
  fs::remove(fd / "3");
  fs::create_symlink("socket:[888]", fd / "3");
  EXPECT_EQ(inspector.recentProcessOfSocket(888, me), 100);

  // Under a number it never used: left to the search, which learns the number.
  fs::create_symlink("socket:[999]", fd / "9");
  EXPECT_EQ(inspector.recentProcessOfSocket(999, me), std::nullopt);
  // The search finds the socket at 9 and adds that number to those tried for process 100, which is
  // why 1000 is found below without another search.
  EXPECT_EQ(inspector.processOfSocket(999, me), 100);
  fs::remove(fd / "9");
  fs::create_symlink("socket:[1000]", fd / "9");
  EXPECT_EQ(inspector.recentProcessOfSocket(1000, me), 100);

  // Process 250 holds this socket at number 3, which is a recent number, but only for process 100.
  EXPECT_EQ(inspector.recentProcessOfSocket(555, me), std::nullopt) << "a process never found is not recent";
}

}  // namespace
}  // namespace sarn::platform

namespace sarn::platform {
namespace {

// A process holding many sockets: a listing learns every socket it reads on the way, so a later
// packet of an older connection (a retried SYN) is found without listing thousands of descriptors
// again, and a number taken over by another socket no longer names the old one.
TEST(ProcessInspectorTest, AListingIndexesTheSocketsItReadsOnTheWay) {
  const uid_t me = ::geteuid();
  FakeProc proc(300);
  std::vector<std::pair<int, std::string>> fds{{3, "socket:[777]"}};
  // Descriptor n holds inode 1000 + n, so 4 holds 1004 and 40 holds 1040.
  for (int n = 4; n <= 40; ++n) fds.emplace_back(n, "socket:[" + std::to_string(1000 + n) + "]");
  proc.add(100, 100, fds);
  auto inspector = proc.inspector();
  ASSERT_EQ(inspector.processOfSocket(777, me), 100);

  // None of these was ever asked for. They can be answered without a search only because the
  // listing made for 777 recorded them too.
  for (const std::uint64_t inode : {1040u, 1010u, 1004u}) EXPECT_EQ(inspector.recentProcessOfSocket(inode, me), 100) << inode;

  const auto fd = proc.dir / "100" / "fd";
  fs::remove(fd / "20");
  fs::create_symlink("socket:[5000]", fd / "20");
  // Inode 1020 was recorded at number 20, so the link there has to be read again before the record
  // is believed.
  EXPECT_EQ(inspector.recentProcessOfSocket(1020, me), std::nullopt) << "the socket is gone from its number";
  EXPECT_EQ(inspector.processOfSocket(1020, me), std::nullopt);
  // The full search still finds the newcomer in the process already known.
  EXPECT_EQ(inspector.processOfSocket(5000, me), 100);
}

}  // namespace
}  // namespace sarn::platform
