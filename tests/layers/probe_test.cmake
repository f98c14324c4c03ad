# The layer rule holds in the build: small probe sources, compiled with the
# layer definitions the real targets get, fail on a header their layer may not
# use (whatever the spelling of the include, through a relay or through
# another header), and compile where the layer allows. Then the real project
# is configured with forbidden links added, and the configure step must fail.
#
# The configure step also refuses a guard macro defined outside brevon_layer
# and follows generator expressions in links; the source check
# (scripts/check-layers.sh) refuses one named in a source; and the symbol
# check (scripts/check-layer-symbols.sh) sees a function of another layer
# declared by hand.
#
# cmake -DCXX=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DMANIFEST=... -DNM=...
#       -DDEFS_project=... -DDEFS_sim=... -DDEFS_cli=... -P probe_test.cmake
# (DEFS_* are a target's compile definitions joined with '|').
set(probes ${SOURCE_DIR}/tests/layers/probes)
set(failures)

# A failure (with the output) unless `out` holds `needle`; else `found` is reported.
function(expect_in out needle failure found)
  string(FIND "${out}" "${needle}" at)
  if(at EQUAL -1)
    set(failures ${failures} "${failure}:\n${out}" PARENT_SCOPE)
  else()
    message(STATUS "${found}")
  endif()
endfunction()

# The -D flags of the layer definitions the real target of layer gets.
function(layer_flags layer out)
  string(REPLACE "|" ";" defs "${DEFS_${layer}}")
  set(flags)
  foreach(d IN LISTS defs)
    if(d MATCHES "^BREVON_LAYER_USES_")
      list(APPEND flags -D${d})
    endif()
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# name, the target whose definitions it gets, and "ok" or the folder whose
# guard must stop it.
set(cases
  "project_relative project files"
  "project_angle project files"
  "project_spaced project files"
  "project_indented project files"
  "project_relay project files"
  "cli_transitive cli sim"
  "cli_bench cli sim"
  "sim_session_header sim token"
  "project_allowed project ok"
  "sim_allowed sim ok")

foreach(case IN LISTS cases)
  separate_arguments(fields UNIX_COMMAND "${case}")
  list(GET fields 0 name)
  list(GET fields 1 layer)
  list(GET fields 2 expected)
  layer_flags(${layer} flags)
  if(NOT flags)
    list(APPEND failures "${name}: the ${layer} target has no layer definitions")
    continue()
  endif()
  # -I src/${layer}: a relative include finds what it would from that folder.
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} -I${SOURCE_DIR}/src -I${SOURCE_DIR} -I${SOURCE_DIR}/src/${layer}
            -I${probes} ${probes}/${name}.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(guard "this target's layer may not use ${expected}/")
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: should compile for ${layer}, but:\n${out}")
    else()
      message(STATUS "${name}: compiles for ${layer}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: compiled for ${layer}, should have stopped at the ${expected}/ guard")
  else()
    expect_in("${out}" "${guard}" "${name}: failed for ${layer}, but not at the ${expected}/ guard"
              "${name}: stopped for ${layer} by the ${expected}/ guard")
  endif()
endforeach()

# Links: the real project, configured with forbidden links added at the end of
# its top-level directory (before the layer check, which is deferred too).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/inject.cmake [=[
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries brevon_project PUBLIC brevon_files)
# The simulator's bench may not reach the project model.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries brevon_simbench PUBLIC brevon_project)
# A link behind a condition is still a link.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries brevon_cipher PUBLIC "$<$<CONFIG:Debug>:brevon_token>")
# Guard macros from anywhere but brevon_layer: a target's own, one passed on
# to its users, a directory's, a source file's, the global flags.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_compile_definitions brevon_programming PRIVATE BREVON_LAYER_USES_FILES)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_compile_definitions brevon_platform INTERFACE BREVON_LAYER_USES_LINE)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_compile_options brevon_files PRIVATE -DBREVON_LAYER_USES_LINE)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL set_property DIRECTORY ${CMAKE_SOURCE_DIR}/sim APPEND PROPERTY COMPILE_DEFINITIONS BREVON_LAYER_USES_TOKEN)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL set_property SOURCE ${CMAKE_SOURCE_DIR}/sim/token_engine.cpp TARGET_DIRECTORY brevon_simbench APPEND PROPERTY COMPILE_DEFINITIONS BREVON_LAYER_USES_TOKEN)
]=])
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DBREVON_BUILD_GUI=OFF
          -DBREVON_BENCH=OFF -DCMAKE_PROJECT_INCLUDE=${WORK_DIR}/inject.cmake "-DCMAKE_CXX_FLAGS=-DBREVON_LAYER_USES_CLI"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  list(APPEND failures "configure with brevon_files linked into brevon_project passed")
