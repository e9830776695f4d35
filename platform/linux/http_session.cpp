/*
 * Carries out HTTP exchanges through libcurl and offers the URL helpers that go with them. perform
 * checks the request, sets up an easy handle and drives it in a multi loop, which lets it enforce
 * an idle limit of its own. libcurl calls back into a Transfer, whose ReplyReader gathers headers
 * and body within the caller's caps and stops the transfer when one is broken. At the end the
 * reader's flags, the mark error and curl's result code are weighed, in that order, into a
 * response or an error. The session's options are only read, and the transfer state is local to
 * the call.
 */
#include <platform/http_session.hpp>
#include <platform/own_socket.hpp>

#include "http_reply_reader.hpp"

#include <runtime/log.hpp>

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace sarn::platform {
namespace {

constexpr const char* kLog = "platform::http";

using Clock = std::chrono::steady_clock;

// Folds only A to Z, whatever the locale, as suits header names.
bool asciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void initCurlOnce() {
  static std::once_flag once;
  // Global setup has to finish before other libcurl calls; call_once makes concurrent first
  // callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string handed out by curl_url_get, which must be released with curl_free. p stays null
// when the part is absent, and view then gives an empty text. A copy would free the same string
// twice, so keep it as a local.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
  std::string_view view() const { return p ? std::string_view(p) : std::string_view(); }
};

HttpResult failure(int code, std::string description) {
  HttpResult r;
  r.error = HttpError{code, std::move(description)};
  return r;
}

HttpResult failure(int code);

std::string defaultDescription(int code) {
  switch (code) {
    case url_error::kTimedOut: return "The request timed out.";
    case url_error::kCannotFindHost: return "The server's name could not be resolved.";
    case url_error::kCannotConnectToHost: return "Could not connect to the server.";
    case url_error::kNetworkConnectionLost: return "The connection was lost during the exchange.";
    case url_error::kNotConnectedToInternet: return "The network is unreachable; this computer appears to be offline.";
    case url_error::kSecureConnectionFailed: return "A secure connection to the server could not be made.";
    default: return "The request failed.";
  }
}

HttpResult failure(int code) { return failure(code, defaultDescription(code)); }

// The one table from libcurl's results to URL-error codes.
int urlErrorFor(CURLcode rc, long osErrno) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return url_error::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return url_error::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      // This curl code covers a refusing server as well as a missing route; the errno tells the
      // two apart.
      return osErrno == ENETUNREACH ? url_error::kNotConnectedToInternet : url_error::kCannotConnectToHost;
    case CURLE_PROXY:  // the SOCKS proxy refused or failed the connection
      return url_error::kCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return url_error::kNetworkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return url_error::kSecureConnectionFailed;
    default:
      return url_error::kUnknown;
  }
}

// The explicit length 3 keeps the NUL in the search set, where a plain literal would end before
// it. A line break inside a header value would start a further header line in the request.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Refuses blanks, control characters, the colon and bytes from 0x7f up. perform applies it to the
// request method too, which must also be a single word.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  return true;
}

// "scheme://host[:port]/path" of a URL: what the log may show (no user info, query or fragment).
std::string loggableURL(std::string_view url) {
  UrlHandle h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "<bad URL>";
  // Parts that are absent leave their pointer null, so a URL without an explicit port is shown
  // without one.
  CurlText scheme, host, port, path;
  curl_url_get(h.get(), CURLUPART_SCHEME, &scheme.p, 0);
  curl_url_get(h.get(), CURLUPART_HOST, &host.p, 0);
  curl_url_get(h.get(), CURLUPART_PORT, &port.p, 0);
  curl_url_get(h.get(), CURLUPART_PATH, &path.p, 0);
  std::string out = std::string(scheme.view()) + "://" + std::string(host.view());
  if (!port.view().empty()) out += ":" + std::string(port.view());
  out += path.view();
  return out;
}

