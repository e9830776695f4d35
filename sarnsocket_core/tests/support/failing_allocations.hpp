// Makes one allocation of the calling thread fail on demand (the binary that links
// failing_allocations.cpp replaces the global operator new).
#pragma once

namespace sarn::testing {

// The next allocation through operator new on this thread throws std::bad_alloc; later ones succeed.
void fail_next_allocation();
void disarm_allocation_failure();
// True once the armed failure was raised since the last arming.
bool allocation_failure_raised();

}  // namespace sarn::testing
