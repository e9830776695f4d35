# The in-app purchase store: none on Linux (the checkout withdraws its rail), the local store
# stand-in for tests and the demo, and the signed-transaction reader (Ed25519 with OpenSSL EVP).
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)

add_library(sarn_platform_app_store STATIC src/app_store.cpp)
target_include_directories(sarn_platform_app_store PUBLIC include)
target_link_libraries(sarn_platform_app_store PUBLIC sarn_platform_http nlohmann_json::nlohmann_json
  PRIVATE sarn_runtime OpenSSL::Crypto)
sarn_warnings(sarn_platform_app_store)

sarn_add_fuzz(NAME fuzz_store_jws SOURCES fuzz/store_jws_fuzz.cpp LIBS sarn_platform_app_store
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/store_jws)
