// The process-wide store: the configurations behind their lock, and the reload before
// each poll made on the blocking pool when the files' notices call for it.
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/blocking_job.h"
#include "config/all_configs.h"
#include "config/directories.h"
#include "config_watch.h"
#include "platform/secret_store.h"
#include "reload.h"

namespace config::all_configs {

const Context& default_context() {
  static const std::shared_ptr<platform::SecretStore> secrets =
      platform::make_secret_service_store(secret_store_timeout_from_environment());
  static const Context context{directories::config_dir, secrets.get(),
                               std::make_shared<SecretRetry>(secret_retry_from_environment())};
  return context;
}

// The look at the files under way on the pool, and what it brought. The entries' change
// counts when it began tell which ones nothing has set since. The look runs before every
// queue poll, so it takes no copy of the values: only what telling a file due needs.
struct ConfigStore::PendingReload {
  explicit PendingReload(const Context& context) : context(context), watch(context) {}

  // Which files to look at, found once: the environment that places the folder does not
  // change while the process runs. Touched by the looks only, one at a time.
  const FileTexts& files() {
    if (!found) {
      FileTexts texts = file_texts(context);
      // A folder that cannot be used is asked again at the next look.
      if (!texts.credentials) {
        unusable = std::move(texts);
        return *unusable;
      }
      found = std::move(texts);
    }
    return *found;
  }

  // The look's first step: the notices set up for the files and the zone's, where they
  // can be placed; then the zone read, after the set-up, so that no change is missed.
  void watch_files() {
    const FileTexts& texts = files();
    if (!texts.credentials) {
      watch.fall_back(texts.credentials.error().display());
    } else {
      std::vector<std::filesystem::path> watched{*texts.credentials, *texts.docker_registry_auth,
                                                 *texts.schedule};
      if (context.zone_file) watched.push_back(*context.zone_file);
      watch.set_up(watched);
    }
    if (context.read_zone) context.read_zone();
  }

  const Context context;
  std::optional<FileTexts> found;
  std::optional<FileTexts> unusable;
  ConfigWatch watch;

  std::mutex mutex;
  bool under_way = false;
  std::uint64_t changes_before[3] = {};
  std::optional<Reloads> done;  // once the look has ended
};

ConfigStore::ConfigStore(Context context)
    : context_(std::move(context)),
      configs_(load_all_configs(context_)),
      pending_(std::make_shared<PendingReload>(context_)) {
  // With the files, off the run time's thread, so that its first conversion finds a zone
  // in force and reads none itself.
  if (context_.read_zone) context_.read_zone();
}

namespace {

// Whether the secret store is to be asked again for an entry (it owes the password, or has
// not taken the one in the file) and is due to be.
bool password_due(const AllConfigs& configs, const Context& context) {
  const bool waits = configs.credentials.waits_on_store() ||
                     configs.docker_registry_auth.waits_on_store() ||
                     configs.schedule.waits_on_store();
  return waits && (!context.retry || context.retry->due());
}

}  // namespace

void ConfigStore::reload_without_waiting(const Lock& held, boost::asio::thread_pool& pool,
                                         const boost::asio::any_io_executor& events) {
  AllConfigs& configs = *held;
  {
    std::lock_guard lock(pending_->mutex);
    if (pending_->under_way) {
      if (!pending_->done) return;
      Reloads& done = *pending_->done;
      const std::uint64_t* before = pending_->changes_before;
      take_loaded(configs.credentials, before[0], done.credentials);
      take_loaded(configs.docker_registry_auth, before[1], done.docker_registry_auth);
      take_loaded(configs.schedule, before[2], done.schedule);
      pending_->under_way = false;
      pending_->done.reset();
    }
    // Once the look that set the watch up has ended, its notices are read from now on.
    pending_->watch.read_on(events);
    if (!pending_->watch.begin_look(password_due(configs, context_))) return;
    pending_->under_way = true;
    pending_->changes_before[0] = configs.credentials.changes;
    pending_->changes_before[1] = configs.docker_registry_auth.changes;
    pending_->changes_before[2] = configs.schedule.changes;
  }
  // Even the look at the files' times is made on the pool: a folder on a hung network or
  // FUSE mount holds up a stat for as long as it hangs. The job owns what it touches: the
  // entries' looks and the state it hands its outcome to, which holds the context. The
  // context's secret store outlives it (the process's own, or a test's that waits for the
  // pool).
  base::post_blocking_job(pool, [pending = pending_, look = look_of(configs)] {
    pending->watch_files();
    Reloads reloads = reload_due_files(look, pending->files(), pending->context);
    std::lock_guard lock(pending->mutex);
    pending->done = std::move(reloads);
  });
}

boost::asio::awaitable<ConfigStore::Lock> ConfigStore::lock() {
  auto guard = mutex_.try_lock();
  if (!guard) guard = co_await mutex_.lock();
  co_return Lock(std::move(guard), &configs_);
}

ConfigStore::Lock ConfigStore::lock_blocking() { return Lock(mutex_.lock_blocking(), &configs_); }

ConfigStore& config_store() {
  static ConfigStore store(default_context());
  return store;
}

}  // namespace config::all_configs
