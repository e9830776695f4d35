// The Android host binding: the native methods of com.sarnvpn.android.SarnSocketBridge over the
// same routines as the C interface, with Java strings, booleans, integers and byte arrays.
#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/ffi.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/text.hpp"
#include "sarnsocket/unseal.hpp"

#include <runtime/c_boundary.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>
#include <runtime/base64.hpp>

#include <jni.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ss;

// The state of the core the C layer owns.
core::CoreState& core_state() { return core::process_core().state(); }

constexpr std::string_view kLog = "sarnsocket_core";

// Modified UTF-8 (NUL as C0 80, supplementary characters as two encoded surrogates) to UTF-8; a
// sequence that does not decode, such as a lone surrogate, becomes U+FFFD.
std::string from_modified_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  auto cont = [&](std::size_t i) { return i < in.size() && (byte(i) & 0xC0) == 0x80; };
  // Decodes a 1-3 byte unit at i (surrogates allowed); 0 when ill-formed.
  auto unit = [&](std::size_t i, char32_t& cp) -> std::size_t {
    const unsigned char b = byte(i);
    // A bare zero byte matches none of the tests here and comes back as ill-formed, since this
    // encoding writes NUL as C0 80.
    if (b < 0x80 && b != 0) {
      cp = b;
      return 1;
    }
    if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      // Refuses overlong forms except NUL: C0 80 gives 0 and passes, while C1 81 gives 0x41, below
      // 0x80, and is refused.
      return (cp >= 0x80 || cp == 0) ? 2 : 0;
    }
    if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      return cp >= 0x800 ? 3 : 0;
    }
    // A four-byte lead such as F0 ends here, so ordinary UTF-8 for a supplementary character
    // becomes one U+FFFD.
    return 0;
  };
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    const std::size_t n = unit(i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < in.size() && (byte(i) & 0xC0) == 0x80) ++i;  // the rest of the broken sequence
      continue;
    }
    // Joins a high surrogate with the low one right after it. ED A0 BD ED B8 80 decodes to D83D
    // and DE00, and 0x10000 + (0x3D << 10) + 0x200 is U+1F600. If no low one follows, only the
    // first unit is consumed and the next is decoded on its own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + n < in.size()) {
      char32_t low = 0;
      const std::size_t m = unit(i + n, low);
      if (m == 3 && low >= 0xDC00 && low <= 0xDFFF) {
        sarn::utf8::append(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
        i += n + m;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF)
      out += "\xEF\xBF\xBD";
    else
      sarn::utf8::append(cp, out);
    i += n;
  }
  return out;
}

// UTF-8 (invalid bytes replaced) to modified UTF-8 for NewStringUTF.
std::string to_modified_utf8(std::string_view in) {
  // Replacing invalid bytes first guarantees that a lead byte of F0 or above has three
  // continuation bytes after it, so the reads up to i + 3 below stay in range.
  const std::string valid = sarn::utf8::lossy(in);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b == 0) {
      // Without this form a NUL would end the text early where out passes it on as a C string.
      out += "\xC0\x80";
      ++i;
    } else if (b >= 0xF0) {
      const char32_t cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(valid[i + 1]) & 0x3Fu) << 12) |
                          ((static_cast<unsigned char>(valid[i + 2]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(valid[i + 3]) & 0x3Fu);
      // U+1F600 leaves 0xF600 here: the top ten bits 0x3D give D83D and the low ten 0x200 give
      // DE00. Each half must be written by append as a plain three-byte unit.
      const char32_t v = cp - 0x10000;
      sarn::utf8::append(0xD800 + (v >> 10), out);
      sarn::utf8::append(0xDC00 + (v & 0x3FF), out);
      i += 4;
    } else {
      out += valid[i];
      ++i;
    }
  }
  return out;
}

// A Java string argument: none for a null reference or unreadable characters.
std::optional<std::string> in(JNIEnv* env, jstring s) {
  if (s == nullptr) return std::nullopt;
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    // A pending Java exception would make most later JNI calls in the same method illegal, so it
    // is cleared and the argument counts as absent.
    if (env->ExceptionCheck()) env->ExceptionClear();
    return std::nullopt;
  }
  // Length in bytes of the modified form, not in characters, which is what the view over chars
  // needs.
  const jsize len = env->GetStringUTFLength(s);
  std::string out = from_modified_utf8(std::string_view(chars, static_cast<std::size_t>(len)));
  env->ReleaseStringUTFChars(s, chars);
  return out;
}

// A new Java string; null when it cannot be made.
jstring out(JNIEnv* env, std::string_view text) {
  const std::string m = to_modified_utf8(text);
  jstring s = env->NewStringUTF(m.c_str());
  // A Java exception raised by the allocation is left pending, so the Java caller sees it when the
  // native method returns.
  if (s == nullptr || env->ExceptionCheck()) return nullptr;
  return s;
}

