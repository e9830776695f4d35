/*
 * Pins how a flow is traced to its process and how that process becomes an identity text, with a
 * fake inspector supplying the processes and sockets. A flow leads to a socket owner, the owner to
 * a process token, and the token to a name that is cached. The tests end processes and reuse a pid
 * between calls, so the order of calls decides whether an answer comes from the cache or from a
 * new lookup.
 */
#include <FirewallFlows/source_app_identity.hpp>
#include <platform/testing/fake_process_inspector.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace sarn::flows {
namespace {

using platform::ProcessImage;
using platform::ProcessToken;
using platform::testing::FakeProcessInspector;

// The prefix handed to the lookups. A process that claims it without meeting the conditions for it
// is named with "unverified:" in front.
constexpr std::string_view kOwn = "com.sarnvpn.app";

ProcessImage programAt(std::string path, std::uint64_t inode = 7, bool deleted = false) {
  return ProcessImage{std::move(path), deleted, inode, 2049};
}

std::string flatpak(const std::string& id) { return "[Application]\nname=" + id + "\n"; }

// The inspector is shared with the SourceAppIdentity under test, so processes and sockets added or
// ended through the fixture later on take effect in its lookups.
struct Fixture {
  std::shared_ptr<FakeProcessInspector> inspector = std::make_shared<FakeProcessInspector>();
  OwnPrograms own = OwnPrograms::installedIn({"/usr/bin", "/usr/sbin"});
};

TEST(SourceAppIdentityTest, NamesEachKindOfProcess) {
  struct Case {
    const char* name;
    std::optional<ProcessImage> image;
    std::optional<std::string> flatpakInfo;
    bool protectedPath;
    // When false, an empty OwnPrograms is used and no path counts as an install path.
    bool installTable;
    // Paths are escaped: a byte that is not UTF-8 becomes "%" and two hex digits, and a literal
    // "%" becomes "%25". Without the second step, a directory really named "%FF" would read the
    // same as the byte 0xFF.
    std::string expected;
  };
  // The plain own name takes an install table, an install path, protection of that path and a
  // program not deleted since it started. If protection is lacking or the program was deleted, the
  // name turns "unverified:"; without the table, the path is named like that of an ordinary
  // program. A Flatpak id under the own prefix comes out "unverified:" with or without the table.
  const Case cases[] = {
      {"the app at its root-owned install path", programAt("/usr/bin/sarnvpn"), {}, true, true, "com.sarnvpn.app"},
      {"the filter at its install path", programAt("/usr/sbin/sarn-filterd"), {}, true, true, "com.sarnvpn.app.filter"},
      {"an install path others may change", programAt("/usr/bin/sarnvpn"), {}, false, true, "unverified:com.sarnvpn.app"},
      {"a copy of the app elsewhere", programAt("/home/u/sarnvpn"), {}, true, true, "path:/home/u/sarnvpn"},
      {"the install path without an install table", programAt("/usr/bin/sarnvpn"), {}, true, false, "path:/usr/bin/sarnvpn"},
      {"a Flatpak app", programAt("/app/bin/viewer"), flatpak("org.example.Viewer"), false, true, "org.example.Viewer"},
      {"a Flatpak id under the own prefix", programAt("/app/bin/x"), flatpak("com.sarnvpn.app.helper"), false, true,
       "unverified:com.sarnvpn.app.helper"},
      {"a Flatpak id equal to the own prefix", programAt("/app/bin/x"), flatpak("com.sarnvpn.app"), false, true,
       "unverified:com.sarnvpn.app"},
      {"a Flatpak id under the own prefix without an install table", programAt("/app/bin/x"), flatpak("com.sarnvpn.app.x"),
       false, false, "unverified:com.sarnvpn.app.x"},
      {"an id that only begins with the own prefix's letters", programAt("/app/bin/x"), flatpak("com.sarnvpn.appx"), false,
       true, "com.sarnvpn.appx"},
      {"an odd Flatpak description", programAt("/app/bin/x"), std::string("[Application]\nname=not-an-id\n"), false, true,
       "path:/app/bin/x"},
      {"an ordinary program", programAt("/usr/bin/curl"), {}, false, true, "path:/usr/bin/curl"},
      {"a program deleted since it started", programAt("/opt/tool", 7, true), {}, false, true, "path:/opt/tool"},
      {"a path that is not UTF-8", programAt("/tmp/\xFF\xFE/curl"), {}, false, true, "path:/tmp/%FF%FE/curl"},
      {"a path with the escape character", programAt("/opt/100%/x"), {}, false, true, "path:/opt/100%25/x"},
      {"the app's install path, deleted and replaced", programAt("/usr/bin/sarnvpn", 7, true), {}, true, true,
       "unverified:com.sarnvpn.app"},
      {"no program can be named", std::nullopt, {}, false, true, "unknown"},
      {"a program without a path", programAt(""), {}, false, true, "unknown"},
  };
  pid_t pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps protected paths and cached names from leaking into the next
    // one.
    Fixture f;
    SourceAppIdentity identity(f.inspector, c.installTable ? f.own : OwnPrograms());
    // A row without an image has no path to protect, and reading one from the empty optional would
    // be undefined.
    if (c.protectedPath && c.image) f.inspector->protectPath(c.image->path);
    const auto token = f.inspector->addProcess(++pid, 1000, c.image, c.flatpakInfo);
    EXPECT_EQ(identity.identity(token.bytes(), kOwn), c.expected);
    // The pid comes from the token's bytes alone, so it is right even in the rows whose identity
    // is "unknown".
    EXPECT_EQ(SourceAppIdentity::pid(token.bytes()), pid);
  }
}

