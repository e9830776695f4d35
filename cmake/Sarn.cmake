# Shared build helpers: warnings, tests, fuzz targets, benchmarks.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(SARN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 pairs Asio's recycled coroutine-frame allocations with the wrong operator when inlining.
  list(APPEND SARN_WARNINGS -Wno-mismatched-new-delete)
endif()
if(SARN_WERROR)
  list(APPEND SARN_WARNINGS -Werror)
endif()

if(SARN_FUZZ)
  # Coverage feedback from the libraries under test, not just from the fuzz entry points.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Link option of the shared libraries: every symbol they use resolves at link time.
set(SARN_NO_UNDEFINED -Wl,--no-undefined)
if(SARN_SANITIZE)
  add_compile_options(-fsanitize=${SARN_SANITIZE} -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang links the sanitizer run time into programs only; a shared library's calls into it
    # resolve when a program loads the library.
    set(SARN_NO_UNDEFINED "")
    if(SARN_SANITIZE MATCHES undefined)
      # Clang 14 cannot place the function-type check's data beside a coroutine's split parts
      # ("Cannot represent a difference across sections"); GCC has no such check either.
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=function>)
    endif()
  endif()
  add_link_options(-fsanitize=${SARN_SANITIZE})
  if(SARN_SANITIZE MATCHES thread AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)  # Asio's fences; ThreadSanitizer still sees the mutexes around them
  endif()
endif()

# Asio is header-only; one interface target so every module configures it the same way.
if(NOT TARGET sarn_asio)
  add_library(sarn_asio INTERFACE)
  # Without the last one, whether Asio allocates with aligned_alloc depends on which standard
  # headers a file included first, and files of one program would disagree.
  target_compile_definitions(sarn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(sarn_asio INTERFACE Threads::Threads)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Asio 1.22 looks for the coroutines TS under clang; clang 14 has the C++20 ones.
    target_compile_definitions(sarn_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  endif()
endif()

# sarn_warnings(target): project warning flags on a target of ours.
function(sarn_warnings tgt)
  target_compile_options(${tgt} PRIVATE ${SARN_WARNINGS})
endfunction()

if(NOT SARN_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# A target naming a source that does not exist is a configure error, never a target left out.
function(_sarn_require_sources target)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "${target}: source ${src} does not exist")
    endif()
  endforeach()
endfunction()

# _sarn_write_batches(dir sources out_var): writes batch files into dir that include eight of the
# given C++ sources each, in their order, and sets out_var to their paths. CMake's own unity files
# include each source by its absolute path, so their cached objects serve only the checkout that
# made them; these name it relative to the batch file, which is the same in every clone, so clones
# and worktrees share them.
function(_sarn_write_batches dir sources out_var)
  list(LENGTH sources count)
  set(batches)
  set(text "")
  set(index 0)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR in_batch "${index} % 8")
    if(in_batch EQUAL 0 OR index EQUAL count)
      list(LENGTH batches done)
      set(batch ${dir}/batch_${done}.cpp)
      # Written only when the text changes, so a configure run does not rebuild the batches.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text "")
    endif()
  endforeach()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# _sarn_unity_batches(target sources_var): replaces the C++ sources in sources_var by batch files.
# A lone source compiles as itself (it may include its own moc file, which needs it named).
function(_sarn_unity_batches target sources_var)
  set(cxx)
  set(other)
  foreach(src IN LISTS ${sources_var})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND cxx ${src})
    else()
      list(APPEND other ${src})
    endif()
  endforeach()
  list(LENGTH cxx count)
  if(count LESS 2)
    return()
  endif()
  _sarn_write_batches(${CMAKE_CURRENT_BINARY_DIR}/unity_batches/${target} "${cxx}" batches)
  set(${sources_var} ${batches} ${other} PARENT_SCOPE)
endfunction()

