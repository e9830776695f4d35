// The shared base: UTF-8, Base64, C texts, the process-wide signal settings.
#include "runtime/base64.hpp"
#include "runtime/c_string.hpp"
#include "runtime/process_signals.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/utf8.hpp"
#include "runtime/utf8_escape.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Each maximal ill-formed subpart becomes one U+FFFD (EF BF BD). E2 82 is a proper start of a
// three-byte sequence, so both bytes share one replacement; in ED A0 80 the A0 may not follow ED,
// so the three bytes get one each.
TEST(Utf8, ValidityAndOneReplacementPerIllFormedSubpart) {
  struct Case {
    std::string s;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead bytes are never valid
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sarn::utf8::valid(c.s), c.valid) << c.s;
    EXPECT_EQ(sarn::utf8::lossy(c.s), c.lossy) << c.s;
  }
}

TEST(Utf8, AppendWritesEveryLengthAndDecodeReadsItBack) {
  // The first four code points take one, two, three and four bytes; the last is a lone surrogate,
  // which append writes but decode refuses.
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}}) {
    std::string s;
    sarn::utf8::append(cp, s);
    char32_t back = 0;
    std::size_t bad = 0;
    if (cp == 0xD800) {
      EXPECT_EQ(s, "\xED\xA0\x80");  // written for modified UTF-8, never read as valid
      EXPECT_EQ(sarn::utf8::decode(s, 0, back, bad), 0u);
      continue;
    }
    // decode returns the number of bytes it consumed, or 0 for ill-formed input, so this also
    // proves that append wrote exactly one sequence.
    ASSERT_EQ(sarn::utf8::decode(s, 0, back, bad), s.size());
    EXPECT_EQ(back, cp);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // U+00A0 goes from the front, U+3000 and U+2028 from the back, while the plain space between x
  // and y stays.
  EXPECT_EQ(sarn::utf8::trim_space(" \t\n\xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8"), "x y");
  EXPECT_EQ(sarn::utf8::trim_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not white space
  EXPECT_EQ(sarn::utf8::trim_space("   "), "");
  EXPECT_EQ(sarn::utf8::trim_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(sarn::utf8::trim_space("\xE1\x9A\x80k\xE2\x80\x8A"), "k");
  EXPECT_TRUE(sarn::utf8::has_space("a\xE2\x80\x83"));
  EXPECT_TRUE(sarn::utf8::has_space("\xFF\xE2\x80\x83"));  // after an ill-formed byte
  // E2 80 is how U+2003 begins, but without its third byte it is an ill-formed piece and not white
  // space.
  EXPECT_FALSE(sarn::utf8::has_space("abc\xE2\x80"));
}

TEST(Utf8, EscapedBytesAreUtf8AndComeBackExactly) {
  struct Case {
    std::string bytes, text;
  };
  // Bytes that are not part of well-formed UTF-8 become % and two upper-case digits, and % itself
  // becomes %25, so a % in the result always starts an escape. NUL passes unchanged; its case
  // gives the length 3 because a plain literal would stop at the NUL.
  const Case cases[] = {
      {"/usr/bin/curl", "/usr/bin/curl"},
      {"/opt/\xC3\xA9t\xC3\xA9/app", "/opt/\xC3\xA9t\xC3\xA9/app"},  // UTF-8 stays readable
      {"/tmp/\xFF\xFE/curl", "/tmp/%FF%FE/curl"},
      {"/tmp/100%/x", "/tmp/100%25/x"},                           // the escape character itself
      {"\xE2\x82", "%E2%82"},                                      // a sequence cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const auto text = sarn::utf8::escape_bytes(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(sarn::utf8::valid(text)) << text;
    EXPECT_EQ(sarn::utf8::unescape_bytes(text), c.bytes) << text;
  }
  // Only what escape_bytes can produce is accepted, so each byte string has a single text. %41
  // stands for a plain A, which is never escaped; %c3%a9 is in lower case and spells a well-formed
  // character; a raw FF is not UTF-8.
  for (const char* text : {"%", "%4", "%G0", "%41", "%c3%a9", "\xFF"})
    EXPECT_FALSE(sarn::utf8::unescape_bytes(text)) << text << ": not a form escape_bytes gives";
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotStrict) {
  // Lengths 0 to 39 cover the empty input and all three remainders modulo 3, which decide the
  // padding.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    // The cast wraps the value at 256: i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = sarn::base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(sarn::base64::decode(text), bytes) << text;
  }
  // Three bytes fill the group Zm9v; the single byte left over gives two symbols and two padding
  // signs.
  EXPECT_EQ(sarn::base64::encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  using Kind = sarn::base64::DecodeError::Kind;
  // The length is judged first, with the text size as offset, so the newline at index 4 of a
  // nine-character text is not what gets reported. For a bad symbol the offset is its index.
  // last_symbol means unused low bits that are not zero: in Zh== the h is 33, binary 100001, whose
  // last four bits should be 0000, and the offset points at the h.
  struct Case {
    const char* text;
    Kind kind;
    std::size_t offset;
  } cases[] = {
      {"Zm9", Kind::length, 3},         {"Zm9v\nYg==", Kind::length, 9}, {"Zm9*", Kind::symbol, 3},
      {"Zg=a", Kind::symbol, 3},        {"=Zm9", Kind::symbol, 0},       {"Zm8=Zm9v", Kind::symbol, 3},
      {"Zh==", Kind::last_symbol, 1},   {"Zm9=", Kind::last_symbol, 2},
  };
  for (const auto& c : cases) {
    sarn::base64::DecodeError e{};
    EXPECT_FALSE(sarn::base64::decode(c.text, &e)) << c.text;
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.offset, c.offset) << c.text;
  }
}

TEST(Base64, EncodesInPlaceAndDecodesLongTextStrictly) {
  // Every byte value, long enough that the bulk loops run, in each of the three tail lengths.
  for (const std::size_t n : {3 * 20000, 3 * 20000 + 1, 3 * 20000 + 2}) {
    std::vector<std::uint8_t> bytes(n);
    // 131 is odd, so any 256 successive products give every byte value once; the shifted term
    // changes the pattern from one 256-byte block to the next.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    // One guard character on each side of the text shows whether encode_to writes outside
    // encoded_size(n) bytes.
    std::string buffer(sarn::base64::encoded_size(n) + 2, '#');
    sarn::base64::encode_to(bytes, buffer.data() + 1);
    EXPECT_EQ(buffer.front(), '#');
    EXPECT_EQ(buffer.back(), '#') << "written past the text";
    const std::string text = buffer.substr(1, buffer.size() - 2);
    EXPECT_EQ(text, sarn::base64::encode(bytes));
    EXPECT_EQ(sarn::base64::decode(text), bytes) << n;
    // A bad symbol deep in the text, and padding before the end, are found where they stand.
    for (const char bad : {'*', '=', '\0', '\x80'}) {
      std::string broken = text;
      // Index 40001 is the second symbol of its group of four, in a text of at least 80000
      // characters, so even '=' cannot pass for padding there.
      broken[40001] = bad;
      sarn::base64::DecodeError e{};
      EXPECT_FALSE(sarn::base64::decode(broken, &e)) << n;
      EXPECT_EQ(e.kind, sarn::base64::DecodeError::Kind::symbol);
      EXPECT_EQ(e.offset, 40001u);
    }
  }
}

TEST(Base64, DecodesOnlyStrictText) {
  struct Case {
    std::string text;
    // No value means the text must be refused, which is different from the empty string that the
    // empty text decodes to.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},           {"Zg==", "f"},       {"Zm8=", "fo"},      {"Zm9v", "foo"},     {"Zm9vYg==", "foob"},
      {"Zh==", std::nullopt},  // non-canonical padding bits
      {"Zm9=", std::nullopt},  {"Zg", std::nullopt}, {"Zg=", std::nullopt}, {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt}, {"Zm9v\n", std::nullopt}, {"Zm-v", std::nullopt}, {"Zm_v", std::nullopt},
      {"=Zm9", std::nullopt},  {"Zg=a", std::nullopt}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto got = sarn::base64::decode(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      // An ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.text;
    }
  }
}

TEST(CString, TakeCopiesThenReleasesOnce) {
  // Being static, the counter needs no capture, so the lambda can still convert to a plain
  // function pointer.
  static int released = 0;
  auto release = [](char* s) {
    ++released;
    std::free(s);
  };
  EXPECT_EQ(sarn::take(strdup("text"), release), "text");
  EXPECT_EQ(sarn::take(nullptr, release, "<null>"), "<null>");
  // The count is two because the releaser also runs for the null text. A releaser given to take
  // must therefore accept null, as free does.
  EXPECT_EQ(released, 2);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  sarn::UniqueFd a(p[0]);
  sarn::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), p[0]);
  const int raw = b.release();
  EXPECT_FALSE(b);
  // F_GETFD succeeds only on an open descriptor, so it tells a released descriptor from a closed
  // one.
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, not closed
  // Ownership goes back to b, so that the empty reset below has something to close.
  b.reset(raw);
  b.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by reset
}