// Only start calls this, so the sink and the info level take effect with the first start and are
// not set again later.
void install_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The Android system log under "SarnSocket"; standard error where there is none.
    sarn::log::set_sink([](sarn::log::Level level, std::string_view target, std::string_view message) {
      std::fprintf(stderr, "SarnSocket %s %.*s: %.*s\n", sarn::log::level_name(level), static_cast<int>(target.size()),
                   target.data(), static_cast<int>(message.size()), message.data());
    });
    sarn::log::set_max_level(sarn::log::Level::info);
  });
}

// Gives compact output. The replace handler turns invalid UTF-8 inside a value into U+FFFD; the
// default one would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Strict hexadecimal: an even number of digits, two per byte; none otherwise.
std::optional<std::vector<std::uint8_t>> strict_hex(std::string_view s) {
  // Empty text passes and gives an empty vector; an odd digit count or any other character gives
  // none. 4F becomes 4 * 16 + 15 = 79.
  if (s.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

jclass g_service_class = nullptr;  // kept for the process's life; no method calls into it

// Every method runs whole (its argument conversions too) behind the one entry guard. A text
// method's fault is logged and answered "err:panic:<message>" (null when even that cannot be
// made); the others drop it and answer their neutral value.
template <typename F>
jstring text_method(JNIEnv* env, std::string_view name, F&& body) noexcept {
  return sarn::c_boundary::guard(
      [&] { return out(env, body()); },
      [&](const std::string& message) {
        SARN_LOG_ERROR(kLog, "[SS] PANIC in {}: {}", name, message);
        return out(env, "err:panic:" + message);
      },
      static_cast<jstring>(nullptr));
}

template <typename F>
void void_method(F&& body) noexcept {
  sarn::c_boundary::guard(std::forward<F>(body));
}

// R is deduced from fallback alone, so callers pass a typed value such as jint{0}.
template <typename R, typename F>
R scalar_method(F&& body, R fallback) noexcept {
  return sarn::c_boundary::guard(std::forward<F>(body), [&](const std::string&) { return fallback; }, fallback);
}

}  // namespace

// The JVM finds these functions by exported name, so the package, class and method in Java must
// match it exactly; a rename on one side fails when the method is first called.
#define SARN_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_sarnvpn_android_SarnSocketBridge_##name

// Answers JNI_VERSION_1_6 on every path, faults included, since a version the JVM does not accept
// would make loading the library fail.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  return scalar_method(
      [&]() -> jint {
        JNIEnv* env = nullptr;
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK || env == nullptr)
          return JNI_VERSION_1_6;
        jclass cls = env->FindClass("com/sarnvpn/android/TunnelVpnService");
        if (env->ExceptionCheck()) {
          // A host without the service class still loads the library.
          env->ExceptionClear();
          return JNI_VERSION_1_6;
        }
        if (cls != nullptr) {
          JavaVM* held = nullptr;
          // The global reference stays valid after this call returns; cls is a local one and would
          // not.
          if (env->GetJavaVM(&held) == JNI_OK) g_service_class = static_cast<jclass>(env->NewGlobalRef(cls));
          env->DeleteLocalRef(cls);
        }
        return JNI_VERSION_1_6;
      },
      jint{JNI_VERSION_1_6});
}

// Blocks the Java thread until the run commits, fails or exceeds its start wait. Answers ok: with
// the carrier or err: with the reason; a second start while the core is running gets an error.
SARN_JNI(jstring, start)(JNIEnv* env, jclass, jint port) {
  return text_method(env, "start", [&] {
    install_log_sink();
    // Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535. Port 0 lets the system choose.
    const auto r = core::process_core().start(static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xffff));
    return r.ok() ? "ok:" + *r.carrier : "err:" + r.error;
  });
}

// Waits, up to the configured stop limit, for the threads of the runs it ends, so it can hold the
// calling thread.
SARN_JNI(void, stop)(JNIEnv*, jclass) {
  void_method([] { core::process_core().stop(); });
}

SARN_JNI(jboolean, isRunning)(JNIEnv*, jclass) {
  return scalar_method([] { return core_state().running.load() ? JNI_TRUE : JNI_FALSE; }, jboolean{JNI_FALSE});
}

SARN_JNI(jint, getSocksPort)(JNIEnv*, jclass) {
  return scalar_method([] { return static_cast<jint>(core_state().socks_port.load()); }, jint{0});
}

SARN_JNI(void, loadConfig)(JNIEnv* env, jclass, jstring config) {
  void_method([&] {
    auto text = in(env, config);
    if (!text) return;
    // Runs before the move below, which takes the text away. A core already running keeps the plan
    // built from the text it started with.
    ffi::silent([&] { ctl::load_config_flags(*text); });
    core_state().config.set(std::move(*text));
  });
}

