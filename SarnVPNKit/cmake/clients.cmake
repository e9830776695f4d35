# Typed clients of the engines' C interfaces: the tunnel core client.
find_package(nlohmann_json REQUIRED)

# The executable that links this also links the core (the `sarnsocket` library), or a fake of it.
add_library(sarn_kit_clients STATIC src/sarn_socket_client.cpp)
target_include_directories(sarn_kit_clients PUBLIC include ${PROJECT_SOURCE_DIR}/sarnsocket_core/include)
target_link_libraries(sarn_kit_clients PUBLIC ss_config nlohmann_json::nlohmann_json)
sarn_warnings(sarn_kit_clients)

sarn_add_test(NAME kit_clients_tests SOURCES tests/sarn_socket_client_test.cpp tests/fake_core.cpp
  LIBS sarn_kit_clients)
