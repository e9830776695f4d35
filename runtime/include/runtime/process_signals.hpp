// Process-wide signal settings every program of the project makes first thing in `main`.
#pragma once

namespace sarn {

// SIGPIPE is ignored: a write to a socket or pipe whose peer has gone returns EPIPE, which the
// writer handles as the end of that one connection. splice() and write() have no per-call
// MSG_NOSIGNAL, so without this a client that cuts a download short would end the whole process.
// Inherited by every thread made afterwards; safe to call more than once.
void ignoreBrokenPipes();

}  // namespace sarn
