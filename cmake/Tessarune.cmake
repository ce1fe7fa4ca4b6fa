# One static library per folder, made of every .cpp in it. A folder without sources yet
# becomes a header-only (interface) library so that dependants can already link it.
function(tessarune_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    # Batches of four: the coroutine and template code the files share is generated once per batch.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${TESSARUNE_UNITY} UNITY_BUILD_BATCH_SIZE 4)
    if(TESSARUNE_UNITY)
      # Batched sources are included files to the compiler, which then warns about every coroutine
      # frame that holds a file-local type: harmless here, since each batch is one translation unit.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  tessarune_header_check(${name})
endfunction()

# Every header of a library compiles on its own: one generated source per header that includes
# only it, checked (-fsyntax-only) with the library's include paths, definitions and flags. Not
# part of the normal build; the target "check_headers" (built by scripts/test.sh) checks them all.
function(tessarune_header_check name)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(NOT headers)
    return()
  endif()
  set(sources)
  foreach(header ${headers})
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${header})
    string(MAKE_C_IDENTIFIER ${path} stem)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${stem}.cpp)
    # Rewritten only when the content changes, so that nothing is compiled again for nothing.
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${path}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()
  set(target ${name}_header_check)
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${sources})
  # One header per translation unit, and no generated Qt sources: only the header itself counts.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF AUTOMOC OFF AUTOUIC OFF AUTORCC OFF
    CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/cmake/syntax-only.sh")
  target_link_libraries(${target} PRIVATE ${name})
  if(NOT TARGET check_headers)
    add_custom_target(check_headers)
  endif()
  add_dependencies(check_headers ${target})
endfunction()

# One test executable per library folder: tests/<folder>/*.cpp. LABELS sets the ctest label
# ("concurrency" marks the suites that the ThreadSanitizer run executes; scripts/test.sh lists
# their executables too).
function(tessarune_tests folder)
  cmake_parse_arguments(ARG "" "ENVIRONMENT" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target tests_${folder})
  add_executable(${target} ${sources})
  # Batches of four like the libraries. The test files' anonymous helpers then share a translation
  # unit, which GCC's subobject-linkage check takes for a header's and reports at every coroutine.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TESSARUNE_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 4)
  if(TESSARUNE_UNITY_TESTS)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tessarune_test_support GTest::gmock GTest::gtest_main)
  # One label per test: the discovery script flattens a list of labels into separate arguments,
  # so a second label would be read as a property name. A folder without LABELS gets its name.
  set(label ${folder})
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  # The ThreadSanitizer run builds only the executables whose suites it runs.
  if(label STREQUAL "concurrency")
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${target})
  endif()
  # ENVIRONMENT replaces the tests' environment variable (the discovery script would split a list
  # here too): the Qt tests set QT_QPA_PLATFORM=offscreen instead.
  set(environment "TESSARUNE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_ENVIRONMENT)
    set(environment "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${environment}" LABELS "${label}")
endfunction()