# sarn_batch_all_targets(): compiles every library's and program's own C++ sources in batches of
# eight, as the test programs are; called once every module is added (SARN_UNITY_LIBS). A batched
# source stays in its target as a header-only file, so AUTOMOC still finds the header beside it.
# These compile alone: generated sources (but the QML files Qt compiles, batched apart), sources
# with flags of their own, sources that include a moc file, sources two targets of one folder share,
# and sources marked SKIP_UNITY_BUILD_INCLUSION.
function(sarn_batch_all_targets)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(in_dir DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${in_dir})
  endwhile()
  # Each target's C++ sources in the source tree, and how many targets of a folder use each.
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcdir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(cxx)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${srcdir} NORMALIZE)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${src} NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${src} NORMALIZE in_build)
      if(in_tree AND NOT in_build)
        list(APPEND cxx ${src})
      endif()
    endforeach()
    set(_sarn_cxx_${target} ${cxx})
    # QML files compiled by Qt: each is a byte array in a namespace of its own under Qt's QML
    # headers, so they batch like sources (the loader that names them all stays alone).
    set(qml)
    foreach(src IN LISTS sources)
      if(src MATCHES "/\\.rcc/qmlcache/${target}_.*_(qml|js|mjs)\\.cpp$")
        list(APPEND qml ${src})
      endif()
    endforeach()
    list(LENGTH qml qml_count)
    if(qml_count GREATER 1)
      get_target_property(bindir ${target} BINARY_DIR)
      _sarn_write_batches(${bindir}/unity_batches/${target}_qml "${qml}" qml_batches)
      set_source_files_properties(${qml} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${target} PRIVATE ${qml_batches})
    endif()
    string(MAKE_C_IDENTIFIER "${srcdir}" dir_id)
    foreach(src IN LISTS cxx)
      string(MAKE_C_IDENTIFIER "${src}" src_id)
      math(EXPR _sarn_uses_${dir_id}_${src_id} "0${_sarn_uses_${dir_id}_${src_id}} + 1")
    endforeach()
  endforeach()
  foreach(target IN LISTS targets)
    if(NOT DEFINED _sarn_cxx_${target})
      continue()
    endif()
    get_target_property(srcdir ${target} SOURCE_DIR)
    string(MAKE_C_IDENTIFIER "${srcdir}" dir_id)
    set(batchable)
    foreach(src IN LISTS _sarn_cxx_${target})
      string(MAKE_C_IDENTIFIER "${src}" src_id)
      if(_sarn_uses_${dir_id}_${src_id} GREATER 1)
        continue()
      endif()
      set(alone FALSE)
      foreach(prop SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY COMPILE_OPTIONS
                   COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${prop})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
      if(NOT alone)
        file(STRINGS ${src} moc_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*\\.moc|moc_[^\">]*)[\">]")
        if(moc_includes)
          set(alone TRUE)
        endif()
      endif()
      if(NOT alone)
        list(APPEND batchable ${src})
      endif()
    endforeach()
    list(LENGTH batchable count)
    if(count LESS 2)
      continue()
    endif()
    get_target_property(bindir ${target} BINARY_DIR)
    _sarn_write_batches(${bindir}/unity_batches/${target} "${batchable}" batches)
    set_source_files_properties(${batchable} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batches})
    # GCC warns when a header's template holds a type of an anonymous namespace; in a batch every
    # source is such a "header" of the batch file.
    set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  endforeach()
endfunction()

