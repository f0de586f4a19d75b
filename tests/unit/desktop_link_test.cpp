/*
 * Covers storing the desktop link token in the keyring and reading the API discovery file. The
 * token tests run against a fake secret store and check three things together: what was stored,
 * what the caller gets back and what reached the session log. A missing token or file counts as a
 * success without a value, while a keyring or file that cannot be read is an error that carries
 * its reason.
 */
#include "handoff/desktop_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/texts.h"
#include "desktop_fakes.h"
#include "fake_secret_store.h"

namespace pinlo {
namespace {

using testing::FakeSecretStore;

class DesktopLinkTest : public testing::DesktopTest {
 protected:
  // Asks the store directly, not through load_desktop_link_token, so trimming done on saving can
  // be told from trimming done on loading.
  std::optional<std::string> keyring() const {
    return secrets.secret(kDesktopLinkTokenService, kDesktopLinkTokenAccount);
  }
  FakeSecretStore secrets;
};

TEST_F(DesktopLinkTest, TheTokenIsKeptTrimmedUnderItsItemAndNeverLogged) {
  ASSERT_TRUE(save_desktop_link_token(secrets, "  tok-123\n").ok());
  EXPECT_EQ(keyring(), "tok-123");
  EXPECT_EQ(log_lines().back(), "desktop_link.token_saved service=ai.pinlo.desktop-link-token");
  EXPECT_EQ(load_desktop_link_token(secrets).value(), "tok-123");

  ASSERT_TRUE(save_desktop_link_token(secrets, "tok-456").ok());  // a relink replaces it
  EXPECT_EQ(load_desktop_link_token(secrets).value(), "tok-456");

  ASSERT_TRUE(clear_desktop_link_token(secrets).ok());
  EXPECT_EQ(log_lines().back(), "desktop_link.token_cleared service=ai.pinlo.desktop-link-token");
  EXPECT_EQ(load_desktop_link_token(secrets).value(), std::nullopt);
  ASSERT_TRUE(clear_desktop_link_token(secrets).ok());  // nothing left to clear still succeeds
  // Goes through the whole log, so it covers the lines of saving, relinking and clearing alike.
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find("tok-"), std::string::npos);
}

TEST_F(DesktopLinkTest, EmptyOrBlankTokensAreRefusedOrReadAsNone) {
  const Status empty = save_desktop_link_token(secrets, " \t\n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), kDesktopLinkTokenEmptyMessage);
  // The blank token is refused before the store is touched, so an existing one would stay.
  EXPECT_TRUE(secrets.calls.empty());

  // Planted straight into the store because saving refuses such a value.
  secrets.items[{std::string(kDesktopLinkTokenService), std::string(kDesktopLinkTokenAccount)}] = {
      "Pinlo desktop link token", "  \n"};
  EXPECT_EQ(load_desktop_link_token(secrets).value(), std::nullopt);
}

TEST_F(DesktopLinkTest, AKeyringThatDoesNotAnswerFailsWithTheReason) {
  secrets.unreachable = true;
  const std::string reason(FakeSecretStore::kUnreachableReason);
  EXPECT_EQ(save_desktop_link_token(secrets, "tok").error(),
            "Failed to save desktop link token to the keyring: " + reason);
  EXPECT_EQ(load_desktop_link_token(secrets).error(), "Failed to invoke the keyring: " + reason);
  EXPECT_EQ(clear_desktop_link_token(secrets).error(), "Failed to invoke the keyring: " + reason);
}

TEST_F(DesktopLinkTest, TheDiscoveryFileIsReturnedUnparsedOrNullWhenMissing) {
  EXPECT_EQ(read_api_discovery().value(), std::nullopt);
  std::filesystem::create_directories(root());
  std::ofstream(root() / "api-discovery.json") << "{not json";
  EXPECT_EQ(read_api_discovery().value(), "{not json");

  std::filesystem::remove(root() / "api-discovery.json");
  // A folder in the file's place makes the read fail for any user, whereas removed permissions
  // would not stop root.
  std::filesystem::create_directory(root() / "api-discovery.json");
  const auto unreadable = read_api_discovery();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Failed to read API discovery file at " +
                                    (root() / "api-discovery.json").string() + ": Is a directory");
}

}  // namespace
}  // namespace pinlo
