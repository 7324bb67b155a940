// The watch of a system without change notifications the follower can use.
#include "watch.h"

namespace udprtt::report {

namespace {

class NoWatch : public Watch {
 public:
  std::optional<Token> add(std::FILE*) override { return std::nullopt; }
  void remove(Token) override {}
  Changes take() override { return {}; }
};

}  // namespace

std::unique_ptr<Watch> Watch::none() {
  return std::make_unique<NoWatch>();
}

}  // namespace udprtt::report
