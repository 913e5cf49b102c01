# Source layout conventions: every folder's *.cpp files form its library;
# a file named main.cpp is the program entry and stays out of the library.

function(qel_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(qel_library name dir)
  qel_sources(srcs ${dir})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  endif()
endfunction()

function(qel_program name dir lib engine)
  file(GLOB_RECURSE entry CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/main.cpp)
  if(entry)
    add_executable(${name} ${entry})
    if(TARGET ${lib})
      target_link_libraries(${name} PRIVATE ${lib})
    endif()
    target_link_libraries(${name} PRIVATE qelcommon ${engine})
  endif()
endfunction()

function(qel_tool name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE qelcommon qelepoll)
  endif()
endfunction()

# The libraries a unit-test folder links: only what its code can reach, so a
# sanitizer tree that builds one folder does not build every program.
function(qel_test_libs_for out rel)
  string(REGEX REPLACE "/.*" "" top ${rel})
  if(top STREQUAL "engine")
    set(libs qelepoll_static)
  elseif(top STREQUAL "common")
    set(libs qelcommon qelepoll_static)
  elseif(top STREQUAL "net")
    set(libs qelnet qelcommon qelepoll_static)
  else()
    set(libs ${QEL_TEST_LIBS})
  endif()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# tests/unit/<path>/*_test.cpp -> one GoogleTest program per folder.
function(qel_unit_tests)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
  set(dirs)
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  add_custom_target(unit_tests)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests/unit ${d})
    string(REPLACE "/" "_" suffix ${rel})
    set(exe unit_${suffix})
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    add_executable(${exe} ${srcs})
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    qel_test_libs_for(libs ${rel})
    target_link_libraries(${exe} PRIVATE ${libs} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      QEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(${exe} TEST_PREFIX "${suffix}." DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit TIMEOUT 300)
    add_dependencies(unit_tests ${exe})
  endforeach()
endfunction()

# fuzz/<target>.cpp defines LLVMFuzzerTestOneInput. Every target is also
# built as a replay program that runs its checked-in corpus as a test.
function(qel_fuzz_targets)
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  list(FILTER targets EXCLUDE REGEX "/replay_main\\.cpp$")
  foreach(t ${targets})
    get_filename_component(name ${t} NAME_WE)
    add_executable(fuzz_replay_${name} ${t} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${QEL_TEST_LIBS})
    add_test(NAME fuzz_replay.${name}
      COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz;unit" TIMEOUT 300)
    add_dependencies(unit_tests fuzz_replay_${name})
    if(QEL_FUZZ)
      add_executable(fuzz_${name} ${t})
      target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${name} PRIVATE ${QEL_TEST_LIBS})
    endif()
  endforeach()
endfunction()

# tests/e2e/test_*.py run the built programs inside a private network
# namespace, so ports and the abstract log socket are the test's own.
function(qel_e2e_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    add_test(NAME e2e.${name}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/isolated python3 ${t})
    set_tests_properties(e2e.${name} PROPERTIES LABELS e2e TIMEOUT 600
      ENVIRONMENT "QEL_BIN=${CMAKE_BINARY_DIR}/bin;QEL_SOURCE=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e")
  endforeach()
endfunction()
