#include <platform/ask_model.hpp>

#include <exception>

namespace sarn::platform {

std::string askToolTurn(const std::vector<AskTool>& tools, const std::string& name, const std::string& arguments) {
  std::string answer;
  const AskTool* tool = nullptr;
  for (const auto& t : tools)
    if (t.name == name) tool = &t;
  if (!tool || !tool->call) {
    answer = "There is no tool named " + name + ".";
  } else {
    try {
      answer = tool->call(arguments);
    } catch (const std::exception&) {
      answer = "The tool failed.";
    }
  }
  if (answer.size() > kAskToolResultLimit) {
    std::size_t cut = kAskToolResultLimit;
    // Back to the start of a UTF-8 sequence, so the model never reads half a character.
    while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80) --cut;
    answer.resize(cut);
  }
  return "Result of " + name + ":\n" + answer;
}

}  // namespace sarn::platform
