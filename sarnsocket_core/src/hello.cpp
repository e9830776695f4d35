/*
 * Builds pipe-separated hello texts around tz and cid, which go in unescaped; mux_hello supplies
 * the stored app tag to mux_hello_text.
 */
#include "sarnsocket/hello.hpp"

namespace ss::ctl {

std::string legacy_hello(std::string_view tz, std::string_view cid) {
  std::string s = "META|";
  s.append(tz).append("|||").append(cid);
  return s;
}

std::string mux_hello_text(std::string_view tz, std::string_view cid, bool blocking, bool messaging,
                           std::string_view app_tag) {
  std::string s = "MUX2|";
  s.append(tz);
  // With neither feature on, the tag is left out: T and C give MUX2|T|||C|, while blocking alone
  // with tag A gives MUX2|T|A||C||blk1.
  if (!blocking && !messaging) {
    s.append("|||").append(cid).append("|");
    return s;
  }
  s.append("|").append(app_tag).append("||").append(cid).append("||");
  s.append(blocking && messaging ? "blk1,msg1" : blocking ? "blk1" : "msg1");
  return s;
}

std::string mux_hello(std::string_view tz, std::string_view cid, bool blocking, bool messaging) {
  const std::string tag = APP_TAG.get().value_or("");
  return mux_hello_text(tz, cid, blocking, messaging, tag);
}

}  // namespace ss::ctl
