/*
 * Builds bodies of a set size without storing them: padded places head first, tail last and fill
 * between, and makes any slice on demand, while send streams the body in slices through a callback
 * and counts the bytes written.
 */
#include "test_support/generated_body.h"

#include <algorithm>

namespace test_support {

GeneratedBody GeneratedBody::padded(std::string head, char fill, std::string tail,
                                    std::uint64_t size, bool chunked) {
  GeneratedBody body;
  // The size grows to fit head and tail, so head "ab", tail "yz" and size 3 give size 4.
  body.size = std::max<std::uint64_t>(size, head.size() + tail.size());
  body.chunked = chunked;
  const std::uint64_t tail_at = body.size - tail.size();
  body.make = [head = std::move(head), tail = std::move(tail), fill, tail_at](std::uint64_t offset,
                                                                              std::size_t n) {
    std::string out;
    out.reserve(n);
    // Callers keep offset + n within size. With head "ab", tail "yz", fill '.' and size 6 (tail_at
    // 4), make(1, 4) appends "b", then "..", then "y", giving "b..y".
    for (std::uint64_t at = offset; at < offset + n;) {
      if (at < head.size()) {
        const auto take = std::min<std::uint64_t>(head.size() - at, offset + n - at);
        out.append(head, static_cast<std::size_t>(at), static_cast<std::size_t>(take));
        at += take;
      } else if (at < tail_at) {
        const auto take = std::min<std::uint64_t>(tail_at - at, offset + n - at);
        out.append(static_cast<std::size_t>(take), fill);
        at += take;
      } else {
        const auto take = offset + n - at;
        out.append(tail, static_cast<std::size_t>(at - tail_at), static_cast<std::size_t>(take));
        at += take;
      }
    }
    return out;
  };
  return body;
}

bool GeneratedBody::send(std::size_t piece,
                         const std::function<bool(const std::string&)>& write) const {
  // Stops at the first write that returns false, and sent counts only the pieces already written.
  for (std::uint64_t offset = 0; offset < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
    if (!write(make(offset, n))) return false;
    offset += n;
    sent->fetch_add(n);
  }
  return true;
}

}  // namespace test_support
