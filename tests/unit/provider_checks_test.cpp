#include "handoff/provider_checks.h"

#include <gtest/gtest.h>

#include "base/texts.h"
#include "desktop_fakes.h"

namespace pinlo {
namespace {

constexpr std::string_view kClaudeKey = "sk-ant-api03-abcdefghijklmnop";
constexpr std::string_view kCodexKey = "sk-proj-abcdefghijklmnopqrst";

class ProviderChecksTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    const char* home = std::getenv("HOME");
    saved_home_ = home != nullptr ? home : "";
    setenv("HOME", (home_ / "home").c_str(), 1);
    std::filesystem::create_directories(home_ / "home");
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    DesktopTest::TearDown();
  }

  // A curl that records its arguments and standard input, prints `output` and exits with `status`.
  void fake_curl(const std::string& output, int status = 0, const std::string& extra = "") {
    fake_program("curl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file() +
                             "'\n/bin/cat > '" + input_file() + "'\n" + extra + "\nprintf '%s' '" +
                             output + "'\nexit " + std::to_string(status));
  }
  std::string args_file() const { return (home_ / "curl.args").string(); }
  std::string input_file() const { return (home_ / "curl.stdin").string(); }

  std::string saved_home_;
};

TEST_F(ProviderChecksTest, KeyTravelsOnStandardInputWithTheSpecifiedArguments) {
  fake_curl("200");
  ASSERT_TRUE(verify_claude_api_key(kClaudeKey).ok());
  EXPECT_EQ(*recorded_args(args_file()),
            (std::vector<std::string>{"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                      "8", "https://api.anthropic.com/v1/models", "-H", "@-", "-H",
                                      "anthropic-version: 2023-06-01"}));
  EXPECT_EQ(read_file(input_file()), "x-api-key: " + std::string(kClaudeKey) + "\n");

  ASSERT_TRUE(verify_codex_key(kCodexKey).ok());
  EXPECT_EQ(*recorded_args(args_file()),
            (std::vector<std::string>{"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                      "8", "https://api.openai.com/v1/models", "-H", "@-"}));
  EXPECT_EQ(read_file(input_file()), "Authorization: Bearer " + std::string(kCodexKey) + "\n");
}

TEST_F(ProviderChecksTest, StatusMapping) {
  struct Case {
    std::string output;
    bool ok;
    std::string claude;
    std::string codex;
  };
  const std::vector<Case> cases{
      {"200", true, "\u2713 API key verified", "\u2713 API key verified"},
      {"429\n", true, "\u2713 Key valid (rate-limited, that's fine)",
       "\u2713 Key valid (rate-limited, that's fine)"},
      {"401", false, "Invalid key \u2014 check you copied the full Anthropic API key.",
       "Invalid key \u2014 check you copied the full key from OpenAI."},
      {"403", false, "Key is valid but does not have access to this workspace.",
       "Key is valid but has insufficient permissions."},
      {"500", false, "Unexpected response (500). Check your internet connection.",
       "Unexpected response (500). Check your internet connection."},
      {"", false, "Unexpected response (). Check your internet connection.",
       "Unexpected response (). Check your internet connection."},
  };
  for (const Case& c : cases) {
    fake_curl(c.output);
    const Result<std::string> claude = verify_claude_api_key(kClaudeKey);
    const Result<std::string> codex = verify_codex_key(kCodexKey);
    ASSERT_EQ(claude.ok(), c.ok) << c.output;
    ASSERT_EQ(codex.ok(), c.ok) << c.output;
    EXPECT_EQ(c.ok ? claude.value() : claude.error(), c.claude);
    EXPECT_EQ(c.ok ? codex.value() : codex.error(), c.codex);
  }
}

TEST_F(ProviderChecksTest, MalformedKeyNeverRunsCurl) {
  fake_curl("200");
  const std::string claude_message = "Key must start with 'sk-ant-' and be at least 20 characters.";
  const std::string codex_message = "Key must start with 'sk-' and be at least 20 characters.";
  for (std::string_view key : {"", "sk-ant-short", "sk-ant-123456789012",
                               "sk-abcdefghijklmnopqrstuv", " sk-ant-api03-abcdefghijklmnop"}) {
    const Result<std::string> result = verify_claude_api_key(key);
    ASSERT_FALSE(result.ok()) << key;
    EXPECT_EQ(result.error(), claude_message);
  }
  for (std::string_view key : {"", "sk-1234567890123456", "pk-abcdefghijklmnopqrstuv"}) {
    const Result<std::string> result = verify_codex_key(key);
    ASSERT_FALSE(result.ok()) << key;
    EXPECT_EQ(result.error(), codex_message);
  }
  EXPECT_FALSE(std::filesystem::exists(args_file()));
  // Exactly 20 bytes is long enough; bytes count, not characters.
  EXPECT_TRUE(verify_claude_api_key("sk-ant-1234567890abc").ok());
  EXPECT_TRUE(verify_codex_key("sk-\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").ok());
}

TEST_F(ProviderChecksTest, TransportFailureIsLoggedAndSaysCouldNotReVerify) {
  fake_curl("000", 6, "echo '  curl: (6) Could not resolve host: api.anthropic.com ' >&2");
  Result<std::string> claude = verify_claude_api_key(kClaudeKey);
  ASSERT_FALSE(claude.ok());
  EXPECT_EQ(claude.error(),
            "Could not re-verify Claude from this app runtime right now (curl exit 6). Details: "
            "curl: (6) Could not resolve host: api.anthropic.com");
  EXPECT_EQ(log_lines().back(),
            "provider.verify.claude.transport_failed exit_code=6 stderr=curl: (6) Could not "
            "resolve host: api.anthropic.com");

  fake_curl("", 28);
  Result<std::string> codex = verify_codex_key(kCodexKey);
  ASSERT_FALSE(codex.ok());
  EXPECT_EQ(codex.error(),
            "Could not re-verify Codex from this app runtime right now (curl exit 28).");
  EXPECT_EQ(log_lines().back(), "provider.verify.codex.transport_failed exit_code=28 stderr=");

  fake_curl("", 0, "kill -9 $$");
  codex = verify_codex_key(kCodexKey);
  ASSERT_FALSE(codex.ok());
  EXPECT_EQ(codex.error(),
            "Could not re-verify Codex from this app runtime right now (curl exit -1).");
}

TEST_F(ProviderChecksTest, CurlMissingIsANetworkCheckFailure) {
  const Result<std::string> result = verify_claude_api_key(kClaudeKey);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Network check failed: ")) << result.error();
}

TEST_F(ProviderChecksTest, ClaudeSignInNeedsTheProgramItsVersionAndACredentialsFile) {
  const std::string not_found = "claude CLI not found. Visit " +
                                std::string(kClaudeCliDownloadPage) + " to install it first.";
  Result<std::string> result = verify_claude_auth();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), not_found);

  fake_program("claude", "echo broken >&2\nexit 3");
  result = verify_claude_auth();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "claude CLI found but returned an error. Try reinstalling.");

  const auto record = recording_program("claude", 0, "echo ' 2.1.0 (Claude Code) '");
  result = verify_claude_auth();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Not signed in yet. Click 'Connect Claude' and complete the Claude CLI login flow.");
  EXPECT_EQ(*recorded_args(record), std::vector<std::string>{"--version"});

  const auto claude_dir = home_ / "home/.claude";
  std::filesystem::create_directories(claude_dir);
  for (const char* name : {".credentials.json", "credentials.json"}) {
    std::ofstream(claude_dir / name) << "{}";
    result = verify_claude_auth();
    ASSERT_TRUE(result.ok()) << name << ": " << result.error();
    EXPECT_EQ(result.value(), "2.1.0 (Claude Code)");
    std::filesystem::remove(claude_dir / name);
  }
}

TEST_F(ProviderChecksTest, ClaudeIsFoundInTheAgentFoldersOutsidePath) {
  const auto local_bin = home_ / "home/.local/bin";
  std::filesystem::create_directories(local_bin);
  std::ofstream(local_bin / "claude") << "#!/bin/sh\necho 9.9.9\n";
  std::filesystem::permissions(local_bin / "claude", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home_ / "home/.claude");
  std::ofstream(home_ / "home/.claude/.credentials.json") << "{}";
  const Result<std::string> result = verify_claude_auth();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "9.9.9");
}

}  // namespace
}  // namespace pinlo
