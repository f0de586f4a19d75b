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
    std::lock_guard lock(mutex_);
    main_tasks_.push_back(std::move(task));
  }
  // Runs queued main-thread tasks until `done` or a timeout.
  bool drain_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::function<void()> task;
      {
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
    return done();
  }

 private:
  WorkerPool pool_{2};
  std::mutex mutex_;
  std::deque<std::function<void()>> main_tasks_;
};

struct Reply {
  bool received = false;
  CommandResult result = Json(nullptr);
};

CommandReply capture(Reply& reply) {
  return [&reply](CommandResult result) {
    reply.received = true;
    reply.result = std::move(result);
  };
}

class CommandBridgeTest : public ::testing::Test {
 protected:
  std::vector<CommandSpec> table() {
    using enum ArgType;
    return {
        {"echo_args",
         {{"kind", Text}, {"sourceId", UnsignedInteger}, {"launch", Object, true}},
         CommandThread::Main,
         [this](const CommandArgs& args) -> CommandResult {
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
  const Case cases[] = {
      {R"({"kind":"display","sourceId":7})", nullptr},
      {R"({"kind":"display","sourceId":18446744073709551615})", nullptr},
      {R"({"kind":"display","sourceId":7,"launch":null})", nullptr},
      {R"({"kind":"display","sourceId":7,"launch":{"skipPicker":true},"extra":1})", nullptr},
      {R"({})", "command echo_args missing required key kind"},
      {R"(null)", "command echo_args missing required key kind"},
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
    const int runs_before = runs;
    bridge.dispatch("echo_args", Json::parse(c.args), capture(reply));
    ASSERT_TRUE(reply.received) << c.args;
    if (c.error == nullptr) {
      ASSERT_TRUE(reply.result.ok()) << c.args << ": " << reply.result.error();
      EXPECT_EQ(runs, runs_before + 1);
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
  for (const char* name : {"nope", "Echo_Args", "echo_args ", ""}) {
    Reply reply;
    bridge.dispatch(name, Json::object(), capture(reply));
    ASSERT_TRUE(reply.received);
    EXPECT_FALSE(reply.result.ok());
  }
  EXPECT_EQ(runs, 0);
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
  EXPECT_FALSE(slow.received) << "a pool command replies later, on the main thread";

  Reply quick;
  bridge.dispatch("echo_args", Json{{"kind", "k"}, {"sourceId", 1}}, capture(quick));
  EXPECT_TRUE(quick.received) << "a main-thread command answers while the pool one still runs";

  release_pool.set_value();
  ASSERT_TRUE(executor.drain_until([&] { return slow.received; }));
  ASSERT_TRUE(slow.result.ok());
  EXPECT_EQ(slow.result.value(), 4);
}

TEST_F(CommandBridgeTest, PoolCommandArgumentErrorsReplyOnMainThread) {
  CommandBridge bridge(table(), executor);
  Reply reply;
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
  WorkerPool pool(1);
  std::promise<void> release;
  std::atomic<int> finished{0};
  pool.submit([&] {
    release.get_future().wait();
    ++finished;
  });
  pool.submit([&] { ++finished; });
  std::thread stopper([&] { pool.stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(finished, 2);
  pool.submit([&] { ++finished; });
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace pinlo