// The URL actually sent: an https URL moves to the test hook's http base.
std::optional<std::string> effectiveURL(std::string_view url, const std::optional<std::string>& httpBase) {
  if (!httpBase) return std::string(url);
  UrlHandle h(curl_url()), base(curl_url());
  if (!h || !base || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
      curl_url_set(base.get(), CURLUPART_URL, httpBase->c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  CurlText scheme;
  curl_url_get(h.get(), CURLUPART_SCHEME, &scheme.p, 0);
  if (scheme.view() != "https") return std::string(url);
  CurlText baseHost, basePort;
  curl_url_get(base.get(), CURLUPART_HOST, &baseHost.p, 0);
  curl_url_get(base.get(), CURLUPART_PORT, &basePort.p, 0);
  // Scheme, host and port change, the rest stays: with a base on localhost port 8080, an https URL
  // for /v1?x=2 goes to localhost:8080 over plain http with that path and query.
  curl_url_set(h.get(), CURLUPART_SCHEME, "http", 0);
  curl_url_set(h.get(), CURLUPART_HOST, baseHost.p, 0);
  // A base without a port passes null here, which removes the URL's own port.
  curl_url_set(h.get(), CURLUPART_PORT, basePort.p, 0);
  CurlText out;
  if (curl_url_get(h.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK) return std::nullopt;
  return std::string(out.view());
}

// What the callbacks of one transfer share.
struct Transfer {
  http_detail::ReplyReader reader;
  Clock::time_point lastActivity = Clock::now();
  // Set when the first connection is ready for its request. The idle limit is checked from then
  // on; the time before falls under the connect limit.
  bool connected = false;
  std::uint32_t mark = 0;
  bool markWanted = false;
  // Nonzero once marking has failed, so that perform can report this cause and not the general
  // curl code it leads to.
  int markErrno = 0;

  Transfer(std::size_t maxBody, std::size_t maxHeader, bool truncate) : reader(maxBody, maxHeader, truncate) {}
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->lastActivity = Clock::now();
  const size_t n = size * count;
  // libcurl takes a return value other than n as a failed write and ends the transfer. The
  // reader's flags then tell which cap was the cause.
  return t->reader.bodyPiece(std::string_view(data, n)) ? n : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->lastActivity = Clock::now();
  const size_t n = size * count;
  return t->reader.headerLine(std::string_view(data, n)) ? n : 0;
}

// Called once the connection is up, TLS handshake included, and before the request goes out.
int onConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called between the creation of a socket and its connect, so the mark is in place before the
// connection is attempted.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->markWanted) return CURL_SOCKOPT_OK;
  if (const auto ec = net::mark_own_socket(fd, t->mark)) {
    // An unmarked socket would take the tunnel's routes; better no connection at all.
    t->markErrno = ec.value();
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// At least 1, because libcurl reads 0 as its default connect timeout, or as no total limit at all.
long millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

}  // namespace

// ------------------------------------------------------------------------------------------------

namespace http_detail {

bool ReplyReader::headerLine(std::string_view line) {
  // The count is not reset by a new status line, so interim replies and redirects share one header
  // cap with the final reply.
  headerBytes_ += line.size();
  if (headerBytes_ > maxHeader_) {
    headersTooLarge_ = true;
    return false;
  }
  // A new status line starts a new header block (interim 1xx replies, proxy replies).
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    body_.clear();  // a redirect's own body is not the reply's
    return true;
  }
  const std::string_view trimmed = trimBlanks(line);
  if (trimmed.empty()) return true;
  // line cannot be empty here, since trimmed is not. The continuation joins the last value with
  // one space: "X: a" followed by "  b" gives "a b".
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
    if (!headers_.empty()) (headers_.back().second += ' ') += trimmed;
    return true;
  }
  // Only the first colon divides, so "Host: a:80" gives the value "a:80".
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return true;  // junk lines carry nothing
  const std::string_view name = trimBlanks(trimmed.substr(0, colon));
  if (name.empty()) return true;
  headers_.emplace_back(std::string(name), std::string(trimBlanks(trimmed.substr(colon + 1))));
  return true;
}

bool ReplyReader::bodyPiece(std::string_view piece) {
  // body_ does not grow past maxBody_, so the subtraction cannot wrap. With a cap of 10 and 8
  // bytes held, a piece of 5 is over: truncation keeps 2 bytes of it, otherwise none are kept. A
  // body of exactly 10 bytes passes and is not marked as truncated.
  if (piece.size() > maxBody_ - body_.size()) {
    if (truncate_) {
      body_.append(piece.substr(0, maxBody_ - body_.size()));
      truncated_ = true;
    } else {
      bodyTooLarge_ = true;
    }
    return false;
  }
  body_.append(piece);
  return true;
}

}  // namespace http_detail

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first match wins; later values of a repeated header are reached only through headers.
  for (const auto& [key, value] : headers)
    if (asciiEqualNoCase(key, name)) return value;
  return std::nullopt;
}

HttpSession::HttpSession(Options options) : options_(std::move(options)) {}

HttpSession HttpSession::direct(std::optional<std::uint32_t> socketMark) {
  Options o;
  o.socketMark = socketMark;
  return HttpSession(std::move(o));
}

