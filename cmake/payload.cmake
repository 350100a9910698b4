# tarvik_payload_resource(<out_var> NAME <name> PAYLOAD_DIR <dir> | MANIFEST <file>
#                         [DEPENDS <targets or files>...])
#
# Turns a payload folder (or, for tests, a manifest of "ARCHIVE_PATH<TAB>SOURCE_FILE"
# lines) into payload records and an .rc file that places them as RCDATA 1001 upward,
# and sets <out_var> to that .rc file, to be listed among an image's sources.
#
# The folder's content is known only when the build runs (the demo payload is itself
# made by the build), so no list of its files can be given to the build system. The
# records step therefore runs on every build: it is quick when nothing changed (it
# compares a fingerprint of the files' names, sizes and times with the last run's) and
# rewrites only what changed, so an unchanged payload neither recompiles the resources
# nor relinks the image. (A depfile would be the other way, but the Makefile generator
# keeps the names of deleted files in its dependency lists, and would then re-run the
# step and relink on every build.)

# The system's interpreter first: a version manager's shim on PATH costs more to start
# than the step itself, and the step runs on every build.
find_program(TARVIK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TARVIK_PYTHON3 python3 REQUIRED)

function(tarvik_payload_resource out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;PAYLOAD_DIR;MANIFEST" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvik_payload_resource: unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NAME)
    message(FATAL_ERROR "tarvik_payload_resource: NAME is required")
  endif()
  if(arg_PAYLOAD_DIR AND arg_MANIFEST)
    message(FATAL_ERROR "tarvik_payload_resource(${arg_NAME}): PAYLOAD_DIR or MANIFEST, not both")
  endif()

  set(script ${CMAKE_SOURCE_DIR}/tools/payload_records.py)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/payload-${arg_NAME})
  set(rc ${out_dir}/payload.rc)

  if(arg_PAYLOAD_DIR)
    get_filename_component(input ${arg_PAYLOAD_DIR} ABSOLUTE)
    set(input_args --payload ${input})
    set(input_depends "")
  elseif(arg_MANIFEST)
    get_filename_component(input ${arg_MANIFEST} ABSOLUTE)
    set(input_args --manifest ${input})
    set(input_depends ${input})
  else()
    message(FATAL_ERROR "tarvik_payload_resource(${arg_NAME}): PAYLOAD_DIR or MANIFEST is required")
  endif()

  # Never exists, so the step below is always out of date.
  set(always ${out_dir}/always-check)
  add_custom_command(OUTPUT ${always} COMMAND ${CMAKE_COMMAND} -E true COMMENT "" VERBATIM)
  set_source_files_properties(${always} PROPERTIES SYMBOLIC TRUE)

  add_custom_command(
    OUTPUT ${rc}
    COMMAND ${TARVIK_PYTHON3} ${script} ${input_args} --out-dir ${out_dir}
    DEPENDS ${always} ${script} ${input_depends} ${arg_DEPENDS}
    COMMENT "Checking the payload records of ${arg_NAME}"
    VERBATIM)
  set_source_files_properties(${rc} PROPERTIES GENERATED TRUE)
  set(${out_var} ${rc} PARENT_SCOPE)
endfunction()
