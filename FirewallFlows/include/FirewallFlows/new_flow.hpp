// A new outbound flow waiting for the filter's verdict: the stand-in for the socket flow the
// system hands a content filter. The queue backend and the tests' fakes implement it.
#pragma once

#include <platform/process_inspector.hpp>

#include <optional>
#include <string>

namespace sarn::flows {

// `take` lets the flow go on carrying the queue's take mark (the proxy's relays take it).
enum class FlowVerdict { allow, drop, take };

class NewFlow {
 public:
  virtual ~NewFlow() = default;

  // Both ends of a TCP or UDP flow; none when the packet described no such flow.
  virtual const std::optional<platform::FlowTuple>& socketFlow() const = 0;
  // The token of the process that opened the flow; none when it cannot be found (gone already).
  virtual std::optional<platform::ProcessToken> auditToken() = 0;
  // The name the flow's remote address stood for in a DNS answer, when one name alone did.
  virtual std::optional<std::string> remoteHostname() = 0;
  // Lets the flow go on, or refuses it. Only the first call counts.
  virtual void resume(FlowVerdict verdict) = 0;
};

}  // namespace sarn::flows
