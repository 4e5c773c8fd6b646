// Which threads are run-time threads.
#pragma once

namespace base {

// True while the calling thread is inside `run`, `run_one`, `poll` or `poll_one` of any
// io_context: a run-time thread, which must never block on a lock or a join, as the
// holder may need this very thread to make progress.
bool on_run_time_thread();

}  // namespace base
