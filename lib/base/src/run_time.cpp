#include "base/run_time.h"

#include <boost/asio/detail/thread_context.hpp>

namespace base {

bool on_run_time_thread() {
  // Every io_context's run loop pushes its thread record on this call stack, whoever
  // started the loop, so no helper of ours needs to wrap `run`.
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

}  // namespace base
