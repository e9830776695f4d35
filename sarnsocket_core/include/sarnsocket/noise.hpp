// Carrier frames and the Noise_NK_25519_ChaChaPoly_BLAKE2s protocol, both roles.
//
// After the HTTP upgrade a carrier carries nothing but frames: a 2-byte big-endian length and that
// many bytes of body. The bodies are the two NK handshake messages, then transport messages.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/page_buffer.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ss::noise {

inline constexpr std::string_view kProtocolName = "Noise_NK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kMaxFrame = 65535;      // largest frame body
inline constexpr std::size_t kTagLen = 16;           // ChaCha20-Poly1305 tag
inline constexpr std::size_t kMaxPlaintext = 65519;  // kMaxFrame - kTagLen
inline constexpr std::size_t kKeyLen = 32;

using Key = std::array<std::uint8_t, kKeyLen>;
using Bytes = std::vector<std::uint8_t>;

// Reads one frame body (possibly empty). End of stream inside a frame: IoError(UnexpectedEof).
asio::awaitable<Bytes> read_frame(ByteStream& in);
// Writes the length, then the body. Longer than 65535: IoError(InvalidInput, "frame too large"),
// nothing written.
asio::awaitable<void> write_frame(ByteStream& out, std::span<const std::uint8_t> body);

// An X25519 key pair.
struct KeyPair {
  Key private_key{};
  Key public_key{};
  static KeyPair generate();
  static KeyPair from_private(const Key& private_key);
};

// The error the Noise layer reports; its text follows the callers' "noise ...: " prefixes.
class NoiseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
class CipherState;
class SymmetricState;
}  // namespace detail

// Threads that share the crypto of carriers: post() hands single jobs (a frame to seal or open) to
// the workers without waiting. Several carriers may use them at once. Each worker sleeps on a wake-up
// of its own: a post wakes at most one sleeping worker (none when all are busy), and a worker that
// takes a job wakes the next sleeper while jobs are left.
class CryptoWorkers {
 public:
  // The order queued jobs start in. NewestFirst is for tests: the frames of a pipeline then finish
  // out of order whenever several wait, which the pipeline must put back in order.
  enum class Order { OldestFirst, NewestFirst };
  explicit CryptoWorkers(unsigned threads, Order order = Order::OldestFirst);
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  // Queues a job for one of the threads and returns at once (without threads: runs it here). Jobs
  // start in the order they were posted (see Order); the job must not throw.
  void post(std::function<void()> job);
  // The same for several jobs at once (one hand-over; they start in the order given, see Order).
  void post(std::vector<std::function<void()>>& jobs);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// The process's pool for carriers: one worker fewer than the cores this process may use, at most
// seven; none on a single core. Made on first use and never destroyed (threads may use it at exit).
CryptoWorkers* shared_crypto_workers();

// Transport state of one carrier: a sending and a receiving cipher state, each with its own 64-bit
// counter. encrypt touches only the sending state and decrypt only the receiving one, so one
// reader task and one writer task may use a session at the same time; two readers (or two writers)
// may not. Never copied.
class NoiseSession {
 public:
  NoiseSession(std::unique_ptr<detail::CipherState> send, std::unique_ptr<detail::CipherState> recv);
  NoiseSession(NoiseSession&&) noexcept;
  NoiseSession& operator=(NoiseSession&&) noexcept;
  NoiseSession(const NoiseSession&) = delete;
  NoiseSession& operator=(const NoiseSession&) = delete;
  ~NoiseSession();

  // Plaintext longer than 65519: IoError(InvalidInput, "plaintext exceeds one Noise frame"), session
  // untouched. Failure: IoError(Other, "noise encrypt: " + text).
  Bytes encrypt(std::span<const std::uint8_t> plaintext);
  // Failure (tag mismatch, too short, counter exhausted): IoError(Other, "noise decrypt: " + text).
  Bytes decrypt(std::span<const std::uint8_t> ciphertext);

  // The same without allocating: `out` must hold plaintext.size() + 16 (encrypt) or
  // ciphertext.size() - 16 (decrypt) bytes; returns the bytes written. Same errors.
  std::size_t encrypt_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  std::size_t decrypt_into(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

  std::uint64_t send_nonce() const;
  std::uint64_t recv_nonce() const;

 private:
  friend class NoiseStream;  // its pipelines take the keys and move the counters
  std::unique_ptr<detail::CipherState> send_;
  std::unique_ptr<detail::CipherState> recv_;
};

// The NK handshake:   <- s   ...   -> e, es   <- e, ee
// The initiator knows the responder's static key in advance; the responder learns nothing of the
// initiator's identity. No prologue, no pre-shared key. Errors are NoiseError.
class NkInitiator {
 public:
  // Throws NoiseError when the key cannot be used.
  explicit NkInitiator(const Key& responder_static);
  // Test seam: a fixed ephemeral key.
  NkInitiator(const Key& responder_static, const KeyPair& ephemeral);
  ~NkInitiator();
  NkInitiator(NkInitiator&&) noexcept;

  // Message 1 (32-byte ephemeral key + encrypted payload).
  Bytes write_message1(std::span<const std::uint8_t> payload);
  // Processes message 2 and returns its payload; a wrong responder key fails here.
  Bytes read_message2(std::span<const std::uint8_t> message);
  // After message 2: the transport session (send = initiator-to-responder).
  NoiseSession into_session();

