/*
 * Builds and applies the kernel rules that steer an app's packets into the relays, for IPv4 and
 * IPv6 alike. A packet given the take mark in OUTPUT matches a policy rule, whose table routes it
 * to loopback; it then enters PREROUTING, where TPROXY hands it to the relay's port. Refused
 * packets are rejected in the filter table by their own mark. The script builders only produce
 * text, which the apply functions restore table by table. Errors are gathered per family while the
 * work goes on, and an empty string means success.
 */
#include <ProxyExtension/proxy_rules.hpp>

#include <platform/linux/rtnetlink.hpp>
#include <platform/net_marks.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace sarn::proxy {
namespace {

using platform::linux_impl::IpFamily;

// These lists serve both the jump deletions before a re-apply and the final removal, so a chain
// added to a script must be added here too.
std::vector<std::string> mangleChains() { return {std::string(kProxyChain), std::string(kProxyInChain)}; }
std::vector<std::string> filterChains() { return {std::string(kProxyOutChain)}; }

const char* familyName(IpFamily family) { return family == IpFamily::v4 ? "IPv4" : "IPv6"; }

void appendError(std::string& errors, IpFamily family, const std::string& error) {
  if (!error.empty()) errors += (errors.empty() ? "" : "; ") + fmt::format("{}: {}", familyName(family), error);
}

// The saved table is read first because the script is built from it. When that read fails, its
// error is returned and nothing is restored.
std::string restoreWith(IpFamily family, std::string_view table,
                        const std::function<std::string(std::string_view saved)>& script) {
  std::string error;
  const auto saved = platform::linux_impl::saveRules(family, table, error);
  if (!saved) return error;
  return platform::linux_impl::restoreRules(family, script(*saved));
}

platform::linux_impl::RuleSpec takeRule(int family, const ProxyRuleNumbers& n) {
  return {.family = family, .priority = n.priority, .table = n.table, .fwmark = n.takeMark};
}
// Prefix length 0 matches every destination, and a local route on interface 1, the loopback, makes
// the kernel deliver packets for foreign addresses to this host.
platform::linux_impl::RouteSpec localRoute(int family, const ProxyRuleNumbers& n) {
  return {.family = family, .destination = family == AF_INET ? "0.0.0.0" : "::", .prefixLength = 0,
          .ifindex = 1, .table = n.table, .local = true};
}

}  // namespace

ProxyRuleNumbers defaultProxyRuleNumbers() {
  namespace net = platform::net;
  // The values are positional, so their order must follow the field order of ProxyRuleNumbers.
  return {net::kProxyQueue, net::kProxyLogGroup, net::kOwnMark, net::kRefuseMark, net::kProxyTakeMark,
          net::kProxyTable, net::kProxyTakePriority};
}

std::string proxyMangleScript(IpFamily family, std::string_view saved, const ProxyRuleNumbers& n,
                              const RelayPorts& ports, bool queueFlows) {
  const bool v4 = family == IpFamily::v4;
  const char* loopback = v4 ? "127.0.0.0/8" : "::1/128";
  const char* relayAddress = v4 ? "127.0.0.1" : "::1";
  std::string s = "*mangle\n";
  s += fmt::format(":{} - [0:0]\n:{} - [0:0]\n", kProxyChain, kProxyInChain);
  // Old jumps go before the new ones are inserted at the end of the script, or each apply would
  // stack another jump to the same chain.
  for (const auto& line : platform::linux_impl::jumpDeletions(saved, "mangle", mangleChains())) s += line + "\n";
  s += fmt::format("-A {} -d {} -j RETURN\n", kProxyChain, loopback);
  // The relay's upstream sockets carry this mark; without the early return their packets could be
  // queued and taken again.
  s += fmt::format("-A {} -m mark --mark {:#x} -j RETURN\n", kProxyChain, n.ownMark);
  // A refusal comes round again with the refuse mark: the refuse chain answers it.
  s += fmt::format("-A {} -m mark --mark {:#x} -j RETURN\n", kProxyChain, n.refuseMark);
  // Later packets of a taken flow regain the mark from their connection. ORIGINAL limits this to
  // the app's side: the relay's replies also pass OUTPUT and must not be steered back to it.
  s += fmt::format("-A {} -m connmark --mark {:#x} -m conntrack --ctdir ORIGINAL -j MARK --set-mark {:#x}\n",
                   kProxyChain, n.takeMark, n.takeMark);
  s += fmt::format("-A {} -m mark --mark {:#x} -j RETURN\n", kProxyChain, n.takeMark);
  // NEW without CONFIRMED matches a flow's first packet only, not a second datagram sent before
  // any answer. With queue-bypass, packets pass on when no program reads the queue. Leaving the
  // rule out stops new takes while the other rules keep serving flows already taken.
  if (queueFlows)
    for (const char* protocol : {"tcp", "udp"})
      s += fmt::format(
          "-A {} -p {} -m conntrack --ctstate NEW ! --ctstatus CONFIRMED -j NFQUEUE --queue-num {} --queue-bypass\n",
          kProxyChain, protocol, n.queue);
  // DNS answers name the flows' addresses (the proxy's own snoop; the filter may not run).
  s += fmt::format("-A {} -p udp --sport 53 -m conntrack --ctstate ESTABLISHED -j NFLOG --nflog-group {}\n",
                   kProxyInChain, n.logGroup);
  // The mark is saved to the connection before TPROXY, which ends the packet's walk through the
  // chain.
  s += fmt::format("-A {} -m mark --mark {:#x} -j CONNMARK --save-mark\n", kProxyInChain, n.takeMark);
  s += fmt::format("-A {} -p tcp -m mark --mark {:#x} -j TPROXY --on-ip {} --on-port {} --tproxy-mark {:#x}\n",
                   kProxyInChain, n.takeMark, relayAddress, ports.tcp, n.takeMark);
  // Port 0 means there is no UDP relay, so no rule may name it.
  if (ports.udp)
    s += fmt::format("-A {} -p udp -m mark --mark {:#x} -j TPROXY --on-ip {} --on-port {} --tproxy-mark {:#x}\n",
                     kProxyInChain, n.takeMark, relayAddress, ports.udp, n.takeMark);
  s += fmt::format("-I OUTPUT 1 -j {}\n-I PREROUTING 1 -j {}\nCOMMIT\n", kProxyChain, kProxyInChain);
  return s;
}

