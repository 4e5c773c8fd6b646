// The helper's side of the Secret Service store (secret_store_helper.h): libsecret
// through a table of the few entry points it calls, loaded here and nowhere else.
// libsecret's headers give the types and each entry point's exact type.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/loaded_library.h"
#include "secret_store_helper.h"

namespace platform::secret_helper {
namespace {

constexpr const char* kSecretLibrary = "libsecret-1.so.0";
constexpr const char* kServiceName = "org.freedesktop.secrets";

// GLib's and GIO's functions are found through libsecret, which links them.
struct SecretLibrary {
  decltype(&::secret_password_lookupv_sync) lookupv_sync;
  decltype(&::secret_password_searchv_sync) searchv_sync;
  decltype(&::secret_password_storev_sync) storev_sync;
  decltype(&::secret_password_clearv_sync) clearv_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::secret_error_get_quark) error_quark;
  decltype(&::g_hash_table_new) hash_table_new;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_error_free) error_free;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
  decltype(&::g_get_user_runtime_dir) user_runtime_dir;
  decltype(&::g_bus_get_sync) bus_get_sync;
  decltype(&::g_dbus_connection_call_sync) connection_call_sync;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_unref) variant_unref;
};

// The table, or the reply that says why there is none.
std::optional<Reply> load(SecretLibrary& out) {
  LoadedLibrary library(kSecretLibrary);
  library.bind(out.lookupv_sync, "secret_password_lookupv_sync");
  library.bind(out.searchv_sync, "secret_password_searchv_sync");
  library.bind(out.storev_sync, "secret_password_storev_sync");
  library.bind(out.clearv_sync, "secret_password_clearv_sync");
  library.bind(out.password_free, "secret_password_free");
  library.bind(out.error_quark, "secret_error_get_quark");
  library.bind(out.hash_table_new, "g_hash_table_new");
  library.bind(out.hash_table_insert, "g_hash_table_insert");
  library.bind(out.hash_table_unref, "g_hash_table_unref");
  library.bind(out.str_hash, "g_str_hash");
  library.bind(out.str_equal, "g_str_equal");
  library.bind(out.error_free, "g_error_free");
  library.bind(out.list_free_full, "g_list_free_full");
  library.bind(out.object_unref, "g_object_unref");
  library.bind(out.free, "g_free");
  library.bind(out.user_runtime_dir, "g_get_user_runtime_dir");
  library.bind(out.bus_get_sync, "g_bus_get_sync");
  library.bind(out.connection_call_sync, "g_dbus_connection_call_sync");
  library.bind(out.variant_new, "g_variant_new");
  library.bind(out.variant_get, "g_variant_get");
  library.bind(out.variant_unref, "g_variant_unref");
  if (auto why = library.problem()) {
    return Reply{Outcome::Unavailable, "cannot use the secret store library: " + *why};
  }
  return std::nullopt;
}

const SecretSchema* password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.vorncompute.Desktop.Password";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "config";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

class Call {
 public:
  explicit Call(const SecretLibrary& secret) : secret_(secret) {}

  Reply answer(const Request& request) {
    // The item's attribute table borrows the name.
    std::unique_ptr<GHashTable, decltype(secret_.hash_table_unref)> attributes(
        secret_.hash_table_new(secret_.str_hash, secret_.str_equal), secret_.hash_table_unref);
    secret_.hash_table_insert(attributes.get(), const_cast<char*>("config"),
                              const_cast<char*>(request.name.c_str()));
    GError* error = nullptr;
    switch (request.operation) {
      case Operation::Lookup: {
        gchar* found = secret_.lookupv_sync(password_schema(), attributes.get(), nullptr, &error);
        if (error != nullptr) return error_reply(error);
        if (found == nullptr) return nothing_found(attributes.get());
        Reply reply{Outcome::Found, found};
        secret_.password_free(found);
        return reply;
      }
      case Operation::Store: {
        const std::string label = "Vorn Compute " + request.name + " password";
        secret_.storev_sync(password_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                            label.c_str(), request.secret.c_str(), nullptr, &error);
        break;
      }
      case Operation::Clear:
        secret_.clearv_sync(password_schema(), attributes.get(), nullptr, &error);
        break;
    }
    if (error != nullptr) return error_reply(error);
    return Reply{Outcome::Done, {}};
  }

