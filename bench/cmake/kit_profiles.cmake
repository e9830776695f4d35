# Profile bodies: bodyText of a gzip body next to zlib's own inflate in the same run, and the
# custom-list parser on 20,000 lines.
find_package(ZLIB REQUIRED)
sarn_add_bench(NAME bench_profile_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../kit/profile_store_bench.cpp
  LIBS sarn_kit_guardian sarn_platform_kit_testing ZLIB::ZLIB)
