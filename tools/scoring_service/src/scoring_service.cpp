/*
 * Runs an HTTP or HTTPS server that answers scoring, scan and profile requests from configured
 * data and records what it receives. Every verb goes through Impl::serve, which copies the
 * request, has answer() record it and pick a reply (a scripted one first, then an exact route,
 * then the longest prefix), holds the reply if it asks for a delay, and writes it out. Server
 * threads and callers share the routes, scripts, profiles and records under one mutex, and one
 * condition variable announces both new requests and the stop. The constructor returns once the
 * server is running.
 */
#include "scoring_service/scoring_service.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sarn::scoring {
namespace {

using json = nlohmann::json;

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The request's hosts as sent: each element of "hosts" that is an object with a text "host".
std::vector<const json*> requestHosts(const json& body) {
  std::vector<const json*> out;
  if (!body.is_object()) return out;
  const auto hosts = body.find("hosts");
  if (hosts == body.end() || !hosts->is_array()) return out;
  for (const auto& h : *hosts) {
    const auto host = h.is_object() ? h.find("host") : h.end();
    if (h.is_object() && host != h.end() && host->is_string()) out.push_back(&h);
  }
  return out;
}

json verdictFor(const std::string& host, const Options& options) {
  const auto it = options.verdicts.find(host);
  // A configured verdict that is not an object counts as absent. Defaults are not merged into a
  // configured one: an entry without "score" is answered without it.
  json item = it != options.verdicts.end() && it->second.is_object() ? it->second : json{{"verdict", "clear"}, {"score", 0}};
  // Set last, so the name as requested wins over a "host" in the configured entry.
  item["host"] = host;
  return item;
}

}  // namespace

// Names compare without regard to ASCII case; with repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (asciiEqualNoCase(key, name)) return value;
  return std::nullopt;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

// The random 32-byte seed is the whole Ed25519 private key. The public key is derived once here,
// while sign() rebuilds the OpenSSL key from the seed on each call, so no OpenSSL handle is kept
// in the object.
SigningKey SigningKey::generate() {
  SigningKey k;
  k.seed_.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(k.seed_.data()), 32) != 1)
    throw std::runtime_error("scoring service: no random bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.seed_.data()), 32));
  std::size_t size = 32;
  k.public_.resize(size);
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(k.public_.data()), &size) != 1)
    throw std::runtime_error("scoring service: cannot make an Ed25519 key");
  return k;
}

std::string SigningKey::publicKeyHex() const { return toHex(public_); }

std::string SigningKey::sign(std::string_view bytes) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed_.data()), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature is always 64 bytes.
  std::string sig(64, '\0');
  std::size_t size = sig.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL signs with it only in one
  // call over the whole message.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    throw std::runtime_error("scoring service: signing failed");
  return sig;
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so a byte of 0x80 or more cannot become a negative index: 0xaf gives "af".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string toBase64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes. A
  // 64-byte signature needs 4 * 22 + 1 = 89, and the resize to the returned 88 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("scoring service: deflateInit2 failed");
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The length is read before deflateEnd, and the result is checked after it, so the stream is
  // released on failure too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("scoring service: deflate failed");
  return out;
}

// One score per usable host, in request order. A JSON body without usable hosts still gets a
// reply, with an empty list.
json scoreReply(const json& requestBody, const Options& options) {
  json scores = json::array();
  for (const json* h : requestHosts(requestBody)) scores.push_back(verdictFor((*h)["host"].get<std::string>(), options));
  json reply{{"scores", std::move(scores)}};
  if (options.ttlSecs) reply["ttl_secs"] = *options.ttlSecs;
  if (options.feedDate) reply["feed_date"] = *options.feedDate;
  return reply;
}

// Shares its verdicts with scoreReply() but drops the scores and adds addresses and totals.
json scanReport(const json& requestBody, const Options& options) {
  json items = json::array();
  std::int64_t flagged = 0, suspicious = 0, known = 0;
  for (const json* h : requestHosts(requestBody)) {
    json item = verdictFor((*h)["host"].get<std::string>(), options);
    item.erase("score");
    // Configured addresses come first, then those sent in the request, then an empty list, so
    // "ips" is always present.
    if (!item.contains("ips")) item["ips"] = h->contains("ips") ? (*h)["ips"] : json::array();
    const std::string verdict = item.value("verdict", "clear");
    flagged += verdict == "blocked";
    suspicious += verdict == "suspicious";
    // Known means that the verdict names a service, whatever the verdict is. Three hosts of which
    // one has a service give known 1 and unknown 2, and a blocked host without a service is
    // counted in both flagged and unknown.
    known += item.contains("service");
    items.push_back(std::move(item));
  }
  // Counted before the items are moved into the report.
  const auto total = static_cast<std::int64_t>(items.size());
  json report{{"summary",
               {{"total", total}, {"flagged", flagged}, {"suspicious", suspicious}, {"known", known}, {"unknown", total - known}}},
              {"items", std::move(items)}};
  if (options.feedDate) report["feed_date"] = *options.feedDate;
  return report;
}

