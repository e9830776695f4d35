#include "sarnsocket/noise.hpp"

#include "support/memory_stream.hpp"

#include <gtest/gtest.h>
#include <runtime/testing/peers.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

using ss::ErrorKind;
using ss::IoError;
using ss::noise::Bytes;
using ss::noise::Key;
using ss::noise::KeyPair;
using ss::testing::MemoryStream;
using ss::testing::run_sync;

Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Key key_of(const std::string& h) {
  Key k{};
  EXPECT_TRUE(ss::noise::key_from_hex(h, k));
  return k;
}

struct Pair {
  ss::noise::NoiseSession initiator;
  ss::noise::NoiseSession responder;
};

Pair handshake() {
  const auto server = KeyPair::generate();
  ss::noise::NkInitiator i(server.public_key);
  ss::noise::NkResponder r(server);
  const auto m1 = i.write_message1({});
  EXPECT_EQ(m1.size(), 48u);  // ephemeral key + tag of the empty payload
  EXPECT_TRUE(r.read_message1(m1).empty());
  const auto m2 = r.write_message2({});
  EXPECT_EQ(m2.size(), 48u);
  EXPECT_TRUE(i.read_message2(m2).empty());
  return {i.into_session(), r.into_session()};
}

// Known answers from the test vectors that ship with Go's flynn/noise (an independent implementation).
TEST(NoiseVectors, NkBlake2sChaChaPolyMatchesPublishedVectors) {
  std::ifstream in("/usr/share/gocode/src/github.com/flynn/noise/vectors.txt");
  if (!in) {
    SARN_MISSING_PEER("golang-github-flynn-noise-dev is not installed; its vectors are the reference");
  }
  std::vector<std::map<std::string, std::string>> blocks;
  std::map<std::string, std::string> cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // The carrier's handshake has no prologue; vectors with one do not apply.
      if (cur["handshake"] == "Noise_NK_25519_ChaChaPoly_BLAKE2s" && cur["prologue"].empty()) blocks.push_back(cur);
      cur.clear();
      continue;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_GE(blocks.size(), 1u);
  for (auto& v : blocks) {
    const auto rs = KeyPair::from_private(key_of(v["resp_static"]));
    const auto ie = KeyPair::from_private(key_of(v["gen_init_ephemeral"]));
    const auto re = KeyPair::from_private(key_of(v["gen_resp_ephemeral"]));
    ss::noise::NkInitiator i(rs.public_key, ie);
    ss::noise::NkResponder r(rs, re);
    const auto m0 = i.write_message1(unhex(v["msg_0_payload"]));
    EXPECT_EQ(ss::noise::to_hex(m0), v["msg_0_ciphertext"]);
    EXPECT_EQ(r.read_message1(m0), unhex(v["msg_0_payload"]));
    const auto m1 = r.write_message2(unhex(v["msg_1_payload"]));
    EXPECT_EQ(ss::noise::to_hex(m1), v["msg_1_ciphertext"]);
    EXPECT_EQ(i.read_message2(m1), unhex(v["msg_1_payload"]));
    auto is = i.into_session();
    auto rsn = r.into_session();
    // Transport messages alternate initiator, responder.
    for (int n = 2; v.count("msg_" + std::to_string(n) + "_payload"); ++n) {
      const auto p = unhex(v["msg_" + std::to_string(n) + "_payload"]);
      auto& from = n % 2 == 0 ? is : rsn;
      auto& to = n % 2 == 0 ? rsn : is;
      const auto c = from.encrypt(p);
      EXPECT_EQ(ss::noise::to_hex(c), v["msg_" + std::to_string(n) + "_ciphertext"]) << "message " << n;
      EXPECT_EQ(to.decrypt(c), p);
    }
  }
}

