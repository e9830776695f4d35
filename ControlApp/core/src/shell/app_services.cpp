/*
 * A guard store that keeps nothing: loading completes at once with no rows, and the count
 * callbacks are never called.
 */
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>

namespace sarn::app {

void InertGuardStore::append(std::vector<Row>, platform::Date, CountDone) {}
void InertGuardStore::load(std::int64_t, RowsDone completion) { completion({}); }
void InertGuardStore::refusedCount(platform::Date, CountDone) {}

}  // namespace sarn::app
