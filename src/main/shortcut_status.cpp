/*
 * Keeps one process-wide record of why the global shortcut is unavailable, written and read under
 * one mutex, so a reader never sees a reason paired with another call's flag.
 */
#include "main/shortcut_status.h"

#include <mutex>
#include <optional>
#include <utility>

namespace pinlo {
namespace {

std::mutex status_mutex;
// Empty means available; a stored reason, even an empty string, means unavailable.
std::optional<std::string> unavailable_reason;
bool bind_in_desktop_settings = false;

}  // namespace

void set_shortcut_unavailable(std::string reason, bool bind_in_desktop) {
  std::lock_guard lock(status_mutex);
  unavailable_reason = std::move(reason);
  bind_in_desktop_settings = bind_in_desktop;
}

Json get_global_shortcut_status() {
  std::lock_guard lock(status_mutex);
  Json status = Json::object();
  status["available"] = !unavailable_reason.has_value();
  status["reason"] = unavailable_reason ? Json(*unavailable_reason) : Json(nullptr);
  // Only where it applies, so the status reads as before everywhere else.
  if (unavailable_reason && bind_in_desktop_settings) status["bind_in_desktop"] = true;
  return status;
}

}  // namespace pinlo
