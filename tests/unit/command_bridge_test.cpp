/*
 * Sends commands through a CommandBridge built from a small table and checks the replies, then
 * tests the message parser and the worker pool by themselves. A dispatch decodes the arguments
 * against the table, runs the operation on the calling thread or on the pool, and hands the result
 * to a reply callback. Replies of pool commands come back through the executor's queue, so those
 * tests must drain it before they read a result. The fixture's promise holds a pool operation in
 * place for as long as a test needs it to be running.
 */
#include "base/command_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include "base/worker_pool.h"

namespace pinlo {
namespace {

// Runs worker jobs on a real pool and queues main-thread tasks until the test drains them, the
// way the GTK loop would.
class QueueExecutor : public CommandExecutor {
 public:
  void run_on_worker(std::function<void()> work) override { pool_.submit(std::move(work)); }
  void post_to_main(std::function<void()> task) override {
    // Pool threads push here while the test thread pops in drain_until, so both sides take the
    // mutex.
    std::lock_guard lock(mutex_);
    main_tasks_.push_back(std::move(task));
  }
  // Runs queued main-thread tasks until `done` or a timeout.
  bool drain_until(const std::function<bool()>& done) {
    // Five seconds is only the limit for a broken run; a passing test leaves as soon as `done`
    // holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::function<void()> task;
      {
        // The lock covers only taking the task. Running it under the lock would deadlock if the
        // task posted another one, because std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(mutex_);
        if (!main_tasks_.empty()) {
          task = std::move(main_tasks_.front());
          main_tasks_.pop_front();
        }
      }
      if (task) {
        task();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Asked once more after the loop, so a reply delivered by the last task before the deadline
    // still counts.
    return done();
  }

 private:
  WorkerPool pool_{2};
  std::mutex mutex_;
  std::deque<std::function<void()>> main_tasks_;
};

// The result starts as a successful null, so it means nothing until `received` is true; tests
// check that flag first where a reply could be missing.
struct Reply {
  bool received = false;
  CommandResult result = Json(nullptr);
};

CommandReply capture(Reply& reply) {
  // The callback holds a reference, so the Reply must live until the answer arrives, which for a
  // pool command is during a later drain.
  return [&reply](CommandResult result) {
    reply.received = true;
    reply.result = std::move(result);
  };
}

class CommandBridgeTest : public ::testing::Test {
 protected:
  // One command that returns its decoded arguments, one that fails by itself, and one that blocks
  // on the pool. The operations capture the fixture, so a bridge made from this table must not
  // outlive it.
  std::vector<CommandSpec> table() {
    using enum ArgType;
    return {
        {"echo_args",
         {{"kind", Text}, {"sourceId", UnsignedInteger}, {"launch", Object, true}},
         CommandThread::Main,
         [this](const CommandArgs& args) -> CommandResult {
           // Only echo_args counts its runs, which lets tests tell a refused call from one that
           // ran.
           ++runs;
           return args;
         }},
        {"fails",
         {},
         CommandThread::Main,
         [](const CommandArgs&) -> CommandResult { return make_error("Failed: no way"); }},
        {"slow_pool",
         {{"sourceId", UnsignedInteger}},
         CommandThread::Pool,
         [this](const CommandArgs& args) -> CommandResult {
           // Blocks the worker until the test sets the promise. get_future may be called once per
           // promise, so this operation can run only once in a test.
           release_pool.get_future().wait();
           return args.at("sourceId");
         }},
    };
  }

