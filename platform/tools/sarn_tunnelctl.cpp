// sarn-tunnelctl: speaks the tunnel daemon's control protocol one request at a time, for tests and
// administrators. Replies are printed as JSON lines; secrets in them are shown as "<redacted>".
#include <platform/linux/bundle_info.hpp>
#include <platform/linux/shared_directory.hpp>
#include <platform/tunnel_control/client.hpp>

#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>
#include <runtime/runtime.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using sarn::platform::Bytes;
using sarn::platform::ControlResult;
using sarn::platform::IdentifiedStatus;
using sarn::platform::TunnelControlClient;
namespace tc = sarn::platform::tunnel_control;

// Turns one command line into one JSON request for the tunnel daemon, sends it through a
// TunnelControlClient and prints the reply. main takes the leading options first, then builds the
// request from the command and its arguments, and only then starts the runtime and the client, so
// a malformed command ends before a client exists. subscribe builds no request: it registers a
// callback and prints statuses until SIGINT or SIGTERM arrives. Replies and statuses both go out
// through printJson, which redacts them; failures go to standard error and decide the exit code.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDaemon = 3;

constexpr const char* kUsage =
    "usage: sarn-tunnelctl [--socket PATH] [--daemon-uid UID] [--timeout SECONDS] [--verbose] COMMAND\n"
    "commands:\n"
    "  prefs-load                       the saved configurations\n"
    "  prefs-save CONFIGURATION-JSON    save a configuration (a known identifier replaces)\n"
    "  start IDENTIFIER [OPTIONS-JSON]  start the tunnel of a configuration\n"
    "  stop IDENTIFIER                  stop it\n"
    "  status IDENTIFIER                its status\n"
    "  message IDENTIFIER TEXT [--no-reply]\n"
    "                                   send a provider message; prints the reply text\n"
    "  subscribe                        print every status change until interrupted\n"
    "  wgtcp-profile                    hand over the WireGuard-over-TCP profile read from standard\n"
    "                                   input (null removes it); a key never goes on a command line\n"
    "  request REQUEST-JSON             send one request object as it is (the id is set here)\n"
    "The socket defaults to <shared directory>/tunnel.sock of the bundle's application group.\n";

// Keys whose values are never printed.
bool secretKey(const std::string& key) { return key == "private_key" || key == "wgtcpConfig"; }

// Works in place, going down through objects and arrays. The value under a secret key is replaced
// whole, whatever its type, so nothing nested below it is visited.
void redact(json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (secretKey(it.key())) *it = "<redacted>";
      else redact(*it);
    }
  } else if (j.is_array()) {
    for (auto& e : j) redact(e);
  }
}

// Message bytes as text: JSON is redacted; anything that is not UTF-8 stays Base64.
json shownData(const Bytes& data) {
  const std::string text(data.begin(), data.end());
  if (auto doc = tc::parseDocument(text)) {
    redact(*doc);
    return json{{"text", tc::serialize(*doc)}};
  }
  // The dump is run only for its exception; a text that passes is returned unchanged, not in its
  // dumped form.
  try {
    (void)json(text).dump();  // strict: throws on text that is not UTF-8
    return json{{"text", text}};
  } catch (const json::exception&) {
    return json{{"base64", tc::base64Encode(data)}};
  }
}

// Takes its argument by value, so redacting and rewriting never touch a caller's copy.
void printJson(json j) {
  redact(j);
  // Base64 hides the keys inside a message from the redact call above, so the bytes are decoded
  // here and shownData redacts them itself. The data key then gives way to text or base64; a
  // string that does not decode is printed as it stands.
  if (auto it = j.find("data"); it != j.end() && it->is_string()) {
    if (auto bytes = tc::base64Decode(it->get<std::string>())) {
      j.erase(it);
      j.update(shownData(*bytes));
    }
  }
  std::cout << tc::serialize(j) << std::endl;
}

int printFailure(const sarn::platform::ControlFailure& f) {
  std::cerr << "sarn-tunnelctl: " << f.code;
  if (!f.message.empty()) std::cerr << ": " << f.message;
  std::cerr << "\n";
  // Only the no-daemon code gives 3, every other failure 1, so a script can tell an absent daemon
  // from a failed request.
  return f.code == tc::kNoDaemon ? kExitNoDaemon : kExitRefused;
}

// Empty after the error has been printed, so callers only return kExitUsage. Valid JSON of another
// type, such as an array or null, is refused too.
std::optional<json> jsonArgument(const std::string& text, const char* what) {
  auto doc = tc::parseDocument(text);
  if (!doc || !doc->is_object()) {
    std::cerr << "sarn-tunnelctl: " << what << " is not a JSON object\n";
    return std::nullopt;
  }
  return doc;
}

