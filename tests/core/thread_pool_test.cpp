// The worker pool: work that does not wait is never queued behind work that
// does, and the pool shrinks back once the waiting is over.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "core/thread_pool.hpp"
#include "support/waiting.hpp"

namespace pellcove {
namespace {

// Tasks that hang until released, as network commands waiting on a reply.
// They hold their own share of the gate and the count, so they may still
// finish after this is gone.
class Hanging {
 public:
  explicit Hanging(ThreadPool& pool) : pool_(pool) {}
  ~Hanging() { release(); }

  void post(int count) {
    for (int i = 0; i < count; ++i) {
      pool_.post([gate = gate_, running = running_] {
        ++*running;
        gate.wait();
        --*running;
      });
    }
  }
  void release() {
    if (!released_.exchange(true)) opened_.set_value();
  }
  int running() const { return *running_; }

 private:
  ThreadPool& pool_;
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> released_{false};
};

TEST(ThreadPool, ATaskRunsWhileMoreTasksHangThanThePoolHasThreads) {
  ThreadPool pool(2, 16, std::chrono::milliseconds(50));
  Hanging hanging(pool);
  hanging.post(6);
  std::promise<void> quick;
  pool.post([&] { quick.set_value(); });
  // Generous: only fails when the quick task is queued behind the hanging ones.
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(test::eventually([&] { return hanging.running() == 6; }));

  // Once the waiting is over, the extra threads end.
  hanging.release();
  EXPECT_TRUE(test::eventually([&] { return pool.thread_count() == 2; }));
}

TEST(ThreadPool, GrowsNoFurtherThanItsBoundAndRunsEveryTaskInTheEnd) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(1, 3, std::chrono::milliseconds(50));
    Hanging hanging(pool);
    hanging.post(5);
    pool.post([&] { ++done; });
    EXPECT_TRUE(test::eventually([&] { return hanging.running() == 3; }));
    EXPECT_EQ(pool.thread_count(), 3u);
    EXPECT_EQ(done, 0);
    hanging.release();
    EXPECT_TRUE(test::eventually([&] { return done == 1; }));
    // Queued at destruction: still run.
    for (int i = 0; i < 20; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 21);
}

}  // namespace
}  // namespace pellcove
