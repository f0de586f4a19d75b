/*
 * Covers the offer to add a GNOME custom shortcut that opens a new annotation. The pure checks for
 * the desktop name and the accelerator come first, then the offer and the add are run against a
 * keybinding list held in memory. Both answer with the same three JSON keys: whether the offer
 * applies, its state, and the name of the entry that took the keys. Adding repeats the lookup
 * itself, so it can be called again without a second entry.
 */
#include "main/desktop_shortcut_offer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/desktop_keybinding.h"
#include "test_env.h"

namespace pinlo {
namespace {

const std::string kPinloPath(kDesktopShortcutPath);
const std::string kCommand(kDesktopShortcutCommand);
const std::string kCustom0 =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// GNOME's list in memory: what was added lands at the end, as GSettings appends it.
class FakeKeybindings final : public DesktopKeybindings {
 public:
  bool available() override { return installed; }
  // A scripted error wins over the entries, which stands for settings that exist but cannot be
  // read.
  Result<std::vector<CustomKeybinding>> list() override {
    if (!list_error.empty()) return make_error(list_error);
    return entries;
  }
  Status add(const CustomKeybinding& keybinding) override {
    if (!add_error.empty()) return make_error(add_error);
    entries.push_back(keybinding);
    return ok_status();
  }

  bool installed = true;
  std::string list_error;
  std::string add_error;
  std::vector<CustomKeybinding> entries;
};

TEST(DesktopShortcutOffer, NamesGnomeInAnyPlaceOfTheDesktopList) {
  // The list is split at colons and an entry must match as a whole, ignoring case.
  // "GNOME-Classic:GNOME" passes on its second entry, while "GNOME-Flashback" and "GNOMEISH" only
  // begin with the name and fail.
  const std::vector<std::pair<std::string, bool>> cases{
      {"GNOME", true},
      {"ubuntu:GNOME", true},
      {"GNOME-Classic:GNOME", true},
      {"gnome", true},
      {"", false},
      {"KDE", false},
      {"GNOME-Flashback", false},
      {"X-Cinnamon", false},
      {"XFCE:GNOMEISH", false},
      {":", false},
  };
  for (const auto& [desktops, gnome] : cases)
    EXPECT_EQ(is_gnome_desktop(desktops), gnome) << desktops;
}

TEST(DesktopShortcutOffer, ComparesAcceleratorsByTheirKeys) {
  struct Case {
    const char* binding;
    bool same;
  };
  // Modifiers may come in any order and case, with Primary and Ctrl equal to Control, and a letter
  // key ignores case. One modifier more or less makes it another shortcut, and text with a missing
  // key or an unclosed bracket matches nothing.
  const std::vector<Case> cases{
      {"<Control><Super>z", true},
      {"<Super><Control>z", true},
      {"<Primary><Super>Z", true},
      {"<Ctrl><super>z", true},
      {"<Control><Super>x", false},
      {"<Super>z", false},
      {"<Control><Super><Shift>z", false},
      {"<Control><Super>", false},
      {"", false},
      {"<Control><Super z", false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(same_accelerator(row.binding, kDesktopShortcutBinding), row.same) << row.binding;
  }
  // Only single letters ignore case; key names such as Page_Up are compared exactly.
  EXPECT_FALSE(same_accelerator("<Control>Page_Up", "<Control>page_up"));
}

class DesktopShortcutOfferTest : public testing::DataHomeTest {
 protected:
  Json offer(std::string_view desktop = "ubuntu:GNOME", bool claimed = false) {
    Result<Json> answer = get_desktop_shortcut_offer(keybindings, desktop, claimed);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is noted here
    // and a null Json is returned, which then fails the caller's comparison.
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer ? answer.value() : Json();
  }
  FakeKeybindings keybindings;
};

TEST_F(DesktopShortcutOfferTest, AppliesOnlyOnGnomeWithItsShortcutsWhileTheKeysAreNotClaimed) {
  // The three keys are present even when there is nothing to offer, so a reader need not test for
  // missing ones.
  const Json none = {{"applies", false}, {"state", nullptr}, {"takenBy", nullptr}};
  EXPECT_EQ(offer("KDE"), none);
  EXPECT_EQ(offer("GNOME", true), none);
  keybindings.installed = false;
  EXPECT_EQ(offer("GNOME"), none);
  keybindings.installed = true;
  EXPECT_EQ(offer("GNOME"), Json({{"applies", true}, {"state", "absent"}, {"takenBy", nullptr}}));
}

TEST_F(DesktopShortcutOfferTest, ReportsWhatAlreadyUsesTheKeys) {
  struct Case {
    const char* what;
    std::vector<CustomKeybinding> entries;
    Json state;
    Json taken_by;
  };
  // Pinlo's command marks an entry as added even under another path or on other keys, so a
  // person's own or moved shortcut is respected. That also beats a clash: in the last row another
  // entry holds the keys and comes first, yet the state is "added". In the taken row the modifiers
  // are in the other order and still match.
  const std::vector<Case> cases{
      {"another key", {{kCustom0, "Terminal", "kgx", "<Super>t"}}, "absent", nullptr},
      {"another entry on the keys",
       {{kCustom0, "Terminal", "kgx", "<Super>t"},
        {kCustom0 + "1/", "Undo all", "x", "<Super><Ctrl>Z"}},
       "taken",
       "Undo all"},
      {"Pinlo's entry, moved to other keys",
       {{kPinloPath, "Mine", kCommand, "<Alt>p"}},
       "added",
       nullptr},
      {"the person's own entry for Pinlo",
       {{kCustom0, "Annotate", kCommand, "<Control><Super>z"}},
       "added",
       nullptr},
      {"Pinlo's entry after another on the keys",
       {{kCustom0, "Other", "x", "<Control><Super>z"},
        {kPinloPath, "", kCommand, "<Control><Super>z"}},
       "added",
       nullptr},
  };
  for (const Case& row : cases) {
    keybindings.entries = row.entries;
    EXPECT_EQ(offer(), Json({{"applies", true}, {"state", row.state}, {"takenBy", row.taken_by}}))
        << row.what;
  }
}

TEST_F(DesktopShortcutOfferTest, AddingKeepsTheListAndAddsPinloOnce) {
  const CustomKeybinding theirs{kCustom0, "Terminal", "kgx", "<Super>t"};
  keybindings.entries = {theirs};
  const Json added = {{"applies", true}, {"state", "added"}, {"takenBy", nullptr}};
  // The second press finds the entry from the first and reports the same state without adding
  // another, so the list ends at two.
  for (int press = 0; press < 2; ++press) {
    Result<Json> answer = add_desktop_shortcut(keybindings, "GNOME");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), added);
  }
  // Stops the test here if the sizes differ, since entries[1] below would otherwise read past the
  // end.
  ASSERT_EQ(keybindings.entries.size(), 2U);
  EXPECT_EQ(keybindings.entries[0].path, theirs.path);
  const CustomKeybinding& pinlo = keybindings.entries[1];
  EXPECT_EQ(pinlo.path, kPinloPath);
  EXPECT_EQ(pinlo.name, "Pinlo: New Annotation");
  EXPECT_EQ(pinlo.command, "gapplication action com.relaynote.desktop new-annotation");
  EXPECT_EQ(pinlo.binding, "<Control><Super>z");
  EXPECT_NE(read_file(root() / "logs/overlay-session.log")
                .find("shortcut.desktop_binding result=added path=" + kPinloPath),
            std::string::npos);
}

TEST_F(DesktopShortcutOfferTest, AddingLeavesKeysTakenByAnotherEntryAlone) {
  keybindings.entries = {{kCustom0, "Undo \"all\"", "x", "<Control><Super>z"}};
  Result<Json> answer = add_desktop_shortcut(keybindings, "GNOME");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Taken keys are an answer and not an error: the call succeeds, names the holder with its quotes
  // unchanged, and adds nothing.
  EXPECT_EQ(answer.value(),
            Json({{"applies", true}, {"state", "taken"}, {"takenBy", "Undo \"all\""}}));
  EXPECT_EQ(keybindings.entries.size(), 1U);
}

TEST_F(DesktopShortcutOfferTest, AddingFailsWithTheReason) {
  // The offer for another desktop merely says it does not apply, but adding there is an error.
  EXPECT_EQ(add_desktop_shortcut(keybindings, "KDE").error(),
            "GNOME's custom shortcuts are not available in this session");
  keybindings.add_error = "locked";
  EXPECT_EQ(add_desktop_shortcut(keybindings, "GNOME").error(), "locked");
  // add_error is still set, so getting "unreadable" shows that the list is read before anything is
  // added.
  keybindings.list_error = "unreadable";
  EXPECT_EQ(add_desktop_shortcut(keybindings, "GNOME").error(), "unreadable");
  EXPECT_EQ(get_desktop_shortcut_offer(keybindings, "GNOME", false).error(), "unreadable");
  EXPECT_TRUE(keybindings.entries.empty());
}

}  // namespace
}  // namespace pinlo
