/*
 * Advises the kernel to back the whole pages inside a block with huge pages.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "memory.h"

namespace udprtt::report {

void prefer_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise() needs an aligned start: with 4096-byte pages, 10000 bytes at address 5000 become
  // 8192 to 12288.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace udprtt::report
