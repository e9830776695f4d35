// Rules in the kernel's firewall through iptables-nft's restore and save programs: a whole script
// is one transaction, and chains of others are never flushed (--noflush). The programs are found
// in the system's own directories only, and run without a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::platform::linux_impl {

enum class IpFamily { v4, v6 };

// The restore program for a family, or none when it is not installed.
std::optional<std::string> iptablesProgram(IpFamily family, std::string_view tool /* "restore" or "save" */);

// Applies `script` (iptables-restore syntax) with --noflush. Empty on success, else why not (the
// program's own message when it ran).
std::string restoreRules(IpFamily family, std::string_view script);

// The rules of `table` in iptables-save syntax; none with `error` set when they cannot be read.
std::optional<std::string> saveRules(IpFamily family, std::string_view table, std::string& error);

// From the output of saveRules for `table`: the "-D" lines that delete every rule of another chain
// jumping to one of `chains`.
std::vector<std::string> jumpDeletions(std::string_view saved, std::string_view table, const std::vector<std::string>& chains);
// Which of `chains` the output of saveRules for `table` declares.
std::vector<std::string> declaredChains(std::string_view saved, std::string_view table, const std::vector<std::string>& chains);

// From the output of saveRules for `table`: a restore script that deletes every rule jumping to
// one of `chains`, then flushes and deletes those chains that exist. Empty when none of them is
// there.
std::string removalScript(std::string_view saved, std::string_view table, const std::vector<std::string>& chains);

// Removes `chains` and every jump to them from `table`. Empty on success (also when there was
// nothing to remove), else why not.
std::string removeChains(IpFamily family, std::string_view table, const std::vector<std::string>& chains);

}  // namespace sarn::platform::linux_impl
