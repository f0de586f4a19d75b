#include "main/desktop_shortcut_offer.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/session_log.h"
#include "shell/desktop_keybinding.h"

namespace pinlo {
namespace {

std::string lowercase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// An accelerator as a set of modifier names and a key, or nothing when the text is not one.
struct Accelerator {
  std::set<std::string> modifiers;
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  while (text.starts_with('<')) {
    const std::size_t end = text.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    std::string modifier = lowercase(text.substr(1, end - 1));
    if (modifier == "ctrl" || modifier == "ctl" || modifier == "primary") modifier = "control";
    accelerator.modifiers.insert(std::move(modifier));
    text.remove_prefix(end + 1);
  }
  if (text.empty()) return std::nullopt;
  // Key names are case-sensitive ("Page_Up"), but a letter names the same key in either case.
  accelerator.key = text.size() == 1 ? lowercase(text) : std::string(text);
  return accelerator;
}

enum class OfferState { Absent, Added, Taken };

struct Survey {
  OfferState state = OfferState::Absent;
  std::string taken_by;
};

Survey survey(const std::vector<CustomKeybinding>& entries) {
  Survey found;
  for (const CustomKeybinding& entry : entries) {
    const bool pinlo_entry = entry.path == kDesktopShortcutPath;
    const bool same_keys = same_accelerator(entry.binding, kDesktopShortcutBinding);
    // Pinlo's own entry counts as there whatever keys the person has moved it to since.
    if (pinlo_entry || (same_keys && entry.command == kDesktopShortcutCommand)) {
      return {OfferState::Added, {}};
    }
    if (same_keys && found.state == OfferState::Absent) found = {OfferState::Taken, entry.name};
  }
  return found;
}

const char* state_name(OfferState state) {
  switch (state) {
    case OfferState::Absent:
      return "absent";
    case OfferState::Added:
      return "added";
    case OfferState::Taken:
      return "taken";
  }
  return "absent";
}

Json offer(bool applies, std::optional<Survey> found) {
  Json answer = Json::object();
  answer["applies"] = applies;
  answer["state"] = found ? Json(state_name(found->state)) : Json(nullptr);
  answer["takenBy"] =
      found && found->state == OfferState::Taken ? Json(found->taken_by) : Json(nullptr);
  return answer;
}

std::string survey_detail(const Survey& found) {
  std::string detail = std::string("state=") + state_name(found.state);
  if (found.state == OfferState::Taken) detail += " by=" + log_field(found.taken_by);
  return detail;
}

}  // namespace

bool is_gnome_desktop(std::string_view current_desktop) {
  while (!current_desktop.empty()) {
    const std::size_t colon = current_desktop.find(':');
    if (lowercase(current_desktop.substr(0, colon)) == "gnome") return true;
    if (colon == std::string_view::npos) break;
    current_desktop.remove_prefix(colon + 1);
  }
  return false;
}

bool same_accelerator(std::string_view left, std::string_view right) {
  const std::optional<Accelerator> a = parse_accelerator(left);
  return a && a == parse_accelerator(right);
}

Result<Json> get_desktop_shortcut_offer(DesktopKeybindings& keybindings,
                                        std::string_view current_desktop, bool shortcut_claimed) {
  if (shortcut_claimed || !is_gnome_desktop(current_desktop)) return offer(false, std::nullopt);
  if (!keybindings.available()) {
    log_backend("shortcut.desktop_offer", "applies=no reason=no_custom_shortcuts");
    return offer(false, std::nullopt);
  }
  Result<std::vector<CustomKeybinding>> entries = keybindings.list();
  if (!entries) {
    log_backend("shortcut.desktop_offer", "applies=no error=" + log_field(entries.error()));
    return make_error(entries.error());
  }
  const Survey found = survey(entries.value());
  log_backend("shortcut.desktop_offer", "applies=yes " + survey_detail(found));
  return offer(true, found);
}

Result<Json> add_desktop_shortcut(DesktopKeybindings& keybindings,
                                  std::string_view current_desktop) {
  auto failed = [](const std::string& error) -> Result<Json> {
    log_backend("shortcut.desktop_binding", "result=failed error=" + log_field(error));
    return make_error(error);
  };
  if (!is_gnome_desktop(current_desktop) || !keybindings.available()) {
    return failed("GNOME's custom shortcuts are not available in this session");
  }
  Result<std::vector<CustomKeybinding>> entries = keybindings.list();
  if (!entries) return failed(entries.error());
  Survey found = survey(entries.value());
  if (found.state != OfferState::Absent) {
    // Already bound, by Pinlo or by someone else: a second entry on the same keys would only
    // make the desktop pick one of the two.
    log_backend("shortcut.desktop_binding", "result=unchanged " + survey_detail(found));
    return offer(true, found);
  }
  const Status added =
      keybindings.add({std::string(kDesktopShortcutPath), std::string(kDesktopShortcutName),
                       std::string(kDesktopShortcutCommand), std::string(kDesktopShortcutBinding)});
  if (!added) return failed(added.error());
  log_backend("shortcut.desktop_binding", "result=added path=" + std::string(kDesktopShortcutPath) +
                                              " binding=" + std::string(kDesktopShortcutBinding));
  return offer(true, Survey{OfferState::Added, {}});
}

}  // namespace pinlo
