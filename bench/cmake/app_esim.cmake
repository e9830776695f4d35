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

# A page of the eSIM shop over the local eSIM service in the app's shell, offscreen.
function(sarn_esim_page_bench name source)
  if(SARN_FUZZ)
    return()
  endif()
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../app/${source})
  target_link_libraries(${name} PRIVATE sarn_app_ui_testing sarn_esim_service)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(${name})
  sarn_bundle_info(${name})
endfunction()

# The market: a cold open over a cached 250-destination catalogue against a bare window, and
# scrolling it with 300 pictures against bare lists, same run.
sarn_esim_page_bench(bench_esim_market_page esim_market_page_bench.cpp)
# The destination page's trip stepper pressed 10 times a second for 10 s: frames per change
# against the idle page, press to frame, one recommendation per pause.
sarn_esim_page_bench(bench_esim_destination esim_destination_bench.cpp)