TEST(NoiseSession, RoundTripBothWaysAndCountersAdvance) {
  auto [i, r] = handshake();
  for (int n = 0; n < 5; ++n) {
    const Bytes p(static_cast<std::size_t>(n * 100), static_cast<std::uint8_t>(n));
    EXPECT_EQ(r.decrypt(i.encrypt(p)), p);
    EXPECT_EQ(i.decrypt(r.encrypt(p)), p);
  }
  EXPECT_EQ(i.send_nonce(), 5u);
  EXPECT_EQ(r.recv_nonce(), 5u);
}

TEST(NoiseSession, SizeLimitsAndFailures) {
  auto [i, r] = handshake();
  // Exactly 65519 bytes of plaintext give one full 65535-byte frame body.
  const Bytes max(ss::noise::kMaxPlaintext, 7);
  const auto c = i.encrypt(max);
  EXPECT_EQ(c.size(), 65535u);
  EXPECT_EQ(r.decrypt(c), max);
  // One byte more is refused and leaves the session untouched.
  const auto before = i.send_nonce();
  try {
    i.encrypt(Bytes(65520));
    FAIL() << "65520 bytes accepted";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_STREQ(e.what(), "plaintext exceeds one Noise frame");
  }
  EXPECT_EQ(i.send_nonce(), before);

  struct Case {
    const char* name;
    Bytes frame;
  };
  auto good = i.encrypt(ss::testing::bytes_of("hello"));
  auto tampered = good;
  tampered[2] ^= 1;
  const Case cases[] = {{"tampered body", tampered}, {"shorter than a tag", Bytes(15)}, {"empty", Bytes{}}};
  for (const auto& k : cases) {
    try {
      r.decrypt(k.frame);
      ADD_FAILURE() << k.name << " decrypted";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Other) << k.name;
      EXPECT_EQ(std::string(e.what()).rfind("noise decrypt: ", 0), 0u) << e.what();
    }
  }
  // The failures did not advance the counter: the good message still decrypts.
  EXPECT_EQ(r.decrypt(good), ss::testing::bytes_of("hello"));
}

TEST(NoiseSession, MessagesMustArriveInOrder) {
  auto [i, r] = handshake();
  const auto a = i.encrypt(ss::testing::bytes_of("first"));
  const auto b = i.encrypt(ss::testing::bytes_of("second"));
  EXPECT_THROW(r.decrypt(b), IoError);
  EXPECT_EQ(r.decrypt(a), ss::testing::bytes_of("first"));
  EXPECT_EQ(r.decrypt(b), ss::testing::bytes_of("second"));
  EXPECT_THROW(r.decrypt(a), IoError);  // a replay fails
}

TEST(NoiseHandshake, WrongServerKeyFailsMessage2) {
  const auto server = KeyPair::generate();
  const auto other = KeyPair::generate();
  // The initiator believes the exit's key is `other`.
  ss::noise::NkInitiator i(other.public_key);
  const auto m1 = i.write_message1({});
  // The exit cannot authenticate message 1 encrypted to another key...
  EXPECT_THROW(ss::noise::NkResponder(server).read_message1(m1), ss::noise::NoiseError);
  // ...and when it answers anyway, message 2 fails at the initiator.
  ss::noise::NkResponder r(server);
  EXPECT_TRUE(r.read_message1(m1, false).empty());
  EXPECT_THROW(i.read_message2(r.write_message2({})), ss::noise::NoiseError);
}

TEST(NoiseHandshake, OutOfOrderAndShortMessages) {
  const auto server = KeyPair::generate();
  ss::noise::NkInitiator i(server.public_key);
  EXPECT_THROW(i.read_message2(Bytes(48)), ss::noise::NoiseError);
  EXPECT_THROW(i.into_session(), ss::noise::NoiseError);
  ss::noise::NkResponder r(server);
  EXPECT_THROW(r.read_message1(Bytes(47)), ss::noise::NoiseError);
  // A low-order ephemeral key (all zero) makes the key agreement fail instead of yielding a zero key.
  ss::noise::NkResponder r2(server);
  EXPECT_THROW(r2.read_message1(Bytes(48, 0)), ss::noise::NoiseError);
}