// Answers the opened config text or one of three fixed errors: err:no-input for a null sealed
// argument, err:not-base64 when decoding fails and err:unseal when opening does. The text is
// returned to Java, not stored; loadConfig does that.
SARN_JNI(jstring, nativeUnsealConfig)(JNIEnv* env, jclass, jstring sealed, jstring cert) {
  return text_method(env, "nativeUnsealConfig", [&]() -> std::string {
    const auto sealed_text = in(env, sealed);
    if (!sealed_text) return "err:no-input";
    const auto cert_text = in(env, cert).value_or("");
    auto bytes = sarn::base64::decode(sarn::utf8::trim_space(*sealed_text));
    if (!bytes) return "err:not-base64";
    const auto digest = strict_hex(sarn::utf8::trim_space(cert_text)).value_or(std::vector<std::uint8_t>{});
    auto r = unseal::open_sealed_config(*bytes, digest);
    return r.ok() ? *r.text : std::string("err:unseal");
  });
}

SARN_JNI(void, setRegion)(JNIEnv* env, jclass, jstring region) {
  void_method([&] {
    auto text = in(env, region);
    if (!text) return;
    // Empty text removes the stored region, while a null string changes nothing.
    if (text->empty())
      core_state().region.clear();
    else
      core_state().region.set(std::move(*text));
  });
}

SARN_JNI(void, setTimezone)(JNIEnv* env, jclass, jstring tz) {
  void_method([&] {
    if (auto text = in(env, tz)) core_state().set_timezone(*text);
  });
}

SARN_JNI(void, setClientId)(JNIEnv* env, jclass, jstring id) {
  void_method([&] {
    auto text = in(env, id);
    // Empty text is ignored here, unlike in setTimezone, so it does not replace an id already set.
    if (text && !text->empty()) core_state().set_client_id(*text);
  });
}

SARN_JNI(void, setAppTag)(JNIEnv* env, jclass, jstring app) {
  void_method([&] {
    if (auto text = in(env, app)) ctl::set_app_tag(*text);
  });
}

SARN_JNI(void, setCdnAllowed)(JNIEnv*, jclass, jint allowed) {
  void_method([&] { core_state().cdn_allowed.store(allowed != 0); });
}

SARN_JNI(void, setProtocolFilter)(JNIEnv* env, jclass, jstring protocol) {
  void_method([&] { (void)in(env, protocol); });
}

// The status follows the running flag, which run_core sets only when it commits, so a start still
// racing its endpoints reads as disconnected. Carrier and flag are read separately, so around a
// stop the two may briefly disagree.
SARN_JNI(jstring, getConnectionStatus)(JNIEnv* env, jclass) {
  return text_method(env, "getConnectionStatus", [] {
    const bool running = core_state().running.load();
    const std::string carrier = core_state().active_carrier.get().value_or("");
    return dump({{"carrier", carrier}, {"status", running ? "connected" : "disconnected"}});
  });
}

SARN_JNI(jstring, getActiveCarrier)(JNIEnv* env, jclass) {
  return text_method(env, "getActiveCarrier", [] { return core_state().active_carrier.get().value_or(""); });
}

SARN_JNI(jstring, getRaceStatus)(JNIEnv* env, jclass) {
  return text_method(env, "getRaceStatus", [] { return core_state().race_status.get().value_or(""); });
}

SARN_JNI(jstring, ssCarriers)(JNIEnv* env, jclass) {
  // Without a usable config the answer is an empty JSON array plus a logged warning, not an err:
  // text.
  return text_method(env, "ssCarriers", []() -> std::string {
    if (auto j = ffi::carriers_json_or_none()) return *j;
    SARN_LOG_WARN(kLog, "[SS] ssCarriers: no usable config \u2014 returning empty carrier list");
    return "[]";
  });
}

SARN_JNI(jstring, runDiagnostics)(JNIEnv* env, jclass) {
  return text_method(env, "runDiagnostics", [] {
    const auto v = ffi::stored_plan_summary();
    const bool running = core_state().running.load();  // read after the plan was built
    // Each value is read on its own, so a start or stop in between can leave fields from different
    // moments. The default json object sorts its keys, so the order written here does not matter.
    nlohmann::json j = {{"carrier", core_state().active_carrier.get().value_or("")},
                        {"connections", core_state().connections.load()},
                        {"core", "http-only"},
                        {"endpoints", v.endpoints},
                        {"race_status", core_state().race_status.get().value_or("")},
                        {"region", v.region.value_or("auto")},
                        {"running", running},
                        {"timezone", core_state().get_timezone()}};
    return dump(j);
  });
}

SARN_JNI(void, markActiveCarrier)(JNIEnv*, jclass, jboolean) {
  // A report on the active carrier has no effect in this core.
  void_method([] { (void)core_state().active_endpoint.get(); });
}

