/*
 * Turns YAML text into a tree of shared Node objects by walking libyaml's event stream. Collection
 * start events push a Frame; scalars and aliases are added to the innermost open frame; end events
 * pop the frame and add its finished node to the one below, or make it the root. Anchored nodes
 * are remembered by name, so an alias adds the same node, not a copy. record_fields and
 * scalar_text then read fields out of the tree.
 */
#include "yaml_reader.h"

#include <yaml.h>

#include <fmt/format.h>

#include <map>

namespace config::yaml {
namespace {

// Start events past 64 open collections fail with "nesting too deep".
constexpr std::size_t kMaxDepth = 64;

struct Frame {
  std::shared_ptr<Node> node;
  // Kept until the collection ends, as the node is remembered only then.
  std::string anchor;
  NodePtr pending_key;  // mappings: the key read, waiting for its value
};

class Parser {
 public:
  // libyaml keeps a pointer to the text, so the text must outlive the parser; parse() uses it
  // within one expression.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  base::Result<NodePtr, YamlError> run() {
    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return parser_error();
      std::string error = handle(event, documents);
      bool done = event.type == YAML_STREAM_END_EVENT;
      // Each parsed event is freed once handled, before any error returns.
      yaml_event_delete(&event);
      if (!error.empty()) return YamlError::because(std::move(error));
      if (done) break;
    }
    // An empty stream yields a default Node rather than no node, so callers can always dereference
    // the root.
    if (!root_) {
      auto null = std::make_shared<Node>();
      return NodePtr(null);
    }
    return root_;
  }

 private:
  YamlError parser_error() const {
    return YamlError::because(
        fmt::format("{} at line {} column {}", parser_.problem ? parser_.problem : "invalid YAML",
                    parser_.problem_mark.line + 1, parser_.problem_mark.column + 1));
  }

  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  // Returns an error text, empty when the event was taken.
  std::string handle(const yaml_event_t& event, int& documents) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Only one document is accepted; a second start event fails.
        if (++documents > 1) return "more than one document";
        return {};
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::Scalar;
        node->text.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                          event.data.scalar.length);
        // Whether a scalar was plain matters to is_null: a quoted "null" stays text.
        node->plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        remember(anchor_of(event.data.scalar.anchor), node);
        return add(node);
      }
      case YAML_ALIAS_EVENT: {
        // Collections are remembered only when they end, so an alias inside its own anchored
        // collection is unknown and no node can contain itself.
        auto it = anchors_.find(anchor_of(event.data.alias.anchor));
        if (it == anchors_.end()) return "unknown alias";
        return add(it->second);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack_.size() >= kMaxDepth) return "nesting too deep";
        auto node = std::make_shared<Node>();
        bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        node->kind = sequence ? Node::Kind::Sequence : Node::Kind::Mapping;
        stack_.push_back(Frame{node,
                               anchor_of(sequence ? event.data.sequence_start.anchor
                                                  : event.data.mapping_start.anchor),
                               nullptr});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        remember(frame.anchor, frame.node);
        return add(frame.node);
      }
      default:
        return {};
    }
  }

  void remember(const std::string& anchor, const NodePtr& node) {
    // A later anchor of the same name replaces the earlier one for aliases that follow.
    if (!anchor.empty()) anchors_[anchor] = node;
  }

  std::string add(const NodePtr& node) {
    if (stack_.empty()) {
      root_ = node;
      return {};
    }
    Frame& parent = stack_.back();
    if (parent.node->kind == Node::Kind::Sequence) {
      parent.node->items.push_back(node);
    } else if (!parent.pending_key) {
      parent.pending_key = node;
    } else {
      parent.node->entries.emplace_back(std::move(parent.pending_key), node);
      parent.pending_key = nullptr;
    }
    return {};
  }

  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  std::map<std::string, NodePtr> anchors_;
  NodePtr root_;
};

}  // namespace

bool Node::is_null() const {
  // Only plain scalars count as null: empty, ~, null, Null or NULL.
  return kind == Kind::Scalar && plain &&
         (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

base::Result<NodePtr, YamlError> parse(std::string_view text) { return Parser(text).run(); }

base::Result<std::string, YamlError> scalar_text(const Node& node, std::string_view what) {
  if (node.kind != Node::Kind::Scalar)
    return YamlError::because(fmt::format("{}: expected a text", what));
  return node.text;
}

base::Result<std::vector<const Node*>, YamlError> record_fields(
    const Node& node, std::string_view record, std::initializer_list<std::string_view> names) {
  std::vector<const Node*> fields(names.size(), nullptr);
  // A sequence gives fields by position and must hold exactly as many items as names.
  if (node.kind == Node::Kind::Sequence) {
    if (node.items.size() != names.size()) {
      return YamlError::because(fmt::format("{}: expected a sequence of {} entries, found {}",
                                            record, names.size(), node.items.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = node.items[i].get();
    return fields;
  }
  if (node.kind != Node::Kind::Mapping) {
    return YamlError::because(fmt::format("{}: expected a mapping", record));
  }
  for (const auto& [key, value] : node.entries) {
    // Non-scalar keys and keys matching no name are skipped; a name seen twice is an error. Names
    // {email, password} over a mapping password, email, extra give [email's value, password's
    // value].
    if (key->kind != Node::Kind::Scalar) continue;
    std::size_t i = 0;
    for (auto name : names) {
      if (key->text == name) {
        if (fields[i] != nullptr) {
          return YamlError::because(fmt::format("{}: duplicate field `{}`", record, name));
        }
        fields[i] = value.get();
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (auto name : names) {
    if (fields[i++] == nullptr)
      return YamlError::because(fmt::format("{}: missing field `{}`", record, name));
  }
  return fields;
}

}  // namespace config::yaml
