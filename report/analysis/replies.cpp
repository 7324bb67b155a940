/*
 * Sizes the two parallel arrays together, then passes prefer_huge_pages their whole capacity, not
 * just the filled part.
 */
#include "replies.h"

#include "memory.h"

namespace udprtt::report {

void Replies::reserve(std::size_t count) {
  replies.reserve(count);
  rtts.reserve(count);
  prefer_huge_pages(replies.data(), replies.capacity() * sizeof(Reply));
  prefer_huge_pages(rtts.data(), rtts.capacity() * sizeof(std::int64_t));
}

}  // namespace udprtt::report
