/// Memory: hints to the operating system about the large blocks that hold a run's replies.
#pragma once

#include <cstddef>

namespace udprtt::report {

/// Asks for the block to be backed by huge pages where the system offers them, so that filling
/// a month of replies takes a few hundred page faults instead of tens of thousands. Only a
/// hint: nothing happens where it is not offered.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace udprtt::report
