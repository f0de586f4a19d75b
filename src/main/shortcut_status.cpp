#include "main/shortcut_status.h"

#include <mutex>
#include <optional>
#include <utility>

namespace pinlo {
namespace {

std::mutex status_mutex;
std::optional<std::string> unavailable_reason;

}  // namespace

void set_shortcut_unavailable(std::string reason) {
  std::lock_guard lock(status_mutex);
  unavailable_reason = std::move(reason);
}

Json get_global_shortcut_status() {
  std::lock_guard lock(status_mutex);
  Json status = Json::object();
  status["available"] = !unavailable_reason.has_value();
  status["reason"] = unavailable_reason ? Json(*unavailable_reason) : Json(nullptr);
  return status;
}

}  // namespace pinlo
