#include "file.h"

#include <cstdio>
#include <random>

namespace udprtt::report {

void CloseOpenedFile::operator()(std::FILE* file) const {
  if (file != nullptr && file != stdin) std::fclose(file);
}

std::string random_temporary_name(const std::string& name) {
  // 64 bits nobody can foresee; creation is exclusive, so a name that is taken is tried again.
  std::random_device random;
  const std::uint64_t bits = std::uint64_t{random()} << 32 | random();
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(bits));
  return name + suffix;
}

}  // namespace udprtt::report
