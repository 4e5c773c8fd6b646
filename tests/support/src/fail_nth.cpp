// A library for LD_PRELOAD that fails one chosen call of a program, to show what a full
// disk or a failing disk does to it at that point:
//
//   LD_PRELOAD=libfail_nth.so VORN_FAIL_CALL=fsync VORN_FAIL_NTH=2 VORN_FAIL_ERRNO=EIO
//     VORN_FAIL_UNDER=/tmp/dir program ...     (all in the program's environment)
//
// Only calls on files under VORN_FAIL_UNDER (a write or fsync by the file its descriptor
// names, a rename by either path) are counted; the VORN_FAIL_NTH-th of them (from 1)
// returns -1 with errno VORN_FAIL_ERRNO (ENOSPC or EIO) and does nothing, and one line
// "fail_nth: CALL N ERRNO" on standard error tells that it fired. Every other call goes
// through unchanged. Calls are write, fsync and rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Call { None, Write, Fsync, Rename };

struct Plan {
  Call call = Call::None;
  long nth = 0;
  int error = EIO;
  const char* error_name = "EIO";
  char under[4096] = {};
  std::size_t under_size = 0;
};

Plan plan;
std::atomic<int> ready{0};  // 0 not read, 1 being read, 2 read
std::atomic<long> counted{0};

const Plan& the_plan() {
  int expected = 0;
  if (ready.compare_exchange_strong(expected, 1)) {
    const char* call = std::getenv("VORN_FAIL_CALL");
    const char* nth = std::getenv("VORN_FAIL_NTH");
    const char* error = std::getenv("VORN_FAIL_ERRNO");
    const char* under = std::getenv("VORN_FAIL_UNDER");
    if (call && nth && under && std::strlen(under) < sizeof plan.under) {
      if (std::strcmp(call, "write") == 0) plan.call = Call::Write;
      if (std::strcmp(call, "fsync") == 0) plan.call = Call::Fsync;
      if (std::strcmp(call, "rename") == 0) plan.call = Call::Rename;
      plan.nth = std::atol(nth);
      std::strcpy(plan.under, under);
      plan.under_size = std::strlen(under);
    }
    if (error && std::strcmp(error, "ENOSPC") == 0) {
      plan.error = ENOSPC;
      plan.error_name = "ENOSPC";
    }
    ready.store(2);
  }
  while (ready.load() != 2) {
  }
  return plan;
}

bool is_under(const char* path) {
  const Plan& p = the_plan();
  return path && std::strncmp(path, p.under, p.under_size) == 0 &&
         (path[p.under_size] == '/' || path[p.under_size] == '\0');
}

bool fd_is_under(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return is_under(target);
}

// True when this call is the one to fail; then errno is set and the line is written.
bool fails(Call call, const char* name, bool under) {
  const Plan& p = the_plan();
  if (p.call != call || !under) return false;
  if (counted.fetch_add(1) + 1 != p.nth) return false;
  char line[128];
  int n = std::snprintf(line, sizeof line, "fail_nth: %s %ld %s\n", name, p.nth, p.error_name);
  if (n > 0) ::syscall(SYS_write, 2, line, static_cast<std::size_t>(n));
  errno = p.error;
  return true;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, std::size_t size) {
  if (the_plan().call == Call::Write && fails(Call::Write, "write", fd_is_under(fd))) return -1;
  return ::syscall(SYS_write, fd, data, size);
}

int fsync(int fd) {
  if (the_plan().call == Call::Fsync && fails(Call::Fsync, "fsync", fd_is_under(fd))) return -1;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static Rename next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  if (the_plan().call == Call::Rename &&
      fails(Call::Rename, "rename", is_under(from) || is_under(to))) {
    return -1;
  }
  return next(from, to);
}

}  // extern "C"