else()
  foreach(expected IN ITEMS "brevon_project (layer project) links brevon_files (layer files)"
                            "brevon_simbench (layer sim) links brevon_project (layer project)"
                            "brevon_cipher (layer cipher) links brevon_token (layer token)"
                            "brevon_programming has BREVON_LAYER_USES_FILES in COMPILE_DEFINITIONS"
                            "brevon_platform has BREVON_LAYER_USES_LINE in INTERFACE_COMPILE_DEFINITIONS"
                            "brevon_files has -DBREVON_LAYER_USES_LINE in COMPILE_OPTIONS"
                            "/sim has BREVON_LAYER_USES_TOKEN in its COMPILE_DEFINITIONS"
                            "token_engine.cpp has BREVON_LAYER_USES_TOKEN in COMPILE_DEFINITIONS"
                            "CMAKE_CXX_FLAGS defines a guard macro")
    expect_in("${out}" "${expected}" "configure failed, but without \"${expected}\"" "configure refused: ${expected}")
  endforeach()
endif()
file(REMOVE_RECURSE ${WORK_DIR})

# Sources: a guard macro named anywhere but a header's guard line, in a copy
# of the tree (the source check's own folders).
set(tree ${WORK_DIR}/tree)
file(MAKE_DIRECTORY ${tree})
file(COPY ${SOURCE_DIR}/src ${SOURCE_DIR}/sim ${SOURCE_DIR}/cmake DESTINATION ${tree})
execute_process(COMMAND ${SOURCE_DIR}/scripts/check-layers.sh ${tree} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  list(APPEND failures "the source check fails on an untouched copy of the tree:\n${out}")
endif()
file(WRITE ${tree}/src/project/planted_guard.cpp "#define BREVON_LAYER_USES_FILES\n#include \"project/project.h\"\n")
file(APPEND ${tree}/src/project/CMakeLists.txt "target_compile_definitions(brevon_project PRIVATE BREVON_LAYER_USES_FILES)\n")
execute_process(COMMAND ${SOURCE_DIR}/scripts/check-layers.sh ${tree} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  list(APPEND failures "the source check passed a guard macro defined in a source and in a CMakeLists.txt")
else()
  expect_in("${out}" "src/project/planted_guard.cpp:1 names a layer guard macro" "the source check missed the #define:"
            "source check refused: #define BREVON_LAYER_USES_FILES in a source")
  expect_in("${out}" "src/project/CMakeLists.txt:" "the source check missed the CMakeLists.txt definition:"
            "source check refused: BREVON_LAYER_USES_FILES in target_compile_definitions")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

# Symbols: probe objects compiled with a real target's layer definitions,
# added to the build's own manifest as targets of that layer.
file(MAKE_DIRECTORY ${WORK_DIR})
file(STRINGS ${MANIFEST} manifest_lines)
# name, layer, the real target whose row it gets, and "ok" or the target that
# defines what it may not need.
set(symbol_cases
  "project_declares_files project brevon_project brevon_files"
  "sim_declares_session sim brevon_simbench brevon_token"
  "project_declares_token project brevon_project ok")
foreach(case IN LISTS symbol_cases)
  separate_arguments(fields UNIX_COMMAND "${case}")
  list(GET fields 0 name)
  list(GET fields 1 layer)
  list(GET fields 2 real)
  list(GET fields 3 expected)
  layer_flags(${layer} flags)
  set(row)
  foreach(line IN LISTS manifest_lines)
    string(REPLACE "|" ";" parts "${line}")
    list(GET parts 0 target)
    if(target STREQUAL real)
      list(GET parts 3 row)
    endif()
  endforeach()
  if(NOT row)
    list(APPEND failures "${name}: ${real} is not in ${MANIFEST}")
    continue()
  endif()
  execute_process(COMMAND ${CXX} -std=c++20 -c ${flags} -I${SOURCE_DIR}/src -o ${WORK_DIR}/${name}.o ${probes}/${name}.cpp
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: does not compile for ${layer}:\n${out}")
    continue()
  endif()
  file(READ ${MANIFEST} text)
  file(WRITE ${WORK_DIR}/${name}.manifest "${text}probe_${name}|STATIC_LIBRARY|${layer}|${row}|${WORK_DIR}/${name}.o\n")
  execute_process(COMMAND ${SOURCE_DIR}/scripts/check-layer-symbols.sh ${WORK_DIR}/${name}.manifest ${NM}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: the symbol check refused what the ${layer} layer may use:\n${out}")
    else()
      message(STATUS "${name}: the symbol check lets the ${layer} layer use it")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: the symbol check passed a ${layer} object that needs ${expected}")
  else()
    expect_in("${out}" "probe_${name} (layer ${layer}) needs" "${name}: refused, but not for its own need"
              "${name}: the symbol check refused the ${layer} layer's need")
    expect_in("${out}" "defined in ${expected}" "${name}: refused, but without naming ${expected}"
              "${name}: ... defined in ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
