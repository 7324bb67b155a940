// The message of an uncaught exception, in the words of the C++ runtime's own verbose handler,
// which this definition replaces in the builds that link that runtime in. The runtime's handler
// names the exception's type through its demangler, 40 KB of code that would be mapped into every
// run of the client for a message it never writes in a working run; here the type keeps the
// compiler's spelling ("St9bad_alloc" for std::bad_alloc). Then it aborts, as the runtime's does.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  std::string message;
  if (terminating) {
    message = "terminate called recursively\n";
  } else if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    terminating = true;
    message =
        "terminate called after throwing an instance of '" + std::string(type->name()) + "'\n";
    try {
      throw;
    } catch (const std::exception& exception) {
      message += "  what():  " + std::string(exception.what()) + "\n";
    } catch (...) {
    }
  } else {
    message = "terminate called without an active exception\n";
  }
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

}  // namespace __gnu_cxx
