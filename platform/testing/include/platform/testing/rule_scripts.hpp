// Tests of rule scripts (iptables-restore text): one check per address family, and the script's
// lines to look at (runtime/testing/text_lines.hpp).
#pragma once

#include <platform/linux/iptables.hpp>
#include <runtime/testing/text_lines.hpp>

#include <gtest/gtest.h>

namespace sarn::platform::testing {

// Runs `check(family, isV4)` for IPv4, then IPv6, each traced by the family's name.
template <typename Check>
void forEachFamily(Check check) {
  for (const auto family : {linux_impl::IpFamily::v4, linux_impl::IpFamily::v6}) {
    const bool v4 = family == linux_impl::IpFamily::v4;
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    check(family, v4);
  }
}

}  // namespace sarn::platform::testing
