/*
 * Empties the application's tray list while holding the application's mutex.
 */
#include "gtk_internal.hpp"
#include "tray.hpp"
namespace framework::detail {
struct TrayCore {};
void destroy_all_trays(AppCore& app) { std::scoped_lock lock(app.mutex); app.trays.clear(); }
}
