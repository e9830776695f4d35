// The machine's network path as a path monitor reports it: whether traffic can leave, and the
// usable interfaces in the order the system prefers them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sarn::platform {

struct PathInterface {
  enum class Type { wifi, wired, cellular, loopback, other };
  std::string name;
  unsigned index = 0;
  Type type = Type::other;
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct NetworkPath {
  enum class Status { satisfied, unsatisfied, requiresConnection };
  Status status = Status::unsatisfied;
  std::vector<PathInterface> interfaces;  // preferred first
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  // Every change of the path goes to `handler`, on a thread of the monitor's.
  virtual void start(Handler handler) = 0;
  virtual void cancel() = 0;
  virtual NetworkPath currentPath() = 0;
};

}  // namespace sarn::platform