std::optional<HttpSession> HttpSession::tunnelSession(std::uint16_t socksPort) {
  // Port 0 gives no session at all, rather than one that would connect directly.
  if (socksPort == 0) return std::nullopt;
  Options o;
  // With socks5h the host name goes to the proxy unresolved, instead of being looked up on this
  // machine.
  o.proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  return HttpSession(std::move(o));
}

HttpSession HttpSession::withTestHooks(TestHooks hooks) const {
  // Works on a copy, so this session keeps its own options.
  Options o = options_;
  o.test = std::move(hooks);
  return HttpSession(std::move(o));
}

HttpResult HttpSession::perform(const HttpRequest& request) const {
  initCurlOnce();
  const std::string shown = request.method + " " + loggableURL(request.url);
  if (!isAbsoluteHttpURL(request.url)) return failure(url_error::kUnknown, "The address is not an absolute http or https URL.");
  const auto url = effectiveURL(request.url, options_.test.httpBase);
  if (!url) return failure(url_error::kUnknown, "The address is not an absolute http or https URL.");
  if (request.method.empty() || !validHeaderName(request.method))
    return failure(url_error::kUnknown, "The request method is not valid.");

  Slist headers;
  // No "Expect: 100-continue" pause before a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderName(name) || hasLineBreakOrNul(value))
      return failure(url_error::kUnknown, "A request header is not valid.");
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // A successful append to a list returns the same head; a failed one returns null and leaves
    // the old list alone. The old pointer is therefore let go only after the check, and reset
    // takes the head back without freeing it.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return failure(url_error::kUnknown);
    headers.release();
    headers.reset(next);
  }
  // A POST without a body carries no content, so none of curl's form type either.
  if (request.method == "POST" && !request.body) {
    curl_slist* next = curl_slist_append(headers.get(), "Content-Type:");
    if (!next) return failure(url_error::kUnknown);
    headers.release();
    headers.reset(next);
  }

  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return failure(url_error::kUnknown);
  CURL* h = easy.get();
  // The callbacks hold a raw pointer to t, so it must live until the handle has left the multi
  // handle.
  Transfer t(request.limits.maxBodyBytes, request.limits.maxHeaderBytes, options_.truncateBody);
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // With no redirects allowed, a 3xx reply is itself returned as the response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.maxRedirects > 0 ? 1L : 0L);
  if (options_.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // Always both: an empty proxy turns off the environment's proxies, an empty exception list
  // stops NO_PROXY from sending anything around the proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.value_or("").c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.test.caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.test.caFile->c_str());
    // Clearing the directory leaves the given file as the source of accepted authorities.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  Slist resolve;
  for (const auto& entry : options_.test.nameMap) {
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (!next) return failure(url_error::kUnknown);
    resolve.release();
    resolve.reset(next);
  }
  // libcurl keeps a pointer to such a list and does not copy it, so resolve and headers stay owned
  // here until the transfer is over.
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(request.limits.connect));
  if (request.limits.total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(*request.limits.total));
  // A cut body is read up to the cap, whatever length the reply announces.
  if (!options_.truncateBody)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.maxBodyBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  if (options_.socketMark) {
    t.markWanted = true;
    t.mark = *options_.socketMark;
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The POSTFIELDS option below turns the request into a POST; the custom name keeps GET or HEAD
    // in the request line.
    if (request.method == "GET" || request.method == "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // An explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so it
    // reads straight from request.body during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    // Size 0 with an empty string sends a POST without content; with no fields set, libcurl would
    // ask a read callback for the data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return failure(url_error::kUnknown);
  // Declared after the handles, the lists and the Transfer, so it is destroyed before them on each
  // later return: the easy handle leaves the multi handle while everything it points to still
  // exists.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  // The multi loop lets the idle limit work at any granularity (curl's own low-speed check
  // counts whole seconds).
  bool idleTimedOut = false;
  curl_off_t uploaded = 0;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return failure(url_error::kUnknown);
    if (running == 0) break;
    int waitMs = 1000;
    if (t.connected) {
      curl_off_t up = 0;
      // Sent bytes pass through none of the callbacks, so a long upload counts as activity only
      // through this counter.
      if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != uploaded) {
        uploaded = up;
        t.lastActivity = Clock::now();
      }
      const auto quiet = Clock::now() - t.lastActivity;
      if (quiet >= request.limits.idle) {
        idleTimedOut = true;
        break;
      }
      // Rounded up so that the wait does not end just short of the limit. With an idle limit of
      // 300 ms and 120.4 ms of quiet, 179.6 ms are left and the wait is 180 ms. The clamp to 1 to
      // 1000 rules out a zero wait and looks at the upload counter at least about once a second.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.limits.idle - quiet);
      waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 1000));
    }
    // Returns early on socket activity or when one of libcurl's own timers is due, so the connect
    // and total limits still work inside the next curl_multi_perform.
    if (curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr) != CURLM_OK) return failure(url_error::kUnknown);
  }

  HttpResult result;
  if (idleTimedOut) {
    // Whatever had arrived by then is dropped; the caller gets only the error.
    result = failure(url_error::kTimedOut);
  } else {
    CURLcode rc = CURLE_OK;
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    // Without a completion message there is no result to trust, so it is reported as a lost
    // connection and not as success.
    if (!done) rc = CURLE_GOT_NOTHING;
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    // The flags come before rc, where a cap broken in a callback shows only as a write error.
    // CURLE_FILESIZE_EXCEEDED is the same body cap applied by libcurl itself, for example to an
    // announced length.
    if (t.reader.bodyTooLarge() || rc == CURLE_FILESIZE_EXCEEDED) {
      result = failure(url_error::kUnknown,
                       "The reply body is larger than " + std::to_string(request.limits.maxBodyBytes) + " bytes.");
    } else if (t.reader.headersTooLarge()) {
      result = failure(url_error::kUnknown, "The reply's headers are larger than " +
                                                std::to_string(request.limits.maxHeaderBytes) + " bytes.");
    } else if (t.markErrno != 0) {
      result = failure(url_error::kCannotConnectToHost,
                       "Could not mark the connection: " + std::system_category().message(t.markErrno) + ".");
    } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.reader.truncated())) {
      result = failure(urlErrorFor(rc, osErrno));
      SARN_LOG_DEBUG(kLog, "{}: curl {} ({})", shown, static_cast<int>(rc), curl_easy_strerror(rc));
    } else {
      // Also reached after a write error when the reader cut the body at its cap; that counts as
      // success with truncated set. A status such as 404 is a response as well, not an error.
      HttpResponse response;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
      response.headers = std::move(t.reader.headers());
      response.body = std::move(t.reader.body());
      response.truncated = t.reader.truncated();
      result.response = std::move(response);
    }
  }
  if (result.response)
    SARN_LOG_DEBUG(kLog, "{} -> {} ({} bytes)", shown, result.response->status, result.response->body.size());
  else
    SARN_LOG_DEBUG(kLog, "{} failed: {} {}", shown, result.error->code, result.error->description);
  return result;
}

