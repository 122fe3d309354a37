#include "platform/linux/secret_service_store.hpp"

// The paths API reads one secret without a proxy object per item: the token
// is read at every refresh and every pass, and each proxy costs the session
// bus several calls.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_name.hpp"

namespace pellcove {
namespace {

const SecretSchema& device_token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.pellcove.desktop.DeviceToken";
    // Match the attributes only, whoever stored the item.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

constexpr const char* kLabel = "Pellcove Desktop device token";

// Calls of the store, one after another, on a thread of its own that lives
// as long as the store. A thread per call would cost more than its start:
// GLib's session bus connection remembers every thread that ever sent a
// message on it (its last serial), for the life of the process.
class KeyringThread {
 public:
  KeyringThread() = default;
  KeyringThread(const KeyringThread&) = delete;
  KeyringThread& operator=(const KeyringThread&) = delete;

  // The thread ends once the call it runs, if any, returns; calls still
  // waiting are dropped, as their callers gave up on them.
  ~KeyringThread() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
    }
    queue_->ready.notify_one();
  }

  // Queues `job`; false when the thread could not be started.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->started) {
        try {
          std::thread([queue = queue_] { run(*queue); }).detach();
        } catch (const std::system_error&) {
          return false;
        }
        queue_->started = true;
      }
      queue_->jobs.push_back(std::move(job));
    }
    queue_->ready.notify_one();
    return true;
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool started = false;
    bool closed = false;
  };

  static void run(Queue& queue) {
    name_this_thread("keyring");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(queue.mutex);
        queue.ready.wait(lock, [&] { return queue.closed || !queue.jobs.empty(); });
        if (queue.closed) return;
        job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // Its caller waits out its limit and reports a failure.
      }
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// Runs `work` on the store's thread and waits at most `limit` for it. When
// the time runs out the work is cancelled and left to finish on its own;
// everything it touches is owned by the job.
template <class R>
std::optional<R> run_bounded(KeyringThread& thread, std::chrono::milliseconds limit,
                             std::function<R(GCancellable*)> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<R> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  const bool posted = thread.post([shared, work = std::move(work)] {
    R result = work(shared->cancellable);
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
    }
    shared->done.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return std::nullopt;
  }
  return std::move(shared->result);
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() { g_clear_error(&error); }
};

// Whether `service` still speaks to the process that owns the Secret
// Service's name now.
bool same_owner(SecretService* service, GCancellable* cancellable) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GErrorHolder e;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &e.error);
  if (!reply) return false;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  gchar* known = g_dbus_proxy_get_name_owner(proxy);
  const bool same = known && owner && std::string_view(known) == owner;
  g_free(known);
  g_variant_unref(reply);
  return same;
}

// The shared proxy of the Secret Service, with a session for secrets. A
// keyring daemon that restarted (and came back locked) is another process:
// the shared proxy would go on naming the one that ended, as its watch of the
// name needs a main loop that these threads do not run, so it is made anew.
SecretService* service_proxy(GCancellable* cancellable) {
  GErrorHolder e;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &e.error);
  if (!service || same_owner(service, cancellable)) return service;
  g_object_unref(service);
  secret_service_disconnect();
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &e.error);
}

GHashTable* token_attributes() {
  return secret_attributes_build(&device_token_schema(), "service", std::string(kCredentialService).c_str(),
                                 "username", std::string(kCredentialUser).c_str(), nullptr);
}

// The matching items; nothing when the search itself failed.
std::optional<GList*> search(SecretService* service, SecretSearchFlags flags, GCancellable* cancellable) {
  GHashTable* attributes = token_attributes();
  GErrorHolder e;
  GList* items = secret_service_search_sync(service, &device_token_schema(), attributes, flags, cancellable,
                                            &e.error);
  g_hash_table_unref(attributes);
  if (e.error) {
    g_list_free_full(items, g_object_unref);
    return std::nullopt;
  }
  return items;
}

using Status = CredentialStore::Status;
using ReadResult = CredentialStore::ReadResult;

// The secret of the item at `path`, or nothing (no answer, or the item is
// locked). Asked with the service's GetSecrets method and decoded by
// libsecret: libsecret's own call for one item's secret
// (secret_service_get_secret_for_dbus_path_sync, in 0.20.5) keeps a
// reference to every reply it receives, about 1.3 KB a read for the life of
// the process, and the token is read at every pass and every refresh.
SecretValue* item_secret(SecretService* service, const gchar* path, GCancellable* cancellable) {
  GErrorHolder e;
  if (!secret_service_get_session_dbus_path(service) &&
      !secret_service_ensure_session_sync(service, cancellable, &e.error)) {
    return nullptr;
  }
  const gchar* paths[] = {path, nullptr};
  GVariant* reply = g_dbus_proxy_call_sync(
      G_DBUS_PROXY(service), "GetSecrets",
      g_variant_new("(^aoo)", paths, secret_service_get_session_dbus_path(service)),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &e.error);
  if (!reply) return nullptr;
  GVariant* secrets = g_variant_get_child_value(reply, 0);
  SecretValue* value = nullptr;
  if (GVariant* secret = g_variant_lookup_value(secrets, path, G_VARIANT_TYPE("(oayays)"))) {
    value = secret_service_decode_dbus_secret(service, secret);
    g_variant_unref(secret);
  }
  g_variant_unref(secrets);
  g_variant_unref(reply);
  return value;
}