// The mutex guards everything declared below it, and also the profiles and catalogue inside
// `options`, which can be replaced while serving. The other options are read without the lock
// because nothing here changes them after construction.
struct ScoringService::Impl {
  struct PrefixRoute {
    std::string method, prefix;
    Handler handler;
  };

  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<PrefixRoute> prefixRoutes;
  std::map<std::string, std::deque<Reply>> scripts;
  std::vector<RecordedRequest> recorded;

  // Records the request before choosing, so it is visible to waiters even while its reply is
  // delayed or stalled.
  Reply answer(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      changed.notify_all();
      // Scripts are keyed by path alone, so a request of any method uses one up. When the queue is
      // empty the routes answer again.
      if (auto s = scripts.find(request.path); s != scripts.end() && !s->second.empty()) {
        Reply reply = std::move(s->second.front());
        s->second.pop_front();
        return reply;
      }
      // An exact route beats any prefix, in whatever order they were added.
      if (auto r = routes.find({request.method, request.path}); r != routes.end()) {
        handler = r->second;
      } else {
        // With prefixes "/a/" and "/a/b/", the path "/a/b/c" goes to the second. Starting at 0
        // with >= lets an empty prefix match as well.
        std::size_t longest = 0;
        for (const auto& p : prefixRoutes)
          if (p.method == request.method && request.path.starts_with(p.prefix) && p.prefix.size() >= longest) {
            handler = p.handler;
            longest = p.prefix.size();
          }
      }
    }
    if (!handler) return Reply{404, R"({"error":"not found"})"};
    // Called on a copy and without the lock: handlers such as profileReply() take the same mutex,
    // which is not recursive, and a slow one would block other requests.
    return handler(request);
  }

  Reply profileReply(const RecordedRequest& r) {
    // The prefix route guarantees the path and its slash, so the rest is the id, possibly empty.
    const std::string id = r.path.substr(kProfilesPath.size() + 1);
    std::lock_guard lock(mutex);
    const auto it = options.profiles.find(id);
    if (it == options.profiles.end()) return Reply{404, R"({"error":"no such profile"})"};
    const ProfileBody& p = it->second;
    Reply reply{200, p.bytes, "application/octet-stream"};
    if (p.etag) {
      reply.headers.emplace_back("ETag", *p.etag);
      // The tag must match the header's text exactly; a list of tags or "*" does not match. The
      // 304 repeats the ETag and leaves before any signature is made.
      if (r.header("If-None-Match") == p.etag) return Reply{304, {}, "application/octet-stream", reply.headers};
    }
    if (!p.signatureHeader.empty() && options.signingKey) {
      // The signature covers signedBytes when given, so it can be made over something other than
      // the body that is sent.
      const std::string sig = options.signingKey->sign(p.signedBytes.value_or(p.bytes));
      const std::string text = p.encoding == ProfileBody::Encoding::hex ? toHex(sig) : toBase64(sig);
      reply.headers.emplace_back(p.signatureHeader, p.signaturePadding + text + p.signaturePadding);
    }
    return reply;
  }

  // Waits `delay`, or while `stall`, until the service stops.
  void hold(const Reply& reply) {
    std::unique_lock lock(mutex);
    if (reply.stall) changed.wait(lock, [&] { return stopping; });
    else if (reply.delay.count() > 0) changed.wait_for(lock, reply.delay, [&] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.query.insert(req.params.begin(), req.params.end());
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
    r.body = req.body;
    r.remoteAddress = req.remote_addr;
    // Recording and choosing come before the wait, so a scripted reply is already used up while it
    // is being held.
    Reply reply = answer(r);
    hold(reply);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.cutAfter) {
      const std::size_t size = reply.body.size();
      // The full size is announced but only `cut` bytes follow. A body of 10 with cutAfter 4 sends
      // four bytes, then the next call comes with offset 4 and fails. A cut beyond the end is
      // lowered to the size.
      const std::size_t cut = std::min(*reply.cutAfter, size);
      res.set_content_provider(size, reply.contentType,
                               [body = std::move(reply.body), cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // drops the connection
                                 return sink.write(body.data() + offset, cut - offset);
                               });
    } else {
      res.set_content(reply.body, reply.contentType);
    }
  }
};

