/*
 * Builds the ProviderError values that a failed forwarding between a process and its job's bucket
 * reports. `lost` logs its text at ERROR under the given target and wraps it as JobExecutionError;
 * `loses_job_data` recognises exactly that kind. This lets `ForwardingFailed` pass such failures
 * through unchanged and wrap every other failure once. `stdin_broke_off` builds the same kind
 * without logging.
 */
#include "execution/streams/forwarding_failure.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/walled.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// Shared path of `output_lost` and `stream_failed`: logs first, then moves the same text into the
// error.
ProviderError lost(std::string_view target, std::string text) {
  VORN_ERROR(target, "{}", text);
  return ProviderError::job_execution_error(std::move(text));
}

}  // namespace

using Done = base::Result<void, ProviderError>;

std::string forwarding_outcome_text(const Done& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

ProviderError output_lost(std::string text) { return lost(kOutputLog, std::move(text)); }

bool loses_job_data(const ProviderError& failure) {
  return failure.kind() == ProviderError::Kind::JobExecutionError;
}

ProviderError ForwardingFailed::operator()(std::string_view stream,
                                           const ProviderError& failure) const {
  // Returned unchanged, the failure keeps its own key naming; wrapping it through `output_lost`
  // would log it a second time.
  if (loses_job_data(failure)) return failure;
  return output_lost(fmt::format("{} failed: {}", stream, failure.display()));
}

ProviderError ForwardingFailed::operator()(std::string_view stream,
                                           const base::JoinError& failure) const {
  // A join failure (exception or cancellation) never carries a key, so it always becomes a fresh,
  // logged JobExecutionError.
  return output_lost(fmt::format("{} failed: {}", stream, failure.display()));
}

ProviderError stdin_broke_off(const vornlib::HttpError& error) {
  // Unlike `lost`, this does not log, so the caller can log it under its own target.
  return ProviderError::job_execution_error(
      fmt::format("'#stdin' broke off before its end: {}", error.display()));
}

ProviderError stream_failed(std::string_view stream, const engine::EngineError& error) {
  return lost(kOutputLog, fmt::format("{} failed before its end: {}", stream, error.display()));
}

}  // namespace provider::execution
