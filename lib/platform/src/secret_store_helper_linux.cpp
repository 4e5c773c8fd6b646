// The helper's side of the Secret Service store (secret_store_helper.h): libsecret
// through a table of the few entry points it calls, loaded here and nowhere else.
// libsecret's headers give the types and each entry point's exact type.
#include <libsecret/secret.h>

#include <memory>

#include "platform/loaded_library.h"
#include "secret_store_helper.h"

namespace platform::secret_helper {
namespace {

constexpr const char* kSecretLibrary = "libsecret-1.so.0";

// GLib's functions are found through libsecret, which links them.
struct SecretLibrary {
  decltype(&::secret_password_lookupv_sync) lookupv_sync;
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
};

// The table, or the reply that says why there is none.
std::optional<Reply> load(SecretLibrary& out) {
  LoadedLibrary library(kSecretLibrary);
  library.bind(out.lookupv_sync, "secret_password_lookupv_sync");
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
        if (found == nullptr) return Reply{Outcome::Nothing, {}};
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
  // Takes ownership of `error`. Errors of libsecret's own domain come from a service that
  // answered; everything else (no bus, no service on it, a dropped connection) means that
  // no secret store could be reached.
  Reply error_reply(GError* error) {
    Reply reply{error->domain == secret_.error_quark() ? Outcome::Failed : Outcome::Unavailable,
                error->message != nullptr ? error->message : "secret store error"};
    secret_.error_free(error);
    return reply;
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
