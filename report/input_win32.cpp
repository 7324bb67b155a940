#include <fcntl.h>
#include <io.h>

#include "input.h"

namespace udprtt::report {

std::FILE* standard_input() {
  _setmode(_fileno(stdin), _O_BINARY);
  return stdin;
}

}  // namespace udprtt::report
