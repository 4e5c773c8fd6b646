// Each typed reader of the engine's JSON replies on any bytes, the reader chosen by the
// first byte: a pull's progress record (the image pull's and the GPU probe's), a
// container wait reply (the start's and the probe's), the exec inspection and the
// container's process list, the container inspection (the record, the context's facts
// and the clean-up's finish time), the container list (the record and the summaries),
// the message of an error reply, the system information, and the Id of a create reply
// (the probe's and the others').
//
// The oracle is a second reading of the same bytes by nlohmann-json, with the rules each
// reader documents written against it: where both parsers read the text (and it has no
// key twice in one object, where the two take different entries), the reader gives what
// the rules give; where ours does not read it, the reader fails with a Decode error (or
// an error reply falls back to its body). Every error has a text.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capabilities/gpu_probe.h"
#include "capabilities/node_report.h"
#include "common/check.h"
#include "engine/error.h"
#include "engine/replies.h"
#include "execution/containers/container_context.h"
#include "execution/containers/container_list.h"
#include "execution/images/pull_image.h"
#include "http.h"
#include "json/reader.h"

namespace {

using Json = nlohmann::json;
using engine::EngineError;
namespace execution = provider::execution;
namespace capabilities = provider::capabilities;

// True when any object in our parser's tree, at any depth, holds one key twice. The entry point
// skips such texts, because the two parsers may keep different entries for the repeated key and
// then neither reading is the right one.
bool has_duplicate_keys(const json::Value& v) {
  if (const auto* list = v.if_array()) {
    for (const auto& e : *list) {
      if (has_duplicate_keys(e)) return true;
    }
  } else if (const auto* object = v.if_object()) {
    // A fresh set for each object, so one key used in two sibling objects or in a parent and its
    // child is no duplicate. The views point into the object's own members, which outlive the set.
    std::set<std::string_view> keys;
    for (const auto& m : *object) {
      // `insert` reports false for a key already seen; a value is searched only after its key
      // proved new.
      if (!keys.insert(m.key).second || has_duplicate_keys(m.value)) return true;
    }
  }
  return false;
}

// The member `key` of an object; none for a missing key or anything but an object.
const Json* member(const Json& j, const char* key) {
  // Any non-object, such as an array, a number or null, gives none, so callers can chain lookups
  // on any JSON value without checking its kind first.
  if (!j.is_object()) return nullptr;
  auto found = j.find(key);
  return found == j.end() ? nullptr : &*found;
}

// Only a JSON string counts: a number, a boolean or null gives none rather than a conversion.
std::optional<std::string> text(const Json* j) {
  if (j == nullptr || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// Only the boolean true counts; the string "true" or the number 1 give false.
bool is_true(const Json* j) { return j != nullptr && j->is_boolean() && j->get<bool>(); }

// An integer that fits 64 bits with a sign.
std::optional<std::int64_t> int64(const Json* j) {
  if (j == nullptr) return std::nullopt;
  // nlohmann keeps every non-negative integer as unsigned, so that case is checked first for
  // range: 9223372036854775808 gives none, 9223372036854775807 is kept.
  if (j->is_number_unsigned()) {
    const auto u = j->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // Unsigned values have returned above, so only negative integers reach this line, e.g. -1 gives
  // -1; a float such as 1.0 is no integer and gives none.
  if (j->is_number_integer()) return j->get<std::int64_t>();
  return std::nullopt;
}

// Works for any error type with `display()`, both our JSON parser's errors and the engine's.
template <class E>
void check_text(const E& error) {
  fuzz::check(!error.display().empty(), "an error without a text");
}

void check_decode(const EngineError& error) {
  check_text(error);
  fuzz::check(error.kind() == EngineError::Kind::Decode, "a reply that does not read is no Decode");
}

// Checks a reader's result against the reference: `expected` is the result the rules
// give (none for an error), and an error must be a Decode one.
template <class R, class T>
void compare(const R& got, const std::optional<T>& expected, std::string_view what) {
  // No expected value means the rules refuse the reply, so the reader must fail too, and with a
  // Decode error.
  if (!expected) {
    if (got) fuzz::fail(std::string(what) + ": read where the rules refuse it");
    check_decode(got.error());
    return;
  }
  if (!got) fuzz::fail(std::string(what) + ": refused where the rules read it");
  // Both read: the reader's value must equal the rules' value, and `what` is the failure's text.
  fuzz::check(*got == *expected, what);
}

// A non-negative integer.
std::optional<std::uint64_t> count(const Json* j) {
  // Negative integers give none: -3 gives none, 0 gives 0.
  auto n = int64(j);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// Throughout these readers a null `j` means our parser refused the text, because the entry point
// calls them with a null `j` only in that case, so a Decode error is the only right outcome.
void pull_progress(std::string_view body, const Json* j) {
  auto got = engine::read_pull_progress(body);
  if (!j) {
    if (got) fuzz::fail("a pull record that is not JSON was read");
    check_decode(got.error());
    return;
  }
  // An "error" member of any type makes the record a stream failure; one that is no string takes
  // the text "the pull failed".
  if (const Json* error = member(*j, "error")) {
    fuzz::check(!got && got.error().kind() == EngineError::Kind::Stream &&
                    got.error().message() == text(error).value_or("the pull failed"),
                "a pull record's error is not the stream's error with its text");
    return;
  }
  engine::PullProgress expected{text(member(*j, "status")), text(member(*j, "id")),
                                text(member(*j, "progress")), std::nullopt, std::nullopt};
  // A "progressDetail" that is no object leaves both numbers none, as does a number that is
  // negative or out of range.
  if (const Json* detail = member(*j, "progressDetail"); detail && detail->is_object()) {
    expected.current = count(member(*detail, "current"));
    expected.total = count(member(*detail, "total"));
  }
  fuzz::check(got && *got == expected, "a pull record was read otherwise");
  // What "#stdout" gets of a record without the engine's rendering: one line, without a
  // control character, that is there whenever the record has a status or numbers.
  auto shown = execution::progress_text(*got);
  // Checked only for records without a "progress" text, because with one the shown text may be
  // that text rather than one built from the status and numbers.
  if (!got->progress) {
    fuzz::check(shown.has_value() == (got->status || got->current),
                "a pull record's status or numbers were dropped");
    // Bytes of 0x80 and above pass, since the cast makes them 128 to 255; only 0x00 to 0x1f and
    // 0x7f are refused.
    for (char c : shown.value_or("")) {
      fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                  "a pull record's shown text has a control character");
    }
  }
}

// Only an object is read; each of its three texts is none when missing or not a string.
void probe_pull_record(std::string_view body, const Json* j) {
  auto got = capabilities::parse_create_image_info(body);
  if (!j || !j->is_object()) {
    if (got) fuzz::fail("a probe pull record that is no object was read");
    check_decode(got.error());
    return;
  }
  fuzz::check(got && got->error == text(member(*j, "error")) &&
                  got->status == text(member(*j, "status")) &&
                  got->progress == text(member(*j, "progress")),
              "a probe pull record's texts differ");
}

// The rules read a reply only when "StatusCode" is an integer that fits 64 bits with a sign; a
// non-object or a missing or fractional code leaves `expected` none, so the reader must refuse it.
void wait_reply(std::string_view body, const Json* j) {
  std::optional<engine::WaitReply> expected;
  if (j) {
    if (auto code = int64(member(*j, "StatusCode"))) {
      expected = engine::WaitReply{*code, false, std::nullopt};
      if (const Json* error = member(*j, "Error"); error && error->is_object()) {
        // An "Error" object marks the error even when it has no "Message" text.
        expected->has_error = true;
        expected->message = text(member(*error, "Message"));
      }
    }
  }
  compare(engine::read_wait_reply(body), expected, "a wait reply was read otherwise");
}

void probe_wait(std::string_view body, const Json* j) {
  // The outer optional none means the reader must fail; an inner none means it reads the reply as
  // no failure.
  std::optional<std::optional<capabilities::WaitExitError>> expected;
  if (j && j->is_object()) {
    const Json* code = member(*j, "StatusCode");
    std::optional<std::int64_t> status;
    if (code && code->is_number_unsigned()) {
      // Unlike `int64`, an unsigned code beyond the signed range is clamped rather than refused:
      // 18446744073709551615 becomes the largest signed value and counts as a failure.
      const auto u = code->get<std::uint64_t>();
      status = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    } else if (code && code->is_number_integer()) {
      status = code->get<std::int64_t>();
    }
    if (status && *status > 0) {
      const Json* error = member(*j, "Error");
      std::string message;
      // The message is empty when "Error" is no object or its "Message" no string.
      if (error && error->is_object()) message = text(member(*error, "Message")).value_or("");
      expected = capabilities::WaitExitError{*status, message};
    } else if (status) {
      expected = std::optional<capabilities::WaitExitError>();
    }
  }
  compare(capabilities::probe_wait_failure(body), expected,
          "a probe wait reply was read otherwise");
}

void exec_inspect(std::string_view body, const Json* j) {
  std::optional<engine::ExecInspection> expected;
  if (j) {
    // Any JSON our parser reads gives an inspection, even a non-object: every lookup then gives
    // none, so the flags are false and there is no exit code.
    expected = engine::ExecInspection{};
    expected->open_stdin = is_true(member(*j, "OpenStdin"));
    expected->open_stdout = is_true(member(*j, "OpenStdout"));
    expected->open_stderr = is_true(member(*j, "OpenStderr"));
    expected->running = is_true(member(*j, "Running"));
    expected->exit_code = int64(member(*j, "ExitCode"));
    // A Pid of 0 or below is left unset.
    if (auto pid = int64(member(*j, "Pid")); pid && *pid > 0) expected->pid = pid;
    if (const Json* process = member(*j, "ProcessConfig")) {
      // The terminal flag is taken only when "tty" is a boolean.
      if (const Json* tty = member(*process, "tty"); tty && tty->is_boolean()) {
        expected->tty = tty->get<bool>();
      }
    }
    expected->container_id = text(member(*j, "ContainerID")).value_or("");
  }
  compare(engine::read_exec_inspection(body), expected, "an exec inspection was read otherwise");
}

// The numbers of the "PID" column: a row's entry there that is a decimal integer
// (optionally signed) fitting 64 bits.
void process_ids(std::string_view body, const Json* j) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  // Outer none: the reader must fail; inner none: read, but there is no "PID" column; a vector:
  // the ids found in it.
  std::optional<Ids> expected;
  const Json* titles = j ? member(*j, "Titles") : nullptr;
  const Json* processes = j ? member(*j, "Processes") : nullptr;
  if (titles && titles->is_array() && processes &&
      (processes->is_array() || processes->is_null())) {
    std::optional<std::size_t> column;
    for (std::size_t i = 0; i < titles->size(); ++i) {
      // The loop keeps overwriting, so the last "PID" title wins: titles ["PID","x","PID"] give
      // column 2.
      if ((*titles)[i].is_string() && (*titles)[i].get<std::string>() == "PID") column = i;
    }
    expected = Ids();
    if (column) {
      std::vector<std::int64_t> ids;
      // A null "Processes" with a PID column gives an empty list rather than none.
      if (processes->is_array()) {
        for (const Json& row : *processes) {
          // Rows that are no array, too short, or whose entry is no string are skipped, not
          // refused.
          if (!row.is_array() || row.size() <= *column || !row[*column].is_string()) continue;
          const std::string entry = row[*column].get<std::string>();
          std::int64_t id = 0;
          // `from_chars` takes a leading minus but no plus or spaces; "12x" fails the end check
          // and an out-of-range number sets an error, so both rows are dropped.
          auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), id);
          if (ec == std::errc() && end == entry.data() + entry.size()) ids.push_back(id);
        }
      }
      expected = Ids(std::move(ids));
    }
  }
  auto got = engine::read_process_ids(body, "PID");
  if (!expected) {
    if (got) fuzz::fail("a process list without its arrays was read");
    check_decode(got.error());
    return;
  }
  fuzz::check(got && *got == *expected, "a process list was read otherwise");
}

void container_inspect(std::string_view body, const Json* j) {
  auto got = engine::read_container_inspection(std::string(body));
  if (!j) {
    if (got) fuzz::fail("a container inspection that is not JSON was read");
    check_decode(got.error());
    return;
  }
  fuzz::check(got.has_value(), "a container inspection that is JSON was refused");
  // The raw text keeps the reply exactly as received.
  fuzz::check(got->raw == body, "the inspection's raw text differs from the reply");
  fuzz::check(got->id == text(member(*j, "Id")).value_or("") &&
                  got->name == text(member(*j, "Name")).value_or(""),
              "an inspection's Id or Name differs");
  const Json* state = member(*j, "State");
  // A "State" object must be read with its two texts; anything else must leave no state.
  if (state && state->is_object()) {
    fuzz::check(got->state && got->state->status == text(member(*state, "Status")) &&
                    got->state->finished_at == text(member(*state, "FinishedAt")),
                "an inspection's State was read otherwise");
  } else {
    fuzz::check(!got->state, "an inspection's State that is no object was read");
  }
  // The log's settings: the driver and the options that are texts, Podman's "Size".
  std::optional<engine::InspectedLogConfig> log_config;
  const Json* host = member(*j, "HostConfig");
  const Json* log = host ? member(*host, "LogConfig") : nullptr;
  if (log && log->is_object()) {
    // A "LogConfig" object gives settings even without options; the type defaults to empty.
    log_config.emplace();
    log_config->type = text(member(*log, "Type")).value_or("");
    log_config->size = text(member(*log, "Size"));
    const Json* options = member(*log, "Config");
    std::size_t texts = 0;
    if (options && options->is_object()) {
      for (const auto& [key, value] : options->items()) {
        if (!value.is_string()) continue;
        ++texts;
        // Each option whose value is a string must be found by its key with that text.
        fuzz::check(got->log_config && got->log_config->option(key) == value.get<std::string>(),
                    "a log option was read otherwise");
      }
    }
    // The counts must match, so options whose values are no strings are not kept.
    fuzz::check(got->log_config && got->log_config->options.size() == texts,
                "the log's options differ");
    // With every option checked by key and count, the reader's map is copied in so the comparison
    // below covers the type and size only.
    if (got->log_config) log_config->options = got->log_config->options;
  }
  // When "LogConfig" is missing or no object, the reader must give no log settings.
  fuzz::check(got->log_config == log_config, "an inspection's log settings were read otherwise");
  const Json* config = member(*j, "Config");
  // The facts are taken before Config is checked, so that a reply without Config is seen to be
  // refused with that kind and text.
  auto facts = execution::inspected_container(*got);
  if (!config || !config->is_object()) {
    fuzz::check(!got->config, "an inspection's Config that is no object was read");
    fuzz::check(
        !facts &&
            facts.error().kind() == provider::ProviderError::Kind::DockerApiUnexpectedOutput &&
            facts.error().display().find("Failed to get container config") != std::string::npos,
        "an inspection without Config is not refused for it");
    return;
  }
  fuzz::check(got->config.has_value(), "an inspection's Config object was not read");
  const Json* labels = member(*config, "Labels");
  if (labels && labels->is_object()) {
    // Every label of the object must be read, each with the text the reference has under that key.
    fuzz::check(got->config->labels.size() == labels->size(), "an inspection's labels differ");
    for (const auto& [key, value] : got->config->labels) {
      auto label = labels->find(key);
      fuzz::check(label != labels->end() && value == text(&*label),
                  "an inspection's label was read otherwise");
    }
  } else {
    fuzz::check(got->config->labels.empty(), "labels that are no object were read");
  }
  execution::InspectedContainer expected;
  // A label that says "true" or "false" over the configuration's flag.
  auto setting = [&](const char* label, const char* key) {
    // Only the exact texts "true" and "false" override; any other label text, or none, falls back
    // to the configuration's boolean.
    auto said = text(labels ? member(*labels, label) : nullptr);
    if (said == "true" || said == "false") return *said == "true";
    return is_true(member(*config, key));
  };
  expected.attach.attach_stdin = setting("vorncompute.attach_stdin", "AttachStdin");
  expected.attach.attach_stdout = setting("vorncompute.attach_stdout", "AttachStdout");
  expected.attach.attach_stderr = setting("vorncompute.attach_stderr", "AttachStderr");
  // The terminal flag has no label that overrides it.
  expected.tty = is_true(member(*config, "Tty"));
  expected.attach.stdin_once = setting("vorncompute.stdin_once", "StdinOnce");
  // A "Labels" member of any kind counts here; one that is no object gives false.
  if (labels) expected.auto_remove = text(member(*labels, "auto_remove")) == "true";
  expected.id = text(member(*j, "Id")).value_or("");
  expected.name = text(member(*j, "Name")).value_or("");
  // Only one leading slash goes: "/web" gives "web", "//web" gives "/web".
  if (expected.name.starts_with('/')) expected.name.erase(0, 1);
  // Only the exact status "created" marks a container that never started.
  if (state) expected.never_started = text(member(*state, "Status")) == "created";
  expected.log_config = log_config;
  fuzz::check(facts && *facts == expected, "a container inspection was read otherwise");
}

void container_list(std::string_view body, const Json* j) {
  auto got = engine::read_container_list(std::string(body));
  // Only an array is read; its entries may be any JSON, and a non-object entry's fields all
  // default.
  if (!j || !j->is_array()) {
    if (got) fuzz::fail("a container list that is no array was read");
    check_decode(got.error());
    return;
  }
  fuzz::check(got && got->containers.size() == j->size(), "the list's length differs");
  fuzz::check(got->raw == body, "the list's raw text differs from the reply");
  for (std::size_t i = 0; i < j->size(); ++i) {
    const Json& entry = (*j)[i];
    const engine::ListedContainer& listed = got->containers[i];
    fuzz::check(listed.id == text(member(entry, "Id")), "a listed container's Id differs");
    const Json* names = member(entry, "Names");
    // Names are present only when "Names" is an array.
    fuzz::check(listed.names.has_value() == (names && names->is_array()),
                "a listed container's Names were told otherwise");
    vornlib::messages::ContainerSummary expected;
    expected.container_id = text(member(entry, "Id")).value_or("");
    expected.image = text(member(entry, "Image")).value_or("");
    expected.command = text(member(entry, "Command")).value_or("");
    expected.status = text(member(entry, "Status")).value_or("");
    // A missing or out-of-range "Created" becomes 0.
    expected.created = int64(member(entry, "Created")).value_or(0);
    if (names && names->is_array()) {
      for (const Json& name : *names) {
        // Names that are not strings are dropped, the others kept in order.
        if (name.is_string()) expected.names.push_back(name.get<std::string>());
      }
    }
    fuzz::check(execution::to_container_summary(listed) == expected,
                "a listed container was read otherwise");
  }
}

// Here `j` is the reference whenever nlohmann reads the text, whatever our parser did, and
// `ours_reads` tells our parser's result apart.
void error_reply(std::string_view body, const Json* j, bool ours_reads) {
  constexpr std::string_view kReason = "Not Found";
  const std::string got = engine::error_message(body, kReason);
  if (j && ours_reads) {
    // Both read it and the "message" is a string: that is the text; with no such message the
    // fallback below must be used.
    if (auto message = text(member(*j, "message"))) {
      fuzz::check(got == *message, "the error reply's message differs");
      return;
    }
  } else if (j || ours_reads) {
    return;  // read by one parser only: which reading is right is not ours to say
  }
  std::string_view rest = body;
  // The fallback is the body without trailing newlines, carriage returns and spaces: "oops \r\n"
  // gives "oops", and "\n" leaves nothing, so the reason "Not Found" is used.
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) {
    rest.remove_suffix(1);
  }
  fuzz::check(got == (rest.empty() ? kReason : rest), "the error reply's fallback text differs");
}

