// The floor of an idle provider agent: the least a program must do at the agent's idle cadence.
// Every 200 ms it checks three config files' times, POSTs a small JSON body to /client/validate and
// GETs the node's command queue, over one kept-alive libcurl connection, and reads both replies.
// Usage: idlefloor BASE_URL NODE_ID TOKEN SECONDS
// This project's benchmark peer for the idle footprint: bench/idle_bench runs it beside
// `vorn-desktop --headless` in the same run, each against a vorn-testserver of its own, and
// holds the agent's CPU and memory to a multiple of this program's.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static size_t sink(char* p, size_t s, size_t n, void* u) {
  (void)p;
  (void)u;
  return s * n;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: idlefloor BASE NODE TOKEN SECONDS\n");
    return 2;
  }
  char vurl[512], qurl[512], auth[512];
  snprintf(vurl, sizeof vurl, "%s/client/validate", argv[1]);
  snprintf(qurl, sizeof qurl, "%s/nodes/%s/commands/queue", argv[1], argv[2]);
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[3]);
  double secs = atof(argv[4]);
  const char* body = "{\"version\":\"0.28.0\",\"os\":\"linux\",\"arch\":\"x86_64\"}";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  struct curl_slist* jh = curl_slist_append(NULL, "Content-Type: application/json");
  struct curl_slist* ah = curl_slist_append(NULL, auth);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  struct timespec t0, now;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long polls = 0, failures = 0;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - t0.tv_sec) + (now.tv_nsec - t0.tv_nsec) / 1e9 >= secs) break;
    struct stat st;
    const char* home = getenv("HOME");
    char p[1024];
    const char* files[] = {"credentials.yml", "docker_registry_auth.yml", "schedule.yml"};
    for (int i = 0; i < 3; ++i) {
      snprintf(p, sizeof p, "%s/.config/Vorn Compute/config/%s", home ? home : "/", files[i]);
      stat(p, &st);
    }
    curl_easy_setopt(h, CURLOPT_URL, vurl);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, jh);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    if (curl_easy_perform(h) != CURLE_OK) ++failures;
    curl_easy_setopt(h, CURLOPT_URL, qurl);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, ah);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (curl_easy_perform(h) != CURLE_OK) ++failures;
    ++polls;
    usleep(200000);
  }
  printf("polls %ld failures %ld\n", polls, failures);
  return failures ? 1 : 0;
}
