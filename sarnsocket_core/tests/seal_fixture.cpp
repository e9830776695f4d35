// Writes a key file and prints sealed documents for tests outside C++:
//   ss_seal_fixture <key file>  ->  lines: label-free sealed, digest-bound sealed, digest hex, NUL doc
#include "seal_test_util.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto signer = sealtest::make_signer();
  const auto keys = sealtest::make_keys(signer);
  std::ofstream(argv[1]) << sealtest::key_file(keys);
  const auto digest = sealtest::random_bytes(32);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  const std::string doc = R"({"fixture":true})";
  std::printf("%s\n", sealtest::base64(sealtest::seal_document(keys, signer, doc)).c_str());
  std::printf("%s\n", sealtest::base64(sealtest::seal_document(keys, signer, doc, digest)).c_str());
  std::printf("%s\n", hex.c_str());
  std::printf("%s\n", sealtest::base64(sealtest::seal_document(keys, signer, std::string_view("nul\0inside", 10))).c_str());
  return 0;
}
