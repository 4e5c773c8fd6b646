// The few pieces of YAML text the configuration files are written with. The layout
// itself (block style, two-space indentation) is written by each record's form.
#pragma once

#include <string>
#include <string_view>

namespace config::yaml {

// Appends `text` as a scalar: plain when YAML reads it back as the same text and as a
// text (not a number, boolean or null), else in double quotes. `text` must be UTF-8.
void append_scalar(std::string& out, std::string_view text);

// Appends `text` in double quotes with backslash escapes; printable characters stand
// as they are.
void append_double_quoted(std::string& out, std::string_view text);

}  // namespace config::yaml
