// The picture cache against the local eSIM service's server: what is asked for, what is kept,
// the disk tier across a restart and eviction in both tiers.
#include <sarnvpn/esim/esim_image_cache.hpp>

#include <esim_service/esim_service.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app::esim {
namespace {

using sarn::esimservice::ESimService;
using sarn::scoring::Reply;

// "Pictures" for these tests: bytes that start with the PNG signature.
const ESimImageCache::Check kDecodes = [](const std::string& b) { return b.starts_with("\x89PNG"); };
// The signature takes 4 bytes, so the result is exactly `size` bytes long and the tests can count
// tier sizes exactly. A size under 4 would wrap around, as it is unsigned.
std::string picture(char fill, std::size_t size) { return "\x89PNG" + std::string(size - 4, fill); }

// Each cache from make() uses the same directory, so making a second one stands for a restart:
// memory starts empty and the files remain. The rig must outlive its caches.
struct CacheRig {
  ESimService service;
  platform::testing::TempDir dir{"sarn-esim-images"};
  std::shared_ptr<const platform::HttpClient> http = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
  ESimImageCache make(std::size_t memory = ESimImageCache::kMemoryBytes, std::size_t disk = ESimImageCache::kDiskBytes) {
    return ESimImageCache({.http = http, .directory = dir.path() / "esim-images", .memoryBytes = memory, .diskBytes = disk});
  }
  std::string url(const std::string& path) { return service.base() + path; }
  std::size_t asked(const std::string& path) { return service.server().count(path); }
};

TEST(ESimImageCache, OnlyHttpIsAskedAndASecondViewCostsNothing) {
  CacheRig rig;
  auto cache = rig.make();
  for (const char* bad : {"", "file:///etc/passwd", "ftp://127.0.0.1/a.png", "data:image/png;base64,AAAA", "javascript:1"})
    EXPECT_FALSE(cache.bytes(bad, kDecodes)) << bad;
  EXPECT_TRUE(rig.service.requests().empty());
  EXPECT_TRUE(ESimImageCache::fetchable("HTTPS://x/y"));

  rig.service.script("/a.png", Reply{200, picture('a', 1000), "image/png"});
  EXPECT_EQ(cache.bytes(rig.url("/a.png"), kDecodes), picture('a', 1000));
  EXPECT_EQ(cache.bytes(rig.url("/a.png"), kDecodes), picture('a', 1000));
  EXPECT_EQ(rig.asked("/a.png"), 1u);
  // The key is also the file name in the disk tier. If its value changed, pictures stored earlier
  // would no longer be found.
  EXPECT_EQ(ESimImageCache::key("x"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

TEST(ESimImageCache, WhatDoesNotDecodeIsNotKept) {
  CacheRig rig;
  auto cache = rig.make();
  // Status and content are checked separately: the 404 with picture bytes would pass kDecodes and
  // fails by its status, while the HTML sent with 200 fails by its content.
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"404 page", Reply{404, "<html>not here</html>", "text/html"}},
      {"a 404 with picture bytes", Reply{404, picture('x', 100), "image/png"}},
      {"200 html", Reply{200, "<html>hello</html>", "text/html"}},
      {"empty", Reply{200, "", "image/png"}},
  };
  for (auto& c : cases) {
    rig.service.script("/b.png", c.reply);
    EXPECT_FALSE(cache.bytes(rig.url("/b.png"), kDecodes)) << c.what;
  }
  // One request per case: a failure is not remembered, so a picture that appears later can still
  // be loaded.
  EXPECT_EQ(rig.asked("/b.png"), 4u);  // asked again each time
  EXPECT_EQ(cache.memoryUsed(), 0u);
  EXPECT_EQ(cache.diskUsed(), 0u);
}

TEST(ESimImageCache, TheDiskTierSurvivesARestart) {
  CacheRig rig;
  rig.service.script("/c.png", Reply{200, picture('c', 5000), "image/png"});
  {
    auto cache = rig.make();
    ASSERT_TRUE(cache.bytes(rig.url("/c.png"), kDecodes));
  }
  auto again = rig.make();
  // Read before any lookup, so the new cache has counted the files it found in the directory.
  EXPECT_EQ(again.diskUsed(), 5000u);
  EXPECT_EQ(again.bytes(rig.url("/c.png"), kDecodes), picture('c', 5000));
  EXPECT_EQ(rig.asked("/c.png"), 1u);
  const auto file = rig.dir.path() / "esim-images" / ESimImageCache::key(rig.url("/c.png"));
  // Only the owner may read or write the file; group and others get nothing.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ESimImageCache, BothTiersEvictTheLeastRecentlyUsed) {
  CacheRig rig;
  // With pictures of 1000 bytes, memory has room for two and the disk for three.
  auto cache = rig.make(2500, 3500);
  // The reply is scripted on each call, but the server is asked only when neither tier has the
  // picture, which is what the counts below rely on.
  const auto get = [&](char c) {
    const std::string path = std::string("/") + c + ".png";
    rig.service.script(path, Reply{200, picture(c, 1000), "image/png"});
    return cache.bytes(rig.url(path), kDecodes);
  };
  ASSERT_TRUE(get('a'));
  ASSERT_TRUE(get('b'));
  ASSERT_TRUE(get('c'));
  EXPECT_LE(cache.memoryUsed(), 2500u);
  ASSERT_TRUE(get('a'));  // from disk (memory dropped it): now the most recent there
  EXPECT_EQ(rig.asked("/a.png"), 1u);
  // The disk would hold 4000 bytes. Reading a moved it behind c, so the order from oldest is b, c,
  // a, d, and dropping b leaves 3000.
  ASSERT_TRUE(get('d'));  // disk over 3500: the least recent, b, goes
  EXPECT_LE(cache.diskUsed(), 3500u);
  const auto dir = rig.dir.path() / "esim-images";
  EXPECT_FALSE(std::filesystem::exists(dir / ESimImageCache::key(rig.url("/b.png"))));
  EXPECT_TRUE(std::filesystem::exists(dir / ESimImageCache::key(rig.url("/a.png"))));
  ASSERT_TRUE(get('b'));
  // By now b had left memory as well, so it had to be fetched again.
  EXPECT_EQ(rig.asked("/b.png"), 2u);
}

}  // namespace
}  // namespace sarn::app::esim
