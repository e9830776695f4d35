// No exception crosses the Android binding: each native method is called through a stand-in of the
// Java VM's native interface with its first allocation failing, and must return.
#include "support/failing_allocations.hpp"

#include <gtest/gtest.h>
#include <jni.h>

#include <cstring>
#include <functional>
#include <string>

// Declares an exported method under its Java binding name; the ## before __VA_ARGS__ drops the
// comma when there are no further arguments. Keep the types in step with the definitions by hand:
// C linkage carries no parameter types, so a mismatch still links and goes wrong at the call.
#define SARN_JNI_DECL(ret, name, ...) \
  extern "C" JNIEXPORT ret JNICALL Java_com_sarnvpn_android_SarnSocketBridge_##name(JNIEnv*, jclass, ##__VA_ARGS__)
SARN_JNI_DECL(jstring, start, jint);
SARN_JNI_DECL(void, stop);
SARN_JNI_DECL(void, loadConfig, jstring);
SARN_JNI_DECL(jstring, nativeUnsealConfig, jstring, jstring);
SARN_JNI_DECL(void, setRegion, jstring);
SARN_JNI_DECL(void, setTimezone, jstring);
SARN_JNI_DECL(void, setClientId, jstring);
SARN_JNI_DECL(void, setAppTag, jstring);
SARN_JNI_DECL(void, setProtocolFilter, jstring);
SARN_JNI_DECL(jstring, getConnectionStatus);
SARN_JNI_DECL(jstring, ssCarriers);
SARN_JNI_DECL(jstring, runDiagnostics);
SARN_JNI_DECL(jstring, drainNotes);
SARN_JNI_DECL(jstring, setBlocklist, jstring);
SARN_JNI_DECL(jstring, getBlockStats);
SARN_JNI_DECL(jstring, setUserRule, jstring, jstring);
SARN_JNI_DECL(jstring, setUserRules, jstring);
SARN_JNI_DECL(jstring, getUserRules);
SARN_JNI_DECL(jstring, setAutoRules, jstring);
SARN_JNI_DECL(jstring, getFlows);
SARN_JNI_DECL(jstring, setProfile, jstring, jstring, jstring);
SARN_JNI_DECL(void, clearProfile, jstring);
SARN_JNI_DECL(jstring, setGeo, jbyteArray);
SARN_JNI_DECL(jstring, geoInfo);

namespace {

// The few native-interface calls the binding makes. A Java string is a std::string here; strings
// the binding makes go to a fixed buffer, so the stand-in itself never allocates.
struct FakeVm {
  // Starts as all null pointers. An interface call that is not filled in below would jump through
  // null, so a new call in the binding needs its entry here first.
  JNINativeInterface_ table{};
  JNIEnv env{};
  FakeVm() {
    // The handle is really the address of a std::string, which must outlive the call. What
    // NewStringUTF returns is a bare character buffer instead, so it must not be passed back in as
    // an argument.
    table.GetStringUTFChars = [](JNIEnv*, jstring s, jboolean*) -> const char* {
      return reinterpret_cast<const std::string*>(s)->c_str();
    };
    table.GetStringUTFLength = [](JNIEnv*, jstring s) -> jsize {
      return static_cast<jsize>(reinterpret_cast<const std::string*>(s)->size());
    };
    // Nothing to release: the characters still belong to the std::string.
    table.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char*) {};
    table.NewStringUTF = [](JNIEnv*, const char* text) -> jstring {
      // Static storage starts zero-filled, and at most 65535 characters are copied, so the last
      // byte stays zero: longer text is cut but still terminated. The next call overwrites the
      // previous result.
      static char made[1 << 16];
      std::strncpy(made, text, sizeof made - 1);
      return reinterpret_cast<jstring>(made);
    };
    // Reports that no Java exception is pending, so a path that handles one is not reached in this
    // test.
    table.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
    table.ExceptionClear = [](JNIEnv*) {};
    table.GetArrayLength = [](JNIEnv*, jarray a) -> jsize {
      return static_cast<jsize>(reinterpret_cast<const std::string*>(a)->size());
    };
    // Byte arrays are std::string objects too. The length comes from size(), so zero bytes inside
    // would be copied like others.
    table.GetByteArrayRegion = [](JNIEnv*, jbyteArray a, jsize start, jsize len, jbyte* buf) {
      std::memcpy(buf, reinterpret_cast<const std::string*>(a)->data() + start, static_cast<std::size_t>(len));
    };
    // env points into this same object, so a copied or moved FakeVm would still refer to the table
    // of the first.
    env.functions = &table;
  }
};

