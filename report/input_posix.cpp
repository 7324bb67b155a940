#include "input.h"

namespace udprtt::report {

std::FILE* standard_input() {
  return stdin;
}

}  // namespace udprtt::report