TEST(Frames, ReadTable) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes body;          // expected body when ok
    bool ok;
    std::size_t unread;  // bytes left in the stream afterwards
  };
  const Case cases[] = {
      {"empty frame, no second read", {0x00, 0x00, 0xAB}, {}, true, 1},
      {"three bytes", {0x00, 0x03, 1, 2, 3, 9}, {1, 2, 3}, true, 1},
      {"end after one length byte", {0x00}, {}, false, 0},
      {"end inside the body", {0x00, 0x04, 1, 2}, {}, false, 0},
      {"end before the frame", {}, {}, false, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      MemoryStream s(c.input, chunk);
      try {
        const auto body = run_sync(ss::noise::read_frame(s));
        EXPECT_TRUE(c.ok) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
      } catch (const IoError& e) {
        EXPECT_FALSE(c.ok) << c.name << ": " << e.what();
        EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof) << c.name;
      }
      EXPECT_EQ(s.unread(), c.unread) << c.name;
    }
  }
  // The largest frame.
  Bytes big{0xFF, 0xFF};
  big.resize(2 + 65535, 0x5A);
  MemoryStream s(big);
  EXPECT_EQ(run_sync(ss::noise::read_frame(s)).size(), 65535u);
}

TEST(Frames, WriteTable) {
  {
    MemoryStream s;
    run_sync(ss::noise::write_frame(s, {}));
    EXPECT_EQ(s.output, (Bytes{0x00, 0x00}));
  }
  {
    MemoryStream s;
    const Bytes body(65535, 1);
    run_sync(ss::noise::write_frame(s, body));
    ASSERT_EQ(s.writes.size(), 2u);  // length, then body
    EXPECT_EQ(s.writes[0], (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(s.writes[1].size(), 65535u);
  }
  {
    MemoryStream s;
    try {
      run_sync(ss::noise::write_frame(s, Bytes(65536)));
      FAIL() << "65536-byte frame written";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_STREQ(e.what(), "frame too large");
    }
    EXPECT_TRUE(s.output.empty());
  }
}

// The stream adapter: long writes are split into full messages; the reader sees the same bytes.
TEST(NoiseStream, SplitsLongWritesAndReadsThemBack) {
  auto [i, r] = handshake();
  auto wire = std::make_unique<MemoryStream>();
  auto* w = wire.get();
  ss::noise::NoiseStream out(std::move(wire), std::move(i));
  Bytes data(200000);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 31);
  run_sync(out.write_all(data));
  ASSERT_EQ(w->writes.size(), 1u);  // all frames of one write leave together
  // Four frames: 65519 * 3 + 3443 bytes of plaintext, each with its length and tag.
  std::vector<std::size_t> frames;
  for (std::size_t at = 0; at + 2 <= w->output.size();) {
    const std::size_t n = (std::size_t{w->output[at]} << 8) | w->output[at + 1];
    frames.push_back(n);
    at += 2 + n;
  }
  EXPECT_EQ(frames, (std::vector<std::size_t>{65535, 65535, 65535, 3443 + 16}));
  // An empty message in between is skipped by the reader rather than read as the end.
  Bytes wire_bytes = w->output;
  ss::noise::NoiseStream in(std::make_unique<MemoryStream>(wire_bytes, 1000), std::move(r));
  Bytes got(data.size());
  run_sync(ss::read_exact(in, got));
  EXPECT_EQ(got, data);
  std::uint8_t b;
  EXPECT_EQ(run_sync(in.read_some({&b, 1})), 0u);  // clean end between frames
}

// A burst fills the receive room far; a short read after it means the burst is over and the pages
// past one frame go back. A burst that ends with the stream keeps them (no read was short).
TEST(NoiseStream, ReceiveRoomShrinksAfterABurst) {
  constexpr std::size_t kFrame = 2 + ss::noise::kMaxFrame;
  for (const bool short_read : {true, false}) {
    auto [i, r] = handshake();
    auto wire = std::make_unique<MemoryStream>();
    auto* w = wire.get();
    ss::noise::NoiseStream out(std::move(wire), std::move(i));
    const Bytes burst(12 * 65519, 7), tail(100, 9);
    run_sync(out.write_all(burst));
    std::vector<std::size_t> pieces{w->output.size()};
    if (short_read) {
      run_sync(out.write_all(tail));
      pieces.push_back(w->output.size() - pieces[0]);
    }
    ss::noise::NoiseStream in(std::make_unique<MemoryStream>(w->output, pieces), std::move(r));
    in.set_receive_frames(16);
    Bytes got(burst.size());
    run_sync(ss::read_exact(in, got));
    EXPECT_GE(in.receive_buffer_resident(), 12 * kFrame - 4096);
    if (short_read) {
      Bytes last(tail.size());
      run_sync(ss::read_exact(in, last));
      EXPECT_EQ(last, tail);
    }
    std::uint8_t b;
    EXPECT_EQ(run_sync(in.read_some({&b, 1})), 0u);
    if (short_read)
      EXPECT_LE(in.receive_buffer_resident(), kFrame + 4096);
    else
      EXPECT_GE(in.receive_buffer_resident(), 12 * kFrame - 4096);
    EXPECT_EQ(got, burst);
  }
}

TEST(NoiseStream, EmptyMessageIsSkippedAndBadFrameIsSticky) {
  auto [i, r] = handshake();
  Bytes wire;
  auto frame = [&](const Bytes& body) {
    wire.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  };
  frame(i.encrypt({}));
  frame(i.encrypt(ss::testing::bytes_of("abc")));
  frame(Bytes(40, 0x11));  // garbage
  frame(i.encrypt(ss::testing::bytes_of("late")));
  ss::noise::NoiseStream in(std::make_unique<MemoryStream>(wire), std::move(r));
  std::uint8_t buf[16];
  EXPECT_EQ(run_sync(in.read_some(buf)), 3u);
  for (int k = 0; k < 2; ++k) {
    try {
      run_sync(in.read_some(buf));
      FAIL() << "garbage read";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("noise decrypt: ", 0), 0u) << e.what();
    }
  }
}

