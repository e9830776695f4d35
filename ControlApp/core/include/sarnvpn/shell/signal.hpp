// A change signal for the app's observable objects: views subscribe, the owner emits. Main thread
// only, like every observable object of the app.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace sarn::app {

class Signal {
 public:
  using Slot = std::function<void()>;

  // Disconnects when destroyed; may outlive the signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      reset();
      slots_ = std::move(o.slots_);
      id_ = o.id_;
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (auto s = slots_.lock()) s->erase(id_);
      slots_.reset();
    }

   private:
    friend class Signal;
    Subscription(std::weak_ptr<std::map<std::uint64_t, Slot>> table, std::uint64_t id) : slots_(std::move(table)), id_(id) {}
    std::weak_ptr<std::map<std::uint64_t, Slot>> slots_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Subscription connect(Slot slot) {
    const auto id = ++next_;
    slots_->emplace(id, std::move(slot));
    return Subscription(slots_, id);
  }

  // Calls every slot connected when the emission starts that is still connected when its turn comes.
  void notify() {
    std::vector<std::uint64_t> ids;
    ids.reserve(slots_->size());
    for (const auto& [id, slot] : *slots_) ids.push_back(id);
    const auto keep = slots_;
    for (auto id : ids) {
      const auto it = keep->find(id);
      if (it == keep->end()) continue;
      Slot slot = it->second;  // a slot may disconnect itself while it runs
      slot();
    }
  }

  std::size_t size() const { return slots_->size(); }

 private:
  std::shared_ptr<std::map<std::uint64_t, Slot>> slots_ = std::make_shared<std::map<std::uint64_t, Slot>>();
  std::uint64_t next_ = 0;
};

}  // namespace sarn::app
