#include "platform/keychain_secret_service.hpp"
#include "util/c_handle.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
namespace {

using util::CFree;
using GErrorPtr = std::unique_ptr<GError, CFree<&g_error_free>>;
using Attributes = std::unique_ptr<GHashTable, CFree<&g_hash_table_unref>>;
using ServicePtr = std::unique_ptr<SecretService, CFree<&g_object_unref>>;
// SecretValue keeps its bytes in non-pageable memory and wipes them on the
// last unref.
using ValuePtr = std::unique_ptr<SecretValue, CFree<&secret_value_unref>>;

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemList = std::unique_ptr<GList, CFree<&free_item_list>>;

using Kind = KeychainError::Kind;

const SecretSchema kSchema = {
    SecretServiceKeychain::kSchemaName,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// libsecret shares one SecretService per process and GDBus one bus
// connection; serialising our calls keeps reconnects (below) race-free.
std::mutex& call_mutex() {
  static std::mutex mu;
  return mu;
}

Kind classify(const GError& e) {
  if (e.domain == SECRET_ERROR) {
    // A locked collection that could not be unlocked (no prompter, or the
    // prompt was dismissed) leaves the store unusable for now.
    return e.code == SECRET_ERROR_IS_LOCKED ? Kind::Unavailable : Kind::Other;
  }
  if (e.domain == G_DBUS_ERROR) {
    switch (e.code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return Kind::Denied;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return Kind::Unavailable;
      default:
        return Kind::Other;
    }
  }
  if (e.domain == G_IO_ERROR) {
    switch (e.code) {
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_CANCELLED:  // we pass no cancellable: only a prompt gets cancelled
        return Kind::Denied;
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:  // bus socket path missing
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:  // also BROKEN_PIPE (same value)
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return Kind::Unavailable;
      default:
        break;
    }
  }
  if (e.domain == G_SPAWN_ERROR) return Kind::Unavailable;  // dbus-launch could not run
  // GDBus reports a missing session bus as a plain G_IO_ERROR_FAILED.
  if (e.message != nullptr && std::strstr(e.message, "Cannot autolaunch D-Bus") != nullptr) {
    return Kind::Unavailable;
  }
  return Kind::Other;
}

KeychainError to_error(const char* what, const GError* e, Kind kind) {
  std::string message = what;
  if (e != nullptr && e->message != nullptr) {
    message += ": ";
    message += e->message;
  }
  return KeychainError{kind, std::move(message)};
}

// Turns a failed libsecret call into our error. A lost connection is dropped
// from libsecret's cache so that the next call reconnects instead of reusing a
// proxy whose bus or daemon is gone.
KeychainError fail(const char* what, const GErrorPtr& e, std::optional<Kind> kind = std::nullopt) {
  if (!kind) kind = e ? classify(*e) : Kind::Other;
  if (*kind == Kind::Unavailable) secret_service_disconnect();
  if (e) g_dbus_error_strip_remote_error(e.get());  // "GDBus.Error:org.freedesktop...: " helps no reader
  return to_error(what, e.get(), *kind);
}

// gnome-keyring without a login keyring (first run on a headless machine)
// has no default collection; creating one needs a prompt, so nothing can be
// stored until a desktop session sets it up.
bool is_missing_default_collection(const GError& e) {
  return (e.domain == G_DBUS_ERROR &&
          (e.code == G_DBUS_ERROR_UNKNOWN_METHOD || e.code == G_DBUS_ERROR_UNKNOWN_OBJECT)) ||
         (e.domain == SECRET_ERROR && e.code == SECRET_ERROR_NO_SUCH_OBJECT);
}

util::Result<ServicePtr, KeychainError> connect() {
  GError* raw = nullptr;
  // No OPEN_SESSION here: exists() never needs the transfer session, and the
  // other calls open it on demand.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  GErrorPtr e(raw);
  if (!service) {
    // Whatever stops us from getting the proxy, the store is out of reach.
    secret_service_disconnect();
    return util::err(to_error("cannot reach the Secret Service", e.get(), Kind::Unavailable));
  }
  return service;
}

KeychainError locked_error(const char* what) {
  return KeychainError{Kind::Unavailable, std::string(what) + ": the keyring is locked and could not be unlocked"};
}

Attributes make_attributes(std::string_view service, std::string_view account) {
  Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attrs.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return attrs;
}

std::string make_label(std::string_view service, std::string_view account) {
  std::string label = "Kavo Velto: ";
  label.append(account);
  label += " (";
  label.append(service);
  label += ")";
  return label;
}

}  // namespace

util::Result<std::optional<std::string>, KeychainError> SecretServiceKeychain::read(std::string_view service,
                                                                                    std::string_view account) {
  if (auto ok = check_item_name(service, account); !ok) return util::err(ok.error());
  std::lock_guard lock(call_mutex());
  auto conn = connect();
  if (!conn) return util::err(std::move(conn).error());

  // Not secret_service_lookup_sync: when the unlock prompt fails it answers
  // "no such item" for an item that is merely locked. Searching ourselves
  // tells the two apart.
  Attributes attrs = make_attributes(service, account);
  GError* raw = nullptr;
  ItemList items(secret_service_search_sync(
      conn->get(), &kSchema, attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw));
  GErrorPtr e(raw);
  if (e) return util::err(fail("read secret", e));
  if (!items) return std::optional<std::string>();
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) return util::err(locked_error("read secret"));
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return util::err(KeychainError{Kind::Other, "read secret: the Secret Service sent no secret"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::in_place, bytes, length);
}

util::Result<void, KeychainError> SecretServiceKeychain::write(std::string_view service, std::string_view account,
                                                               std::string_view secret) {
  if (auto ok = check_item_name(service, account); !ok) return ok;
  std::lock_guard lock(call_mutex());
  auto conn = connect();
  if (!conn) return util::err(std::move(conn).error());

  Attributes attrs = make_attributes(service, account);
  // Passed with its length so that a secret holding NUL bytes is kept whole;
  // secret_value_new copies it into wiped, non-pageable memory.
  static const char kEmpty[] = "";
  ValuePtr value(
      secret_value_new(secret.empty() ? kEmpty : secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = make_label(service, account);
  GError* raw = nullptr;
  // The Secret Service replaces an item with the same attributes in place.
  gboolean stored = secret_service_store_sync(conn->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value.get(), nullptr, &raw);
  GErrorPtr e(raw);
  if (!stored) {
    return util::err(fail("store secret", e,
                          e && is_missing_default_collection(*e) ? std::optional(Kind::Unavailable) : std::nullopt));
  }
  return {};
}

util::Result<void, KeychainError> SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  if (auto ok = check_item_name(service, account); !ok) return ok;
  std::lock_guard lock(call_mutex());
  auto conn = connect();
  if (!conn) return util::err(std::move(conn).error());

  // Not secret_service_clear_sync: it skips items it could not unlock and
  // still reports success, so a secret would stay behind unnoticed.
  Attributes attrs = make_attributes(service, account);
  GError* raw = nullptr;
  ItemList items(secret_service_search_sync(conn->get(), &kSchema, attrs.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &raw));
  GErrorPtr e(raw);
  if (e) return util::err(fail("delete secret", e));
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return util::err(locked_error("delete secret"));
  }
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw)) {
      GErrorPtr delete_error(raw);
      return util::err(fail("delete secret", delete_error));
    }
  }
  return {};
}

util::Result<bool, KeychainError> SecretServiceKeychain::exists(std::string_view service, std::string_view account) {
  if (auto ok = check_item_name(service, account); !ok) return util::err(ok.error());
  std::lock_guard lock(call_mutex());
  auto conn = connect();
  if (!conn) return util::err(std::move(conn).error());

  Attributes attrs = make_attributes(service, account);
  GError* raw = nullptr;
  // Neither SECRET_SEARCH_LOAD_SECRETS nor SECRET_SEARCH_UNLOCK: the search
  // returns items of locked collections too, without any prompt or decryption.
  ItemList items(secret_service_search_sync(conn->get(), &kSchema, attrs.get(), SECRET_SEARCH_NONE, nullptr, &raw));
  GErrorPtr e(raw);
  if (e) return util::err(fail("search keychain", e));
  return items != nullptr;
}

std::shared_ptr<Keychain> make_default_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform
