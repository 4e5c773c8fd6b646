#include <libsecret/secret.h>

#include <memory>

#include "platform/secret_store.h"

namespace platform {

void SecretStoreError::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct(kind_ == Kind::Unavailable ? "Unavailable" : "Failed")
      .field("message", message_)
      .finish();
}

void throw_exception_from_error(const SecretStoreError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

namespace {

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

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The attribute table of one item. It borrows `name`, which must outlive it.
Attributes attributes_of(const std::string& name) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("config"), const_cast<char*>(name.c_str()));
  return table;
}

// Takes ownership of `error`. Errors of libsecret's own domain come from a service that
// answered; everything else (no bus, no service on it, a dropped connection) means that
// no secret store could be reached.
SecretStoreError error_from(GError* error) {
  SecretStoreError::Kind kind = error->domain == SECRET_ERROR ? SecretStoreError::Kind::Failed
                                                              : SecretStoreError::Kind::Unavailable;
  SecretStoreError result(kind, error->message != nullptr ? error->message : "secret store error");
  g_error_free(error);
  return result;
}

class SecretServiceStore : public SecretStore {
 public:
  base::Result<std::optional<std::string>, SecretStoreError> lookup(
      std::string_view name) override {
    std::string key(name);
    auto attributes = attributes_of(key);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookupv_sync(password_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) return error_from(error);
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> result(secret);
    secret_password_free(secret);
    return result;
  }

  base::Result<void, SecretStoreError> store(std::string_view name,
                                             std::string_view secret) override {
    std::string key(name);
    std::string value(secret);
    std::string label = "Vorn Compute " + key + " password";
    auto attributes = attributes_of(key);
    GError* error = nullptr;
    secret_password_storev_sync(password_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.c_str(), nullptr, &error);
    if (error != nullptr) return error_from(error);
    return {};
  }

  base::Result<void, SecretStoreError> clear(std::string_view name) override {
    std::string key(name);
    auto attributes = attributes_of(key);
    GError* error = nullptr;
    secret_password_clearv_sync(password_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) return error_from(error);
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace platform
