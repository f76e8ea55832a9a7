// The credential store on the freedesktop Secret Service, through libsecret's
// lower-level API so that more than one matching item can be told apart. A store that
// is not usable (no service on the bus, no default collection, a locked collection whose
// unlock prompt is dismissed, a service that does not answer in time) is reported as
// having no access, never waited for without end.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "credentials/credentials.hpp"
#include "reraduz_build.hpp"
#include "util/utf8.hpp"

namespace reraduz {
namespace {

// Items are matched by these two attributes alone, whoever wrote them, so entries
// written by other tools under the same address are found too.
const SecretSchema* schema() {
  static const std::string name = std::string(build::kAppId) + ".ProjectCredential";
  static const SecretSchema s = {name.c_str(),
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A list of SecretItem references, released with the list.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  explicit ItemList(GList* l) : list(l) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  size_t size() const { return g_list_length(list); }
  SecretItem* first() const { return list ? SECRET_ITEM(list->data) : nullptr; }
};

// Gives up on an operation the service has not finished within the limit: libsecret
// waits for D-Bus replies for 25 s each, and an unlock prompt may never be answered.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watcher_([this, limit] { watch(limit); }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    wake_.notify_all();
    watcher_.join();
  }
  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, limit, [this] { return finished_; }))
      return;
    expired_ = true;
    g_cancellable_cancel(cancellable_.get());
  }

  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watcher_;  // last: starts once the rest is set up
};

// "2 minutes", "90 seconds", "1 second", "250 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (count % 60000 == 0)
    return plural(count / 60000, "minute");
  if (count % 1000 == 0)
    return plural(count / 1000, "second");
  return std::to_string(count) + " ms";
}

// Maps a GLib error onto the failure classes.
StoreFailure failure_from(const GError* error) {
  const std::string message =
      error && error->message ? utf8_lossy(error->message) : "unknown error";
  if (!error)
    return StoreFailure::platform(message);
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return StoreFailure::no_access(message);
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return StoreFailure::no_entry();
      default:
        return StoreFailure::platform(message);
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return StoreFailure::no_access(message);
      default:
        return StoreFailure::platform(message);
    }
  }
  // A dismissed unlock prompt comes back as a cancellation.
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return StoreFailure::no_access(message);
  return StoreFailure::platform(message);
}

// Maps the failure to create an item in the default collection. The collection (the
// "default" alias, "login" on GNOME) missing means there is no store to keep keys in:
// gnome-keyring answers for an alias to a deleted collection that no object is at the
// path, libsecret for an alias that is not set that there is no such collection.
StoreFailure creation_failure(const GError* error) {
  const bool missing =
      error && ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
                (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                                                   error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)));
  if (missing) {
    return StoreFailure::no_access(
        "the Secret Service has no default collection to keep keys in (" +
        utf8_lossy(error->message ? error->message : "") + ")");
  }
  return failure_from(error);
}

// Unlocks one object (an item or a collection) through the service's Unlock call,
// showing its prompt and waiting for the answer until `cancellable` fires. A prompt given
// up on stays on the screen, so the user may still unlock and try again; it is not
// dismissed, since gnome-keyring 42 left the bus when asked to. libsecret's own prompting
// is not used: the 0.20 series never finishes a prompt it was asked to cancel, so a call
// that gave up would hang.
Status<StoreFailure> unlock(SecretService* service, const char* path, GCancellable* cancellable) {
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const char* name = "org.freedesktop.secrets";
  GError* raw = nullptr;
  const gchar* paths[] = {path, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
      g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1,
      cancellable, &raw);
  if (!reply) {
    ErrorPtr error(raw);
    return Err(failure_from(error.get()));
  }
  const gchar* prompt_path = nullptr;
  g_variant_get(reply, "(@ao&o)", nullptr, &prompt_path);
  const std::string prompt(prompt_path ? prompt_path : "/");
  g_variant_unref(reply);
  if (prompt == "/")
    return Ok();

  struct Wait {
    bool completed = false;
    bool dismissed = false;
  } wait;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint signal = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        gboolean dismissed = TRUE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
          g_variant_get(parameters, "(bv)", &dismissed, nullptr);
        w->completed = true;
        w->dismissed = dismissed;
      },
      &wait, nullptr);
  GSource* cancelled = g_cancellable_source_new(cancellable);
  g_source_set_callback(cancelled, G_SOURCE_FUNC(+[](gpointer) { return G_SOURCE_REMOVE; }),
                        nullptr, nullptr);
  g_source_attach(cancelled, context);
  g_dbus_connection_call(bus, name, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
                         g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
  while (!wait.completed && !g_cancellable_is_cancelled(cancellable))
    g_main_context_iteration(context, TRUE);
  g_dbus_connection_signal_unsubscribe(bus, signal);
  g_source_destroy(cancelled);
  g_source_unref(cancelled);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!wait.completed)
    return Err(StoreFailure::no_access("the keyring's unlock prompt was not answered"));
  if (wait.dismissed)
    return Err(
        StoreFailure::no_access("the keyring stayed locked: its unlock prompt was dismissed"));
  return Ok();
}

