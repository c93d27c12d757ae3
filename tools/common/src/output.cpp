#include <usagelog/output.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <usagelog/exitcodes.h>

namespace usagelog {

int FinishOutput(int code, const char* program, std::ostream& out, std::ostream& err) {
  errno = 0;
  out.flush();
  const bool streamFailed = out.fail();
  int error = errno;
  // std::cout writes through stdout; its buffer and error flag tell the rest.
  if (std::fflush(stdout) != 0 && error == 0) error = errno;
  const bool failed = streamFailed || std::ferror(stdout) != 0;
  if (!failed) return code;
  // The reason is known only when the failure showed just now.
  err << program << ": cannot write standard output" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
      << "; what was written is incomplete" << std::endl;
  return code == kExitOk ? kExitFailure : code;
}

}  // namespace usagelog
