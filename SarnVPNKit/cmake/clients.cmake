# Typed client of the tunnel core's C interface. It sees only sarnsocket.h; the executable that
# links it also links the core (the `sarnsocket` shared library) or a fake of it.
find_package(nlohmann_json REQUIRED)

add_library(sarn_kit_clients STATIC src/sarn_socket_client.cpp)
target_include_directories(sarn_kit_clients PUBLIC include)
target_link_libraries(sarn_kit_clients PUBLIC sarnsocket_api sarn_base nlohmann_json::nlohmann_json)
sarn_warnings(sarn_kit_clients)

# A scripted stand-in for the core's C interface, for the tests and benchmarks of the kit and the
# modules above it (object code: it defines the ss_* functions the client calls).
add_library(sarn_kit_fake_core OBJECT tests/fake_core.cpp)
target_include_directories(sarn_kit_fake_core PUBLIC tests)
target_link_libraries(sarn_kit_fake_core PUBLIC sarnsocket_api)
sarn_warnings(sarn_kit_fake_core)

sarn_add_test(NAME kit_clients_tests SOURCES tests/sarn_socket_client_test.cpp
  LIBS sarn_kit_clients sarn_kit_fake_core)
# The client over the real core, through the shared library.
sarn_add_test(NAME kit_clients_core_tests SOURCES tests/sarn_socket_client_core_test.cpp
  LIBS sarn_kit_clients sarnsocket)