TEST(SourceAppIdentityTest, ShortOrStaleTokensAreUnknownAndNeverCached) {
  Fixture f;
  SourceAppIdentity identity(f.inspector, f.own);
  EXPECT_EQ(identity.identity({}, kOwn), "unknown");
  const auto token = f.inspector->addProcess(300, 1000, programAt("/usr/bin/curl"));
  EXPECT_EQ(identity.identity(token.bytes().first(31), kOwn), "unknown");
  // A token cut short gives pid 0 instead of a partly read number.
  EXPECT_EQ(SourceAppIdentity::pid(token.bytes().first(31)), 0);

  // A process gone before its first lookup; then a new process under the same pid.
  f.inspector->endProcess(300);
  EXPECT_EQ(identity.identity(token.bytes(), kOwn), "unknown");
  // The empty, the cut and the stale token have all been looked up by now, and none left an entry.
  EXPECT_EQ(identity.cacheSize(), 0u);
  const auto successor = f.inspector->addProcess(300, 1000, programAt("/usr/bin/wget", 8), std::nullopt, 2000);
  EXPECT_EQ(identity.identity(successor.bytes(), kOwn), "path:/usr/bin/wget");
  // The successor's name is cached at this point, so a cache keyed by pid alone would answer
  // "path:/usr/bin/wget" here.
  EXPECT_EQ(identity.identity(token.bytes(), kOwn), "unknown") << "the old token never names the successor";
}

TEST(SourceAppIdentityTest, CacheAnswersRepeatsAndIsEmptiedBeforeThe2002ndEntry) {
  Fixture f;
  SourceAppIdentity identity(f.inspector, f.own);
  std::vector<ProcessToken> tokens;
  // Each process gets its own path and inode, so a name mixed up between two tokens would show.
  for (pid_t pid = 1; pid <= 2002; ++pid)
    tokens.push_back(f.inspector->addProcess(pid, 1000, programAt("/usr/bin/app" + std::to_string(pid), static_cast<std::uint64_t>(pid))));

  for (std::size_t i = 0; i < 2001; ++i) EXPECT_EQ(identity.identity(tokens[i].bytes(), kOwn), "path:/usr/bin/app" + std::to_string(i + 1));
  EXPECT_EQ(identity.cacheSize(), 2001u) << "the 2001st distinct token is still cached";

  // A repeat is answered from the cache, even after the process is gone.
  const int calls = f.inspector->imageCalls();
  f.inspector->endProcess(1);
  // Process 1 has ended, so a new lookup could not name it; the unchanged count of image calls
  // confirms that the cache answered.
  EXPECT_EQ(identity.identity(tokens[0].bytes(), kOwn), "path:/usr/bin/app1");
  EXPECT_EQ(f.inspector->imageCalls(), calls);

  EXPECT_EQ(identity.identity(tokens[2001].bytes(), kOwn), "path:/usr/bin/app2002");
  // The 2001 entries go first and the new one is then stored, which leaves 1 rather than 0.
  EXPECT_EQ(identity.cacheSize(), 1u) << "adding the 2002nd empties the cache first";
  // This token was answered from the cache a moment ago. Emptying the cache also loses the names
  // of processes that have ended, and these cannot be looked up again.
  EXPECT_EQ(identity.identity(tokens[0].bytes(), kOwn), "unknown");
}

