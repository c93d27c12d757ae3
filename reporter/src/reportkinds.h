// The kinds of report a Reporter carries, their encoded form and their
// delivery through the library's proxies.
//
// A report is kept as its kind and its value encoded by the interface's own
// marshaller (the bytes its request carries after the header), so the
// queue counts exact sizes and the spool stores the same bytes. The sender
// decodes them again and makes the library's call, which encodes them once
// more: the library's contract is kept and the cost stays on the sender.
//
// The kind numbers are part of the spool format; never renumber them.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

namespace vorn::iface::ulogi::reporter {

namespace ipc2 = vorn::proglibs::ipc2;

enum class Kind : std::uint8_t {
  NotifyFirst = 1,
  Message = 2,
  Licenses = 3,
  Settings = 4,
  Accessories = 5,
  Product = 6,
  Installation = 7,
  Workflow = 8,
  UiAction = 9,
  NotifyLast = 10,
  NotifyServer = 11,
};

// True for a byte that names a kind.
bool IsKind(std::uint8_t value);
// "logUiAction", ...: the call a kind makes, for diagnostics.
const char* KindCall(Kind kind);

// A report's value, encoded: `Marshaller::Encode` of `value` into a stream
// of exactly its size.
template <class Marshaller, class T>
std::shared_ptr<ipc2::ByteStream> EncodeValue(const T& value) {
  const int size = Marshaller::SizeOf(value);
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  Marshaller::Encode(stream, value, nullptr, nullptr);
  return stream;
}

// Decodes `value` (empty for a notification) as a report of `kind` and
// makes its call on `session` (or `server` for notifyServer). A stream not
// read yet is read in place, one read before is copied. Throws
// ipc2::StreamError when the bytes are not a value of the kind, or not all
// of them are used.
void Deliver(Kind kind, const std::shared_ptr<ipc2::ByteStream>& value, IServerSession& session,
             IUsagelogServer& server);

// Whether `size` bytes at `bytes` decode as a value of `kind`, for the
// spool's check of what it reads back.
bool Decodes(Kind kind, const unsigned char* bytes, unsigned size);

}  // namespace vorn::iface::ulogi::reporter
