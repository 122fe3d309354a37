// The thread that runs GTK, and the way other threads hand it work.
#pragma once

#include <functional>
#include <thread>

namespace pellcove::gtk {

class MainThread {
 public:
  // The calling thread is the main thread.
  MainThread() = default;

  // Runs `task` on the main thread: at once when called there, else from its
  // loop soon after.
  void run(std::function<void()> task) const;

 private:
  std::thread::id id_ = std::this_thread::get_id();
};

}  // namespace pellcove::gtk