// A write into a pipe and a socket whose reader has gone: with the setting the child sees EPIPE on
// both and lives on; without it the first write ends the child.
TEST(ProcessSignals, BrokenPipesGiveEpipeInsteadOfEndingTheProcess) {
  for (const bool ignoring : {true, false}) {
    SCOPED_TRACE(ignoring ? "ignored" : "default");
    // The signal setting belongs to the whole process and the default one kills it, so each case
    // runs in its own child. The child first returns to SIG_DFL, since an ignored signal stays
    // ignored across fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (ignoring) sarn::ignoreBrokenPipes();
      // Both pairs are made after the fork. Had they been made before it, the parent's copies of
      // the reading ends would keep the writes from failing.
      int p[2], s[2];
      // _exit leaves without running the test program's exit handlers. Status 10 means the setup
      // failed, 11 that a write did not give EPIPE.
      if (::pipe(p) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) ::_exit(10);
      ::close(p[0]);
      ::close(s[1]);
      const bool pipeGone = ::write(p[1], "x", 1) < 0 && errno == EPIPE;
      const bool socketGone = ::write(s[0], "x", 1) < 0 && errno == EPIPE;
      ::_exit(pipeGone && socketGone ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (ignoring) {
      // A normal exit with 0 needs both writes to have failed with EPIPE; any other ending shows
      // up in the raw status.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    }
  }
}

}  // namespace
