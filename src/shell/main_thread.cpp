#include "shell/main_thread.hpp"

#include <glib.h>

namespace pellcove::gtk {

void MainThread::run(std::function<void()> task) const {
  if (std::this_thread::get_id() == id_) {
    task();
    return;
  }
  // Not g_main_context_invoke: from a worker it may run the task right there
  // whenever the main thread is between two iterations of its loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace pellcove::gtk
