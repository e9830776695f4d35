// sarn-defaults: reads and writes a settings file from the command line. Values that hold a
// WireGuard private key are shown with it as "<redacted>".
//   sarn-defaults <directory> <name> dump
//   sarn-defaults <directory> <name> get <key>
//   sarn-defaults <directory> <name> set <key> <text>
//   sarn-defaults <directory> <name> set-int <key> <integer>
//   sarn-defaults <directory> <name> remove <key>
//   sarn-defaults <directory> <name> fill <prefix> <count>   (sets <prefix><i> = i, one write each)
#include <SarnVPNKit/redaction.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <runtime/process_signals.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: sarn-defaults <directory> <name> dump | get <key> | set <key> <text> | "
               "set-int <key> <integer> | remove <key> | fill <prefix> <count>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  using namespace sarn::kit;
  if (argc < 4) return usage();
  auto store = SharedDefaults::create(argv[1], argv[2]);
  if (!store) {
    std::cerr << "sarn-defaults: \"" << argv[2] << "\" is not a usable store name\n";
    return 2;
  }
  const std::string op = argv[3];
  if (op == "dump" && argc == 4) {
    auto all = store->dictionaryRepresentation();
    for (auto& [key, value] : all) {
      if (!holdsPrivateKey(key)) continue;
      const auto* text = value.get<std::string>();
      value = plist::Value(text ? redactPrivateKeys(*text) : std::string(kRedacted));
    }
    auto xml = plist::toXML(plist::Value(std::move(all)));
    if (!xml) return 1;
    std::cout << *xml;
    return 0;
  }
  if (op == "get" && argc == 5) {
    auto text = store->stringForKey(argv[4]);
    if (!text) return 1;
    std::cout << (holdsPrivateKey(argv[4]) ? redactPrivateKeys(*text) : *text) << "\n";
    return 0;
  }
  if (op == "set" && argc == 6) {
    store->setObject(Object(std::string(argv[5])), argv[4]);
    return 0;
  }
  if (op == "set-int" && argc == 6) {
    auto value = conversions::parseInteger(argv[5]);
    if (!value) return usage();
    store->setInteger(*value, argv[4]);
    return 0;
  }
  if (op == "remove" && argc == 5) {
    store->removeObjectForKey(argv[4]);
    return 0;
  }
  if (op == "fill" && argc == 6) {
    auto count = conversions::parseInteger(argv[5]);
    if (!count || *count < 0) return usage();
    for (std::int64_t i = 0; i < *count; ++i) store->setInteger(i, std::string(argv[4]) + std::to_string(i));
    return 0;
  }
  return usage();
}
