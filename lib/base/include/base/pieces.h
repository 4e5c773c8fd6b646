// Bytes gathered piece by piece and joined once at their end. Growing one string instead
// holds the old and the new copy at each doubling, in blocks the allocator keeps (in an
// arena of each thread that resumed the reader): a reply cut off at 16 MiB took the agent
// 48 MiB above its idle size and left it 32 MiB above, where pieces take 16 and leave 4
// to 9.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Pieces {
 public:
  std::size_t size() const { return size_; }

  void append(std::string piece) {
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }

  // All the bytes in order; each piece is released as soon as it is copied.
  std::string join() && {
    if (pieces_.size() == 1) return std::move(pieces_.front());
    std::string all;
    all.reserve(size_);
    for (auto& piece : pieces_) {
      all += piece;
      std::string().swap(piece);
    }
    return all;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

}  // namespace base