// Unlocks the item (nothing to do when it is unlocked already). The item's cached
// Locked property is not asked: it may predate a lock.
Status<StoreFailure> unlock_item(SecretService* service, SecretItem* item,
                                 GCancellable* cancellable) {
  return unlock(service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), cancellable);
}

// Unlocks the default collection, where new items go; its absence
// means there is no store to keep keys in.
Status<StoreFailure> unlock_default_collection(SecretService* service, GCancellable* cancellable) {
  GError* raw = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
  if (raw) {
    ErrorPtr error(raw);
    return Err(creation_failure(error.get()));
  }
  if (!collection) {
    return Err(StoreFailure::no_access(
        "the Secret Service has no default collection to keep keys in (no \"default\" alias)"));
  }
  return unlock(service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), cancellable);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds answer_limit) : limit_(answer_limit) {}

  Result<CredentialEntry, StoreFailure> open_entry(std::string_view service,
                                                   std::string_view account) override {
    for (auto [name, value] : {std::pair{"service", service}, std::pair{"account", account}}) {
      if (value.empty())
        return Err(StoreFailure::invalid(name, "it is empty"));
      if (value.find('\0') != std::string_view::npos) {
        return Err(StoreFailure::invalid(name, "it contains a NUL character"));
      }
      if (!is_valid_utf8(value))
        return Err(StoreFailure::invalid(name, "it is not UTF-8"));
    }
    return CredentialEntry{std::string(service), std::string(account)};
  }

  Status<StoreFailure> set_secret(const CredentialEntry& entry, std::string_view secret) override {
    Deadline deadline(limit_);
    auto done = set_within(entry, secret, deadline.cancellable());
    if (!done && deadline.expired())
      return Err(no_answer());
    return done;
  }

  Result<std::string, StoreFailure> get_secret(const CredentialEntry& entry) override {
    Deadline deadline(limit_);
    auto got = get_within(entry, deadline.cancellable());
    if (!got && deadline.expired())
      return Err(no_answer());
    return got;
  }

  Status<StoreFailure> delete_entry(const CredentialEntry& entry) override {
    Deadline deadline(limit_);
    auto done = delete_within(entry, deadline.cancellable());
    if (!done && deadline.expired())
      return Err(no_answer());
    return done;
  }

 private:
  StoreFailure no_answer() const {
    return StoreFailure::no_access(
        "the Secret Service (org.freedesktop.secrets) did not answer within " + limit_text(limit_));
  }

  Status<StoreFailure> set_within(const CredentialEntry& entry, std::string_view secret,
                                  GCancellable* cancellable) {
    auto match = find(entry, false, cancellable);
    if (!match)
      return Err(match.error());
    const ItemList& found = *match.value().items;

    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    SecretService* service = match.value().service.get();
    if (found.size() == 1) {
      if (auto open = unlock_item(service, found.first(), cancellable); !open)
        return Err(open.error());
      if (!secret_item_set_secret_sync(found.first(), value.get(), cancellable, &raw)) {
        ErrorPtr error(raw);
        return Err(failure_from(error.get()));
      }
      return Ok();
    }
    if (auto open = unlock_default_collection(service, cancellable); !open)
      return Err(open.error());
    TablePtr attributes = attributes_for(entry);
    const std::string label = std::string(build::kProductName) + " \u2014 " + entry.account;
    if (!secret_service_store_sync(service, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), cancellable, &raw)) {
      ErrorPtr error(raw);
      return Err(creation_failure(error.get()));
    }
    return Ok();
  }

  Result<std::string, StoreFailure> get_within(const CredentialEntry& entry,
                                               GCancellable* cancellable) {
    auto match = find(entry, true, cancellable);
    if (!match)
      return Err(match.error());
    const ItemList& found = *match.value().items;
    if (found.size() == 0)
      return Err(StoreFailure::no_entry());
    ValuePtr value(secret_item_get_secret(found.first()));
    if (!value) {
      // Not loaded with the search (it is locked): unlock it and ask for it.
      if (auto open = unlock_item(match.value().service.get(), found.first(), cancellable); !open)
        return Err(open.error());
      GError* raw = nullptr;
      if (!secret_item_load_secret_sync(found.first(), cancellable, &raw)) {
        ErrorPtr error(raw);
        return Err(failure_from(error.get()));
      }
      value.reset(secret_item_get_secret(found.first()));
      if (!value)
        return Err(StoreFailure::no_access("the item's secret could not be unlocked"));
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    std::string text(data ? data : "", data ? length : 0);
    if (!is_valid_utf8(text))
      return Err(StoreFailure::bad_encoding());
    return text;
  }

  Status<StoreFailure> delete_within(const CredentialEntry& entry, GCancellable* cancellable) {
    auto match = find(entry, false, cancellable);
    if (!match)
      return Err(match.error());
    const ItemList& found = *match.value().items;
    if (found.size() == 0)
      return Err(StoreFailure::no_entry());
    if (auto open = unlock_item(match.value().service.get(), found.first(), cancellable); !open)
      return Err(open.error());
    GError* raw = nullptr;
    if (!secret_item_delete_sync(found.first(), cancellable, &raw)) {
      ErrorPtr error(raw);
      return Err(failure_from(error.get()));
    }
    return Ok();
  }

  // The items stored under an entry's address (none or one) and the connection they
  // came through; more than one is an ambiguous entry.
  struct Match {
    ObjectPtr<SecretService> service;
    std::unique_ptr<ItemList> items;
  };

  static Result<Match, StoreFailure> find(const CredentialEntry& entry, bool load_secrets,
                                          GCancellable* cancellable) {
    auto service = connect(cancellable);
    if (!service)
      return Err(service.error());
    auto items = search(service.value().get(), entry, load_secrets, cancellable);
    if (!items)
      return Err(items.error());
    if (items.value()->size() > 1)
      return Err(ambiguous(*items.value()));
    return Match{std::move(service.value()), std::move(items.value())};
  }

  // The process-wide connection to the service with a transfer session open. Any
  // failure to get it means the store is not available.
  static Result<ObjectPtr<SecretService>, StoreFailure> connect(GCancellable* cancellable) {
    GError* raw = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
    if (!service) {
      ErrorPtr error(raw);
      return Err(StoreFailure::no_access(error && error->message
                                             ? utf8_lossy(error->message)
                                             : "the Secret Service could not be reached"));
    }
    return ObjectPtr<SecretService>(service);
  }

  static TablePtr attributes_for(const CredentialEntry& entry) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(entry.service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(entry.account.c_str()));
    return table;
  }

  static Result<std::unique_ptr<ItemList>, StoreFailure> search(SecretService* service,
                                                                const CredentialEntry& entry,
                                                                bool load_secrets,
                                                                GCancellable* cancellable) {
    TablePtr attributes = attributes_for(entry);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets)
      flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    GList* list =
        secret_service_search_sync(service, schema(), attributes.get(),
                                   static_cast<SecretSearchFlags>(flags), cancellable, &raw);
    if (raw) {
      ErrorPtr error(raw);
      g_list_free_full(list, g_object_unref);
      return Err(failure_from(error.get()));
    }
    return std::make_unique<ItemList>(list);
  }

  static StoreFailure ambiguous(const ItemList& found) {
    std::vector<std::string> names;
    for (GList* l = found.list; l; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      gchar* label = secret_item_get_label(item);
      const gchar* object_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      std::string name = utf8_lossy(label ? label : "");
      if (object_path)
        name += std::string(" (") + object_path + ")";
      g_free(label);
      names.push_back(std::move(name));
    }
    return StoreFailure::ambiguous(std::move(names));
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds answer_limit) {
  return std::make_shared<SecretServiceStore>(answer_limit);
}

}  // namespace reraduz
