#include "base/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/worker_pool.h"

namespace bc {
namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
std::vector<std::string> g_lines;
void Capture(std::string_view line) {
  std::lock_guard lk(g_mu);
  g_lines.emplace_back(line);
}

std::vector<std::string> Lines() {
  std::lock_guard lk(g_mu);
  return g_lines;
}

// Every kind of task the tree runs: a task that throws is logged as one line
// and the next task of the same runner still runs.
TEST(Guard, AThrowingTaskIsLoggedOnceAndTheRunnerGoesOn) {
  struct Case {
    const char* name;
    // Runs `first` and then `second` on the runner; gives when `second` ran.
    std::function<std::future<void>(std::function<void()> first, std::function<void()> second)> run;
    const char* line;
  } cases[] = {
      {"worker pool job",
       [](auto first, auto second) {
         auto pool = std::make_shared<WorkerPool>(1, 0, "guarded");
         auto done = std::make_shared<std::promise<void>>();
         pool->Submit(first);
         pool->Submit([second, done] {
           second();
           done->set_value();
         });
         auto f = done->get_future();
         f.wait();
         return f;
       },
       "[guarded] job: caught boom"},
      {"event loop handler",
       [](auto first, auto second) {
         auto loop = std::make_shared<AsioLoop>();
         auto done = std::make_shared<std::promise<void>>();
         loop->Post(first);
         loop->Post([second, done] {
           second();
           done->set_value();
         });
         auto f = done->get_future();
         f.wait();
         return f;
       },
       "[loop] posted work: caught boom"},
      {"context callback",
       [](auto first, auto second) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         auto done = std::make_shared<std::promise<void>>();
         auto h1 = ctx.OnCancel(first);
         auto h2 = ctx.OnCancel([second, done] {
           second();
           done->set_value();
         });
         cancel();
         auto f = done->get_future();
         f.wait();
         return f;
       },
       "context callback: caught boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(g_mu);
      g_lines.clear();
    }
    SetLogSink(&Capture);
    bool second_ran = false;
    auto f = c.run([] { throw std::runtime_error("boom"); }, [&] { second_ran = true; });
    SetLogSink(nullptr);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(second_ran);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

TEST(Guard, ALoopIsRunAgainAfterAHandlerThrowsSomethingElse) {
  {
    std::lock_guard lk(g_mu);
    g_lines.clear();
  }
  SetLogSink(&Capture);
  struct FakeIo {
    int runs = 0;
    void run() {
      if (++runs < 3) throw 42;  // not a std::exception
    }
  } io;
  RunLoopGuarded("[fake]", io);
  SetLogSink(nullptr);
  EXPECT_EQ(io.runs, 3);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[fake]: caught unknown exception"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace bc
