#include "worker/client.h"

#include <cstdlib>
#include <string>

#include "base/blocking_job.h"
#include "base/log.h"
#include "base/timeout.h"
#include "config/all_configs.h"
#include "config/records.h"
#include "config/uuid.h"
#include "log_targets.h"
#include "provider/worker/worker.h"
#include "vornlib/api.h"

namespace provider::worker {

namespace asio = boost::asio;
using vornlib::messages::NodeStatus;

asio::awaitable<base::Result<void, vornlib::VornLibError>> set_node_status(NodeClient& client,
                                                                           NodeStatus status) {
  if (client.status == status) co_return base::Result<void, vornlib::VornLibError>();
  VORN_INFO(kClientLog, "Setting node status to {:?}", status);
  auto sent = co_await vornlib::update_node_status(client.session, client.node_id, status);
  if (!sent) co_return sent.error();
  client.status = status;
  co_return base::Result<void, vornlib::VornLibError>();
}

asio::awaitable<void> bring_node_offline(NodeClient client, base::Clock& clock,
                                         base::Clock::Duration limit) {
  // The HTTP client has no time limit of its own that fits a stop: a server that takes
  // the request and never answers must not hold the shut-down up.
  std::optional<base::Result<void, vornlib::VornLibError>> sent;
  if (client.status == NodeStatus::Offline) {
    sent.emplace();
  } else if (limit > base::Clock::Duration::zero()) {
    // Cut off: whatever the cancelled request handed back is no answer.
    auto limited = base::with_timeout(clock, limit, set_node_status(client, NodeStatus::Offline));
    sent = co_await std::move(limited);
  }
  if (!sent) {
    auto url =
        client.session.client.url_for("nodes/" + client.node_id.to_string() + "/update-status");
    VORN_ERROR(kClientLog, "Failed to bring node offline: {}",
               vornlib::VornLibError(vornlib::timed_out_error(std::move(url))).display());
  } else if (!*sent) {
    VORN_ERROR(kClientLog, "Failed to bring node offline: {}", sent->error().display());
  }
}

asio::awaitable<void> stop_client(WorkerClient client, base::Clock& clock,
                                  base::Clock::Duration limit) {
  if (auto* node = std::get_if<NodeClient>(&client)) {
    co_await bring_node_offline(std::move(*node), clock, limit);
  }
}

namespace {

// VORN_MACHINE_ID when set, else the machine's own id.
base::Result<base::Uuid, ProviderError> machine_id() {
  const char* value = std::getenv("VORN_MACHINE_ID");
  if (value == nullptr) return config::uuid::machine_uuid();
  auto parsed = base::Uuid::parse(value);
  if (!parsed) {
    // Uuid::parse accepts ASCII only, so a value that is not valid UTF-8 fails here too.
    return ProviderError::invalid_argument("VORN_MACHINE_ID is set but its value is not a UUID");
  }
  return *parsed;
}

}  // namespace

asio::awaitable<base::Result<Connected, ProviderError>> connect(WorkerClient client,
                                                                SharedWorker worker) {
  if (auto* node = std::get_if<NodeClient>(&client)) {
    co_return Connected{std::move(*node), std::nullopt};
  }
  auto& store = worker.config();
  std::string email;
  std::string password;
  std::optional<platform::SecretStoreError> unknown;
  {
    auto configs = co_await store.lock();
    store.reload_without_waiting(configs, base::blocking_pool(), worker.executor());
    const auto& entry = configs->credentials;
    email = config::override_email_from_env(entry.value);
    password = config::override_password_from_env(entry.value);
    if (entry.password_unknown() && !config::password_overridden_by_env()) {
      unknown = entry.owed->error;
    }
  }
  if (unknown) {
    // The empty text in its place is no password, and a sign-in with it can only fail:
    // the session tries again, by then with the store's answer.
    co_return ProviderError(base::IoError::other(
        "The secret store has not given the credentials password: " + unknown->message()));
  }
  if (email.empty() || password.empty()) {
    std::string path = "UNKNOWN";
    {
      auto configs = co_await store.lock();
      auto found =
          config::all_configs::config_file_path(configs->credentials.name, store.context());
      if (found) path = found->string();
    }
    VORN_ERROR(kClientLog, "Email or password is empty, please set them in the config file {}",
               path);
  }

  // The bare client of the handle is not used for the sign-in; it goes with the handle.
  vornlib::ApiClient fresh(worker.executor(), worker.server_address(), worker.settings().http);
  auto login = co_await base::until_stop(
      &worker.stop_signal(), base::StopAt::Grace,
      vornlib::login(std::move(fresh), std::move(email), std::move(password)));
  if (!login) co_return Connected{std::nullopt, std::move(client)};
  if (!*login) co_return ProviderError(login->error());
  vornlib::ApiSession session = std::move(**login);

  auto id = machine_id();
  if (!id) co_return id.error();
  VORN_INFO(kClientLog, "Registering node '{}'", id->to_string());
  auto registered = co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                              vornlib::register_node(session, *id));
  if (!registered) co_return Connected{std::nullopt, std::move(client)};
  if (!*registered) co_return ProviderError(registered->error());
  VORN_INFO(kClientLog, "Client version: {}", vornlib::client_version().to_string());
  co_return Connected{NodeClient(std::move(session), (*registered)->content.id), std::nullopt};
}

}  // namespace provider::worker
