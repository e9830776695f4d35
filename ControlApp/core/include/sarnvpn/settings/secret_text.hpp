// A text that holds key material: its bytes are wiped when it is destroyed or moved from.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace sarn::app {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  // For building the text in place; reserve first so that no reallocation leaves a copy behind.
  std::string& buffer() { return text_; }

 private:
  // The whole allocation: a short text lives in the object itself and a moved-from one keeps it.
  void wipe() noexcept {
    explicit_bzero(text_.data(), text_.capacity());
    text_.clear();
  }
  std::string text_;
};

}  // namespace sarn::app