SARN_JNI(jstring, drainNotes)(JNIEnv* env, jclass) {
  return text_method(env, "drainNotes", [] { return ctl::drain_notes(); });
}

SARN_JNI(void, setBlockingEnabled)(JNIEnv*, jclass, jint enabled) {
  void_method([&] {
    // Hooks go in before the change, so an update it publishes reaches ctl::publish_rules even
    // when the core has not started yet. wire_modules acts once per process, so repeat calls cost
    // little.
    core::wire_modules();
    blocklist::set_blocking_enabled(enabled != 0);
  });
}

SARN_JNI(jstring, setBlocklist)(JNIEnv* env, jclass, jstring json) {
  return text_method(env, "setBlocklist", [&] {
    const auto text = in(env, json);
    return text ? blocklist::install_json(*text) : std::string("err:no-input");
  });
}

SARN_JNI(jstring, getBlockStats)(JNIEnv* env, jclass) {
  return text_method(env, "getBlockStats", [] { return blocklist::stats_json(); });
}

SARN_JNI(void, clearBlockHistory)(JNIEnv*, jclass) {
  void_method([] { blocklist::clear_history(); });
}

SARN_JNI(jstring, setUserRule)(JNIEnv* env, jclass, jstring host, jstring verdict) {
  return text_method(env, "setUserRule", [&]() -> std::string {
    const auto h = in(env, host);
    const auto v = in(env, verdict);
    if (!h || !v) return "err:no-input";
    core::wire_modules();
    return blocklist::set_user_rule(*h, *v);
  });
}

SARN_JNI(jstring, setUserRules)(JNIEnv* env, jclass, jstring json) {
  return text_method(env, "setUserRules", [&]() -> std::string {
    const auto text = in(env, json);
    if (!text) return "err:no-input";
    core::wire_modules();
    return blocklist::set_user_rules(*text);
  });
}

SARN_JNI(jstring, getUserRules)(JNIEnv* env, jclass) {
  return text_method(env, "getUserRules", [] { return blocklist::user_rules_json(); });
}

SARN_JNI(jstring, setAutoRules)(JNIEnv* env, jclass, jstring json) {
  return text_method(env, "setAutoRules", [&] {
    const auto text = in(env, json);
    return text ? blocklist::set_auto_rules(*text) : std::string("err:no-input");
  });
}

SARN_JNI(jstring, getFlows)(JNIEnv* env, jclass) {
  return text_method(env, "getFlows", [] { return flows::to_json(); });
}

SARN_JNI(void, clearFlows)(JNIEnv*, jclass) {
  void_method([] { flows::clear(); });
}

SARN_JNI(jstring, setProfile)(JNIEnv* env, jclass, jstring id, jstring kind, jstring body) {
  return text_method(env, "setProfile", [&]() -> std::string {
    const auto i = in(env, id);
    const auto k = in(env, kind);
    const auto b = in(env, body);
    // A null in any of the three stops the call before the profile is touched; empty text counts
    // as input.
    if (!i || !k || !b) return "err:no-input";
    return blocklist::set_profile(*i, *k, *b);
  });
}

SARN_JNI(void, clearProfile)(JNIEnv* env, jclass, jstring id) {
  void_method([&] {
    if (auto text = in(env, id)) blocklist::clear_profile(*text);
  });
}

// Answers ok: with the v4 and v6 record counts, or err: with install's reason, as in err:geo:
// empty. An empty array clears the map and answers ok:0:0; null is an error here, although
// geo::set_geo takes null as a clear.
SARN_JNI(jstring, setGeo)(JNIEnv* env, jclass, jbyteArray map) {
  return text_method(env, "setGeo", [&]() -> std::string {
    if (map == nullptr) return "err:no-input";
    const jsize len = env->GetArrayLength(map);
    if (env->ExceptionCheck() || len < 0) {
      env->ExceptionClear();
      return "err:no-input";
    }
    if (len == 0) {
      geo::clear();
      return "ok:0:0";
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len));
    // Copies the elements, so no array stays pinned and there is nothing to release.
    env->GetByteArrayRegion(map, 0, len, reinterpret_cast<jbyte*>(bytes.data()));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return "err:no-input";
    }
    // install makes its own copy, so bytes can go at the end of this call; a refusal keeps the
    // earlier map.
    const auto r = geo::install(bytes);
    if (const auto* counts = std::get_if<geo::Counts>(&r))
      return "ok:" + std::to_string(counts->v4) + ":" + std::to_string(counts->v6);
    return "err:" + std::get<std::string>(r);
  });
}

SARN_JNI(jstring, geoInfo)(JNIEnv* env, jclass) {
  return text_method(env, "geoInfo", [] { return geo::info_json(); });
}
