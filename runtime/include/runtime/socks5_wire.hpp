// The SOCKS5 wire (RFC 1928, RFC 1929): greetings, username/password, requests, replies and the UDP
// datagram header, for both the server and the client side. Pure functions over bytes; sessions
// and their error texts live with the fronts and clients that use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sarn::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNone = 0x00, kMethodUserPass = 0x02;
inline constexpr std::uint8_t kCmdConnect = 0x01, kCmdUdpAssociate = 0x03;
inline constexpr std::uint8_t kAtypV4 = 0x01, kAtypDomain = 0x03, kAtypV6 = 0x04;
// Longest name an address field carries; longer names are cut to it when encoded.
inline constexpr std::size_t kMaxName = 255;

namespace rep {
inline constexpr std::uint8_t kSucceeded = 0x00;
inline constexpr std::uint8_t kGeneralFailure = 0x01;
inline constexpr std::uint8_t kNotAllowed = 0x02;
inline constexpr std::uint8_t kHostUnreachable = 0x04;
inline constexpr std::uint8_t kCommandNotSupported = 0x07;
inline constexpr std::uint8_t kAddressTypeNotSupported = 0x08;
}  // namespace rep

// What a parser made of the bytes at hand.
enum class Parse { ok, need_more, malformed };

// An address field: ATYP, then 4 or 16 address bytes or a length-prefixed name, then the port.
struct Address {
  std::uint8_t atyp = kAtypV4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::string name;                   // raw bytes of a kAtypDomain name (may be empty)
  std::uint16_t port = 0;
};

// Reads the address field at `in[0]`. On ok, `used` is the bytes it took. An unknown ATYP is
// malformed; an empty name is read as an empty name (callers that refuse one say so).
Parse read_address(std::span<const std::uint8_t> in, Address& out, std::size_t& used);
// How many more bytes read_address needs before it can finish, read piece by piece without reading
// past the field: 0 once the field is whole or when the ATYP is unknown.
std::size_t address_missing(std::span<const std::uint8_t> in);
// Appends the address field; a name longer than kMaxName is cut.
void put_address(const Address& a, std::vector<std::uint8_t>& out);
// An IPv4 text, else an IPv6 text, else a name (cut to kMaxName).
Address address_for_host(const std::string& host, std::uint16_t port);
// "1.2.3.4", RFC 5952 IPv6 text, or the name with ill-formed UTF-8 replaced.
std::string host_text(const Address& a);
// RFC 5952 text of an IPv6 address.
std::string ipv6_text(std::span<const std::uint8_t, 16> addr);

// --- server side ---
struct Greeting {
  bool offers_none = false;
  bool offers_userpass = false;
  std::size_t length = 0;  // bytes the greeting took
};
// Malformed only when the first byte is not version 5.
Parse parse_greeting(std::span<const std::uint8_t> in, Greeting& out);
// The server's method choice: 05 METHOD.
std::array<std::uint8_t, 2> method_choice(std::uint8_t method);

struct UserPass {
  std::string username;  // raw bytes
  std::size_t length = 0;
};
// The username/password request; the sub-negotiation version byte is not checked.
Parse parse_userpass(std::span<const std::uint8_t> in, UserPass& out);
// The username/password status reply: 01 00 (success).
std::array<std::uint8_t, 2> userpass_accepted();

struct Request {
  std::uint8_t command = 0;
  Address dest;
  std::size_t length = 0;  // bytes the request took
};
// Malformed on a version other than 5 or an unknown ATYP; the reserved byte is not checked.
Parse parse_request(std::span<const std::uint8_t> in, Request& out);

using Reply = std::array<std::uint8_t, 10>;
// 05 REP 00 01 then an IPv4 address and a big-endian port.
Reply reply(std::uint8_t rep, std::array<std::uint8_t, 4> addr = {0, 0, 0, 0}, std::uint16_t port = 0);

// --- client side ---
// Version 5, one method, "no authentication".
std::array<std::uint8_t, 3> client_greeting();
// The server's method reply (exactly two bytes) accepts "no authentication": 05 00.
bool method_accepted(std::span<const std::uint8_t> reply);
// VER CMD RSV then the address field.
std::vector<std::uint8_t> request(std::uint8_t command, const Address& dest);

struct ServerReply {
  std::uint8_t code = 0xff;  // REP: 0 = succeeded
  Address bound;
  std::size_t length = 0;  // bytes the reply took
};
// The reserved byte is ignored.
Parse parse_reply(std::span<const std::uint8_t> in, ServerReply& out);

// --- UDP ---
// The UDP request header (RSV 00 00, FRAG 00, the address) followed by `payload`, into `out`.
void udp_datagram(const Address& a, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
// Reads a datagram's header; false when it is short, fragmented, has a reserved field other than
// zero or an unknown ATYP. `payload_offset` is where the payload starts.
bool parse_udp_header(std::span<const std::uint8_t> in, Address& from, std::size_t& payload_offset);

// The RFC 1928 text of a reply code.
const char* reply_text(std::uint8_t code);

}  // namespace sarn::socks5
