# Carriers: protected dialling, Noise framing and session, carrier open, hello texts, endpoint race.
add_library(ss_carriers STATIC src/protect.cpp src/noise.cpp src/noise_cipher.cpp src/noise_handshake.cpp
  src/noise_keys.cpp src/noise_workers.cpp src/hello.cpp src/tunnel.cpp src/select.cpp)
target_include_directories(ss_carriers PUBLIC include)
target_link_libraries(ss_carriers PUBLIC ss_base ss_config sarn_runtime sarn_platform_net OpenSSL::Crypto)
sarn_warnings(ss_carriers)

sarn_add_test(NAME ss_noise_tests SOURCES tests/noise_test.cpp LIBS ss_carriers ss_test_support TIMEOUT 300)  # 1 GiB under sanitizers
sarn_add_test(NAME ss_protect_tests SOURCES tests/protect_test.cpp LIBS ss_carriers)

# Interop with Go's flynn/noise (Debian's golang-github-flynn-noise-dev), built offline in GOPATH mode.
find_program(SARN_GO_EXECUTABLE go)
set(_ss_noise_peer "")
if(SARN_GO_EXECUTABLE AND EXISTS /usr/share/gocode/src/github.com/flynn/noise AND NOT SARN_FUZZ)
  set(_ss_noise_peer ${CMAKE_CURRENT_BINARY_DIR}/noise_peer)
  add_custom_command(OUTPUT ${_ss_noise_peer}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache HOME=${CMAKE_CURRENT_BINARY_DIR}
            ${SARN_GO_EXECUTABLE} build -o ${_ss_noise_peer} ${CMAKE_CURRENT_SOURCE_DIR}/tests/interop/noise_peer.go
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/interop/noise_peer.go
    COMMENT "Building the Go Noise peer")
  add_custom_target(ss_noise_peer DEPENDS ${_ss_noise_peer})
endif()
# Without Go the peer is not built and the tests say so (CI=true: they fail).
set(_ss_noise_peer_dep "")
if(TARGET ss_noise_peer)
  set(_ss_noise_peer_dep ss_noise_peer)
endif()
sarn_add_test(NAME ss_noise_interop_tests SOURCES tests/noise_interop_test.cpp LIBS ss_carriers LABELS interop
  DEFINITIONS SARN_NOISE_PEER="${_ss_noise_peer}" DEPENDS ${_ss_noise_peer_dep})

set(_ss_fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
sarn_add_fuzz(NAME fuzz_carrier_frames SOURCES fuzz/carrier_frames_fuzz.cpp LIBS ss_carriers ss_test_support
  CORPUS ${_ss_fuzz_corpus}/carrier_frames)
sarn_add_fuzz(NAME fuzz_upgrade_reply SOURCES fuzz/upgrade_reply_fuzz.cpp LIBS ss_carriers ss_test_support
  CORPUS ${_ss_fuzz_corpus}/upgrade_reply)
sarn_add_fuzz(NAME fuzz_noise_handshake SOURCES fuzz/noise_handshake_fuzz.cpp LIBS ss_carriers CORPUS ${_ss_fuzz_corpus}/noise_handshake)
