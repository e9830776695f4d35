# sarn-worldmap: turns the coastline shapefile into the app's world map resources at build time
# (the app's traffic area runs it). Never installed.
if(NOT SARN_FUZZ)
  find_package(nlohmann_json REQUIRED)
  pkg_check_modules(SARN_SHAPELIB REQUIRED IMPORTED_TARGET shapelib)
  # GSHHG's coarse shoreline, level 1 (land), as Debian's cartopy data ships it.
  find_file(SARN_COASTLINE_SHP GSHHS_c_L1.shp PATHS /usr/share/cartopy/data/shapefiles/gshhs/c
    NO_DEFAULT_PATH REQUIRED)

  add_library(sarn_worldmap STATIC worldmap/src/worldmap.cpp)
  target_include_directories(sarn_worldmap PUBLIC worldmap/include)
  target_link_libraries(sarn_worldmap PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::SARN_SHAPELIB)
  sarn_warnings(sarn_worldmap)

  add_executable(sarn-worldmap worldmap/src/main.cpp)
  target_link_libraries(sarn-worldmap PRIVATE sarn_worldmap)
  sarn_warnings(sarn-worldmap)

  sarn_add_test(NAME worldmap_tests SOURCES worldmap/tests/worldmap_test.cpp
    LIBS sarn_worldmap PkgConfig::SARN_SHAPELIB sarn_platform_kit_testing
    DEFINITIONS SARN_COASTLINE_SHP="${SARN_COASTLINE_SHP}")
endif()
