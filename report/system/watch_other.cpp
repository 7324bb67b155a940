// Systems where the follower uses no change notifications (Windows): it looks at every log.
#include "watch.h"

namespace udprtt::report {

std::unique_ptr<Watch> Watch::open() {
  return none();
}

}  // namespace udprtt::report
