/*
 * Loads the tail of the tunnel log, at most maxBytes_, for display and notifies listeners only
 * when the text differs. Without a directory the previous text stays, but a folder that cannot be
 * opened or a failed read empties it.
 */
#include <sarnvpn/settings/log_viewer_model.hpp>

#include <runtime/log.hpp>
#include <runtime/utf8.hpp>

namespace sarn::app {

void LogViewerModel::loadLog() {
  const auto dir = directory_ ? directory_() : std::nullopt;
  if (!dir) return;
  std::string text;
  if (auto files = platform::SharedFiles::open(*dir)) {
    text = textOf(files.value->readTail(kFileName, maxBytes_));
  } else {
    SARN_LOG_WARN("sarnvpn::settings", "cannot read the tunnel log: {}", files.error);
  }
  if (text == log_) return;
  log_ = std::move(text);
  changed_.notify();
}

std::string LogViewerModel::displayText() const { return log_.empty() ? "No log yet." : log_; }

std::string LogViewerModel::textOf(const platform::FileRead& read) {
  if (read.status != platform::FileRead::Status::ok) return {};
  std::string_view bytes = read.bytes;
  if (read.skipped > 0) {
    // The cut fell anywhere in a line, maybe inside a character: start at the next whole line.
    if (const auto newline = bytes.find('\n'); newline != std::string_view::npos) {
      bytes.remove_prefix(newline + 1);
    } else {
      while (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0xC0) == 0x80) bytes.remove_prefix(1);
    }
  }
  // One invalid byte discards the whole text, so log_ only ever receives valid UTF-8 from here.
  if (!sarn::utf8::valid(bytes)) return {};
  return std::string(bytes);
}

}  // namespace sarn::app
