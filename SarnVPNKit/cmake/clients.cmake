# Typed client of the tunnel core's C interface. It sees only sarnsocket.h; the executable that
# links it also links the core (the `sarnsocket` shared library) or a fake of it.
find_package(nlohmann_json REQUIRED)

add_library(sarn_kit_clients STATIC src/sarn_socket_client.cpp)
target_include_directories(sarn_kit_clients PUBLIC include)
target_link_libraries(sarn_kit_clients PUBLIC sarnsocket_api sarn_base nlohmann_json::nlohmann_json)
sarn_warnings(sarn_kit_clients)

sarn_add_test(NAME kit_clients_tests SOURCES tests/sarn_socket_client_test.cpp tests/fake_core.cpp
  LIBS sarn_kit_clients)
# The client over the real core, through the shared library.
sarn_add_test(NAME kit_clients_core_tests SOURCES tests/sarn_socket_client_core_test.cpp
  LIBS sarn_kit_clients sarnsocket)
