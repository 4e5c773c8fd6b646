// The input form of the targets whose readers take a stream in pieces: byte 0 gives the
// number of pieces (its low four bits), the bytes after it the length of each piece
// (0 counts as 1), and the rest is the stream, read in those pieces and then to its end
// in one. Tests write inputs of this form with join_pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct Pieces {
  std::string_view stream;
  // Offsets in the stream at which a read ends, ascending.
  std::vector<std::size_t> cuts;
};

inline Pieces split_pieces(std::string_view data) {
  Pieces out;
  if (data.empty()) return out;
  const std::size_t count = static_cast<unsigned char>(data[0]) & 0x0F;
  data.remove_prefix(1);
  const std::string_view lengths = data.substr(0, count);
  data.remove_prefix(lengths.size());
  out.stream = data;
  std::size_t at = 0;
  for (unsigned char length : lengths) {
    at += length == 0 ? 1 : length;
    if (at >= data.size()) break;
    out.cuts.push_back(at);
  }
  return out;
}

// The input that reads `stream` in pieces of the given lengths (each 1 to 255, at most 15
// of them), then the rest.
inline std::string join_pieces(std::string_view stream, const std::vector<unsigned char>& lengths) {
  std::string out(1, static_cast<char>(lengths.size() & 0x0F));
  for (unsigned char length : lengths) out += static_cast<char>(length);
  out.append(stream);
  return out;
}

}  // namespace fuzz