TEST(JniGuard, NoFailureLeavesANativeMethod) {
  FakeVm vm;
  JNIEnv* env = &vm.env;
  // Longer than any short-string buffer, so converting it allocates.
  std::string text = "a-text-longer-than-a-short-string-buffer";
  // setGeo is marked as converting below, so it is expected to allocate even for these four bytes.
  std::string bytes = "\x01\x02\x03\x04";
  auto s = reinterpret_cast<jstring>(&text);
  auto b = reinterpret_cast<jbyteArray>(&bytes);
#define M(name) Java_com_sarnvpn_android_SarnSocketBridge_##name
  struct Case {
    const char* name;
    std::function<void()> call;
    // Where this is true, a failure must really have been raised, or the case would prove nothing.
    // Where it is false, the method may finish without allocating, and the test then shows just
    // that nothing was thrown.
    bool converts;  // has text or byte arguments to convert
  } cases[] = {
      {"loadConfig", [&] { M(loadConfig)(env, nullptr, s); }, true},
      {"start", [&] { M(start)(env, nullptr, 0); }, false},
      {"stop", [&] { M(stop)(env, nullptr); }, false},
      {"nativeUnsealConfig", [&] { M(nativeUnsealConfig)(env, nullptr, s, s); }, true},
      {"setRegion", [&] { M(setRegion)(env, nullptr, s); }, true},
      {"setTimezone", [&] { M(setTimezone)(env, nullptr, s); }, true},
      {"setClientId", [&] { M(setClientId)(env, nullptr, s); }, true},
      {"setAppTag", [&] { M(setAppTag)(env, nullptr, s); }, true},
      {"setProtocolFilter", [&] { M(setProtocolFilter)(env, nullptr, s); }, true},
      {"getConnectionStatus", [&] { M(getConnectionStatus)(env, nullptr); }, false},
      {"ssCarriers", [&] { M(ssCarriers)(env, nullptr); }, false},
      {"runDiagnostics", [&] { M(runDiagnostics)(env, nullptr); }, false},
      {"drainNotes", [&] { M(drainNotes)(env, nullptr); }, false},
      {"setBlocklist", [&] { M(setBlocklist)(env, nullptr, s); }, true},
      {"getBlockStats", [&] { M(getBlockStats)(env, nullptr); }, false},
      {"setUserRule", [&] { M(setUserRule)(env, nullptr, s, s); }, true},
      {"setUserRules", [&] { M(setUserRules)(env, nullptr, s); }, true},
      {"getUserRules", [&] { M(getUserRules)(env, nullptr); }, false},
      {"setAutoRules", [&] { M(setAutoRules)(env, nullptr, s); }, true},
      {"getFlows", [&] { M(getFlows)(env, nullptr); }, false},
      {"setProfile", [&] { M(setProfile)(env, nullptr, s, s, s); }, true},
      {"clearProfile", [&] { M(clearProfile)(env, nullptr, s); }, true},
      {"setGeo", [&] { M(setGeo)(env, nullptr, b); }, true},
      {"geoInfo", [&] { M(geoInfo)(env, nullptr); }, false},
  };
#undef M
  for (const auto& c : cases) {
    bool escaped = false;
    // Armed right before the call: the std::function objects are already built, so the failure
    // falls on the first allocation made by the call itself.
    sarn::testing::fail_next_allocation();
    try {
      c.call();
    } catch (...) {
      escaped = true;
    }
    // Read and disarmed before the assertions, because building a failure message allocates and
    // could run into the armed failure itself.
    const bool raised = sarn::testing::allocation_failure_raised();
    sarn::testing::disarm_allocation_failure();
    EXPECT_FALSE(escaped) << c.name << " let the failure out";
    if (c.converts) {
      EXPECT_TRUE(raised) << c.name << " made no allocation to fail";
    }
  }
  // start is among the cases and its result is not looked at, so this ends a run that may have
  // been left.
  Java_com_sarnvpn_android_SarnSocketBridge_stop(env, nullptr);
}

}  // namespace
