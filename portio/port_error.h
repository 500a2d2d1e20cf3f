// The one error type that every port back end raises when it cannot give the link layer its
// port. Operating-system errors are mapped to a kind here, at the edge; the message is the
// whole line shown to the user: what failed, where, and what to do about it.
#pragma once

#include <stdexcept>
#include <string>

namespace marlby {

enum class PortErrorKind {
  kNoPort,            // no parallel port at all
  kNoSuchPort,        // the named port does not exist
  kPermissionDenied,  // the port exists but this process may not use it
  kBusy,              // another driver or program holds the port
  kUnsupported,       // this system cannot give port access this way
  kIo,                // any other failure of the operating system
  kInterrupted,       // the user stopped the transfer
};

class PortError : public std::runtime_error {
 public:
  PortError(PortErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  PortErrorKind kind() const { return kind_; }

 private:
  PortErrorKind kind_;
};

}  // namespace marlby
