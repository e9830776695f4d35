// The netlink plumbing the netfilter queue and log readers share.
#pragma once

#include <runtime/unique_fd.hpp>

#include <linux/netlink.h>

#include <cstdint>
#include <string>

namespace sarn::platform::linux_impl {


// A bound NETLINK_NETFILTER socket with its port id and the receive buffer it asks for; an
// empty descriptor, with `error` set, on failure.
UniqueFd openNetfilterSocket(std::uint32_t receiveBuffer, std::uint32_t& portId, std::string& error);

// Sends a configuration message and waits for the kernel's acknowledgement.
bool configureNetfilter(int fd, std::uint32_t portId, nlmsghdr* nlh, std::string& error);

}  // namespace sarn::platform::linux_impl
