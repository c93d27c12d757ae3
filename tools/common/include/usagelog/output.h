// The end of a program's standard output: every program flushes it through
// here before it exits, so a write that failed (a full disk, a closed pipe,
// /dev/full) is an error with a message and a non-zero exit code instead of
// a silent exit 0.
//
//   int main(...) { ...; return FinishOutput(code, "usagelog-thing", std::cout, std::cerr); }
//
// Threading: the caller's thread, at the end.
#pragma once

#include <ostream>

namespace usagelog {

// Flushes `out` (and the C standard output beneath it). When anything
// written to it was lost, writes "<program>: cannot write standard
// output[: <reason>]; what was written is incomplete" (the reason when the
// system still tells it) to `err` and returns kExitFailure if `code` was
// kExitOk; otherwise returns `code`.
int FinishOutput(int code, const char* program, std::ostream& out, std::ostream& err);

}  // namespace usagelog
