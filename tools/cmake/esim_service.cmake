# The local eSIM plan service (library): fixture catalogue and eSIMs, orders moved by a control
# endpoint, on-chain panels, discounts and claims, over the scoring stand-in's server. Never installed.
if(NOT SARN_FUZZ)
  add_library(sarn_esim_service STATIC esim_service/src/esim_service.cpp)
  target_include_directories(sarn_esim_service PUBLIC esim_service/include)
  target_link_libraries(sarn_esim_service PUBLIC sarn_scoring_service nlohmann_json::nlohmann_json)
  sarn_warnings(sarn_esim_service)
endif()
