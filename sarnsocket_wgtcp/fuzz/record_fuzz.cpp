// Arbitrary byte streams cut into arbitrary pushes: the parser never crashes, never returns a
// message outside 32..65535 bytes, and every message it returns re-encodes to a record it parses back.
#include "wgtcp/record.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wgtcp::RecordParser p;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = 1 + data[at] % 97;
    if (n > size - at) n = size - at;
    p.push(std::span(data + at, n));
    at += n;
    while (auto m = p.next_message()) {
      if (m->size() < 32 || m->size() > 65535) std::abort();
      std::vector<std::uint8_t> rec;
      if (wgtcp::record::encode(*m, rec)) std::abort();
      wgtcp::RecordParser again;
      again.push(rec);
      auto back = again.next_message();
      if (!back || *back != *m || again.resyncs() != 0) std::abort();
    }
  }
  return 0;
}
