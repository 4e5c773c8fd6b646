#include "config_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "all_configs_log.h"
#include "base/log.h"

namespace config::all_configs {

namespace asio = boost::asio;

struct ConfigWatch::Shared {
  enum class Mode {
    Unset,     // no look has set the watch up yet
    Watching,  // notices call for the looks
    Falling,   // no notice can be had: a look once per interval
  };

  explicit Shared(const Context& context)
      : make_watch(context.path_watch),
        interval(context.look_interval),
        clock(context.clock != nullptr ? *context.clock : base::real_clock()) {}

  // Whether notices are to be read, under `mutex`.
  bool watching() const { return mode == Mode::Watching; }

  void fall_back(std::string_view why) {
    {
      std::lock_guard lock(mutex);
      if (mode == Mode::Falling) return;
      mode = Mode::Falling;
    }
    VORN_WARN(kAllConfigsLog,
              "Changes of the configuration files cannot be watched: {}; their times are looked "
              "at every {} ms instead",
              why, interval.count());
  }

  const std::function<base::Result<std::unique_ptr<platform::PathWatch>, platform::WatchError>()>
      make_watch;
  const std::chrono::milliseconds interval;
  base::Clock& clock;

  std::mutex mutex;
  Mode mode = Mode::Unset;
  // Made by the first set-up and kept from then on, so that the reader may use it
  // without the mutex once it has seen the mode Watching.
  std::unique_ptr<platform::PathWatch> watch;
  bool notice = false;   // a notice has come since the last look began
  bool reading = false;  // a reader waits for notices
  std::optional<base::Clock::SteadyTime> last_look;
};

// The reading of notices: a copy of the watch's descriptor in the run time's reactor. It
// lives in the handler that waits, so that it ends with its run time (whose end destroys
// the handler) or when the store is gone.
struct ConfigWatch::Reader {
  Reader(std::weak_ptr<Shared> shared, const asio::any_io_executor& events)
      : shared(std::move(shared)), descriptor(events) {}
  ~Reader() {
    auto alive = shared.lock();
    if (!alive) return;
    std::lock_guard lock(alive->mutex);
    alive->reading = false;
    // Notices may have come that nobody read.
    alive->notice = true;
  }

  std::weak_ptr<Shared> shared;
  asio::posix::stream_descriptor descriptor;
};

ConfigWatch::ConfigWatch(const Context& context) : shared_(std::make_shared<Shared>(context)) {}

ConfigWatch::~ConfigWatch() = default;

bool ConfigWatch::begin_look(bool wanted) {
  std::lock_guard lock(shared_->mutex);
  bool due = wanted || shared_->mode == Shared::Mode::Unset || shared_->notice;
  if (shared_->mode == Shared::Mode::Falling) {
    const auto now = shared_->clock.now();
    due = due || !shared_->last_look || now - *shared_->last_look >= shared_->interval;
    if (due) shared_->last_look = now;
  }
  if (due) shared_->notice = false;
  return due;
}

void ConfigWatch::set_up(const std::vector<std::filesystem::path>& files) {
  platform::PathWatch* watch = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->mode == Shared::Mode::Falling) return;
    watch = shared_->watch.get();
  }
  if (watch == nullptr) {
    auto made = shared_->make_watch();
    if (!made) return fall_back(made.error().message());
    watch = made->get();
    std::lock_guard lock(shared_->mutex);
    shared_->watch = std::move(*made);
  }
  // Outside the lock: the path lookups may hang with the folder, and a poll meanwhile
  // must find the lock free.
  if (auto watched = watch->watch(files); !watched) return fall_back(watched.error().message());
  std::lock_guard lock(shared_->mutex);
  if (shared_->mode == Shared::Mode::Unset) shared_->mode = Shared::Mode::Watching;
}

void ConfigWatch::fall_back(std::string_view why) { shared_->fall_back(why); }

void ConfigWatch::read_on(const asio::any_io_executor& events) {
  int fd = -1;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->watching() || shared_->reading) return;
    fd = shared_->watch->descriptor();
    shared_->reading = true;
  }
  // A copy of its own: the reactor's descriptor is closed with its run time, which may
  // end before the watch does.
  auto reader = std::make_shared<Reader>(shared_, events);
  boost::system::error_code error;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error.assign(errno, boost::system::system_category());
  } else if (reader->descriptor.assign(copy, error); error) {
    ::close(copy);
  }
  if (error) {
    reader.reset();  // no longer reading
    return fall_back("its notices cannot be read: " + error.message());
  }
  wait_for_notices(std::move(reader));
  // What came between the set-up and now tells at once, for the look this poll may make.
  if (shared_->watch->take_changes()) {
    std::lock_guard lock(shared_->mutex);
    shared_->notice = true;
  }
}

void ConfigWatch::wait_for_notices(std::shared_ptr<Reader> reader) {
  Reader& waiting = *reader;
  waiting.descriptor.async_wait(
      asio::posix::descriptor_base::wait_read,
      [reader = std::move(reader)](const boost::system::error_code& error) mutable {
        auto shared = reader->shared.lock();
        if (!shared) return;
        if (error) {
          if (error != asio::error::operation_aborted) {
            shared->fall_back("its notices cannot be read: " + error.message());
          }
          return;
        }
        const bool changed = shared->watch->take_changes();
        {
          std::lock_guard lock(shared->mutex);
          if (!shared->watching()) return;
          shared->notice = shared->notice || changed;
        }
        wait_for_notices(std::move(reader));
      });
}

}  // namespace config::all_configs