  std::atomic<int> runs{0};
  std::promise<void> release_pool;
  QueueExecutor executor;
};

TEST_F(CommandBridgeTest, DecodesArgumentsInTableOrderWithExactErrors) {
  CommandBridge bridge(table(), executor);
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // Keys are checked in table order and the first problem is the one reported: {"sourceId":"x"}
  // complains about the missing kind, not about the wrong type of sourceId. 18446744073709551615
  // is 2^64 - 1, the largest value a u64 holds, so it must pass.
  const Case cases[] = {
      {R"({"kind":"display","sourceId":7})", nullptr},
      {R"({"kind":"display","sourceId":18446744073709551615})", nullptr},
      {R"({"kind":"display","sourceId":7,"launch":null})", nullptr},
      {R"({"kind":"display","sourceId":7,"launch":{"skipPicker":true},"extra":1})", nullptr},
      {R"({})", "command echo_args missing required key kind"},
      {R"(null)", "command echo_args missing required key kind"},  // null: no arguments
      {R"([])", "invalid args for command `echo_args`: invalid type: sequence, expected a map"},
      {R"({"sourceId":"x"})", "command echo_args missing required key kind"},
      {R"({"kind":"display"})", "command echo_args missing required key sourceId"},
      {R"({"kind":5,"sourceId":"x"})",
       "invalid args `kind` for command `echo_args`: invalid type: integer `5`, expected a string"},
      {R"({"kind":"display","sourceId":"7"})",
       "invalid args `sourceId` for command `echo_args`: invalid type: string \"7\", expected u64"},
      {R"({"kind":"display","sourceId":-1})",
       "invalid args `sourceId` for command `echo_args`: invalid value: integer `-1`, expected "
       "u64"},
      {R"({"kind":"display","sourceId":1.5})",
       "invalid args `sourceId` for command `echo_args`: invalid type: floating point `1.5`, "
       "expected u64"},
      {R"({"kind":null,"sourceId":1})",
       "invalid args `kind` for command `echo_args`: invalid type: null, expected a string"},
      {R"({"kind":"d","sourceId":1,"launch":[]})",
       "invalid args `launch` for command `echo_args`: invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    Reply reply;
    // Read before each dispatch because the count carries over from one case to the next.
    const int runs_before = runs;
    bridge.dispatch("echo_args", Json::parse(c.args), capture(reply));
    ASSERT_TRUE(reply.received) << c.args;
    if (c.error == nullptr) {
      ASSERT_TRUE(reply.result.ok()) << c.args << ": " << reply.result.error();
      EXPECT_EQ(runs, runs_before + 1);
      // Keys the table does not declare are dropped before the operation sees them, and so never
      // come back in the echo.
      EXPECT_FALSE(reply.result.value().contains("extra"));
      EXPECT_TRUE(reply.result.value().contains("launch"));  // missing optional reads as null
    } else {
      ASSERT_FALSE(reply.result.ok()) << c.args;
      EXPECT_EQ(reply.result.error(), c.error);
      EXPECT_EQ(runs, runs_before) << "the operation must not run on bad arguments";
    }
  }
}

TEST_F(CommandBridgeTest, UnknownOrMiscasedNamesRejectAndRunNothing) {
  CommandBridge bridge(table(), executor);
  // Names must match exactly: a difference in case, a trailing space or an empty name finds no
  // command.
  for (const char* name : {"nope", "Echo_Args", "echo_args ", ""}) {
    Reply reply;
    bridge.dispatch(name, Json::object(), capture(reply));
    ASSERT_TRUE(reply.received);
    EXPECT_FALSE(reply.result.ok());
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(CommandBridgeTest, ArgumentsThatAreNotAnObjectAreRefusedForEveryCommand) {
  CommandBridge bridge(table(), executor);
  for (const char* args : {"5", R"("x")", "[]", "true", "{}", "null"}) {
    Reply reply;
    bridge.dispatch("fails", Json::parse(args), capture(reply));  // declares no arguments
    ASSERT_TRUE(reply.received) << args;
    // An empty object and null both count as no arguments, so these two reach the operation and
    // return its own error. The others are refused although the command declares nothing to
    // decode. The string_view is needed because comparing two char pointers would compare
    // addresses.
    if (args == std::string_view("{}") || args == std::string_view("null")) {
      EXPECT_EQ(reply.result.error(), "Failed: no way");  // the operation ran
      continue;
    }
    EXPECT_TRUE(
        reply.result.error().starts_with("invalid args for command `fails`: invalid type: "))
        << args << " -> " << reply.result.error();
  }
  Reply pool;
  // The same refusal must hold for a pool command, whose reply has to be drained from the queue
  // first.
  bridge.dispatch("slow_pool", Json::array(), capture(pool));
  ASSERT_TRUE(executor.drain_until([&] { return pool.received; }));
  EXPECT_EQ(pool.result.error(),
            "invalid args for command `slow_pool`: invalid type: sequence, expected a map");
  release_pool.set_value();
}

TEST_F(CommandBridgeTest, EchoesOnlyAPrefixOfLongNamesAndTexts) {
  CommandBridge bridge(table(), executor);
  // The cut falls after 64 characters, not 64 bytes: 63 n's and the two-byte é make 65 bytes. A
  // cut by bytes would split the é and leave invalid UTF-8 in the message.
  const std::string long_name = std::string(63, 'n') + "\u00e9" + std::string(100000, 'x');
  Reply reply;
  bridge.dispatch(long_name, Json::object(), capture(reply));
  EXPECT_EQ(reply.result.error(), "command " + std::string(63, 'n') + "\u00e9\u2026 not found");
  EXPECT_EQ(unknown_command_error("short"), "command short not found");

  Reply text;
  // The wrong value is quoted in the error, so it is shortened as well: 64 of the 100000 digits
  // remain, with the ellipsis inside the quotes.
  bridge.dispatch("echo_args", Json{{"kind", "k"}, {"sourceId", std::string(100000, '7')}},
                  capture(text));
  EXPECT_EQ(text.result.error(),
            "invalid args `sourceId` for command `echo_args`: invalid type: "
            "string \"" +
                std::string(64, '7') + "\u2026\", expected u64");
}

TEST(ParseBridgeMessage, CapsNestingAndReadsLoneSurrogatesAsReplacementCharacters) {
  // The message object and its args object already make two levels, so kBridgeMaxNesting - 2 more
  // land exactly on the limit and one more than that goes over it.
  const auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string text = R"({"kind":"invoke","args":{"x":)";
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text + "}}";
  };
  struct Case {
    std::string text;
    const char* error;     // nullptr: parsed
    const char* expected;  // the parsed message's "x" or "s", printed
  };
  // Has to outlive the cases, which keep pointers into its text.
  const std::string too_deep = "Malformed bridge message: nested deeper than 256 levels";
  // Depth is judged before syntax: the object rows have no innermost value and one array row is
  // never closed, yet all report the nesting. A surrogate escape without its partner becomes one
  // U+FFFD, while a proper pair stays one character and an escaped backslash before "ud800" stays
  // plain text. In the raw-byte row the four invalid bytes give four replacements.
  const Case cases[] = {
      {nested(kBridgeMaxNesting - 2, "[", "]"), nullptr, nullptr},
      {nested(kBridgeMaxNesting - 1, "[", "]"), too_deep.c_str(), nullptr},
      {nested(100000, "[", "]"), too_deep.c_str(), nullptr},
      {nested(100000, "{\"a\":", "}"), too_deep.c_str(), nullptr},
      {nested(100000, "[", ""), too_deep.c_str(), nullptr},  // unclosed: refused all the same
      // Brackets inside strings are text, however many there are.
      {R"({"s":")" + std::string(100000, '[') + R"("})", nullptr, nullptr},
      {R"({"s":"a\ud800b"})", nullptr, R"("a\ufffdb")"},
      {R"({"s":"\udc00\ud800"})", nullptr, R"("\ufffd\ufffd")"},
      {R"({"s":"x\uD83D"})", nullptr, R"("x\ufffd")"},
      {R"({"s":"\ud83d\ude00 \\ud800"})", nullptr, R"("\ud83d\ude00 \\ud800")"},
      {"{\"s\":\"a\xed\xa0\x80\xff\"}", nullptr, R"("a\ufffd\ufffd\ufffd\ufffd")"},
      {R"({"s":"\ud800)", "Malformed bridge message", nullptr},
      {"", "Malformed bridge message", nullptr},
      {"{]", "Malformed bridge message", nullptr},
  };
  for (const Case& c : cases) {
    // Some inputs run past 100000 characters, so failure messages show only the first 60.
    const std::string shown = c.text.substr(0, 60);
    Result<Json> parsed = parse_bridge_message(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error(), c.error) << shown;
      continue;
    }
    ASSERT_TRUE(parsed) << shown << " -> " << parsed.error();
    if (c.expected != nullptr) {
      // Both sides are parsed values, so it does not matter whether a character was written raw or
      // as an escape.
      EXPECT_EQ(parsed.value()["s"], Json::parse(c.expected)) << shown;
    }
  }
}

TEST_F(CommandBridgeTest, OperationErrorsPassThroughUnchanged) {
  CommandBridge bridge(table(), executor);
  Reply reply;
  bridge.dispatch("fails", Json::object(), capture(reply));
  ASSERT_FALSE(reply.result.ok());
  EXPECT_EQ(reply.result.error(), "Failed: no way");
}

TEST_F(CommandBridgeTest, PoolCommandDoesNotHoldMainThreadCommands) {
  CommandBridge bridge(table(), executor);
  Reply slow;
  bridge.dispatch("slow_pool", Json{{"sourceId", 4}}, capture(slow));
  // Not a race: the operation is still waiting on release_pool, so no reply can exist yet.
  EXPECT_FALSE(slow.received) << "a pool command replies later, on the main thread";

  Reply quick;
  bridge.dispatch("echo_args", Json{{"kind", "k"}, {"sourceId", 1}}, capture(quick));
  EXPECT_TRUE(quick.received) << "a main-thread command answers while the pool one still runs";

  // Released only after the quick command has answered, which proves that one did not wait for the
  // pool.
  release_pool.set_value();
  ASSERT_TRUE(executor.drain_until([&] { return slow.received; }));
  ASSERT_TRUE(slow.result.ok());
  EXPECT_EQ(slow.result.value(), 4);
}

TEST_F(CommandBridgeTest, PoolCommandArgumentErrorsReplyOnMainThread) {
  CommandBridge bridge(table(), executor);
  Reply reply;
  // The arguments are refused before the operation runs; otherwise it would wait on release_pool
  // and the drain below would time out.
  bridge.dispatch("slow_pool", Json{{"sourceId", "4"}}, capture(reply));
  ASSERT_TRUE(executor.drain_until([&] { return reply.received; }));
  EXPECT_EQ(reply.result.error(),
            "invalid args `sourceId` for command `slow_pool`: invalid type: string \"4\", "
            "expected u64");
  release_pool.set_value();
}

}  // namespace
}  // namespace pinlo

namespace pinlo {
namespace {

TEST(WorkerPool, StopFinishesRunningAndQueuedWorkThenDropsNewWork) {
  // With a single thread the second job has to queue behind the first, so stop() meets both
  // running and queued work.
  WorkerPool pool(1);
  std::promise<void> release;
  std::atomic<int> finished{0};
  pool.submit([&] {
    release.get_future().wait();
    ++finished;
  });
  pool.submit([&] { ++finished; });
  // stop() waits for the work to finish, and the first job waits for `release`. Calling it on this
  // thread would block before release.set_value() and never return.
  std::thread stopper([&] { pool.stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(finished, 2);
  // After stop() a submitted job is discarded without an error, so the count stays at 2.
  pool.submit([&] { ++finished; });
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace pinlo