 private:
  std::unique_ptr<detail::SymmetricState> ss_;
  Key rs_{};
  KeyPair e_{};
  Key re_{};
  int step_ = 0;
};

class NkResponder {
 public:
  explicit NkResponder(const KeyPair& static_key);
  NkResponder(const KeyPair& static_key, const KeyPair& ephemeral);
  ~NkResponder();
  NkResponder(NkResponder&&) noexcept;

  // With `check_payload` false a payload that does not authenticate is taken as empty and the
  // handshake goes on: the exit simulator's stand-in for an exit holding another key, whose
  // message 2 then fails at the initiator.
  Bytes read_message1(std::span<const std::uint8_t> message, bool check_payload = true);
  Bytes write_message2(std::span<const std::uint8_t> payload);
  NoiseSession into_session();

 private:
  std::unique_ptr<detail::SymmetricState> ss_;
  KeyPair s_{};
  KeyPair e_{};
  bool fixed_e_ = false;
  Key re_{};
  int step_ = 0;
};

// A ByteStream over a framed Noise session: a write is cut into messages of at most 65519 bytes,
// one frame each; reads hand out the plaintext of frame after frame. An empty message is skipped. A
// bad frame (decryption failure) fails that read and every later one.
//
// With workers the stream is a pipeline, in the manner of wireguard-go's queues: the frames of a
// write get their nonces in order, are sealed by the workers and go to the connection strictly in
// nonce order, each run of sealed frames as soon as it is ready; a read-ahead task on the caller's
// executor takes frames off the connection (a bounded number ahead), the workers open them, and
// reads hand them out strictly in order. A pipelined write returns once its frames are queued (at
// most 4 MiB ahead of the connection), and shutdown_write sends them all first. The calling thread
// parks instead of waiting for a worker, and a lone small frame is sealed or opened on it.
class NoiseStream final : public ByteStream, public ViewSource {
 public:
  NoiseStream(std::unique_ptr<ByteStream> io, NoiseSession session);
  ~NoiseStream() override;

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::span<const std::uint8_t>> read_view(std::size_t max) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> shutdown_write() override;
  void close() override;

  // The plaintext of the next transport message, valid until the next read of any kind; none when
  // the stream ends cleanly between frames. An empty message gives an empty span.
  asio::awaitable<std::optional<std::span<const std::uint8_t>>> next_message();
  // Reads one whole transport message (for the message-oriented requests after the hello).
  asio::awaitable<Bytes> read_message();
  // Sends one transport message of at most 65519 bytes.
  asio::awaitable<void> write_message(std::span<const std::uint8_t> plaintext);

  NoiseSession& session() { return session_; }
  ByteStream& io() { return *io_; }
  // Hands the crypto of writes and reads of several frames to `workers` (none: all on the calling
  // thread). Set before the first read or write.
  void use_workers(CryptoWorkers* workers) { workers_ = workers; }
  // Room for this many whole frames per read from the connection when the crypto is on the calling
  // thread (default 4). More means fewer reads and longer runs for a reader of many streams; the
  // room is held for the stream's life. Set before the first read.
  void set_receive_frames(std::size_t frames) { receive_frames_ = std::max<std::size_t>(frames, 1); }
  // Bytes of that room resident now: after a burst, a quiet connection gives most of it back.
  std::size_t receive_buffer_resident() const { return in_.resident(); }
  // Frames the workers finished while an earlier frame of the same direction was still with them:
  // how much the pipeline reordered (and then put back in order).
  std::uint64_t frames_done_early() const;

  struct ReadAhead;
  struct SealLane;

 private:
  // Waits until every frame accepted by pipelined writes is on the connection.
  asio::awaitable<void> flush();
  // Makes `need` received bytes available from in_pos_; false when the stream ended first (with
  // `partial` set when some bytes of them had arrived).
  asio::awaitable<bool> fill(std::size_t need, bool& partial);
  asio::awaitable<void> write_frames(std::span<const std::uint8_t> data);
  // The pipelines (see the class comment).
  asio::awaitable<void> write_pipelined(std::span<const std::uint8_t> data, std::size_t chunks);
  asio::awaitable<std::optional<std::span<const std::uint8_t>>> next_pipelined();

  std::shared_ptr<ByteStream> io_;  // shared with the read-ahead task
  NoiseSession session_;
  PageBuffer in_;                        // received bytes; allocated on the first read
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::size_t in_size_ = 0;              // capacity of in_
  std::size_t in_touched_ = 0;           // how far reads have written into in_ since it last shrank
  std::size_t last_read_ = 0;            // bytes of the last read from io_
  std::size_t receive_frames_ = 0;       // 0: the default
  std::span<const std::uint8_t> plain_;  // decrypted plaintext not yet handed out (inside in_ or a read-ahead frame)
  Bytes out_;                            // length + ciphertext of the frames being written
  bool failed_ = false;
  CryptoWorkers* workers_ = nullptr;
  std::shared_ptr<SealLane> seal_;    // made by the first pipelined write; shared with its tasks
  std::shared_ptr<ReadAhead> ahead_;  // made by the first pipelined read; shared with its task
};

// Hex helpers for keys (64 lower- or upper-case hex digits).
std::string to_hex(std::span<const std::uint8_t> bytes);
bool key_from_hex(std::string_view hex, Key& out);

}  // namespace ss::noise
