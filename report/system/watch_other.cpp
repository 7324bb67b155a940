// Systems where the follower uses no change notifications: it looks at every log.
#include "file_posix.h"

namespace udprtt::report {

std::unique_ptr<Watch> system_watch() {
  return no_watch();
}

}  // namespace udprtt::report