// The items holding a device token, unlocked and locked; nothing when the
// service could not tell. Nothing is unlocked here: a locked keyring is left
// locked, with no prompt; only ask_unlock prompts.
struct TokenItems {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

std::optional<TokenItems> token_items(SecretService* service, GCancellable* cancellable) {
  GHashTable* attributes = token_attributes();
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GErrorHolder e;
  const bool searched = secret_service_search_for_dbus_paths_sync(
      service, &device_token_schema(), attributes, cancellable, &unlocked, &locked, &e.error);
  g_hash_table_unref(attributes);
  std::optional<TokenItems> items;
  if (searched) {
    items.emplace();
    for (gchar** path = unlocked; path && *path; ++path) items->unlocked.emplace_back(*path);
    for (gchar** path = locked; path && *path; ++path) items->locked.emplace_back(*path);
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  return items;
}

ReadResult read_now(GCancellable* cancellable) {
  SecretService* service = service_proxy(cancellable);
  if (!service) return {Status::failure, {}};
  const auto items = token_items(service, cancellable);
  ReadResult result{Status::failure, {}};
  if (items && !items->unlocked.empty()) {
    if (SecretValue* value = item_secret(service, items->unlocked.front().c_str(), cancellable)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string token(bytes, length);
      if (utf16_length(token)) result = {Status::ok, std::move(token)};
      secret_value_unref(value);
    }
  } else if (items) {
    result = {items->locked.empty() ? Status::not_found : Status::locked, {}};
  }
  g_object_unref(service);
  return result;
}

// The path of the collection a new token goes to (the default one), or
// nothing when there is none or the service did not answer.
std::optional<std::string> default_collection(SecretService* service, GCancellable* cancellable) {
  GErrorHolder e;
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "ReadAlias",
                                           g_variant_new("(s)", SECRET_COLLECTION_DEFAULT),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &e.error);
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::optional<std::string> result;
  if (path && std::string_view(path) != "/") result = path;
  g_variant_unref(reply);
  return result;
}

// Whether the collection at `path` is locked, asked anew: the proxies'
// cached properties are only refreshed by a main loop, which these threads
// do not run.
std::optional<bool> collection_locked(SecretService* service, const std::string& path,
                                      GCancellable* cancellable) {
  GErrorHolder e;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
      path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &e.error);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> locked;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

Status writable_in(SecretService* service, GCancellable* cancellable) {
  auto collection = default_collection(service, cancellable);
  if (!collection) return Status::failure;
  auto locked = collection_locked(service, *collection, cancellable);
  if (!locked) return Status::failure;
  return *locked ? Status::locked : Status::ok;
}

Status writable_now(GCancellable* cancellable) {
  SecretService* service = service_proxy(cancellable);
  if (!service) return Status::failure;
  const Status status = writable_in(service, cancellable);
  g_object_unref(service);
  return status;
}

// What must be unlocked: the locked items holding a token and, to pair, the
// collection a new one goes to. Empty when nothing is locked; nothing when
// the service could not tell.
std::optional<std::vector<std::string>> locked_paths(SecretService* service, bool to_store,
                                                     GCancellable* cancellable) {
  auto items = token_items(service, cancellable);
  if (!items) return std::nullopt;
  std::vector<std::string> paths = std::move(items->locked);
  if (to_store) {
    auto collection = default_collection(service, cancellable);
    auto collection_is_locked =
        collection ? collection_locked(service, *collection, cancellable) : std::nullopt;
    if (!collection_is_locked) return std::nullopt;
    if (*collection_is_locked) paths.push_back(*collection);
  }
  return paths;
}

enum class Unlock { nothing_locked, unlocked, still_locked };

// Shows the desktop's unlock prompt for what is locked and waits for the
// user's answer.
Unlock unlock_now(bool to_store, GCancellable* cancellable) {
  SecretService* service = service_proxy(cancellable);
  if (!service) return Unlock::still_locked;
  Unlock outcome = Unlock::still_locked;
  if (auto paths = locked_paths(service, to_store, cancellable)) {
    if (paths->empty()) {
      outcome = Unlock::nothing_locked;
    } else {
      std::vector<const gchar*> list;
      for (const auto& path : *paths) list.push_back(path.c_str());
      list.push_back(nullptr);
      GErrorHolder e;
      gchar** done = nullptr;
      (void)secret_service_unlock_dbus_paths_sync(service, list.data(), cancellable, &done, &e.error);
      g_strfreev(done);
      // A dismissed prompt is no error to libsecret: what counts is what
      // stays locked.
      auto left = locked_paths(service, to_store, cancellable);
      if (left && left->empty()) outcome = Unlock::unlocked;
    }
  }
  g_object_unref(service);
  return outcome;
}

// An item stored by another tool carries no schema name, so the service does
// not replace it with ours; left beside the new token it could be read in
// its place. Every readable item holding another token goes.
void remove_other_tokens(SecretService* service, const std::string& token, GCancellable* cancellable) {
  auto items = search(service, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                      cancellable);
  if (!items) return;
  for (GList* node = *items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;  // locked: a read never sees it either
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    bool same = length == token.size() && std::equal(token.begin(), token.end(), bytes);
    secret_value_unref(value);
    GErrorHolder e;
    if (!same) secret_item_delete_sync(item, cancellable, &e.error);
  }
  g_list_free_full(*items, g_object_unref);
}

bool write_now(std::string token, GCancellable* cancellable) {
  bool stored = false;
  SecretService* service = service_proxy(cancellable);
  // A locked collection would have the service prompt while the command
  // waits; the caller asks for the unlock on its own instead.
  if (service && writable_in(service, cancellable) != Status::ok) {
    g_object_unref(service);
    service = nullptr;
  }
  if (service) {
    GHashTable* attributes = token_attributes();
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GErrorHolder e;
    stored = secret_service_store_sync(service, &device_token_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                       kLabel, value, cancellable, &e.error);
    if (stored) remove_other_tokens(service, token, cancellable);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(service);
  }
  OPENSSL_cleanse(token.data(), token.size());
  return stored;
}

Status remove_now(GCancellable* cancellable) {
  SecretService* service = service_proxy(cancellable);
  if (!service) return Status::failure;
  // Every matching item goes, so that no older copy can stand in for the
  // token. A locked one cannot go (the service refuses) and is reported.
  auto items = search(service, SECRET_SEARCH_ALL, cancellable);
  g_object_unref(service);
  if (!items) return Status::failure;
  if (!*items) return Status::not_found;
  Status status = Status::ok;
  bool locked = false;
  for (GList* node = *items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    GErrorHolder e;
    if (!secret_item_delete_sync(item, cancellable, &e.error)) status = Status::failure;
  }
  g_list_free_full(*items, g_object_unref);
  return locked ? Status::locked : status;
}

class SecretServiceStore final : public CredentialStore,
                                 public std::enable_shared_from_this<SecretServiceStore> {
 public:
  explicit SecretServiceStore(SecretServiceOptions options) : options_(options) {}

  ReadResult read() override {
    auto result = run_bounded<ReadResult>(reads_, options_.read_timeout, read_now);
    return result ? std::move(*result) : ReadResult{Status::failure, {}};
  }

  bool write(const std::string& token) override {
    auto units = utf16_length(token);
    if (!units || *units > kMaxTokenUnits) return false;
    auto stored = run_bounded<bool>(changes_, options_.write_timeout,
                                    [token](GCancellable* cancellable) mutable {
                                      return write_now(std::move(token), cancellable);
                                    });
    return stored.value_or(false);
  }

  Status remove() override {
    return run_bounded<Status>(changes_, options_.read_timeout, remove_now).value_or(Status::failure);
  }

  Status writable() override {
    return run_bounded<Status>(reads_, options_.read_timeout, writable_now).value_or(Status::failure);
  }

  void ask_unlock(UnlockAsk why) override {
    if (!prompts_.start(why)) return;
    // The prompt waits for the user on a thread of its own, unbounded: a
    // prompt withdrawn while it shows ends gnome-keyring's daemon (42.1),
    // taking the user's unlocked keyrings with it. The caller returns at once.
    const bool to_store = why == UnlockAsk::to_pair;
    const bool posted = unlocks_.post([self = shared_from_this(), to_store] {
      Unlock outcome = Unlock::still_locked;
      try {
        outcome = unlock_now(to_store, nullptr);
      } catch (...) {
      }
      self->prompts_.finish(outcome != Unlock::still_locked);
      // Only an unlock the user just gave changes what the program can do.
      if (outcome == Unlock::unlocked) self->tell_unlocked();
    });
    if (!posted) prompts_.finish(false);
  }

  void on_unlocked(std::function<void()> listener) override {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
  }

 private:
  void tell_unlocked() {
    std::function<void()> listener;
    {
      std::lock_guard lock(listener_mutex_);
      listener = listener_;
    }
    if (!listener) return;
    try {
      listener();
    } catch (...) {
    }
  }

  SecretServiceOptions options_;
  // Reads never wait behind a write, and nothing waits behind a prompt that
  // waits for the user.
  KeyringThread reads_;
  KeyringThread changes_;
  KeyringThread unlocks_;
  UnlockPrompts prompts_;
  std::mutex listener_mutex_;
  std::function<void()> listener_;
};

}  // namespace

std::optional<std::size_t> utf16_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  return static_cast<std::size_t>(length);
}

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return make_secret_service_store(SecretServiceOptions{});
}

std::shared_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options) {
  return std::make_shared<SecretServiceStore>(options);
}

}  // namespace pellcove
