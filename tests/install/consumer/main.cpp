// A program of an outside project built against the installed package. It
// touches each installed library once through its public headers: a record
// and a list of libulogi, ToString, a marshaller round trip over an
// ipc2::ByteStream, an ipc2::StreamError caught by its type across the
// library boundary, a licence name of the sibling modules, and a dus
// capture. Prints "consumer: ok" and exits 0, or names the first check that
// failed and exits 1.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <dus/dus.h>
#include <ipc2/bytestream.h>
#include <ipc2/errors.h>
#include <licenses/licenses.h>
#include <ulogi/ulogi.h>

namespace {

namespace ulogi = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;
namespace licenses = vorn::iface::licenses;

int failures = 0;

void Check(bool ok, const char* what, const std::string& got) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s; got \"%s\"\n", what, got.c_str());
    ++failures;
  }
}

void CheckRecordAndToString() {
  const ulogi::UiAction action("button: start job");
  Check(ulogi::ToString(action) == "UiAction; description=button: start job",
        "ToString of a UiAction should be its type name and description", ulogi::ToString(action));
  Check(ulogi::ToString(42) == "42", "ToString(42) should be \"42\"", ulogi::ToString(42));
}

void CheckMarshallerRoundTrip() {
  const ulogi::LicenseList list{licenses::Stapling, licenses::SecurePrinting};
  const int size = ulogi::LicenseListMarshaller::SizeOf(list);
  Check(size == 12, "a list of two licences should take 12 bytes", std::to_string(size));
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  ulogi::LicenseListMarshaller::Encode(stream, list, nullptr, nullptr);
  const ulogi::LicenseList back = ulogi::LicenseListMarshaller::Decode(stream, nullptr, nullptr);
  Check(back == list, "the decoded licence list should equal the encoded one", ulogi::ToString(back));
  Check(ulogi::ToString(back) == "[Stapling, SecurePrinting]",
        "ToString of the licence list should name both licences", ulogi::ToString(back));

  // Decoding past the written bytes must raise the runtime's own error type.
  bool caught = false;
  try {
    ulogi::UiActionMarshaller::Decode(stream, nullptr, nullptr);
  } catch (const ipc2::StreamError&) {
    caught = true;
  } catch (const std::exception& other) {
    Check(false, "decoding an exhausted stream should throw ipc2::StreamError", other.what());
    return;
  }
  Check(caught, "decoding an exhausted stream should throw ipc2::StreamError", "no exception");
}

void CheckSiblingModule() {
  Check(licenses::LicenseNameText(licenses::BookletMaking) == "BookletMaking",
        "the licence BookletMaking should be named so", licenses::LicenseNameText(licenses::BookletMaking));
}

void CheckDiagnostics() {
  dus::ScopedCapture capture;
  dus_trc_log("consumer", 1, "main", "ULOGI", dus_trc_msg("installed"));
  const std::vector<dus::Entry> entries = capture.entries();
  Check(entries.size() == 1 && entries[0].text == "installed",
        "a capture should hold the one trace line made", std::to_string(entries.size()) + " entries");
}

}  // namespace

int main() {
  CheckRecordAndToString();
  CheckMarshallerRoundTrip();
  CheckSiblingModule();
  CheckDiagnostics();
  if (failures != 0) {
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
