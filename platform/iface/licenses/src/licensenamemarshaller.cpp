/*
 * Sends a LicenseName as a plain int through ipc2::IntMarshaller, which does all the stream work.
 */
#include <licenses/licenses.h>

#include <utility>

namespace vorn::iface::licenses {

int LicenseNameMarshaller::SizeOf(LicenseName value) {
  return ipc2::IntMarshaller::SizeOf(static_cast<int>(value));
}

void LicenseNameMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, LicenseName value,
                                   std::shared_ptr<ipc2::ConnectionHandler> handler) {
  ipc2::IntMarshaller::Encode(std::move(stream), static_cast<int>(value), std::move(handler));
}

// Any int is kept: a peer may know licences this build does not.
LicenseName LicenseNameMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                          std::shared_ptr<ipc2::ConnectionHandler> handler) {
  // The enum has int as its fixed underlying type, so the cast is defined for any int: 42 stays
  // 42, and LicenseNameText shows it as LicenseName(42).
  return static_cast<LicenseName>(ipc2::IntMarshaller::Decode(std::move(stream), std::move(handler)));
}

}  // namespace vorn::iface::licenses
