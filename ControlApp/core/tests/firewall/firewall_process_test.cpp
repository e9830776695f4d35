// The controller against another process: sarn-fwctl adds a question through the real store and
// announces it through the real notify centre; the controller's answer is read back by sarn-fwctl.
#include "firewall_world.hpp"

#include <platform/linux/inotify_notify_center.hpp>
#include <platform/linux/shared_directory.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace sarn::app::testing {
namespace {

using namespace std::chrono_literals;

// Lets a child process play the other side of the firewall's shared files: it adds a question, the
// controller in this process answers it, and the child then prints the asks and rules files as
// JSON. run() quotes each argument for the shell, so none may contain a single quote, and it reads
// the output to its end before pclose collects the exit. The status is the wait status, zero for a
// clean exit and -1 if no child could be started. The controller changes only on the test's
// thread, when its queue is drained or it is called directly.
std::string run(const std::vector<std::string>& args, int* status) {
  std::string command = SARN_FWCTL_TOOL;
  for (const auto& a : args) command += " '" + a + "'";
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  for (std::size_t n; out && (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  *status = out ? ::pclose(out) : -1;
  return text;
}

TEST(FirewallProcesses, AQuestionFromAnotherProcessArrivesAndItsAnswerIsReadBack) {
  platform::testing::TempDir root{"sarn-fwapp-root"};
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const auto shared = root.path() / kGroup;
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), ::getegid()), 0);
  // Set explicitly because the umask limits the mode create_directory gives. The setgid bit makes
  // new files inherit the directory's group, and others get no access.
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  auto runtime = firewallRuntime(std::make_shared<platform::linux_impl::LinuxSharedDirectory>(
      platform::linux_impl::LinuxSharedDirectory::Options{.root = root.path()}));
  auto store = std::make_shared<firewall::FirewallStore>(runtime);
  ASSERT_TRUE(store->container(kGroup));
  auto made = platform::linux_impl::InotifyNotifyCenter::create(shared);
  ASSERT_TRUE(made) << made.error;
  std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> center = std::move(*made.value);
  center->startThread();

  ManualMainQueue queue;
  RecordingAskNotifier notifier;
  LiveMacFirewall fw({.queue = &queue, .store = store, .group = kGroup, .notify = center, .notifier = &notifier});
  EXPECT_TRUE(fw.asks().empty());

  const std::vector<std::string> base{"--root", root.path().string(), "--group", kGroup};
  auto args = base;
  args.insert(args.end(), {"asks", "add", "--id-prefix", "other"});
  int status = 0;
  run(args, &status);
  ASSERT_EQ(status, 0);
  // Delivered on the centre's thread, reloaded on the main queue.
  for (int i = 0; i < 500 && fw.asks().empty(); ++i) {
    // At most 500 waits of 10 ms, about 5 s. Draining on this thread means asks() is not read
    // while a reload changes it.
    std::this_thread::sleep_for(10ms);
    queue.drain();
  }
  ASSERT_EQ(fw.asks().size(), 1u);
  EXPECT_EQ(fw.asks()[0].id, "other-0");
  // A pending question alone does not put its app in the list.
  EXPECT_EQ(fw.apps().size(), 0u);
  ASSERT_FALSE(notifier.handed.empty());
  EXPECT_EQ(notifier.handed.back(), std::vector<std::string>{"other-0"});

  // The file is read back by the child straight afterwards, without a drain, so answer() must have
  // saved before it returns.
  fw.answer(fw.asks()[0], firewall::FWVerdict::block, firewall::FWAnswer::Scope::host);
  args = base;
  args.insert(args.end(), {"show", "asks"});
  // With exceptions turned off, bad output gives a discarded value, which the is_object check
  // below reports.
  const auto shown = nlohmann::json::parse(run(args, &status), nullptr, false);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["pending"], nlohmann::json::array());
  EXPECT_EQ(shown["answers"], nlohmann::json::parse(R"([{"id":"other-0","verdict":"block","scope":"host"}])"));
  args = base;
  args.insert(args.end(), {"show", "rules"});
  const auto rules = nlohmann::json::parse(run(args, &status), nullptr, false);
  // The block with host scope becomes a deny entry for the question's host under the asking app's
  // id.
  EXPECT_EQ(rules["apps"]["path:/usr/bin/sarn-fwctl"]["denyHosts"], nlohmann::json::parse(R"(["example.com"])"));
  EXPECT_EQ(rules["apps"]["path:/usr/bin/sarn-fwctl"]["name"], "sarn-fwctl");
}

}  // namespace
}  // namespace sarn::app::testing