// The byte at offset `at` of a test stream: no period a frame or write size could hide.
std::uint8_t pattern(std::uint64_t at) {
  std::uint64_t x = at * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x ^ (at >> 13));
}

Bytes pattern_bytes(std::uint64_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = pattern(from + k);
  return b;
}

// A larger receive room: sixteen whole frames come in one read from the connection and are handed
// out in order, a frame split across two reads still opens, and a forged frame after them fails
// the read that reaches it, and every later one.
TEST(NoiseStream, ManyFramesPerReadKeepBoundariesOrderAndFailures) {
  auto [i, r] = handshake();
  auto wire = std::make_unique<MemoryStream>();
  auto* w = wire.get();
  ss::noise::NoiseStream out(std::move(wire), std::move(i));
  const Bytes data = pattern_bytes(0, 16 * 65519 + 70000);  // 16 full frames, then 2 more
  run_sync(out.write_all(data));
  Bytes bytes = w->output;
  // The last frame forged: one bit of its tag flipped.
  bytes.back() ^= 1;
  auto conn = std::make_unique<MemoryStream>(bytes);
  auto* c = conn.get();
  ss::noise::NoiseStream in(std::move(conn), std::move(r));
  in.set_receive_frames(16);
  Bytes got(16 * 65519);
  run_sync(ss::read_exact(in, got));
  EXPECT_EQ(got, pattern_bytes(0, got.size()));
  EXPECT_EQ(c->reads, 1u) << "sixteen frames should arrive in one read";
  // The 17th frame starts in what is left of the room and ends in the next read.
  Bytes next(65519);
  run_sync(ss::read_exact(in, next));
  EXPECT_EQ(next, pattern_bytes(got.size(), next.size()));
  std::uint8_t b;
  for (int k = 0; k < 2; ++k) EXPECT_THROW(run_sync(in.read_some({&b, 1})), ss::IoError);
}

