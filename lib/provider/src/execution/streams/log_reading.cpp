#include "execution/streams/log_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "engine/api.h"
#include "engine/encoding.h"
#include "engine/log_entries.h"
#include "execution/engine_retry.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using End = LogReadingEnd;

// Of the log's frames, a line each, those that have arrived together go out as one
// delivery of up to this much per key.
constexpr std::size_t kGathered = 64 * 1024;

// How far a reading has got in one key.
struct KeyReading {
  // From the log's start: the key's bytes so far.
  std::uint64_t position = 0;
  // Resumed: the last bytes of the entries that were taken before, which end where the
  // key's delivered bytes end; and how many entries had the mark's time.
  std::string repeated;
  std::uint64_t at_mark = 0;
  // Resumed: the repeated entries were checked and new ones follow.
  bool joined = false;
  // The key's last entry so far and how many of its entries had its time.
  std::optional<engine::UtcInstant> last;
  std::uint64_t last_count = 0;
  // New bytes not yet delivered.
  std::string pending;
};

engine::UtcInstant minus(engine::UtcInstant time, std::chrono::nanoseconds by) {
  const auto since_epoch =
      std::chrono::seconds(time.seconds) + std::chrono::nanoseconds(time.nanos) - by;
  return engine::to_utc_instant(base::Clock::WallTime(
      std::chrono::duration_cast<base::Clock::WallTime::duration>(since_epoch)));
}

// Whether `repeated`, which ends where `kept` does, agrees with it as far as both reach.
bool agree_at_end(std::string_view repeated, std::string_view kept) {
  const std::size_t n = std::min(repeated.size(), kept.size());
  return repeated.substr(repeated.size() - n) == kept.substr(kept.size() - n);
}

class Reading {
 public:
  Reading(OutputSink& sink, LogPlace& place, const LogKeeping& keeping)
      : sink_(sink), place_(place), keeping_(keeping), resumed_(place.resumes()) {
    if (!resumed_) place_.written = 0;
  }

  bool resumed() const { return resumed_; }

  // Takes one entry of `key`; the end of the reading when it cannot go on.
  std::optional<End::How> take(std::size_t key, std::optional<engine::UtcInstant> time,
                               std::string_view bytes) {
    KeyReading& r = keys_[key];
    if (time) {
      // Each stream's entries are logged in the order of their times; where they go back
      // (the engine's clock was set back), no time places them.
      if (r.last && *time < *r.last) {
        place_.timed = false;
        return End::How::PlacesLost;
      }
      r.last_count = r.last && *time == *r.last ? r.last_count + 1 : 1;
      r.last = time;
    }
    if (!resumed_) return take_from_start(key, r, bytes);
    const auto& mark = place_.marks[key];
    bool repeat = false;
    if (mark && *time < mark->time) {
      repeat = true;
    } else if (mark && *time == mark->time) {
      repeat = ++r.at_mark <= mark->count;
    }
    if (repeat) {
      r.repeated.append(bytes);
      const std::size_t keep = sink_.kept(key).size();
      if (r.repeated.size() > keep) r.repeated.erase(0, r.repeated.size() - keep);
      return std::nullopt;
    }
    if (!r.joined) {
      if (auto lost = join(key, r)) return lost;
    }
    take_new(r, bytes);
    return std::nullopt;
  }

  bool ready_to_deliver(std::size_t key) const { return keys_[key].pending.size() >= kGathered; }

  asio::awaitable<void> deliver() {
    for (std::size_t key = 0; key < keys_.size(); ++key) {
      std::string bytes = std::move(keys_[key].pending);
      keys_[key].pending.clear();
      auto delivering = sink_.deliver(key, bytes);
      co_await std::move(delivering);
    }
  }

  // The reading's end: whether it came as far as what was taken before, for every key;
  // where the log's times place the next one.
  std::optional<End::How> finish() {
    for (std::size_t key = 0; key < keys_.size(); ++key) {
      if (!sink_.served(key)) continue;
      KeyReading& r = keys_[key];
      if (!resumed_) {
        if (r.position < sink_.delivered(key)) return End::How::HoldsLess;
      } else if (!r.joined) {
        if (auto lost = join(key, r)) return lost;
      }
    }
    if (place_.timed) {
      for (std::size_t key = 0; key < keys_.size(); ++key) {
        const KeyReading& r = keys_[key];
        if (r.last) place_.marks[key] = LogPlace::Mark{*r.last, r.last_count};
      }
    }
    return std::nullopt;
  }

  bool gave_new() const { return gave_new_; }

 private:
  std::optional<End::How> take_from_start(std::size_t key, KeyReading& r, std::string_view bytes) {
    place_.written += keeping_.written_size(bytes);
    // Past the bound the log may have dropped its start, and nothing of it is placed.
    if (!keeping_.whole_with(place_.written)) return End::How::MayHaveDropped;
    const std::uint64_t start = r.position;
    r.position += bytes.size();
    const std::uint64_t delivered = sink_.delivered(key);
    if (start < delivered) {
      const std::uint64_t repeated_end = std::min(delivered, r.position);
      const std::string_view kept = sink_.kept(key);
      const std::uint64_t kept_from = delivered - kept.size();
      const std::uint64_t from = std::max(start, kept_from);
      if (from < repeated_end && bytes.substr(from - start, repeated_end - from) !=
                                     kept.substr(from - kept_from, repeated_end - from)) {
        return End::How::Differs;
      }
      bytes.remove_prefix(repeated_end - start);
    }
    take_new(r, bytes);
    return std::nullopt;
  }

