// Lets a test running as root meet permission checks: drops the capabilities that override file
// modes from the calling thread only (capabilities are per thread), and gives them back at the end.
// Without root there is nothing to drop and the modes apply anyway.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sarn::platform::testing {

class WithoutFileModeOverride {
 public:
  WithoutFileModeOverride() {
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    constexpr unsigned kMask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    reduced[0].effective &= ~kMask;
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileModeOverride() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileModeOverride(const WithoutFileModeOverride&) = delete;
  WithoutFileModeOverride& operator=(const WithoutFileModeOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace sarn::platform::testing
