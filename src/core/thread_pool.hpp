// The worker threads that commands run on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pellcove {

// A task may hold its thread for minutes (a request to a service that does
// not answer); the tasks behind it should not all wait for it. So when every
// thread is busy the pool starts another, up to a bound, and such an extra
// thread ends once it has waited a while without work. Past the bound, tasks
// wait in line: what must answer at once runs on a pool of its own.
inline constexpr std::size_t kMaxPoolThreads = 64;
inline constexpr std::chrono::seconds kExtraThreadIdleTime{30};

class ThreadPool {
 public:
  // `threads` threads always run (at least one); up to `max_threads` in all
  // when every one is busy.
  explicit ThreadPool(std::size_t threads, std::size_t max_threads = kMaxPoolThreads,
                      std::chrono::steady_clock::duration idle_time = kExtraThreadIdleTime);
  ~ThreadPool();  // finishes the queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. An exception escaping it is swallowed; callers that owe a
  // reply catch their own (see the dispatcher).
  void post(std::function<void()> task);

  // The threads running now.
  std::size_t thread_count();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // an extra thread that ran out of work; join it
  };
  using WorkerList = std::list<Worker>;

  void start_worker(bool extra);  // with the lock held
  void run(WorkerList::iterator self, bool extra);

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_time_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t waiting_ = 0;  // threads waiting for a task
  WorkerList workers_;
};

}  // namespace pellcove
