# eSIM catalogue decoding against a bare JSON parse, and plan lines against a bare RE2 match, same run.
if(NOT SARN_FUZZ)
  pkg_check_modules(SARN_BENCH_RE2 REQUIRED IMPORTED_TARGET re2)
endif()
sarn_add_bench(NAME bench_esim_catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../app/esim_catalog_bench.cpp
  LIBS sarn_app_esim PkgConfig::SARN_BENCH_RE2)

# A keystroke to the market's local matches over 250 and 5,000 destinations against a bare scan.
sarn_add_bench(NAME bench_esim_market
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../app/esim_market_bench.cpp
  LIBS sarn_app_esim sarn_app_core_testing)

# The eSIM market page over the local eSIM service: a cold open over a cached 250-destination
# catalogue against a bare window, and scrolling it with 300 pictures against bare lists, same run.
if(NOT SARN_FUZZ)
  add_executable(bench_esim_market_page ${CMAKE_CURRENT_LIST_DIR}/../app/esim_market_page_bench.cpp)
  target_link_libraries(bench_esim_market_page PRIVATE sarn_app_ui_testing sarn_esim_service)
  target_include_directories(bench_esim_market_page PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_esim_market_page)
  sarn_bundle_info(bench_esim_market_page)
endif()

# The destination page's trip stepper pressed 10 times a second for 10 s against the local eSIM
# service: frames per change against the idle page, press to frame, one recommendation per pause.
if(NOT SARN_FUZZ)
  add_executable(bench_esim_destination ${CMAKE_CURRENT_LIST_DIR}/../app/esim_destination_bench.cpp)
  target_link_libraries(bench_esim_destination PRIVATE sarn_app_ui_testing sarn_esim_service)
  target_include_directories(bench_esim_destination PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_esim_destination)
  sarn_bundle_info(bench_esim_destination)
endif()
