#include "shell/notifier.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/thread_name.hpp"

namespace pellcove::gtk {
namespace {

// Far more than a burst of outcomes; beyond it a notification is dropped.
constexpr std::size_t kMaxQueued = 64;

// Whether the notification server reads markup in bodies; nothing when it
// named no capabilities (no server yet, or the call failed).
std::optional<bool> server_reads_markup() {
  GList* caps = notify_get_server_caps();
  if (!caps) return std::nullopt;
  bool markup = false;
  for (GList* item = caps; item; item = item->next) {
    markup = markup || std::strcmp(static_cast<const char*>(item->data), "body-markup") == 0;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier(std::string app_name, std::string icon_uri, std::string desktop_entry)
      : app_name_(std::move(app_name)),
        icon_uri_(std::move(icon_uri)),
        desktop_entry_(std::move(desktop_entry)),
        worker_([this] {
          name_this_thread("notifier");
          run();
        }) {}

  ~DesktopNotifier() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }

  void notify(const std::string& title, const std::string& body) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) return;
      queue_.push_back({title, body, nullptr});
    }
    cv_.notify_one();
  }

  bool notify_and_wait(const std::string& title, const std::string& body,
                       std::chrono::milliseconds limit) override {
    auto done = std::make_shared<bool>(false);
    std::unique_lock lock(mutex_);
    // Ahead of the outcomes still waiting: only the one being shown comes first.
    queue_.push_front({title, body, done});
    cv_.notify_one();
    return shown_.wait_for(lock, limit, [&] { return *done; });
  }

 private:
  struct Pending {
    std::string title;
    std::string body;
    std::shared_ptr<bool> done;  // set once the server has answered, for a waiting caller
  };

  void run() {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      show(next.title, next.body);
      if (next.done) {
        {
          std::lock_guard lock(mutex_);
          *next.done = true;
        }
        shown_.notify_all();
      }
    }
    if (notify_is_initted()) notify_uninit();
  }

  // libnotify is used from this thread only.
  void show(const std::string& title, const std::string& body) {
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return;
    // Asking is a blocking call to the server, made only for a body that
    // escaping would change; its answer is kept once it gave one.
    const bool needs_escaping = body.find_first_of("&<>'\"") != std::string::npos;
    if (needs_escaping && !reads_markup_) reads_markup_ = server_reads_markup();
    gchar* escaped =
        needs_escaping && reads_markup_.value_or(false) ? g_markup_escape_text(body.c_str(), -1) : nullptr;
    NotifyNotification* notification = notify_notification_new(
        title.c_str(), escaped ? escaped : body.c_str(), icon_uri_.empty() ? nullptr : icon_uri_.c_str());
    g_free(escaped);
    if (!desktop_entry_.empty())
      notify_notification_set_hint_string(notification, "desktop-entry", desktop_entry_.c_str());
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) g_clear_error(&error);
    g_object_unref(notification);
  }

  std::string app_name_;
  std::string icon_uri_;
  std::string desktop_entry_;
  std::optional<bool> reads_markup_;  // the worker thread's own
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable shown_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name, std::filesystem::path icon_png,
                                                std::string desktop_entry) {
  std::string icon_uri;
  if (!icon_png.empty()) {
    if (gchar* uri = g_filename_to_uri(icon_png.c_str(), nullptr, nullptr)) {
      icon_uri = uri;
      g_free(uri);
    }
  }
  return std::make_shared<DesktopNotifier>(std::move(app_name), std::move(icon_uri),
                                           std::move(desktop_entry));
}

}  // namespace pellcove::gtk
