// A small general TOML writer (TOML 1.0) and the machine facts' document in it. Tables
// are written in the order their keys were added; a table's plain values come first, then
// its sub-tables and arrays of tables, each behind its header line.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "provider/capabilities/system_info.h"

namespace provider::capabilities {

namespace {

using TomlError = wrapped::TomlSerError;

// One node of the document tree; kind decides which of integer, text and children carry meaning.
// Tables and table arrays use children, and the root table's key is empty.
struct Node {
  enum class Kind { Integer, String, Table, TableArray };
  std::string key;
  Kind kind = Kind::Table;
  std::int64_t integer = 0;
  std::string text;
  // A table's entries; a table array's elements (tables, keys unused).
  std::vector<Node> children;
};

// Follows TOML's bare-key rule: non-empty and made only of ASCII letters, digits, '_' and '-'. A
// key such as "a.b" or an empty one fails here and is quoted by append_key.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_string(out, key);
  }
}

// An empty table array counts as inline and is written as "[]". With no elements there would be no
// [[...]] header, and the key would vanish from the output.
bool is_inline(const Node& node) {
  return node.kind == Node::Kind::Integer || node.kind == Node::Kind::String ||
         (node.kind == Node::Kind::TableArray && node.children.empty());
}

// A blank line goes before every header except one at the very start of the output.
void header(std::string& out, const std::string& path, bool array) {
  if (!out.empty()) out.push_back('\n');
  out += array ? "[[" : "[";
  out += path;
  out += array ? "]]\n" : "]\n";
}

// Plain values must come before any header, because a key = value line after a header belongs to
// that header's table. path is the dotted key path with keys already quoted where needed, for
// example "gpus.cuda_compute_capability".
void write_table(std::string& out, const Node& table, const std::string& path) {
  for (const Node& entry : table.children) {
    if (!is_inline(entry)) continue;
    append_key(out, entry.key);
    out += " = ";
    if (entry.kind == Node::Kind::Integer) {
      out += fmt::format("{}", entry.integer);
    } else if (entry.kind == Node::Kind::String) {
      append_string(out, entry.text);
    } else {
      out += "[]";
    }
    out.push_back('\n');
  }
  for (const Node& entry : table.children) {
    if (is_inline(entry)) continue;
    std::string sub = path;
    if (!sub.empty()) sub.push_back('.');
    append_key(sub, entry.key);
    if (entry.kind == Node::Kind::Table) {
      header(out, sub, false);
      write_table(out, entry, sub);
    } else {
      // Each element gets its own [[path]] header. A sub-table written after it, such as
      // [gpus.cuda_compute_capability], belongs to that most recent element.
      for (const Node& element : entry.children) {
        header(out, sub, true);
        write_table(out, element, sub);
      }
    }
  }
}

// Builds the document, refusing what TOML cannot hold.
class Builder {
 public:
  // Holds the first failure. Building goes on after a failure, but the caller checks this before
  // writing anything.
  std::optional<TomlError> error;

  Node table(std::string key = {}) { return Node{std::move(key), Node::Kind::Table, 0, {}, {}}; }

  // TOML integers are signed 64-bit, so any value above 9223372036854775807 is refused and its
  // node is left out.
  void integer(Node& table, std::string key, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("the value {} of `{}` is out of range for a TOML integer", value, key));
      return;
    }
    table.children.push_back(
        Node{std::move(key), Node::Kind::Integer, static_cast<std::int64_t>(value), {}, {}});
  }
  void string(Node& table, std::string key, const std::string& value) {
    if (!base::is_valid_utf8(value)) {
      fail(fmt::format("the text of `{}` is not UTF-8", key));
      return;
    }
    table.children.push_back(Node{std::move(key), Node::Kind::String, 0, value, {}});
  }
  // Only the first message is kept, so the reported error is the earliest one.
  void fail(std::string text) {
    if (!error) error = TomlError{std::move(text)};
  }
};

}  // namespace

// Builds the whole tree first and writes it only when nothing failed, so a failure never yields
// partial text. The root's tables come in the order cpu, gpus, memory.
base::Result<std::string, wrapped::TomlSerError> system_info_to_toml(const SystemInfo& info) {
  Builder b;
  Node root = b.table();

  Node cpu = b.table("cpu");
  b.string(cpu, "vendor", info.cpu.vendor);
  b.string(cpu, "brand", info.cpu.brand);
  if (info.cpu.physical_core_count) {
    b.integer(cpu, "physical_core_count", *info.cpu.physical_core_count);
  }
  root.children.push_back(std::move(cpu));

  // With no GPU list the key is left out entirely; an empty list is written as "gpus = []".
  if (info.gpus) {
    Node gpus{"gpus", Node::Kind::TableArray, 0, {}, {}};
    for (const auto& entry : *info.gpus) {
      if (!entry) {
        // An array cannot have a hole in TOML, and leaving the entry out would shift the
        // device indices of the others.
        b.fail("a GPU entry is absent, and TOML has no empty array element");
        break;
      }
      // The element's key stays empty because elements of a table array are written under the
      // array's key.
      Node gpu = b.table();
      if (entry->vendor) b.string(gpu, "vendor", *entry->vendor);
      if (entry->brand) b.string(gpu, "brand", *entry->brand);
      if (entry->memory) b.integer(gpu, "memory", *entry->memory);
      if (const auto& cc = entry->cuda_compute_capability) {
        Node sub = b.table("cuda_compute_capability");
        b.integer(sub, "major", cc->major);
        b.integer(sub, "minor", cc->minor);
        gpu.children.push_back(std::move(sub));
      }
      gpus.children.push_back(std::move(gpu));
    }
    root.children.push_back(std::move(gpus));
  }

  Node memory = b.table("memory");
  b.integer(memory, "total_memory", info.memory.total_memory);
  b.integer(memory, "total_swap", info.memory.total_swap);
  root.children.push_back(std::move(memory));

  // Any failure recorded by any builder call ends the conversion here, including one from the GPU
  // loop's break.
  if (b.error) return *b.error;
  std::string out;
  write_table(out, root, "");
  return base::Result<std::string, TomlError>(boost::system::in_place_value, std::move(out));
}

}  // namespace provider::capabilities
