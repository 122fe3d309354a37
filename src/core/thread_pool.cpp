/*
 * Runs posted tasks on threads that share one queue, one mutex and one condition variable. The
 * constructor starts the lasting threads; post queues a task, joins extra threads that have ended,
 * and starts one more when needed. A worker counts itself in waiting_ while asleep. A lasting
 * worker sleeps until there is work or a stop; an extra one sleeps at most idle_time_ and then
 * ends if the queue is empty. The destructor sets stopping_ and joins every thread, and threads
 * leave only on an empty queue, so queued tasks still run.
 */
#include "core/thread_pool.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/thread_name.hpp"

namespace pellcove {

ThreadPool::ThreadPool(std::size_t threads, std::size_t max_threads,
                       std::chrono::steady_clock::duration idle_time)
    : max_threads_(std::max<std::size_t>({threads, max_threads, 1})), idle_time_(idle_time) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) start_worker(false);
}

ThreadPool::~ThreadPool() {
  WorkerList workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers = std::move(workers_);
  }
  cv_.notify_all();
  for (auto& worker : workers) worker.thread.join();
}

void ThreadPool::post(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended) {
        ended.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // A thread starts only when queued tasks outnumber waiting threads: with two queued and one
    // waiting, a fifth thread joins four if the bound allows.
    if (queue_.size() > waiting_ && workers_.size() < max_threads_) start_worker(true);
  }
  cv_.notify_one();
  for (auto& thread : ended) thread.join();
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.ended; }));
}

void ThreadPool::start_worker(bool extra) {
  workers_.emplace_back();
  const auto self = std::prev(workers_.end());
  // The new thread takes the lock before it looks at `self`, so it sees the
  // thread stored.
  self->thread = std::thread([this, self, extra] { run(self, extra); });
}

void ThreadPool::run(WorkerList::iterator self, bool extra) {
  name_this_thread("pool");
  const auto has_work = [this] { return stopping_ || !queue_.empty(); };
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      if (extra) {
        cv_.wait_for(lock, idle_time_, has_work);
      } else {
        cv_.wait(lock, has_work);
      }
      --waiting_;
      if (queue_.empty()) {
        // Stopping, or an extra thread that waited long enough in vain.
        self->ended = true;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task owns its failures; nothing escapes into the pool.
    }
  }
}

}  // namespace pellcove
