// A container's output read again from its log (GET /containers/{id}/logs, not followed),
// into the OutputSink its attach stream was forwarded to, each key from the byte it had
// reached.
//
// The first reading starts at the log's start: the container never ran before, so the log
// holds this start's output only, and each key's bytes are placed by their count. Where a
// later reading is to follow, the log is read with its entries' times (timestamps=true),
// and the later reading resumes where the last one ended: at the time of each key's last
// entry taken (less an overlap), those before it and the first ones at it being the ones
// taken already. Where the times cannot
// place the entries (a terminal's raw log whose entries' ends cannot be told, a stream
// whose times go back), the log is read from its start again, without times.
//
//   LogPlace place;
//   auto end = co_await read_log_again(docker, container, tty, sink, place, true, keeping,
//                                      streams);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "engine/error.h"
#include "engine/finished_at.h"
#include "execution/streams/log_keeping.h"
#include "execution/streams/output_sink.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// Where the readings of a container's log have got to.
struct LogPlace {
  // Of each key: the time of the last entry taken, and how many of the key's entries have
  // that time up to it.
  struct Mark {
    engine::UtcInstant time;
    std::uint64_t count = 0;
  };
  std::array<std::optional<Mark>, OutputSink::kKeys> marks;
  // The entries' times place a reading (timestamps asked for, and resumed from).
  bool timed = true;
  // At most how many bytes the driver wrote for the entries read since the log's start.
  std::uint64_t written = 0;
  // Whether the next reading resumes.
  bool resumes() const;
};

// How a reading ended: at the log's end; broken off (what came before is sound); failed
// (an entry that cannot be read); the entries' places lost (read again from the start,
// without times); its bytes differ from those delivered where they meet; or it holds less
// than was delivered (a reading from the start), or lacks an entry taken before (one
// resumed); or, from the start, it came past what a rotating log keeps for certain
// (LogKeeping::whole_with), its last entry not taken. And whether it gave a key bytes
// past where it had got to.
struct LogReadingEnd {
  enum class How { Ended, BrokeOff, Failed, PlacesLost, Differs, HoldsLess, MayHaveDropped };
  How how = How::Ended;
  std::optional<engine::EngineError> error;
  bool gave_new = false;
};

// Reads the log of `container` (with a terminal: `tty`) once, from the log's start or
// resumed (`place`), each key's new bytes delivered into `sink`, gathered up to 64 KiB a
// delivery; `place` moves on, to where a next reading resumes if `resumable`. A reading
// that ends before the log's end leaves the rest unread: its connection is closed. The request is
// asked again while the engine cannot be reached (`streams`); its failure is the engine's error.
boost::asio::awaitable<base::Result<LogReadingEnd, engine::EngineError>> read_log_again(
    engine::Client& docker, const std::string& container, bool tty, OutputSink& sink,
    LogPlace& place, bool resumable, const LogKeeping& keeping, const StreamSettings& streams);

// "seconds.nanoseconds", as the engines read a log's since=.
std::string log_since(engine::UtcInstant time);

}  // namespace provider::execution