  // The first new entry of a resumed reading: the entries before it must end with those
  // taken before, the mark's included.
  std::optional<End::How> join(std::size_t key, KeyReading& r) {
    r.joined = true;
    const auto& mark = place_.marks[key];
    if (!mark) return std::nullopt;
    if (r.at_mark < mark->count) return End::How::HoldsLess;
    if (!agree_at_end(r.repeated, sink_.kept(key))) return End::How::Differs;
    return std::nullopt;
  }

  void take_new(KeyReading& r, std::string_view bytes) {
    if (bytes.empty()) return;
    if (resumed_) place_.written += keeping_.written_size(bytes);
    r.pending.append(bytes);
    gave_new_ = true;
  }

  OutputSink& sink_;
  LogPlace& place_;
  const LogKeeping& keeping_;
  const bool resumed_;
  std::array<KeyReading, OutputSink::kKeys> keys_;
  bool gave_new_ = false;
};

// The next entry: with times from a log read with timestamps, else each frame as it is.
struct Source {
  engine::FrameReader* frames = nullptr;
  engine::LogEntryReader* entries = nullptr;
  asio::awaitable<base::Result<std::optional<engine::LogEntry>, engine::EngineError>> next() {
    using R = base::Result<std::optional<engine::LogEntry>, engine::EngineError>;
    if (entries) co_return co_await entries->next();
    auto frame = co_await frames->next();
    if (!frame) co_return frame.error();
    if (!*frame) co_return R(std::nullopt);
    co_return R(engine::LogEntry{(*frame)->kind, {}, std::move((*frame)->payload)});
  }
  bool ready() const { return entries ? entries->entry_ready() : frames->frame_ready(); }
  bool bounds_lost() const { return entries && entries->bounds_lost(); }
};

}  // namespace

bool LogPlace::resumes() const {
  return timed &&
         std::any_of(marks.begin(), marks.end(), [](const auto& m) { return m.has_value(); });
}

std::string log_since(engine::UtcInstant time) {
  return fmt::format("{}.{:09}", time.seconds, time.nanos);
}

asio::awaitable<base::Result<LogReadingEnd, engine::EngineError>> read_log_again(
    engine::Client& docker, const std::string& container, bool tty, OutputSink& sink,
    LogPlace& place, bool resumable, const LogKeeping& keeping, const StreamSettings& streams) {
  Reading reading(sink, place, keeping);
  engine::Query query = {{"stdout", engine::flag_text(sink.stdout())},
                         {"stderr", engine::flag_text(sink.stderr())}};
  // The times cost the engine some 30 bytes an entry: asked for only where they place this
  // reading or the next.
  const bool timed = place.timed && (resumable || reading.resumed());
  if (timed) query.emplace_back("timestamps", "true");
  if (reading.resumed()) {
    std::optional<engine::UtcInstant> since;
    for (const auto& mark : place.marks) {
      if (mark && (!since || mark->time < *since)) since = mark->time;
    }
    const auto overlap = std::chrono::duration_cast<std::chrono::nanoseconds>(streams.log_overlap);
    query.emplace_back("since", log_since(minus(*since, overlap)));
  }
  auto asking = retrying_engine<engine::StreamResponse>(
      [&]() { return engine::container_logs(docker, container, query); }, streams);
  auto reply = co_await std::move(asking);
  if (!reply) co_return reply.error();

  engine::FrameReader frames(std::move(reply->body), tty, docker.settings().max_frame_size, true);
  std::optional<engine::LogEntryReader> entries;
  if (timed) entries.emplace(std::move(frames), tty, docker.settings().max_frame_size);
  Source source{timed ? nullptr : &frames, entries ? &*entries : nullptr};
  LogReadingEnd end;
  while (true) {
    auto entry = co_await source.next();
    if (!entry || !*entry) {
      auto delivering = reading.deliver();
      co_await std::move(delivering);
      end.gave_new = reading.gave_new();
      if (entry) {
        if (auto lost = reading.finish()) end.how = *lost;
        co_return end;
      }
      end.error = entry.error();
      if (source.bounds_lost()) {
        place.timed = false;
        end.how = End::How::PlacesLost;
      } else {
        end.how = entry.error().broke_off() ? End::How::BrokeOff : End::How::Failed;
      }
      co_return end;
    }
    auto key = OutputSink::key_of((*entry)->kind);
    if (!key || !sink.served(*key)) continue;
    std::optional<engine::UtcInstant> time;
    if (timed) time = (*entry)->time;
    if (auto stop = reading.take(*key, time, (*entry)->bytes)) {
      // What was taken before is sound; what this reading holds from here is not placed.
      if (*stop == End::How::PlacesLost) {
        auto delivering = reading.deliver();
        co_await std::move(delivering);
      }
      end.how = *stop;
      end.gave_new = reading.gave_new();
      co_return end;
    }
    if (reading.ready_to_deliver(*key) || !source.ready()) {
      auto delivering = reading.deliver();
      co_await std::move(delivering);
    }
  }
}

}  // namespace provider::execution
