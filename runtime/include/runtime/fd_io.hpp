// Whole reads and writes on a descriptor: a read or write that a signal interrupted is tried again,
// a short one continued.
#pragma once

#include "runtime/retry_eintr.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace sarn::rt {

// Reads until `size` bytes are in `data` or the file ends (from `offset` on, leaving the
// descriptor's position alone, when one is given): the bytes read; `error` is the errno of a failed
// read (what was read before it is counted), else 0.
inline std::size_t readFull(int fd, void* data, std::size_t size, int& error, off_t offset = -1) {
  auto* out = static_cast<char*>(data);
  std::size_t got = 0;
  error = 0;
  while (got < size) {
    const ssize_t n = retryEintr([&] {
      return offset < 0 ? ::read(fd, out + got, size - got)
                        : ::pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
    });
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Writes all of `data` (at `offset` when one is given): 0, or the errno of the failure. A write
// that makes no progress fails with EIO rather than being tried forever.
inline int writeAll(int fd, std::string_view data, off_t offset = -1) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = retryEintr([&] {
      return offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                        : ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace sarn::rt
