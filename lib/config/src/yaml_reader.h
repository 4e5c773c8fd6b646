// A YAML document read into a tree of nodes through libyaml's event parser. Scalars keep
// their raw text and whether they were plain; mappings keep every entry in order,
// repeated keys included, so that the record readers can refuse them.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace config::yaml {

// Why a text is not the YAML of a record; shown in debug texts only.
struct YamlError {
  YamlError() = default;
  // A factory, not a constructor: a result of a text must not be buildable from both.
  static YamlError because(std::string text) {
    YamlError error;
    error.message = std::move(text);
    return error;
  }
  std::string message;
};

[[noreturn]] inline void throw_exception_from_error(const YamlError& e,
                                                    const boost::source_location&) {
  throw base::ResultError(e.message);
}

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string text;                                  // Scalar
  bool plain = true;                                 // Scalar written without quotes
  std::vector<NodePtr> items;                        // Sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // Mapping

  // A plain scalar that YAML reads as null: empty, "~", "null", "Null" or "NULL".
  bool is_null() const;
};

// The single document of `text`; an empty stream gives a null scalar. Aliases share the
// anchored node. More than one document, unknown aliases and nesting deeper than 64
// levels are errors.
base::Result<NodePtr, YamlError> parse(std::string_view text);

// A scalar's text; any other node is an error naming `what`.
base::Result<std::string, YamlError> scalar_text(const Node& node, std::string_view what);

// The nodes of a record's fields in the order of `names`: from a mapping in which each
// name is a key exactly once (other keys are skipped), or from a sequence of exactly that
// many entries.
base::Result<std::vector<const Node*>, YamlError> record_fields(
    const Node& node, std::string_view record, std::initializer_list<std::string_view> names);

}  // namespace config::yaml
