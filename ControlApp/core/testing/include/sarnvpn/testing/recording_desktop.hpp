// Doubles of the desktop's clipboard and URL opener that record what reaches them. The opener's
// scheme check is the real one: a refused URL never reaches `opened`.
#pragma once

#include <sarnvpn/shell/desktop_services.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace sarn::app::testing {

class RecordingUrlOpener final : public UrlOpener {
 public:
  std::vector<std::string> opened() const {
    std::lock_guard guard(lock_);
    return opened_;
  }
  // What the desktop answers for the URLs that reach it: opened, or refused.
  void setAnswer(bool answer) {
    std::lock_guard guard(lock_);
    answer_ = answer;
  }

 protected:
  bool openExternally(std::string_view url) override {
    std::lock_guard guard(lock_);
    opened_.emplace_back(url);
    return answer_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> opened_;
  bool answer_ = true;
};

class RecordingClipboard final : public Clipboard {
 public:
  void setText(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

}  // namespace sarn::app::testing