# sarn_path_constants(target PRIVATE|PUBLIC|INTERFACE NAME="value"...)
# String macros whose values name places in this checkout (programs built here, configured files):
# each NAME becomes a constant defined in a small generated source of the target and declared by a
# header forced into its C++ sources. Only that source differs between checkouts, so the compiler
# cache serves the target's other sources to clones at any path. PUBLIC declares the names to the
# target's users too; INTERFACE compiles the source in each user.
function(sarn_path_constants target scope)
  string(MAKE_C_IDENTIFIER ${target} id)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/path_constants/${target})
  set(header "#pragma once\n")
  set(source "#include \"path_constants.h\"\n")
  foreach(def IN LISTS ARGN)
    if(NOT def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(\".*\")$")
      message(FATAL_ERROR "${target}: ${def} is not NAME=\"value\"")
    endif()
    set(symbol sarn_path_${id}_${CMAKE_MATCH_1})
    string(APPEND header "extern \"C\" const char ${symbol}[];\n#define ${CMAKE_MATCH_1} ${symbol}\n")
    string(APPEND source "extern \"C\" const char ${symbol}[] = ${CMAKE_MATCH_2};\n")
  endforeach()
  # Written only when the text changes, so a configure run does not rebuild the target.
  file(CONFIGURE OUTPUT ${dir}/path_constants.h CONTENT "${header}" @ONLY)
  file(GENERATE OUTPUT ${dir}/path_constants.cpp CONTENT "${source}")
  set(source_scope PRIVATE)
  if(scope STREQUAL INTERFACE)
    set(source_scope INTERFACE)
  endif()
  target_sources(${target} ${source_scope} ${dir}/path_constants.cpp)
  # SHELL: keeps the pair whole; CMake would otherwise fold a second target's "-include" into the first.
  target_compile_options(${target} ${scope}
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${dir}/path_constants.h>")
endfunction()

# sarn_add_test(NAME name SOURCES ... LIBS ... [LABELS unit] [TIMEOUT s]
#               [INCLUDES dir...] [DEFINITIONS def...] [DEPENDS target...])
# A GoogleTest binary; each test case becomes a ctest test so ctest -j spreads them. DEPENDS names
# programs the tests run (built first). DEFINITIONS of the form NAME="value" (paths of programs and
# files) become path constants (sarn_path_constants), the others plain definitions.
function(sarn_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  _sarn_require_sources(${T_NAME} ${T_SOURCES})
  if(SARN_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(sources ${T_SOURCES})
  if(SARN_UNITY_TESTS)
    _sarn_unity_batches(${T_NAME} sources)
  endif()
  add_executable(${T_NAME} ${sources})
  sarn_warnings(${T_NAME})
  if(SARN_TEST_OPTIMIZE)
    # Comes after the build type's flags, so it wins for the test's own sources only; the libraries
    # under test keep the build's optimisation.
    target_compile_options(${T_NAME} PRIVATE ${SARN_TEST_OPTIMIZE})
  endif()
  # Every test may use the shared test helpers (log capture, bounded waits, scoped threads, peers).
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sarn_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_INCLUDES)
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  endif()
  set(definitions)
  set(paths)
  foreach(def IN LISTS T_DEFINITIONS)
    if(def MATCHES "^[A-Za-z_][A-Za-z0-9_]*=\".*\"$")
      list(APPEND paths ${def})
    else()
      list(APPEND definitions ${def})
    endif()
  endforeach()
  if(definitions)
    target_compile_definitions(${T_NAME} PRIVATE ${definitions})
  endif()
  if(paths)
    sarn_path_constants(${T_NAME} PRIVATE ${paths})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# sarn_add_fuzz(NAME name SOURCES ... LIBS ... [CORPUS dir] [SECONDS n] [INCLUDES dir...]
#               [DEFINITIONS def...])
# Built only with -DSARN_FUZZ=ON under clang; the ctest run is a short libFuzzer run on the corpus,
# SECONDS long (default SARN_FUZZ_SECONDS).
set(SARN_FUZZ_SECONDS 10 CACHE STRING "Length of each fuzz target's ctest run in seconds")
if(SARN_FUZZ AND NOT TARGET sarn_fuzzers)
  add_custom_target(sarn_fuzzers)
endif()
function(sarn_add_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  _sarn_require_sources(${F_NAME} ${F_SOURCES})
  if(F_CORPUS AND NOT EXISTS ${F_CORPUS})
    message(FATAL_ERROR "${F_NAME}: corpus ${F_CORPUS} does not exist")
  endif()
  if(NOT SARN_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${SARN_FUZZ_SECONDS})
  endif()
  add_executable(${F_NAME} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  endif()
  if(F_DEFINITIONS)
    target_compile_definitions(${F_NAME} PRIVATE ${F_DEFINITIONS})
  endif()
  add_dependencies(sarn_fuzzers ${F_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  set(args -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 ${work})
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env bash -c "mkdir -p '${work}' && exec \"$0\" \"$@\"" $<TARGET_FILE:${F_NAME}> ${args})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# sarn_add_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark binary (not a test).
function(sarn_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  _sarn_require_sources(${B_NAME} ${B_SOURCES})
  if(SARN_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench/include)
  sarn_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# Module folders that several areas share keep one CMake fragment per area in <module>/cmake/;
# a module's CMakeLists.txt includes them all. Targets may name each other in any order.
macro(sarn_include_fragments)
  file(GLOB _sarn_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  list(SORT _sarn_frags)
  foreach(_f IN LISTS _sarn_frags)
    include(${_f})
  endforeach()
endmacro()
