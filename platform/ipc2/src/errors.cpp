/*
 * Defines the library's exceptions, which all derive from std::runtime_error through Error.
 * EndpointInUseError is also a RegistrationError, so its catch clause must come first to be
 * reached.
 */
#include <ipc2/errors.h>

namespace vorn::proglibs::ipc2 {

Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;
StreamError::StreamError(const std::string& what) : Error(what) {}
StreamError::~StreamError() = default;
ConnectError::ConnectError(const std::string& what) : Error(what) {}
ConnectError::~ConnectError() = default;
RegistrationError::RegistrationError(const std::string& what) : Error(what) {}
RegistrationError::~RegistrationError() = default;
EndpointInUseError::EndpointInUseError(const std::string& what) : RegistrationError(what) {}
EndpointInUseError::~EndpointInUseError() = default;

}  // namespace vorn::proglibs::ipc2
