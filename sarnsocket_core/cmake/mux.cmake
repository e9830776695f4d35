# Multiplexed carriers: the in-memory pipe, Yamux, the carrier pool and the control channel.
# ss_yamux: the pipe, Yamux and the control channel (no carrier dependency); ss_mux adds the pool.
add_library(ss_yamux STATIC src/pipe.cpp src/yamux.cpp src/ctl.cpp src/ctl_caps_gate.cpp src/ctl_verdicts.cpp
  src/ctl_stream.cpp)
target_include_directories(ss_yamux PUBLIC include)
target_link_libraries(ss_yamux PUBLIC ss_base ss_config sarn_runtime nlohmann_json::nlohmann_json)
sarn_warnings(ss_yamux)

add_library(ss_mux STATIC src/mux.cpp)
target_include_directories(ss_mux PUBLIC include)
target_link_libraries(ss_mux PUBLIC ss_yamux ss_base ss_carriers ss_config sarn_runtime)
sarn_warnings(ss_mux)

sarn_add_test(NAME ss_mux_tests SOURCES tests/yamux_test.cpp tests/pipe_test.cpp LIBS ss_yamux ss_test_support)
sarn_add_test(NAME ss_ctl_tests SOURCES tests/ctl_test.cpp tests/control_stream_test.cpp LIBS ss_yamux ss_policy ss_carriers)

# Go's hashicorp/yamux as an independent peer (built offline from Debian's packaged sources).
find_program(SARN_GO go)
set(_yamux_go_src /usr/share/gocode/src/github.com/hashicorp/yamux)
set(_yamux_peer "")
if(SARN_GO AND EXISTS ${_yamux_go_src} AND NOT SARN_FUZZ)
  set(_yamux_peer ${CMAKE_CURRENT_BINARY_DIR}/yamux_peer)
  add_custom_command(OUTPUT ${_yamux_peer}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache HOME=${CMAKE_CURRENT_BINARY_DIR}
            ${SARN_GO} build -o ${_yamux_peer} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/go/yamux_peer
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/go/yamux_peer/main.go
    COMMENT "Go Yamux test peer")
  add_custom_target(ss_yamux_go_peer DEPENDS ${_yamux_peer})
endif()
# Without Go the peer is not built and the tests say so (CI=true: they fail).
set(_yamux_peer_dep "")
if(TARGET ss_yamux_go_peer)
  set(_yamux_peer_dep ss_yamux_go_peer)
endif()
sarn_add_test(NAME ss_mux_interop_tests SOURCES tests/yamux_interop_test.cpp LIBS ss_yamux LABELS interop TIMEOUT 180
  DEFINITIONS YAMUX_GO_PEER="${_yamux_peer}" DEPENDS ${_yamux_peer_dep})

sarn_add_fuzz(NAME fuzz_yamux_frames SOURCES fuzz/yamux_frames_fuzz.cpp LIBS ss_yamux ss_test_support
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/yamux_frames)
sarn_add_fuzz(NAME fuzz_control_frames SOURCES fuzz/control_frames_fuzz.cpp LIBS ss_yamux
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/control_frames)

