// The one-line text form of an entry, as dus writes it:
//   <time> <pid> <tag> TRACE <file>:<line> <function>: <text>
//   <time> <pid> <tag> FATAL [<code>] <file>:<line> <function>: <text>
// followed by a newline. Tag, file, function and text are escaped.
#pragma once

#include <string>

#include <dus/dus.h>

namespace dus::detail {

std::string FormatLine(const Entry& entry, const std::string& time, int pid);

}  // namespace dus::detail