// Frames of consecutive nonces sealed before the writer gets to them leave in one write to the
// connection, with their boundaries intact: one worker that starts the newest frame first seals the
// front frame last, so all five wait together.
TEST(NoiseStream, SealedFramesBackToBackLeaveInOneWrite) {
  ss::noise::CryptoWorkers workers(1, ss::noise::CryptoWorkers::Order::NewestFirst);
  auto [i, r] = handshake();
  auto wire = std::make_unique<MemoryStream>();
  auto* w = wire.get();
  ss::noise::NoiseStream out(std::move(wire), std::move(i));
  out.use_workers(&workers);
  const Bytes data = pattern_bytes(0, 4 * 65519 + 1000);
  run_sync(out.write_all(data));
  EXPECT_EQ(w->writes.size(), 1u);
  std::vector<std::size_t> frames;
  for (std::size_t at = 0; at + 2 <= w->output.size();) {
    const std::size_t n = (std::size_t{w->output[at]} << 8) | w->output[at + 1];
    frames.push_back(n);
    at += 2 + n;
  }
  EXPECT_EQ(frames, (std::vector<std::size_t>{65535, 65535, 65535, 65535, 1016}));
  ss::noise::NoiseStream in(std::make_unique<MemoryStream>(w->output), std::move(r));
  Bytes got(data.size());
  run_sync(ss::read_exact(in, got));
  EXPECT_EQ(got, data);
}

// Jobs handed over together run side by side on as many workers, though the poster wakes only one:
// each job here waits until every one of them has started. Also after the workers went idle again.
TEST(CryptoWorkers, JobsPostedTogetherRunOnAllWorkersAtOnce) {
  constexpr unsigned kThreads = 6;
  ss::noise::CryptoWorkers workers(kThreads);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    unsigned started = 0;
    unsigned met = 0;  // jobs that saw all the others start
    unsigned finished = 0;
    std::vector<std::function<void()>> jobs;
    for (unsigned k = 0; k < kThreads; ++k) {
      jobs.emplace_back([&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kThreads; })) ++met;
        ++finished;
        cv.notify_all();
      });
    }
    workers.post(jobs);
    EXPECT_TRUE(jobs.empty());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kThreads; }))
        << "only " << started << " of " << kThreads << " jobs started";
    EXPECT_EQ(met, kThreads) << "jobs ran one after another instead of side by side";
  }
}

// Waits until every other thread of this process sleeps (as /proc shows it), 10 s at most.
bool other_threads_asleep() {
  const std::string self = std::to_string(gettid());
  for (int tries = 0; tries < 10000; ++tries) {
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'S') all = false;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Workers that all sleep get jobs from many threads at once, round after round: every job runs,
// exactly once, though no later post comes to wake a worker that a lost wake-up left asleep.
// Single posts and batches; the posters race each other and the workers' hand-overs of wake-ups.
TEST(CryptoWorkers, JobsPostedFromManyThreadsToSleepingWorkersRunExactlyOnce) {
  constexpr int kPosters = 8;
  constexpr int kRounds = 60;
  constexpr int kBatch = 3;
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(kRounds * kPosters * kBatch);
    std::atomic<int> total{0};
    ss::noise::CryptoWorkers workers(threads);  // goes first: a pool that stops runs what is queued
    std::atomic<int> go{0};  // the round the posters may post
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int r = 0; r < kRounds; ++r) {
          go.wait(r);
          std::vector<std::function<void()>> batch;
          for (int k = 0; k < kBatch; ++k) {
            batch.emplace_back([&runs, &total, id = (r * kPosters + p) * kBatch + k] {
              runs[id].fetch_add(1);
              total.fetch_add(1);
            });
          }
          if (r % 2 == 0) {
            workers.post(batch);
          } else {
            for (auto& job : batch) workers.post(std::move(job));
          }
        }
      });
    }
    for (int r = 0; r < kRounds; ++r) {
      ASSERT_TRUE(other_threads_asleep()) << "round " << r << ": the workers and posters did not all go to sleep";
      go = r + 1;
      go.notify_all();
      const int want = (r + 1) * kPosters * kBatch;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (total.load() < want && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (const int missing = want - total.load(); missing > 0) {
        go = kRounds;  // let the posters finish
        go.notify_all();
        for (auto& t : posters) t.join();
        FAIL() << "round " << r << ": " << missing << " jobs never ran with the workers asleep";
      }
    }
    for (auto& t : posters) t.join();
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0) << "jobs that did not run exactly once";
    // An idle pool sleeps: nothing spins once the jobs are done.
    EXPECT_TRUE(other_threads_asleep()) << "a worker stays awake with nothing to do";
  }
}