ScoringService::ScoringService(Options options) : impl_(std::make_unique<Impl>()) {
  // The handlers below read these stored options through `this`, so the service must stay at its
  // address while it runs.
  impl_->options = std::move(options);
  const Options& o = impl_->options;
  if (o.tls) {
    auto tls = std::make_unique<httplib::SSLServer>(o.tls->certFile.c_str(), o.tls->keyFile.c_str());
    if (!tls->is_valid()) throw std::runtime_error("scoring service: the certificate or key cannot be used");
    impl_->server = std::move(tls);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  s.set_payload_max_length(o.maxRequestBytes);
  const auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  // The library's own routing is a catch-all for each verb. The choice is made in answer(), so
  // paths without a route are recorded too and routes can be added while the server runs.
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Put(".*", serve);
  s.Delete(".*", serve);
  s.Patch(".*", serve);
  s.Options(".*", serve);

  route("POST", std::string(kScorePath), [this](const RecordedRequest& r) {
    // Without exceptions, a parse failure comes back as a discarded value and becomes a 400.
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return Reply{400, R"({"error":"body is not JSON"})"};
    return Reply::json(scoreReply(body, impl_->options));
  });
  route("POST", std::string(kScanPath), [this](const RecordedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return Reply{400, R"({"error":"body is not JSON"})"};
    return Reply::json(scanReport(body, impl_->options));
  });

  route("GET", std::string(kProfilesPath), [this](const RecordedRequest&) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->options.catalogue) return Reply{404, R"({"error":"no catalogue"})"};
    return Reply::json(*impl_->options.catalogue);
  });
  // The trailing slash keeps this apart from the catalogue's exact path.
  route("GET", std::string(kProfilesPath) + "/", [this](const RecordedRequest& r) { return impl_->profileReply(r); }, true);

  // Port 0 lets the system choose and yields the port it picked; a failed bind gives -1 either
  // way. Binding before the thread starts lets the failure be thrown from here.
  impl_->port = o.port == 0 ? s.bind_to_any_port(o.address) : (s.bind_to_port(o.address, o.port) ? o.port : -1);
  if (impl_->port <= 0) throw std::runtime_error("scoring service: cannot listen on " + o.address);
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // A stop before the loop runs would go unnoticed by it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable would end the process.
      stop();
      throw std::runtime_error("scoring service: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScoringService::~ScoringService() { stop(); }

// The port really bound, also when the options asked for 0.
std::uint16_t ScoringService::port() const { return static_cast<std::uint16_t>(impl_->port); }

bool ScoringService::https() const { return impl_->options.tls.has_value(); }

std::string ScoringService::base(std::string_view host) const {
  return std::string(https() ? "https" : "http") + "://" + std::string(host) + ":" + std::to_string(port());
}

// A route for the same method and path replaces the earlier one, the built-in ones included.
void ScoringService::route(std::string method, std::string path, Handler handler, bool prefix) {
  std::lock_guard lock(impl_->mutex);
  if (!prefix) {
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
    return;
  }
  auto& list = impl_->prefixRoutes;
  // Compares method and path, so it has to come before they are moved into the new entry.
  std::erase_if(list, [&](const Impl::PrefixRoute& p) { return p.method == method && p.prefix == path; });
  list.push_back({std::move(method), std::move(path), std::move(handler)});
}

void ScoringService::setProfile(std::string id, ProfileBody body) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.profiles[std::move(id)] = std::move(body);
}

void ScoringService::setCatalogue(std::optional<nlohmann::json> catalogue) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.catalogue = std::move(catalogue);
}

// Queues one reply for one request; several for the same path are given in the order added.
void ScoringService::script(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)].push_back(std::move(reply));
}

// A copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> ScoringService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t ScoringService::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                [&](const RecordedRequest& r) { return r.path == path; }));
}

// Counts from the start of the service, not from the call, so requests already recorded satisfy it
// at once. An empty path counts all of them.
bool ScoringService::waitRequests(std::size_t n, std::chrono::milliseconds limit, std::string_view path) const {
  std::unique_lock lock(impl_->mutex);
  const auto arrived = [&] {
    if (path.empty()) return impl_->recorded.size() >= n;
    return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  };
  impl_->changed.wait_for(lock, limit, [&] { return impl_->stopping || arrived(); });
  // Asked again because a timeout or a stop ends the wait as well; the result tells whether the
  // count was reached.
  return arrived();
}

// May be called again, as the destructor does after an explicit stop. The flag goes up first to
// release held replies and waiters, and the lock is dropped before the join because server threads
// need it to finish.
void ScoringService::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace sarn::scoring
