// The desktop's clipboard and URL opener as shared views use them. The app supplies Qt ones; tests
// record. Only http, https and mailto URLs and wallet payment URIs ever leave the app: a file: or
// any other URL could make the desktop run or reveal something local.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sarn::app {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with the text; an empty text leaves an empty text there.
  virtual void setText(const std::string& text) = 0;
};

// True for an absolute URL whose scheme is http, https or mailto (any case), or a payment URI of a
// known on-chain rail ("ethereum:", "tron:"), which goes to the user's wallet.
bool isOpenableUrl(std::string_view url);

class UrlOpener {
 public:
  using Completion = std::function<void(bool)>;
  virtual ~UrlOpener() = default;

  // Hands the URL to the desktop; whether it was handed on. A refused scheme is logged and never
  // reaches the desktop. The completion, when given, gets whether the desktop opened it: at once
  // for a refused scheme or an opener that knows at once, else later on the calling thread (the
  // main thread) once the desktop has answered.
  bool open(std::string_view url, const Completion& completion = {});

 protected:
  virtual bool openExternally(std::string_view url) = 0;
  // The desktop's answer for an allowed URL; by default the start's own, at once. An opener that
  // learns it later overrides this and calls `done` exactly once.
  virtual bool startOpening(std::string_view url, Completion done);
};

}  // namespace sarn::app
