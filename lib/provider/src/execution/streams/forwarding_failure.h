// How a forwarding between a process and its job's bucket fails, and how its outcome reads
// in the log.
#pragma once

#include <string>
#include <string_view>

#include "base/join_error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "engine/stream.h"
#include "provider/error.h"
#include "vornlib/client.h"

namespace provider::execution {

// Whether a forwarder's failure left a key of the job incomplete: a piece or an end mark
// not delivered (or that may not have arrived), "#stdin" broken off before its end, or the
// engine's output stream failed before its end.
// The forwarders give exactly these failures as JobExecutionError, naming the key (or the
// engine's stream), and log them at ERROR; wherever a forwarding runs, such a failure
// fails the command, for the job's data is not what the container made of its whole input.
bool loses_job_data(const ProviderError& failure);

// The failure of a forwarding of `stream` that ended with `failure`: `failure` itself when
// it left a key incomplete (`loses_job_data`); any other (an error of its own, an
// exception, a cancellation) as JobExecutionError "{stream} failed: {error}", logged at
// ERROR: the command cannot tell what of the stream arrived.
struct ForwardingFailed {
  ProviderError operator()(std::string_view stream, const ProviderError& failure) const;
  ProviderError operator()(std::string_view stream, const base::JoinError& failure) const;
};

// The forwarding tasks of one start, a container's or an exec's, each named for the stream
// it forwards: joined, a task that failed in any way fails the command naming its stream.
using ForwardingTasks = base::TaskGroup<ProviderError, ForwardingFailed>;

// A key of the job left incomplete, as `text` tells: logged at ERROR, and the failure that
// `loses_job_data` tells.
ProviderError output_lost(std::string text);

// The failure of a stream that failed before its end with `error`, logged at ERROR.
ProviderError stream_failed(std::string_view stream, const engine::EngineError& error);

// The failure of "#stdin" broken off before its end by `error`; the caller logs it.
ProviderError stdin_broke_off(const vornlib::HttpError& error);

// A forwarding's outcome as its "finished with" log line shows it: "Ok(())" or
// "Err({:?})".
std::string forwarding_outcome_text(const base::Result<void, ProviderError>& outcome);

}  // namespace provider::execution
