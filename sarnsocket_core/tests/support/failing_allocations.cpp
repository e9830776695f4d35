/*
 * Replaces the global operator new and delete with malloc and free, and lets a thread-local flag
 * make one allocation fail.
 */
#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_armed = false;
thread_local bool t_raised = false;
}  // namespace

namespace sarn::testing {
void fail_next_allocation() {
  t_raised = false;
  t_armed = true;
}
void disarm_allocation_failure() { t_armed = false; }
bool allocation_failure_raised() { return t_raised; }
}  // namespace sarn::testing

void* operator new(std::size_t size) {
  if (t_armed) {
    // Disarmed before the throw, so allocations made while handling the failure succeed.
    t_armed = false;
    t_raised = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