 private:
  // A lookup that found nothing: a store that keeps the password in a collection it did
  // not unlock (a locked keyring, a prompt that was refused or could not be shown) says
  // nothing either, and that is its refusal, not the lack of a password.
  Reply nothing_found(GHashTable* attributes) {
    GError* error = nullptr;
    GList* items =
        secret_.searchv_sync(password_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) return error_reply(error);
    if (items == nullptr) return Reply{Outcome::Nothing, {}};
    secret_.list_free_full(items, secret_.object_unref);
    return Reply{Outcome::Failed, "the secret store keeps the password locked"};
  }

  // Takes ownership of `error`. Errors of libsecret's own domain come from a service that
  // answered. For any other the bus tells whether there is a store at all (error_outside).
  Reply error_reply(GError* error) {
    std::string message = error->message != nullptr ? error->message : "secret store error";
    const bool own = error->domain == secret_.error_quark();
    secret_.error_free(error);
    if (own) return Reply{Outcome::Failed, std::move(message)};
    return Reply{error_outside(), std::move(message)};
  }

  // No store on this machine is what the bus says: no session bus configured, or none
  // that owns the secret service's name or can start a service that does. Anything else
  // (a configured bus that cannot be reached, a dropped connection, no reply, a service
  // that failed to start or answered with an error of the bus's) says nothing of what the
  // store holds.
  Outcome error_outside() {
    GError* error = nullptr;
    GDBusConnection* bus = secret_.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      if (error != nullptr) secret_.error_free(error);
      return session_bus_configured() ? Outcome::NoAnswer : Outcome::Unavailable;
    }
    std::optional<bool> owned = bus_says(bus, "NameHasOwner");
    std::optional<bool> startable;
    if (owned && !*owned) startable = bus_says(bus, "ListActivatableNames");
    secret_.object_unref(bus);
    return owned && !*owned && startable && !*startable ? Outcome::Unavailable : Outcome::NoAnswer;
  }

  // Where GDBus looks for the session bus: the address the environment gives, else the
  // socket in the user's runtime folder (else it tries to start one for the X display,
  // which is no configured bus when it fails).
  bool session_bus_configured() const {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return *address != '\0';
    const std::string socket = std::string(secret_.user_runtime_dir()) + "/bus";
    struct stat st {};
    return ::stat(socket.c_str(), &st) == 0;
  }

  // What the bus answers about the secret service's name: whether it has an owner
  // ("NameHasOwner"), or whether a service file can start one ("ListActivatableNames");
  // none when it does not answer.
  std::optional<bool> bus_says(GDBusConnection* bus, const char* method) {
    const bool owner = std::string_view(method) == "NameHasOwner";
    GVariant* parameters = owner ? secret_.variant_new("(s)", kServiceName) : nullptr;
    // A type string is its GVariantType: G_VARIANT_TYPE without its debug check.
    const auto* reply_type = reinterpret_cast<const GVariantType*>(owner ? "(b)" : "(as)");
    GError* error = nullptr;
    GVariant* reply = secret_.connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      if (error != nullptr) secret_.error_free(error);
      return std::nullopt;
    }
    bool yes = false;
    if (owner) {
      gboolean has = FALSE;
      secret_.variant_get(reply, "(b)", &has);
      yes = has != FALSE;
    } else {
      const gchar** names = nullptr;
      secret_.variant_get(reply, "(^a&s)", &names);
      for (const gchar** name = names; name != nullptr && *name != nullptr; ++name) {
        if (std::string_view(*name) == kServiceName) yes = true;
      }
      secret_.free(names);
    }
    secret_.variant_unref(reply);
    return yes;
  }

  const SecretLibrary& secret_;
};

}  // namespace

int serve(int fd) {
  if (!send_all(fd, kGreeting)) return 1;
  const Received received = receive(fd, 1 + 2 * (4 + kMaxField) + 1);
  std::optional<Request> request;
  if (received.ended) request = decode_request(received.bytes);
  if (!request) return 1;
  SecretLibrary secret{};
  std::optional<Reply> reply = load(secret);
  if (!reply) reply = Call(secret).answer(*request);
  return send_all(fd, encode(*reply)) ? 0 : 1;
}

}  // namespace platform::secret_helper