// The built-in group name stays in use when the bundle information cannot be loaded or its
// BrandAppGroup is missing or empty.
std::filesystem::path defaultSocket() {
  std::string group = "group.com.sarnvpn";
  if (auto bundle = sarn::platform::linux_impl::PlistBundleInfo::load(
          sarn::platform::linux_impl::PlistBundleInfo::defaultPath())) {
    if (auto g = bundle->text("BrandAppGroup"); g && !g->empty()) group = *g;
  }
  return sarn::platform::linux_impl::LinuxSharedDirectory().root() / group / "tunnel.sock";
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  TunnelControlClient::Options options;
  bool verbose = false;
  std::size_t i = 0;
  // Options count only before the command: the first argument without a leading "--" ends the
  // loop, which leaves a later --no-reply to the message command. An option lacking its value
  // matches no branch and ends in the usage text. --timeout accepts fractions: 1.5 becomes 1500
  // milliseconds.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--socket" && hasValue) options.socketPath = args[++i];
    else if (a == "--daemon-uid" && hasValue) options.daemonUid = static_cast<uid_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    else if (a == "--timeout" && hasValue) options.requestTimeout = std::chrono::milliseconds(
        static_cast<long long>(std::strtod(args[++i].c_str(), nullptr) * 1000));
    else if (a == "--verbose") verbose = true;
    else if (a == "--help") {
      std::cout << kUsage;
      return kExitOk;
    } else {
      std::cerr << kUsage;
      return kExitUsage;
    }
  }
  if (i >= args.size()) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (options.socketPath.empty()) options.socketPath = defaultSocket();
  if (verbose) {
    sarn::log::set_sink(sarn::log::stderr_sink());
    sarn::log::set_max_level(sarn::log::Level::debug);
  }

  json request;
  // Each branch checks the argument count as well, so a known command with too few or too many
  // arguments falls through to the usage text.
  if (command == "prefs-load" && rest.empty()) {
    request = {{"op", "prefs-load"}};
  } else if (command == "prefs-save" && rest.size() == 1) {
    auto c = jsonArgument(rest[0], "the configuration");
    if (!c) return kExitUsage;
    request = {{"op", "prefs-save"}, {"configuration", *c}};
  } else if (command == "start" && (rest.size() == 1 || rest.size() == 2)) {
    // Without OPTIONS-JSON the request still carries the options key, as null.
    json opts = nullptr;
    if (rest.size() == 2) {
      auto o = jsonArgument(rest[1], "the options");
      if (!o) return kExitUsage;
      opts = *o;
    }
    request = {{"op", "start"}, {"identifier", rest[0]}, {"options", opts}};
  } else if ((command == "stop" || command == "status") && rest.size() == 1) {
    request = {{"op", command}, {"identifier", rest[0]}};
  } else if (command == "message" && (rest.size() == 2 || (rest.size() == 3 && rest[2] == "--no-reply"))) {
    // The count decides reply: two arguments ask for one, while a third can only be --no-reply and
    // makes it false.
    request = {{"op", "message"},
               {"identifier", rest[0]},
               {"data", tc::base64Encode(Bytes(rest[1].begin(), rest[1].end()))},
               {"reply", rest.size() == 2}};
  } else if (command == "request" && rest.size() == 1) {
    auto r = jsonArgument(rest[0], "the request");
    if (!r) return kExitUsage;
    request = std::move(*r);
  } else if (command == "wgtcp-profile" && rest.empty()) {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto profile = tc::parseDocument(text);
    if (!profile || !(profile->is_object() || profile->is_null())) {
      std::cerr << "sarn-tunnelctl: the profile on standard input is neither a JSON object nor null\n";
      return kExitUsage;
    }
    request = {{"op", "wgtcp-profile"}, {"profile", std::move(*profile)}};
  } else if (command == "subscribe" && rest.empty()) {
    // Handled below.
  } else {
    std::cerr << kUsage;
    return kExitUsage;
  }

  // Signals are taken by sigwait on this thread, so block them before the run time's threads exist.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask. One started without it could take the signal's default action
  // and end the process before sigwait returns.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sarn::rt::Runtime runtime(1, 1, "tunnelctl");
  auto client = TunnelControlClient::create(runtime.executor(), options);

  if (command == "subscribe") {
    client->watch([](const IdentifiedStatus& s) {
      json line{{"identifier", s.identifier}};
      tc::putStatus(line, s.status);
      printJson(std::move(line));
    });
    int sig = 0;
    // Holds main here, keeping the runtime and client alive while the callback prints; the first
    // of the two signals ends the wait.
    sigwait(&stopSignals, &sig);
    client->close();
    return kExitOk;
  }

  auto reply = runtime.block_on(client->request(std::move(request)));
  // Closed before the result is examined, so success and failure both pass through it.
  client->close();
  if (!reply) return printFailure(reply.failure());
  reply.value().erase("id");
  printJson(std::move(reply.value()));
  return kExitOk;
}