std::string percentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that bytes from 0x80 up shift to an index of 0 to 15: 0xC3 becomes "%C3". A space
  // becomes "%20", not '+'.
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string withQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out(url);
  // The fragment is cut off first and put back last, since a query has to stand before it:
  // "/p?x=1#top" with a = "b c" gives "/p?x=1&a=b%20c#top". This also keeps a '?' inside the
  // fragment from counting as the start of a query.
  const std::size_t hash = out.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  // A URL that already ends in a separator gets no second one: "/p?" becomes "/p?a=1".
  if (sep == '&' && (out.back() == '?' || out.back() == '&')) sep = '\0';
  for (const auto& [name, value] : query) {
    if (sep) out += sep;
    out += percentEncode(name);
    out += '=';
    out += percentEncode(value);
    sep = '&';
  }
  return out + fragment;
}

bool isAbsoluteHttpURL(std::string_view url) {
  // c_str() below would end at a NUL, and only the part before it would be checked.
  if (url.empty() || url.find('\0') != std::string_view::npos) return false;
  initCurlOnce();
  UrlHandle h(curl_url());
  // No flag asks curl to guess or supply a scheme, so a bare "example.com/x" fails here.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  CurlText scheme, host;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(h.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return false;
  return (scheme.view() == "http" || scheme.view() == "https") && !host.view().empty();
}

std::optional<URLParts> urlParts(std::string_view url) {
  if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
  initCurlOnce();
  UrlHandle h(curl_url());
  // Any scheme: the parser checks the form, callers decide which schemes they accept.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  CurlText scheme, host;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return std::nullopt;
  const CURLUcode hostCode = curl_url_get(h.get(), CURLUPART_HOST, &host.p, 0);
  // A URL without a host is accepted and gives an empty host; other errors give no result.
  if (hostCode != CURLUE_OK && hostCode != CURLUE_NO_HOST) return std::nullopt;
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return URLParts{lower(scheme.view()), lower(host.view())};
}

}  // namespace sarn::platform
