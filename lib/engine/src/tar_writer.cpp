// The archive of one file, in the GNU tar form, built in memory.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/quoted.h"
#include "engine/tar_archive.h"

namespace engine {
namespace {

// Tar works in blocks of this many bytes: each header is one block, file data is zero-padded to a
// whole number of blocks, and two zero blocks end the archive.
constexpr std::size_t kBlock = 512;
// A name longer than this many bytes does not fit the header's name field and gets a GNU long-name
// entry in front of the header (see single_file_tar_head).
constexpr std::size_t kNameField = 100;

// Field offsets and widths of a header block.
constexpr std::size_t kModeAt = 100, kUidAt = 108, kGidAt = 116, kSizeAt = 124, kMtimeAt = 136,
                      kChecksumAt = 148, kTypeAt = 156, kMagicAt = 257;

// Both slash kinds split a path, so a name written with backslashes is checked and joined the same
// as one with slashes.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits at "/" and "\", dropping empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    // Empty parts come from doubled, leading or trailing separators. For example, "a//./b/" yields
    // "a" and "b". ".." is kept here, and callers decide what to do with it.
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Only the first two bytes are checked: a letter and then a colon. So "C:", "c:x" and "C:/x" all
// count.
bool has_drive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// Octal digits filling `width - 1` bytes, zero-padded, then the NUL byte; a value too
// wide for them takes the GNU base-256 form (high bit set, big-endian).
void put_number(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
  std::string digits = fmt::format("{:o}", value);
  // The field holds width - 1 octal digits. With width 12, the largest size that fits is 8^11 - 1.
  // A size of 2^33 is "1" followed by eleven zeros, which is twelve digits, so it takes the
  // base-256 form.
  if (digits.size() <= width - 1) {
    // For example, width 8 and value 0644 give "0000644" followed by the NUL byte.
    std::string field = std::string(width - 1 - digits.size(), '0') + digits;
    std::memcpy(block.data() + at, field.data(), field.size());
    block[at + width - 1] = '\0';
    return;
  }
  // Fills every byte of the field from its end toward its start, so the lowest byte of the value
  // lands last.
  for (std::size_t i = width; i-- > 0;) {
    block[at + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  block[at] = static_cast<char>(static_cast<unsigned char>(block[at]) | 0x80);
}

void put_checksum(std::string& block) {
  // The checksum is summed with its own field counted as eight spaces. The largest sum, 512 × 255
  // = 130560, needs only six octal digits, so it never reaches the base-256 form.
  std::memset(block.data() + kChecksumAt, ' ', 8);
  std::uint64_t sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  put_number(block, kChecksumAt, 8, sum);
}

// A header with the GNU magic, mode 0644, modification time 0 and `size`; the owner
// fields stay NUL bytes unless `owner_zero`.
std::string header(std::string_view name, std::uint64_t size, char type, bool owner_zero) {
  // The block starts all NUL, so any field left unset reads as empty. A name of exactly 100 bytes
  // keeps no terminating NUL, and the field still ends where it should.
  std::string block(kBlock, '\0');
  std::memcpy(block.data(), name.data(), name.size());
  put_number(block, kModeAt, 8, 0644);
  if (owner_zero) {
    put_number(block, kUidAt, 8, 0);
    put_number(block, kGidAt, 8, 0);
  }
  put_number(block, kSizeAt, 12, size);
  put_number(block, kMtimeAt, 12, 0);
  block[kTypeAt] = type;
  // Eight bytes are copied, including the literal's own NUL, so the magic and the version field
  // are written together.
  std::memcpy(block.data() + kMagicAt, "ustar  ", 8);  // "ustar ", " " and the NUL byte
  put_checksum(block);
  return block;
}

void append_data(std::string& out, std::string_view data) {
  out.append(data);
  // The outer modulo keeps an exact multiple from getting a whole block of padding. For example,
  // 600 bytes get 424 zero bytes, and 1024 bytes get none.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// The longest prefix of at most `limit` bytes that ends on a whole UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx is 2,
    // 1110xxxx is 3 and 11110xxx is 4. A continuation byte or any other lead gives 0.
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xe  ? 3
                      : (lead >> 3) == 0x1e ? 4
                                            : 0;
    bool whole = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; whole && k < len; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    // The loop stops at the first malformed sequence as well as at the limit. For example, with a
    // limit of 100, 99 ASCII bytes followed by a two-byte character keep 99 bytes.
    if (!whole || i + len > limit) break;
    i += len;
    end = i;
  }
  return text.substr(0, end);
}

}  // namespace

std::string entry_name(std::string_view local_path, std::string_view rest) {
  // For example, local_path "/tmp/x" and rest "./a//b" become "tmp/x/a/b". ".." components pass
  // through unchanged.
  std::string target = fmt::format("{}/{}", local_path, rest);
  std::string_view view = target;
  // The root goes; a drive stays at the front so that the archive refuses it.
  while (!view.empty() && is_separator(view.front())) view.remove_prefix(1);
  std::string out;
  for (std::string_view part : components(view)) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

std::optional<std::string> file_name(std::string_view local_path) {
  std::vector<std::string_view> parts = components(local_path);
  // "/", "" and "." leave no component. A trailing ".." names no file.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // A bare drive such as "C:" or "C:/" has no file name. "/C:" begins with a separator, so it
  // still yields "C:".
  if (parts.size() == 1 && !is_separator(local_path.front()) && has_drive(parts.back()) &&
      parts.back().size() == 2) {
    return std::nullopt;
  }
  return std::string(parts.back());
}

TarError::TarError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

std::string TarError::display() const {
  switch (kind_) {
    case Kind::NulInName:
      return "entry name contains a NUL byte: " + base::quoted(name_);
    case Kind::BadName:
      break;
  }
  return "entry name must be a relative path without \"..\": " + base::quoted(name_);
}

void TarError::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple(kind_ == Kind::NulInName ? "NulInName" : "BadName").field(name_).finish();
}

void throw_exception_from_error(const TarError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

base::Result<std::string, TarError> single_file_tar_head(std::string_view name,
                                                         std::uint64_t size) {
  // NUL is checked first, because such a name could not be written into a NUL-terminated header
  // field.
  if (name.find('\0') != std::string_view::npos) {
    return TarError(TarError::Kind::NulInName, std::string(name));
  }
  std::vector<std::string_view> parts = components(name);
  // This refuses a name with no real component (such as "." or "/"), a rooted name, a drive and,
  // in the next line, any ".." component.
  bool bad = parts.empty() || is_separator(name.front()) || has_drive(name);
  for (std::string_view part : parts) bad = bad || part == "..";
  if (bad) return TarError(TarError::Kind::BadName, std::string(name));

  std::string out;
  // For example, a 150-byte name gives a long-name header, 151 data bytes padded to one block,
  // then the real header carrying the first 100 bytes that end on a whole character: three blocks
  // before the content.
  if (name.size() > kNameField) {
    std::string data(name);
    data += '\0';
    // Only the long-name entry writes zero owner ids. The real header leaves them as NUL bytes.
    out += header("././@LongLink", data.size(), 'L', true);
    append_data(out, data);
    out += header(utf8_prefix(name, kNameField), size, '\0', false);
  } else {
    out += header(name, size, '\0', false);
  }
  return out;
}

std::string single_file_tar_tail(std::uint64_t size) {
  // This pads the content to a block boundary, then adds the two zero blocks that end the archive.
  // For example, a size of 1000 gives 24 + 1024 bytes.
  return std::string((kBlock - size % kBlock) % kBlock + 2 * kBlock, '\0');
}

base::Result<std::string, TarError> single_file_tar(std::string_view name,
                                                    std::string_view content) {
  auto out = single_file_tar_head(name, content.size());
  if (!out) return out.error();
  // The tail is at most 511 padding bytes plus two blocks, so three blocks always cover it.
  out->reserve(out->size() + content.size() + 3 * kBlock);
  out->append(content);
  out->append(single_file_tar_tail(content.size()));
  return std::move(*out);
}

}  // namespace engine
