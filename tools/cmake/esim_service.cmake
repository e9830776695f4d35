# The local eSIM plan service (library + program): fixture catalogue and eSIMs, orders moved by a
# control endpoint, on-chain panels, discounts, claims and App Store hand-overs checked against a
# store key, over the scoring stand-in's server. Tests and the demo run it; never installed.
if(NOT SARN_FUZZ)
  find_package(OpenSSL 3 REQUIRED)
  add_library(sarn_esim_service STATIC esim_service/src/esim_service.cpp)
  target_include_directories(sarn_esim_service PUBLIC esim_service/include)
  target_link_libraries(sarn_esim_service PUBLIC sarn_scoring_service nlohmann_json::nlohmann_json
    PRIVATE sarn_runtime sarn_platform_app_store)
  sarn_warnings(sarn_esim_service)

  add_executable(sarn-esim-service esim_service/src/main.cpp)
  target_link_libraries(sarn-esim-service PRIVATE sarn_esim_service sarn_stand_in_program)
  sarn_warnings(sarn-esim-service)
endif()
