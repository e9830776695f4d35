// Control frames from an exit: the bytes after the acknowledgement byte of a control stream, plus
// the note parser, the verdict reader and the lossy UTF-8 decoder on the same input.
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/pipe.hpp"
#include "pipe_feed.hpp"

#include <runtime/utf8.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using ss::fuzzing::drain;
using ss::fuzzing::feed;

// Takes the stream by value so it lives in the coroutine frame while read_verdict uses it. Any
// exception counts as a normal outcome.
asio::awaitable<void> verdict(std::unique_ptr<ss::ByteStream> s) {
  try {
    co_await ss::ctl::read_verdict(*s);
  } catch (...) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto note = ss::ctl::parse_note(text)) ss::ctl::note_cursor(note->compact, note->seq);
  sarn::utf8::lossy(std::span(data, size));
  char host[256];
  ss::ctl::normalize_host(text, host);

  asio::io_context io;
  {
    auto [mine, raw] = ss::make_pipe(1 << 16);
    // The acknowledgement byte goes first so the fuzz bytes are read as frames, not judged as the
    // acknowledgement.
    std::vector<std::uint8_t> bytes{ss::ctl::ACK_BYTE};
    bytes.insert(bytes.end(), data, data + size);
    auto gate = ss::ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
    asio::co_spawn(io, ss::ctl::run_control_stream(std::move(mine), gate), asio::detached);
    asio::co_spawn(io, feed(*raw, std::move(bytes)), asio::detached);
    asio::co_spawn(io, drain(*raw), asio::detached);
    io.run_for(std::chrono::seconds(2));
    // Closed so that coroutines still waiting on the pipe can finish during the second, shorter
    // run.
    raw->close();
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  {
    auto [mine, raw] = ss::make_pipe(1 << 16);
    auto bytes = std::vector<std::uint8_t>(data, data + size);
    asio::co_spawn(io, verdict(std::move(mine)), asio::detached);
    asio::co_spawn(io, feed(*raw, std::move(bytes)), asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  // The notes live outside this call, so they are emptied here to keep one input's notes from
  // piling up into the next.
  ss::ctl::drain_notes();
  return 0;
}