std::string proxyFilterScript(IpFamily family, std::string_view saved, const ProxyRuleNumbers& n) {
  const bool v4 = family == IpFamily::v4;
  std::string s = "*filter\n";
  s += fmt::format(":{} - [0:0]\n", kProxyOutChain);
  for (const auto& line : platform::linux_impl::jumpDeletions(saved, "filter", filterChains())) s += line + "\n";
  // TCP is matched first and gets a reset; the broader rule after it would otherwise answer TCP
  // with ICMP too.
  s += fmt::format("-A {} -p tcp -m mark --mark {:#x} -j REJECT --reject-with tcp-reset\n", kProxyOutChain,
                   n.refuseMark);
  s += fmt::format("-A {} -m mark --mark {:#x} -j REJECT --reject-with {}\n", kProxyOutChain, n.refuseMark,
                   v4 ? "icmp-admin-prohibited" : "icmp6-adm-prohibited");
  s += fmt::format("-I OUTPUT 1 -j {}\nCOMMIT\n", kProxyOutChain);
  return s;
}

// Rewrites only the mangle chains, so the routes and the refuse chain must already be in place
// from applyProxyRules.
std::string applyProxyQueueRules(const ProxyRuleNumbers& n, const RelayPorts& ports, bool queueFlows) {
  std::string errors;
  for (const auto family : {IpFamily::v4, IpFamily::v6})
    appendError(errors, family, restoreWith(family, "mangle", [&](std::string_view saved) {
                  return proxyMangleScript(family, saved, n, ports, queueFlows);
                }));
  return errors;
}

std::string applyProxyRules(const ProxyRuleNumbers& n, const RelayPorts& ports, bool queueFlows) {
  std::string errors;
  std::error_code ec;
  auto rtnl = platform::linux_impl::Rtnetlink::open(ec);
  for (const auto family : {IpFamily::v4, IpFamily::v6}) {
    const int af = family == IpFamily::v4 ? AF_INET : AF_INET6;
    // The route and the rule first: a taken packet must never find no way to the relay.
    if (!rtnl) {
      appendError(errors, family, "routing: " + ec.message());
    } else {
      if (auto e = rtnl->addRoute(localRoute(af, n))) appendError(errors, family, "local route: " + e.message());
      (void)rtnl->deleteRule(takeRule(af, n));
      // The delete before this ignores its result, since there may be no rule yet; it keeps a
      // repeated apply from meeting its own earlier copy.
      if (auto e = rtnl->addRule(takeRule(af, n))) appendError(errors, family, "take rule: " + e.message());
    }
    appendError(errors, family, restoreWith(family, "filter", [&](std::string_view saved) {
                  return proxyFilterScript(family, saved, n);
                }));
    // Mangle comes last, so the refuse chain exists before the queue can mark a packet for it.
    appendError(errors, family, restoreWith(family, "mangle", [&](std::string_view saved) {
                  return proxyMangleScript(family, saved, n, ports, queueFlows);
                }));
  }
  return errors;
}

std::string removeProxyRules(const ProxyRuleNumbers& n) {
  std::string errors;
  std::error_code ec;
  auto rtnl = platform::linux_impl::Rtnetlink::open(ec);
  for (const auto family : {IpFamily::v4, IpFamily::v6}) {
    const int af = family == IpFamily::v4 ? AF_INET : AF_INET6;
    // The queue goes first: no new flow is taken while the rest goes.
    appendError(errors, family, platform::linux_impl::removeChains(family, "mangle", mangleChains()));
    appendError(errors, family, platform::linux_impl::removeChains(family, "filter", filterChains()));
    // Without netlink the chains are still removed for both families; only the routing part is
    // skipped.
    if (!rtnl) {
      appendError(errors, family, "routing: " + ec.message());
      continue;
    }
    // Every copy of the rule a crashed run may have left.
    for (int i = 0; i < 16; ++i) {
      const auto e = rtnl->deleteRule(takeRule(af, n));
      // ENOENT is the normal end: with one rule left, the first pass deletes it and the second
      // finds none. Any other error is reported and also ends the loop.
      if (e) {
        if (e.value() != ENOENT) appendError(errors, family, "take rule: " + e.message());
        break;
      }
    }
    // A route that is already gone counts as removed, so cleanup can run on a host where nothing
    // was set up.
    if (auto e = rtnl->deleteRoute(localRoute(af, n)); e && e.value() != ESRCH && e.value() != ENOENT)
      appendError(errors, family, "local route: " + e.message());
  }
  return errors;
}

}  // namespace sarn::proxy
