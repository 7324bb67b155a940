#include "memory.h"

namespace udprtt::report {

// Large pages on Windows need a privilege that a user rarely holds; the default pages serve.
void prefer_huge_pages(void*, std::size_t) {}

}  // namespace udprtt::report
