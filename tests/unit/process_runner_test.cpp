#include "base/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace pinlo {
namespace {

TEST(ProcessRunner, FeedsInputAndCollectsBothStreams) {
  // More than a pipe buffer each way, so a runner that writes before it reads would hang.
  std::string input(1 << 20, 'x');
  input += "\nend";
  const auto run =
      run_child({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, ChildOptions{input, true});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run.value().standard_output, input);
  EXPECT_EQ(run.value().standard_error, "oops\n");
  EXPECT_EQ(run.value().exit_code, 3);
  EXPECT_FALSE(run.value().succeeded());
  EXPECT_EQ(describe_exit(run.value()), "exit status: 3");
}

TEST(ProcessRunner, ArgumentsAreNeverReadByAShell) {
  const auto run = run_child({"/bin/echo", "$HOME", "a b", "'q'", ";", "`id`"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().standard_output, "$HOME a b 'q' ; `id`\n");
  EXPECT_TRUE(run.value().succeeded());
}

TEST(ProcessRunner, ReportsSignalsAndStartFailures) {
  const auto killed = run_child({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed.value().exit_code, std::nullopt);
  EXPECT_EQ(killed.value().signal, SIGTERM);
  EXPECT_EQ(describe_exit(killed.value()), "signal: 15 (SIGTERM)");

  const auto missing = run_child({"/nonexistent/program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached({"no-such-program-anywhere"}).ok());
}

TEST(ProcessRunner, ChildThatIgnoresItsInputDoesNotTakeUsDown) {
  const auto run = run_child({"/bin/true"}, ChildOptions{std::string(1 << 20, 'y'), true});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run.value().succeeded());
}

}  // namespace
}  // namespace pinlo
