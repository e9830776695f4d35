# The app's first frame, memory and idle frames against a bare Qt Quick window, same run; Home's
# dial frames while connecting, frames and CPU while connected, memory over a stream of updates.
if(NOT SARN_FUZZ)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2)
  add_executable(bench_app ${CMAKE_CURRENT_LIST_DIR}/../app/app_bench.cpp)
  target_link_libraries(bench_app PRIVATE sarn_app_qt sarn_app_core_testing sarn_platform_kit_testing)
  sarn_warnings(bench_app)
  sarn_bundle_info(bench_app)
endif()

# The Apps page with 3,000 flows of 200 apps against 30 flows, same run: list and table scrolling,
# and frames drawn around flows reloads.
if(NOT SARN_FUZZ)
  add_executable(bench_apps_page ${CMAKE_CURRENT_LIST_DIR}/../app/apps_page_bench.cpp)
  target_link_libraries(bench_apps_page PRIVATE sarn_app_ui_testing sarn_app_firewall)
  target_include_directories(bench_apps_page PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_apps_page)
  sarn_bundle_info(bench_apps_page)
endif()

# The world maps: a globe frame at 2× against a fill, and panning the Map page's map with the land
# against the same map without it, same run.
if(NOT SARN_FUZZ)
  add_executable(bench_world_maps ${CMAKE_CURRENT_LIST_DIR}/../app/world_maps_bench.cpp)
  target_link_libraries(bench_world_maps PRIVATE sarn_app_qt sarn_qml_traffic sarn_app_traffic)
  target_include_directories(bench_world_maps PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_world_maps)
endif()

# Home connected with the Guardian card against Home without it, same run: frames per refresh of
# the card's feed while the statistics change every second.
if(NOT SARN_FUZZ)
  add_executable(bench_guardian_home ${CMAKE_CURRENT_LIST_DIR}/../app/guardian_home_bench.cpp)
  target_link_libraries(bench_guardian_home PRIVATE sarn_app_ui_testing sarn_app_connection_testing)
  sarn_warnings(bench_guardian_home)
  sarn_bundle_info(bench_guardian_home)
endif()

# The Guardian traffic sections fed a new 3,000-flow report every 5 s against an equal one, same
# run: update time, frames while an update settles, frames between updates.
if(NOT SARN_FUZZ)
  add_executable(bench_guardian_overview ${CMAKE_CURRENT_LIST_DIR}/../app/guardian_overview_bench.cpp)
  target_link_libraries(bench_guardian_overview PRIVATE sarn_app_ui_testing sarn_app_guardian_rules
    sarn_app_connection_testing)
  target_include_directories(bench_guardian_overview PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_guardian_overview)
  sarn_bundle_info(bench_guardian_overview)
endif()

# The destination list with 3,000 destinations scrolled against a bare ListView of text rows,
# same run; a search keystroke until its frame; frames while idle and around an equal refresh.
if(NOT SARN_FUZZ)
  add_executable(bench_guardian_list ${CMAKE_CURRENT_LIST_DIR}/../app/guardian_list_bench.cpp)
  target_link_libraries(bench_guardian_list PRIVATE sarn_app_ui_testing sarn_app_guardian_rules
    sarn_app_connection_testing)
  target_include_directories(bench_guardian_list PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_guardian_list)
  sarn_bundle_info(bench_guardian_list)
endif()

# The Guardian panel with 3,000 destinations: first frame against a bare window, frames over 30 s
# of unchanged live passes, and resident memory over 1,000 passes.
if(NOT SARN_FUZZ)
  add_executable(bench_guardian_panel ${CMAKE_CURRENT_LIST_DIR}/../app/guardian_panel_bench.cpp)
  target_link_libraries(bench_guardian_panel PRIVATE sarn_app_ui_testing sarn_app_connection_testing)
  target_include_directories(bench_guardian_panel PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_guardian_panel)
  sarn_bundle_info(bench_guardian_panel)
endif()

# The Protection page with 2,000 rows over 400 hosts: first frame against a bare list of 2,000
# rows, a filter keystroke against a frame, and frames over 30 s of unchanged reloads.
if(NOT SARN_FUZZ)
  add_executable(bench_protection_page ${CMAKE_CURRENT_LIST_DIR}/../app/protection_page_bench.cpp)
  target_link_libraries(bench_protection_page PRIVATE sarn_app_ui_testing sarn_app_connection_testing)
  target_include_directories(bench_protection_page PRIVATE ${PROJECT_SOURCE_DIR}/ControlApp/qt)
  sarn_warnings(bench_protection_page)
  sarn_bundle_info(bench_protection_page)
endif()
