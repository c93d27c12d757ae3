// The exceptions of the ipc2 runtime.
//
// Every exception the runtime throws derives from ipc2::Error, itself a
// std::runtime_error, so a caller can catch the runtime's failures as one
// kind. Messages say what was expected, what came, and name the endpoint or
// operation concerned.
#pragma once

#include <stdexcept>
#include <string>

#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

// Base of every runtime exception.
class IPC2_EXPORT Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what);
  ~Error() override;
};

// A read or write past the bounds of a ByteStream, or a damaged encoding
// (a length larger than the bytes left, a value outside its range).
class IPC2_EXPORT StreamError : public Error {
 public:
  explicit StreamError(const std::string& what);
  ~StreamError() override;
};

// No connection could be opened: no server listening, a refused handshake,
// a bad instance name, a runtime directory that is not safe to use.
class IPC2_EXPORT ConnectError : public Error {
 public:
  explicit ConnectError(const std::string& what);
  ~ConnectError() override;
};

// A server could not take its endpoint: another live server holds it, the
// runtime directory is refused, or the socket could not be bound.
class IPC2_EXPORT RegistrationError : public Error {
 public:
  explicit RegistrationError(const std::string& what);
  ~RegistrationError() override;
};

// The endpoint is served already: another live server (of this uid or
// root) answers on its socket, or holds its lock. Any other refusal of a
// registration is a plain RegistrationError saying what is wrong.
class IPC2_EXPORT EndpointInUseError : public RegistrationError {
 public:
  explicit EndpointInUseError(const std::string& what);
  ~EndpointInUseError() override;
};

}  // namespace vorn::proglibs::ipc2
