# vn_test(NAME SOURCES a.cc b.cc LIBS x y [LABELS l] [ENV K=V...])
# A GoogleTest executable registered as one CTest test, run from its build folder.
# SHARDS n (n > 1) runs the binary as n tests (name.1 ... name.n), each with 1/n of its cases
# (GoogleTest's sharding), so that a long suite spreads over the cores and each part has the
# whole time-out.
function(vn_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(env "VN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "VN_BUILD_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_SHARDS AND T_SHARDS GREATER 1)
    set(tests "")
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      add_test(NAME ${name}.${n} COMMAND ${name})
      set_tests_properties(${name}.${n} PROPERTIES ENVIRONMENT
                           "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}.${n})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# `cmake --build DIR --target fuzzers` builds every fuzz target (-DFUZZ=ON) and nothing else.
add_custom_target(fuzzers)

# vn_fuzz(NAME SOURCES a.cc LIBS x): a libFuzzer target, built only with -DFUZZ=ON.
function(vn_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# vn_plugin_exports(TARGET SYMBOL): the shared library TARGET exports SYMBOL and nothing else
# (sanitizer builds otherwise leak template type information of the standard library), and
# ships without debug information or a symbol table (vn_split_debug_info).
function(vn_plugin_exports target symbol)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  file(WRITE ${script} "{\n  global: ${symbol};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  vn_split_debug_info(${target})
endfunction()

# vn_split_debug_info(TARGET): after each link, the debug information and the symbol table of
# the shared library TARGET move to lib/debug/FILE.debug; the library itself keeps code, data and
# its dynamic symbols. Debug information spells the names of scrambled texts, so it must not ship
# (nor a debug link, which would spell the library's name). A debugger takes the file by hand
# (gdb: `add-symbol-file lib/debug/FILE.debug`; both carry the same build id). Sanitizer builds
# keep theirs in place for their reports; they are not shipped.
function(vn_split_debug_info target)
  if(SANITIZE)
    return()
  endif()
  find_program(VN_OBJCOPY NAMES objcopy REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/lib/debug)
  set(debug ${dir}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VN_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    COMMAND ${VN_OBJCOPY} --strip-all --remove-section=.comment $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