void system_info(std::string_view body, const Json* j) {
  auto got = capabilities::read_system_info(body);
  // Only whether the text is an object is checked, not any of its fields.
  if (j && j->is_object()) {
    fuzz::check(got.has_value(), "the system information object was refused");
  } else {
    if (got) fuzz::fail("system information that is no object was read");
    check_decode(got.error());
  }
}

void create_reply(std::string_view body, const Json* j) {
  // An Id that is present but no string counts as none.
  std::optional<std::string> id = j ? text(member(*j, "Id")) : std::nullopt;
  auto created = engine::read_create_reply(body, "create reply");
  std::optional<std::string> got_id;
  if (created) got_id = created->id;
  if (!id) {
    if (created) fuzz::fail("a create reply without an Id was read");
    check_decode(created.error());
  } else {
    fuzz::check(got_id == id, "a create reply's Id differs");
  }
  // An empty Id is read by the create reply's reader but must be refused by the probe's:
  // {"Id":""}.
  if (id && id->empty()) id.reset();
  compare(capabilities::probe_id_of(body), id, "the probe's create reply's Id differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Our parser's error must carry a text, whatever the chosen reader.
  const auto ours = json::parse(body);
  if (!ours) check_text(ours.error());
  // Compared only where both parsers read the text the same way.
  const Json reference = Json::parse(body.begin(), body.end(), nullptr, false);
  const bool theirs = !reference.is_discarded();
  // Texts with a repeated key are skipped entirely, the error reply included.
  if (theirs && ours && has_duplicate_keys(*ours)) return 0;
  const Json* j = ours && theirs ? &reference : nullptr;
  // Texts our parser reads and nlohmann refuses have no reference, so the typed readers are not
  // run on them.
  if (!ours || theirs) {
    switch (data[0] % 10) {
      case 0:
        pull_progress(body, j);
        break;
      case 1:
        probe_pull_record(body, j);
        break;
      case 2:
        wait_reply(body, j);
        break;
      case 3:
        probe_wait(body, j);
        break;
      case 4:
        exec_inspect(body, j);
        // Both the exec inspection and the process list are read from the same bytes.
        process_ids(body, j);
        break;
      case 5:
        container_inspect(body, j);
        break;
      case 6:
        container_list(body, j);
        break;
      case 8:
        system_info(body, j);
        break;
      case 9:
        create_reply(body, j);
        break;
    }
  }
  // The error reply runs outside the gate above, so that texts read by only one of the two parsers
  // reach its own handling.
  if (data[0] % 10 == 7) error_reply(body, theirs ? &reference : nullptr, ours.has_value());
  return 0;
}
