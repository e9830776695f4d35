// The five read-only tools the on-device model answers from: destinations, apps, blocked_today,
// countries and host_info. Each holds one snapshot and answers plain text; the texts, orders and row
// limits are fixed, and only data amounts and country names follow the locale. Arguments are read
// leniently: a missing or ill-typed one takes the default branch. Plain types, so that any model
// layer can wrap them as its own tools.
#pragma once

#include <sarnvpn/ask/ask_facts.hpp>

#include <platform/date.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class Localizer;
}

namespace sarn::app {

class AskTool {
 public:
  // What the tools share: one snapshot (never changed once made), the texts for country and
  // network-class names, and the clock of the age texts.
  struct Context {
    std::shared_ptr<const MacAskFacts> facts;
    std::shared_ptr<const kit::Localizer> texts;  // none: the English texts
    std::function<platform::Date()> now = platform::Date::now;
  };

  explicit AskTool(Context context);
  virtual ~AskTool() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // A JSON Schema object of the arguments: their descriptions and guides.
  virtual const nlohmann::ordered_json& arguments() const = 0;
  // Lines joined by line feeds; never fails, every empty case is a sentence.
  virtual std::string call(const nlohmann::json& arguments) const = 0;

  // The same as texts, for a model layer that speaks JSON text: the schema, and a call whose
  // arguments text is not JSON answers as if no argument was given.
  std::string argumentsText() const;
  std::string callText(std::string_view argumentsJson) const;

  const MacAskFacts& facts() const { return *c_.facts; }

 protected:
  const kit::Localizer& texts() const;
  std::string age(platform::Date date) const;

 private:
  Context c_;
};

class MacAskDestinationsTool final : public AskTool {
 public:
  using AskTool::AskTool;
  std::string_view name() const override { return "destinations"; }
  std::string_view description() const override;
  const nlohmann::ordered_json& arguments() const override;
  std::string call(const nlohmann::json& arguments) const override;
};

class MacAskAppsTool final : public AskTool {
 public:
  using AskTool::AskTool;
  std::string_view name() const override { return "apps"; }
  std::string_view description() const override;
  const nlohmann::ordered_json& arguments() const override;
  std::string call(const nlohmann::json& arguments) const override;

  std::string appLine(const MacAskFacts::App& app) const;
  std::string appDetail(const std::string& id) const;
};

class MacAskBlockedTodayTool final : public AskTool {
 public:
  using AskTool::AskTool;
  std::string_view name() const override { return "blocked_today"; }
  std::string_view description() const override;
  const nlohmann::ordered_json& arguments() const override;
  std::string call(const nlohmann::json& arguments) const override;
};

class MacAskCountriesTool final : public AskTool {
 public:
  using AskTool::AskTool;
  std::string_view name() const override { return "countries"; }
  std::string_view description() const override;
  const nlohmann::ordered_json& arguments() const override;
  std::string call(const nlohmann::json& arguments) const override;

  std::string placeLine(const MacAskFacts::Place& place) const;
};

class MacAskHostTool final : public AskTool {
 public:
  using AskTool::AskTool;
  std::string_view name() const override { return "host_info"; }
  std::string_view description() const override;
  const nlohmann::ordered_json& arguments() const override;
  std::string call(const nlohmann::json& arguments) const override;
};

// The five tools over one copy of `facts`, in the order a session registers them: destinations,
// apps, blocked_today, countries, host_info.
std::vector<std::unique_ptr<AskTool>> makeAskTools(MacAskFacts facts, std::shared_ptr<const kit::Localizer> texts,
                                                   std::function<platform::Date()> now = platform::Date::now);

}  // namespace sarn::app
