# Asynchronous pieces of the base library: the FIFO mutex, tasks with join handles and
# groups of them,
# the clock seam, races and time limits, the run time's owner with its stop event, and
# blocking jobs on thread pools awaited from the run time.
list(APPEND BASE_SOURCES
  src/async_mutex.cpp
  src/blocking_job.cpp
  src/clock.cpp
  src/race.cpp
  src/run_time.cpp
  src/stop.cpp
  src/task.cpp
  src/timeout.cpp
  src/wakeup.cpp)
list(APPEND BASE_ASYNC_TESTS
  tests/async_mutex_test.cpp
  tests/blocking_job_test.cpp
  tests/clock_test.cpp
  tests/race_test.cpp
  tests/run_time_test.cpp
  tests/stop_test.cpp
  tests/task_group_test.cpp
  tests/task_test.cpp
  tests/timeout_test.cpp)