TEST(SourceAppIdentityTest, AuditTokenFollowsSocketToProcess) {
  Fixture f;
  SourceAppIdentity identity(f.inspector, f.own);
  platform::FlowTuple flow;
  flow.family = AF_INET;
  flow.protocol = IPPROTO_TCP;
  flow.local = {{198, 51, 100, 1}, 40000};
  flow.remote = {{198, 51, 100, 2}, 443};
  EXPECT_FALSE(identity.auditToken(flow)) << "no socket";
  const auto token = f.inspector->addProcess(77, 65534, programAt("/usr/bin/curl"));
  f.inspector->addSocket(flow, 9001, 65534, 77);
  const auto found = identity.auditToken(flow);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, token);
  f.inspector->endProcess(77);
  // The same flow resolved just before, so an earlier success does not outlast the process.
  EXPECT_FALSE(identity.auditToken(flow)) << "a process gone before the lookup";
}

// The reader decides at once only for a flow whose process was found lately and whose identity is
// cached; otherwise the socket it found goes on to the worker's search.
TEST(SourceAppIdentityTest, WarmTokenNeedsARecentProcessAndACachedIdentity) {
  Fixture f;
  SourceAppIdentity identity(f.inspector, f.own);
  platform::FlowTuple flow;
  flow.family = AF_INET;
  flow.protocol = IPPROTO_TCP;
  flow.local = {{198, 51, 100, 1}, 40001};
  flow.remote = {{198, 51, 100, 2}, 443};
  std::optional<platform::SocketOwner> owner;
  EXPECT_FALSE(identity.warmToken(flow, owner));
  EXPECT_FALSE(owner) << "no socket";

  const auto token = f.inspector->addProcess(78, 65534, programAt("/usr/bin/curl"));
  f.inspector->addSocket(flow, 9002, 65534, 78);
  EXPECT_FALSE(identity.warmToken(flow, owner)) << "a process never found";
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->inode, 9002u);
  // Warming a flow takes two steps in this order: auditToken finds the process, then identity
  // caches its name under the token. After the first step alone, warmToken still gives nothing.
  const auto found = identity.auditToken(*owner);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, token);
  EXPECT_FALSE(identity.warmToken(flow, owner)) << "found, but its identity not cached yet";
  EXPECT_EQ(identity.identity(found->bytes(), kOwn), "path:/usr/bin/curl");
  const auto warm = identity.warmToken(flow, owner);
  ASSERT_TRUE(warm);
  EXPECT_EQ(*warm, token);
  f.inspector->endProcess(78);
  // Nothing has emptied the cache, yet the token is withheld. Unlike identity, which goes on
  // answering for an ended process, warmToken needs the process itself to be there.
  EXPECT_FALSE(identity.warmToken(flow, owner)) << "a process gone";
}

// An own identifier is the prefix itself or the prefix followed by a dot, even with nothing after
// it. "com.sarnvpn.appx" goes on with a letter and fails, and so does
// "unverified:com.sarnvpn.app", because the prefix must stand at the start.
TEST(SourceAppIdentityTest, OwnIdentifierNeedsTheDotAfterThePrefix) {
  const struct {
    std::string_view id;
    bool own;
  } cases[] = {{"com.sarnvpn.app", true},   {"com.sarnvpn.app.filter", true}, {"com.sarnvpn.appx", false},
               {"com.sarnvpn.ap", false},   {"com.sarnvpn.app.", true},       {"", false},
               {"path:/usr/bin/x", false},  {"unverified:com.sarnvpn.app", false}};
  for (const auto& c : cases) EXPECT_EQ(isOwnIdentifier(c.id, kOwn), c.own) << c.id;
}

}  // namespace
}  // namespace sarn::flows
