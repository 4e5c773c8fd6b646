// How the process-wide store learns that its files may have changed, so that a poll
// without a change neither asks the file system nor hands anything to the pool: the
// kernel's notices for the three files (platform/path_watch.h), read on the run time's
// own thread as they come. A notice is a hint: the look it calls for, on the pool, goes by
// the files' times as before. Where no notice can be had, the files are looked at once
// per interval instead, and one WARN says why.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "config/all_configs.h"

namespace config::all_configs {

// Thread safety: every member may be called from any thread; the comments name the
// thread each is meant for.
class ConfigWatch {
 public:
  // Takes the context's watch factory, interval and clock.
  explicit ConfigWatch(const Context& context);
  ConfigWatch(const ConfigWatch&) = delete;
  ConfigWatch& operator=(const ConfigWatch&) = delete;
  // Ends the reading of notices at the next one (the watch's removal sends one).
  ~ConfigWatch();

  // On the poll's thread: whether a look at the files is to begin now, because `wanted`,
  // or a notice has come since the last look began, or no watch has been set up yet, or,
  // without notices, the interval since the last look is over. When it is, the look
  // begins: a notice from now on calls for the next one, so a change made while a look
  // runs is not lost.
  bool begin_look(bool wanted);

  // On the pool, first thing in every look: sets the watch on `files` (again, as the
  // folder may have been removed, replaced or made since), so that the look that follows
  // sees what changed before the watch was there. Where no notice can be had, falls back
  // (fall_back).
  void set_up(const std::vector<std::filesystem::path>& files);

  // From now on the files are looked at once per interval, without notices, for `why`;
  // the first fall-back logs WARN.
  void fall_back(std::string_view why);

  // On the poll's thread: once the watch is set, reads its notices on `events`, the run
  // time's reactor, unless they are read already; those that came since the set-up are
  // read at once. A reading that ended with its run time starts again on the next one
  // given, the notices it may have missed taken as a change.
  void read_on(const boost::asio::any_io_executor& events);

 private:
  struct Shared;
  struct Reader;
  static void wait_for_notices(std::shared_ptr<Reader> reader);

  std::shared_ptr<Shared> shared_;
};

}  // namespace config::all_configs
