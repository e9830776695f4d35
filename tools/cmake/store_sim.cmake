# The local purchase store (library + program): products, purchases with scripted outcomes,
# unfinished transactions signed with a per-run Ed25519 key, finishing; on the scoring stand-in's
# server. The app's store-rail tests and the demo use it; never installed.
if(NOT SARN_FUZZ)
  add_library(sarn_store_sim STATIC store_sim/src/store_sim.cpp)
  target_include_directories(sarn_store_sim PUBLIC store_sim/include)
  target_link_libraries(sarn_store_sim PUBLIC sarn_scoring_service nlohmann_json::nlohmann_json PRIVATE sarn_esim_service)
  sarn_warnings(sarn_store_sim)

  add_executable(sarn-store-sim store_sim/src/main.cpp)
  target_link_libraries(sarn-store-sim PRIVATE sarn_store_sim sarn_stand_in_program)
  sarn_warnings(sarn-store-sim)
endif()
