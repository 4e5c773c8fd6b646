// A library for LD_PRELOAD that makes one folder hang, as a home folder on a network or
// FUSE mount whose server has stopped answering does:
//
//   LD_PRELOAD=libhang_folder.so VORN_HANG_UNDER=/home/u/.config VORN_HANG_WHILE=/tmp/flag
//     VORN_HANG_WAITING=/tmp/waiting program ...     (all in the program's environment)
//
// While the file VORN_HANG_WHILE exists, every call on a path under VORN_HANG_UNDER
// (stat, lstat, fstatat, open, openat, mkdir, mkdirat, rename, unlink, unlinkat,
// readlink) waits, then goes through as usual once the file is gone. A call relative to a
// folder's descriptor counts by the folder's path. Calls on other paths never wait. The
// first call that waits creates the file VORN_HANG_WAITING (when set), so that a test
// knows the program is held up in the folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Plan {
  char under[4096] = {};
  std::size_t under_size = 0;
  char flag[4096] = {};
  char waiting[4096] = {};
};

Plan plan;
std::atomic<int> ready{0};  // 0 not read, 1 being read, 2 read

const Plan& the_plan() {
  int expected = 0;
  if (ready.compare_exchange_strong(expected, 1)) {
    const char* under = std::getenv("VORN_HANG_UNDER");
    const char* flag = std::getenv("VORN_HANG_WHILE");
    if (under && flag && std::strlen(under) < sizeof plan.under &&
        std::strlen(flag) < sizeof plan.flag) {
      std::strcpy(plan.under, under);
      plan.under_size = std::strlen(under);
      std::strcpy(plan.flag, flag);
    }
    const char* waiting = std::getenv("VORN_HANG_WAITING");
    if (waiting && std::strlen(waiting) < sizeof plan.waiting) std::strcpy(plan.waiting, waiting);
    ready.store(2);
  }
  while (ready.load() != 2) {
  }
  return plan;
}

bool is_under(const char* path) {
  const Plan& p = the_plan();
  return p.under_size > 0 && path && std::strncmp(path, p.under, p.under_size) == 0 &&
         (path[p.under_size] == '/' || path[p.under_size] == '\0');
}

// Whether a path taken relative to `dirfd` lies under the folder.
bool is_under_at(int dirfd, const char* path) {
  if (path == nullptr) return false;
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    if (path[0] == '/') return is_under(path);
    char cwd[4096];
    if (::syscall(SYS_getcwd, cwd, sizeof cwd) < 0) return false;
    return is_under(cwd);
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char target[4096];
  ssize_t n = ::syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return is_under(target);
}

// Waits while the flag file exists; looked at with the system call itself, which no
// interposed function stands in for.
void wait_if_hung(bool under) {
  if (!under) return;
  const Plan& p = the_plan();
  const int saved = errno;
  for (bool told = false;; told = true) {
    if (::syscall(SYS_faccessat, AT_FDCWD, p.flag, F_OK, 0) != 0) break;
    if (!told && p.waiting[0] != '\0') {
      const long fd =
          ::syscall(SYS_openat, AT_FDCWD, p.waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::syscall(SYS_close, fd);
    }
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  errno = saved;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* out) {
  static auto real = next<int (*)(const char*, struct stat*)>("stat");
  wait_if_hung(is_under(path));
  return real(path, out);
}

int lstat(const char* path, struct stat* out) {
  static auto real = next<int (*)(const char*, struct stat*)>("lstat");
  wait_if_hung(is_under(path));
  return real(path, out);
}

int fstatat(int dirfd, const char* path, struct stat* out, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  wait_if_hung(is_under_at(dirfd, path));
  return real(dirfd, path, out, flags);
}

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  wait_if_hung(is_under(path));
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  wait_if_hung(is_under_at(dirfd, path));
  return real(dirfd, path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  wait_if_hung(is_under(path));
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  wait_if_hung(is_under_at(dirfd, path));
  return real(dirfd, path, mode);
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  wait_if_hung(is_under(from) || is_under(to));
  return real(from, to);
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  wait_if_hung(is_under(path));
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  wait_if_hung(is_under_at(dirfd, path));
  return real(dirfd, path, flags);
}

ssize_t readlink(const char* path, char* buffer, std::size_t size) {
  static auto real = next<ssize_t (*)(const char*, char*, std::size_t)>("readlink");
  wait_if_hung(is_under(path));
  return real(path, buffer, size);
}

}  // extern "C"