// A pool that stops while jobs wait in its queue runs them all before its threads end: the frames a
// stream handed over always finish.
TEST(CryptoWorkers, StoppingPoolRunsItsQueuedJobs) {
  auto workers = std::make_unique<ss::noise::CryptoWorkers>(2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<int> ran{0};
  for (int k = 0; k < 2; ++k) workers->post([open, &blocked] {
    ++blocked;
    open.wait();
  });
  for (int k = 0; k < 100; ++k) workers->post([&ran] { ++ran; });
  std::thread stopper([&] { workers.reset(); });
  // Both workers hold a gate job and the stopper waits for them: the 100 jobs are still queued.
  const bool settled = other_threads_asleep();
  const int queued_ran = ran.load();
  gate.set_value();
  stopper.join();
  ASSERT_TRUE(settled);
  EXPECT_EQ(blocked.load(), 2);
  EXPECT_EQ(queued_ran, 0);
  EXPECT_EQ(ran.load(), 100) << "queued jobs were dropped when the pool stopped";
}

// Frames sealed by the workers open one by one on the short path, and the reverse: the wire is the
// same whoever does the crypto. Writes of one frame, of several, and an empty one.
TEST(NoiseStream, WorkersAndTheShortPathSpeakTheSameWire) {
  ss::noise::CryptoWorkers workers(8);
  const std::vector<std::size_t> writes{1, 65519, 65520, 0, 300000, 7, 4 * 65519, 1048576 + 3};
  std::size_t total = 0;
  for (auto n : writes) total += n;
  for (const bool workers_write : {true, false}) {
    SCOPED_TRACE(workers_write ? "workers write, one by one reads" : "one by one writes, workers read");
    auto [i, r] = handshake();
    auto wire = std::make_unique<MemoryStream>();
    auto* w = wire.get();
    ss::noise::NoiseStream out(std::move(wire), std::move(i));
    if (workers_write) out.use_workers(&workers);
    std::uint64_t at = 0;
    for (auto n : writes) {
      run_sync(out.write_all(pattern_bytes(at, n)));
      at += n;
    }
    EXPECT_EQ(out.session().send_nonce(), 1u + 1u + 2u + 0u + 5u + 1u + 4u + 17u);  // frames per write
    ss::noise::NoiseStream in(std::make_unique<MemoryStream>(w->output, 200000), std::move(r));
    if (!workers_write) in.use_workers(&workers);
    Bytes got(total);
    run_sync(ss::read_exact(in, got));
    EXPECT_EQ(got, pattern_bytes(0, total));
    EXPECT_EQ(in.session().recv_nonce(), out.session().send_nonce());
    std::uint8_t b;
    EXPECT_EQ(run_sync(in.read_some({&b, 1})), 0u);
  }
}

// A forged frame inside a batch opened together: the frames before it are handed out in order, then
// the error comes, and stays.
TEST(NoiseStream, ForgedFrameInABatchEndsTheStreamAfterTheFramesBeforeIt) {
  ss::noise::CryptoWorkers workers(4);
  auto [i, r] = handshake();
  Bytes wire;
  auto frame = [&](const Bytes& body) {
    wire.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  };
  frame(i.encrypt(ss::testing::bytes_of("first")));
  frame(i.encrypt(ss::testing::bytes_of("second")));
  Bytes forged = i.encrypt(ss::testing::bytes_of("third"));
  forged[2] ^= 1;
  frame(forged);
  frame(i.encrypt(ss::testing::bytes_of("late")));
  ss::noise::NoiseStream in(std::make_unique<MemoryStream>(wire), std::move(r));
  in.use_workers(&workers);
  for (const char* text : {"first", "second"}) {
    auto m = run_sync(in.next_message());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::string(m->begin(), m->end()), text);
  }
  for (const char* want : {"noise decrypt: authentication failed", "noise decrypt: stream failed earlier"}) {
    try {
      run_sync(in.next_message());
      FAIL() << "the forged frame was read";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

// 1 GiB over a loopback TCP connection between two carriers' streams, eight workers on each side,
// each on its own thread; the reader checks every byte. Write sizes from one byte to 2 MiB, so lone
// frames take the short path between pipelined runs. The sending workers finish frames out of order
// (and the receiving ones whenever several frames wait), and every byte still arrives in order.
TEST(NoiseStream, OneGibThroughEightWorkersArrivesInOrder) {
  // Queued frames start newest first, so they finish out of order whenever several wait.
  ss::noise::CryptoWorkers send_workers(8, ss::noise::CryptoWorkers::Order::NewestFirst);
  ss::noise::CryptoWorkers recv_workers(8, ss::noise::CryptoWorkers::Order::NewestFirst);
  auto [i, r] = handshake();
  asio::io_context server_ctx;
  asio::io_context client_ctx;
  asio::ip::tcp::acceptor acceptor(server_ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(client_ctx);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
  const std::vector<std::size_t> sizes{2097152, 1, 65519, 131038, 700, 1048576, 65520, 500000, 3};

  auto out = std::make_shared<ss::noise::NoiseStream>(ss::make_tcp_stream(std::move(client)), std::move(i));
  out->use_workers(&send_workers);
  auto writer = asio::co_spawn(client_ctx, [out, &sizes]() -> asio::awaitable<void> {
    Bytes block;
    std::uint64_t at = 0;
    for (std::size_t k = 0; at < kTotal; ++k) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizes[k % sizes.size()], kTotal - at));
      block.resize(n);
      for (std::size_t j = 0; j < n; ++j) block[j] = pattern(at + j);
      co_await out->write_all(block);
      at += n;
    }
    co_await out->shutdown_write();
  }, asio::use_future);

  auto in = std::make_shared<ss::noise::NoiseStream>(ss::make_tcp_stream(std::move(server)), std::move(r));
  in->use_workers(&recv_workers);
  auto reader = asio::co_spawn(server_ctx, [in]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t got = 0;
    std::uint64_t first_bad = UINT64_MAX;
    for (;;) {
      const std::size_t n = co_await in->read_some(buf);
      if (n == 0) break;
      for (std::size_t j = 0; j < n && first_bad == UINT64_MAX; ++j)
        if (buf[j] != pattern(got + j)) first_bad = got + j;
      got += n;
    }
    co_return std::pair{got, first_bad};
  }, asio::use_future);

  std::thread client_thread([&] { client_ctx.run(); });
  server_ctx.run();
  client_thread.join();
  writer.get();
  const auto [got, first_bad] = reader.get();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(first_bad, UINT64_MAX) << "the first wrong byte is at " << first_bad;
  EXPECT_EQ(in->session().recv_nonce(), out->session().send_nonce());
  EXPECT_GT(out->frames_done_early(), 0u) << "no frame was sealed out of order";
}

TEST(NoiseKeys, HexRoundTrip) {
  const auto kp = KeyPair::generate();
  Key k{};
  ASSERT_TRUE(ss::noise::key_from_hex(ss::noise::to_hex(kp.public_key), k));
  EXPECT_EQ(k, kp.public_key);
  EXPECT_FALSE(ss::noise::key_from_hex("00", k));
  EXPECT_FALSE(ss::noise::key_from_hex(std::string(64, 'g'), k));
  EXPECT_EQ(KeyPair::from_private(kp.private_key).public_key, kp.public_key);
}

}  // namespace
