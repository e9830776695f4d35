// LogViewerModel: the Diagnostics tab's view of the tunnel's log, "extension.log" in the shared
// directory. The text is read when asked (on showing the tab, on Refresh), never watched: the last
// 4 MiB at most, as UTF-8; a missing, unreadable or badly encoded file gives no text.
#pragma once

#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <platform/shared_file.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sarn::app {

class LogViewerModel {
 public:
  static constexpr std::string_view kFileName = "extension.log";
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  using DirectoryProvider = std::function<std::optional<std::filesystem::path>()>;

  LogViewerModel(DirectoryProvider directory, Clipboard& clipboard, std::size_t maxBytes = kMaxBytes)
      : directory_(std::move(directory)), clipboard_(clipboard), maxBytes_(maxBytes) {}

  // Without a shared directory the text stays as it is.
  void loadLog();
  // The clipboard gets the text as it is, an empty one too.
  void copyLog() { clipboard_.setText(log_); }

  const std::string& log() const { return log_; }
  // The text, or "No log yet." when there is none.
  std::string displayText() const;

  // The text of a read: a tail that starts inside a line loses that partial line; anything not
  // UTF-8 gives the empty text.
  static std::string textOf(const platform::FileRead& read);

  Signal& changed() { return changed_; }

 private:
  DirectoryProvider directory_;
  Clipboard& clipboard_;
  std::size_t maxBytes_;
  std::string log_;
  Signal changed_;
};

}  // namespace sarn::app
