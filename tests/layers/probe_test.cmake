# The layer rule holds in the build: small probe sources, compiled with the
# layer definitions the real targets get, fail on a header their layer may not
# use (whatever the spelling of the include, through a relay or through
# another header), and compile where the layer allows. Then the real project
# is configured with forbidden links added, and the configure step must fail.
#
# cmake -DCXX=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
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
  "project_allowed project ok"
  "sim_allowed sim ok")

foreach(case IN LISTS cases)
  separate_arguments(fields UNIX_COMMAND "${case}")
  list(GET fields 0 name)
  list(GET fields 1 layer)
  list(GET fields 2 expected)
  string(REPLACE "|" ";" defs "${DEFS_${layer}}")
  set(flags)
  foreach(d IN LISTS defs)
    if(d MATCHES "^BREVON_LAYER_USES_")
      list(APPEND flags -D${d})
    endif()
  endforeach()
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
]=])
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DBREVON_BUILD_GUI=OFF
          -DBREVON_BENCH=OFF -DCMAKE_PROJECT_INCLUDE=${WORK_DIR}/inject.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  list(APPEND failures "configure with brevon_files linked into brevon_project passed")
else()
  foreach(expected IN ITEMS "brevon_project (layer project) links brevon_files (layer files)"
                            "brevon_simbench (layer sim) links brevon_project (layer project)")
    expect_in("${out}" "${expected}" "configure failed, but without \"${expected}\"" "configure refused: ${expected}")
  endforeach()
endif()
file(REMOVE_RECURSE ${WORK_DIR})

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
