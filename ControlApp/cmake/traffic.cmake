# Traffic views without Qt: the world maps' land resources, the Map page's camera, the travel
# globe's and the dotted map's geometry and the gate that lets the decorative views animate.
sarn_app_area(traffic USES style shell)

sarn_app_core_library(sarn_app_traffic STATIC
  core/src/traffic/world_dots_data.cpp
  core/src/traffic/world_dots.cpp
  core/src/traffic/travel_globe.cpp
  core/src/traffic/animation_gate.cpp
  core/src/traffic/map_camera.cpp)
target_link_libraries(sarn_app_traffic PUBLIC sarn_app_style sarn_app_shell PRIVATE nlohmann_json::nlohmann_json)

sarn_add_test(NAME app_traffic_tests
  SOURCES core/tests/traffic/world_dots_data_test.cpp core/tests/traffic/world_dots_test.cpp
    core/tests/traffic/travel_globe_test.cpp core/tests/traffic/animation_gate_test.cpp
    core/tests/traffic/map_camera_test.cpp
  LIBS sarn_app_traffic)

sarn_add_fuzz(NAME fuzz_world_dots SOURCES core/fuzz/world_dots_fuzz.cpp LIBS sarn_app_traffic
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/world_dots)
sarn_add_fuzz(NAME fuzz_world_land SOURCES core/fuzz/world_land_fuzz.cpp LIBS sarn_app_traffic
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus/world_land)

if(SARN_FUZZ)
  return()
endif()
