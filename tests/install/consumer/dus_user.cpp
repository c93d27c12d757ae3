// Uses dus alone: a capture collects one trace line made through the
// installed library.
#include <cstdio>

#include <dus/dus.h>

int main() {
  dus::ScopedCapture capture;
  dus_trc_log("dus_user", 7, "main", "USER", dus_trc_msg("line\none"));
  const std::vector<dus::Entry> entries = capture.entries();
  if (entries.size() != 1 || entries[0].tag != "USER" || entries[0].text != "line\none" ||
      dus::Escape(entries[0].text) != "line\\none") {
    std::fprintf(stderr, "dus_user: expected one captured trace with tag USER, got %zu entries\n",
                 entries.size());
    return 1;
  }
  std::puts("dus_user: ok");
  return 0;
}
