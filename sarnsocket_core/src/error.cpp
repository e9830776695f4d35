/*
 * Translates std::error_code values into the ErrorKind and IoError used elsewhere. io_error takes
 * the kind from kind_of and keeps the code's own message. kind_of compares Asio's special codes
 * first, then the resolver categories, and reads the number as an errno value only once the
 * category is known to allow it. That order matters because the same number means different things
 * in different categories.
 */
#include "sarnsocket/error.hpp"

#include <asio/error.hpp>

namespace ss {

ErrorKind kind_of(const std::error_code& ec) {
  if (ec == asio::error::eof) return ErrorKind::UnexpectedEof;
  // Asio reports a cancelled operation this way. The switch below has no case for it, so without
  // this line a cancellation would come out as Other.
  if (ec == asio::error::operation_aborted) return ErrorKind::Interrupted;
  if (ec == asio::error::timed_out) return ErrorKind::TimedOut;
  // Resolver failures become NotFound whatever their cause, temporary ones included.
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
    return ErrorKind::NotFound;
  // Standalone Asio reports socket errors in a category of its own whose values are errno values.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category() &&
      ec.category() != asio::error::get_system_category())
    return ErrorKind::Other;
  switch (static_cast<std::errc>(ec.value())) {
    case std::errc::no_such_file_or_directory: return ErrorKind::NotFound;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return ErrorKind::PermissionDenied;
    case std::errc::connection_refused: return ErrorKind::ConnectionRefused;
    case std::errc::connection_reset: return ErrorKind::ConnectionReset;
    case std::errc::connection_aborted: return ErrorKind::ConnectionAborted;
    case std::errc::not_connected: return ErrorKind::NotConnected;
    case std::errc::address_in_use: return ErrorKind::AddrInUse;
    case std::errc::address_not_available: return ErrorKind::AddrNotAvailable;
    case std::errc::broken_pipe: return ErrorKind::BrokenPipe;
    case std::errc::file_exists: return ErrorKind::AlreadyExists;
    case std::errc::operation_would_block: return ErrorKind::WouldBlock;
    case std::errc::invalid_argument: return ErrorKind::InvalidInput;
    case std::errc::timed_out: return ErrorKind::TimedOut;
    case std::errc::interrupted: return ErrorKind::Interrupted;
    case std::errc::not_enough_memory: return ErrorKind::OutOfMemory;
    case std::errc::operation_not_supported: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

IoError io_error(const std::error_code& ec) { return IoError(kind_of(ec), ec.message()); }

}  // namespace ss
