// Collects a reply's header lines and body as libcurl hands them over, within the caller's caps.
#pragma once

#include <platform/http_session.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::platform::http_detail {

class ReplyReader {
 public:
  // `truncate`: a body past the cap keeps its first maxBodyBytes and stops the transfer.
  ReplyReader(std::size_t maxBodyBytes, std::size_t maxHeaderBytes, bool truncate = false)
      : maxBody_(maxBodyBytes), maxHeader_(maxHeaderBytes), truncate_(truncate) {}

  // One raw header line as received, CRLF included. False stops the transfer (caps broken).
  bool headerLine(std::string_view line);
  // One piece of the body. False stops the transfer (cap broken).
  bool bodyPiece(std::string_view piece);

  bool bodyTooLarge() const { return bodyTooLarge_; }
  bool headersTooLarge() const { return headersTooLarge_; }
  bool truncated() const { return truncated_; }
  std::vector<std::pair<std::string, std::string>>& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  std::size_t maxBody_;
  std::size_t maxHeader_;
  bool truncate_ = false;
  bool truncated_ = false;
  std::size_t headerBytes_ = 0;
  bool bodyTooLarge_ = false;
  bool headersTooLarge_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

}  // namespace sarn::platform::http_detail
