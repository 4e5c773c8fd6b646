// The Secret Service store's helper. Each call of the store runs in a short-lived process
// of its own: the same executable started again (without a shell) under the name
// kProgramName, which loads libsecret, and through it GLib and GIO, with dlopen, makes the
// one call and exits. The agent itself never maps those libraries.
//
// The two talk over one socket, which is the helper's standard input; its standard output
// and error stay the agent's, so nothing that a library prints can garble the exchange.
//   helper -> agent: kGreeting, before anything else. A program that is not the helper
//                    says something else or nothing, and is killed.
//   agent -> helper: the request, one byte of Operation and two fields (the name, the
//                    secret: empty unless storing); then the agent shuts its side down.
//   helper -> agent: the reply, one byte of Outcome and one field (the secret found, or
//                    the store's message); then the helper exits.
// A field is its length in four bytes, most significant first, then its bytes. Secrets
// travel only on the socket: never in the helper's arguments or environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.h"

namespace platform::secret_helper {

// The helper's argv[0], its only argument.
inline constexpr const char* kProgramName = "vorn-secret-store";
inline constexpr std::string_view kGreeting = "vorn-secret-store 1\n";
// The longest field either side takes: far above any password, far below what would
// strain the agent's memory.
inline constexpr std::size_t kMaxField = std::size_t{16} << 20;
// The longest reply: its outcome and one field.
inline constexpr std::size_t kLongestReply = 1 + 4 + kMaxField;

enum class Operation : char { Lookup = 'L', Store = 'S', Clear = 'C' };
enum class Outcome : char {
  Done = 'D',     // stored or cleared
  Found = 'F',    // the field is the secret
  Nothing = 'N',  // no secret under the name
  Unavailable = 'U',
  Failed = 'E',
  NoAnswer = 'A',  // the store could not be reached, or did not answer the call
};

struct Request {
  Operation operation = Operation::Lookup;
  std::string name;
  std::string secret;
};

struct Reply {
  Outcome outcome = Outcome::Nothing;
  std::string text;
};

std::string encode(const Request& request);
std::string encode(const Reply& reply);
// None unless `bytes` are exactly one well-formed message.
std::optional<Request> decode_request(std::string_view bytes);
std::optional<Reply> decode_reply(std::string_view bytes);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Writes all of `bytes` to the socket `fd`; false (errno set, ETIMEDOUT once `deadline`
// has passed) when it cannot. A peer that has gone raises no SIGPIPE.
bool send_all(int fd, std::string_view bytes, Deadline deadline = std::nullopt);

struct Received {
  std::string bytes;
  bool ended = false;      // the peer shut its side down or closed it (end of file)
  int error = 0;           // errno of a read that failed
  bool timed_out = false;  // the deadline passed first
};
// Reads from `fd` until `want` bytes have come, the peer has shut its side down, a read
// fails or `deadline` passes; and, when `expected` is given, as soon as what came is no
// start of it, so that a peer saying something else is not waited for.
Received receive(int fd, std::size_t want, std::string_view expected = {},
                 Deadline deadline = std::nullopt);

// The helper's side: greets on `fd`, reads one request, makes the call, replies. The
// process's exit status: 0 when it replied.
int serve(int fd);

// The program a call starts: `path` with the arguments `argv` (argv[0] first).
struct Program {
  std::string path;
  std::vector<std::string> argv;
};

// A store whose calls start `program` as their helper, whether or not it is one (tests
// start programs that are not), each call within `timeout`.
// make_secret_service_store() starts the executable itself.
std::shared_ptr<SecretStore> make_store(Program program,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

// How many helpers are under way, each one a stop (end_secret_store_calls) would kill.
std::size_t helpers_under_way();

// For tests that go on after end_secret_store_calls: calls start helpers again.
void start_calls_again();

// Whether an environment variable of the agent goes to the helper: only what reaching
// the user's session bus takes.
bool helper_needs(std::string_view variable_name);

}  // namespace platform::secret_helper
