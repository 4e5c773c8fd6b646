// A program that uses the Secret Service store without running its helper in main, for
// secret_helper_test.cpp: prints what a lookup gives and how many children ended.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/secret_store.h"

namespace {

std::atomic<int> children_ended{0};

void count_child(int) { ++children_ended; }

}  // namespace

int main(int, char** argv) {
  // Started again as the helper after all: says so on the socket, which no helper does,
  // instead of starting itself again and again.
  if (std::strcmp(argv[0], "vorn-secret-store") == 0) {
    std::puts("started again");
    return 3;
  }
  struct sigaction count {};
  count.sa_handler = count_child;
  sigemptyset(&count.sa_mask);
  sigaction(SIGCHLD, &count, nullptr);

  auto found = platform::make_secret_service_store()->lookup("credentials");
  if (found) {
    std::printf("found: %s\n", *found ? "a secret" : "nothing");
  } else {
    std::printf("%s: %s\n", found.error().unavailable() ? "Unavailable" : "Failed",
                found.error().message().c_str());
  }
  std::printf("children ended: %d\n", children_ended.load());
  return 0;
}
