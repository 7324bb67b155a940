/// Watch: the system's word that a followed file has changed, so that the follower looks at a
/// quiet log when it is told rather than at every log five times a second; at ten thousand logs
/// the looks cost more than the reading. Where the system gives no word (Windows, a network
/// file system, no watches left), a file is not watched and the follower looks at it as before.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace udprtt::report {

class Watch {
 public:
  /// Names the watched file in what take() gives; the same file opened twice has one token.
  using Token = int;

  struct Changes {
    std::vector<Token> written;  // written to or cut short
    // Renamed, removed or otherwise changed at its name, or no longer watched by the system:
    // the follower looks at it as at a file not watched until it opens the file anew.
    std::vector<Token> moved;
    bool lost = false;  // the system dropped some: every file may have changed
  };

  /// A watch, or none() where the system cannot watch.
  static std::unique_ptr<Watch> open();
  /// One that watches nothing: every file is looked at in turn.
  static std::unique_ptr<Watch> none();
  virtual ~Watch() = default;

  /// Watches the file open as `file`; none where it cannot be watched. Each add() is undone by
  /// one remove().
  virtual std::optional<Token> add(std::FILE* file) = 0;
  virtual void remove(Token token) = 0;

  /// What changed since the last call, without waiting.
  virtual Changes take() = 0;
};

}  // namespace udprtt::report
