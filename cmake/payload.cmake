# Payloads in installer images.
#
# tarvik_installer(<name> PAYLOAD_DIR <dir> | MANIFEST <file> [STUB <target>]
#                  [VERSION <version>] [COMPRESS] [DEPENDS <targets or files>...])
#
# Packs a payload folder (or, for tests, a manifest of "ARCHIVE_PATH<TAB>SOURCE_FILE"
# lines) into a stub (tarvik_stub; TarvikStub unless STUB names a test's own) with
# tools/pack_installer.py, as bin/<name>.exe, and makes the target <name> that builds
# it. The target's TARVIK_IMAGE property holds the image's path, for
# $<TARGET_PROPERTY:<name>,TARVIK_IMAGE>. The pings go to ${TARVIK_STATS_HOST}.
# VERSION names the version of a test payload that has no setup program; COMPRESS
# stores the payload as one LZMA stream (--compress). The release checks are not run: the test images leave the two programs out on purpose.
#
# tarvik_payload_resource(<out_var> NAME <name> PAYLOAD_DIR <dir> | MANIFEST <file>
#                         [DEPENDS <targets or files>...])
#
# Turns a payload into payload records and an .rc file that places them as RCDATA
# 1001 upward, and sets <out_var> to that .rc file, to be listed among an image's
# sources: the way images were made before the packer, kept for the benchmark's
# floor and for the test that compares a packed image with a compiled one.
#
# A folder's content is known only when the build runs (the demo payload is itself
# made by the build), so no list of its files can be given to the build system. Both
# steps therefore run on every build: they are quick, and they leave an unchanged
# output untouched (the records step compares a fingerprint of the files' names, sizes
# and times with the last run's; the packer compares the packed bytes with the image),
# so what is made from their outputs is not made again. (A depfile would be the other
# way, but the Makefile generator keeps the names of deleted files in its dependency
# lists, and would then re-run the step on every build.)

# The system's interpreter first: a version manager's shim on PATH costs more to start
# than the step itself, and the step runs on every build.
find_program(TARVIK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TARVIK_PYTHON3 python3 REQUIRED)

# The input arguments of a payload step: sets <prefix>_args and <prefix>_depends.
function(tarvik_payload_input prefix what payload_dir manifest)
  if(payload_dir AND manifest)
    message(FATAL_ERROR "${what}: PAYLOAD_DIR or MANIFEST, not both")
  endif()
  if(payload_dir)
    get_filename_component(input ${payload_dir} ABSOLUTE)
    set(${prefix}_args --payload ${input} PARENT_SCOPE)
    set(${prefix}_depends "" PARENT_SCOPE)
  elseif(manifest)
    get_filename_component(input ${manifest} ABSOLUTE)
    set(${prefix}_args --manifest ${input} PARENT_SCOPE)
    set(${prefix}_depends ${input} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${what}: PAYLOAD_DIR or MANIFEST is required")
  endif()
endfunction()

# A file that never exists, so that a step depending on it is always out of date.
function(tarvik_always_out_of_date out_var dir)
  set(always ${dir}/always-check)
  add_custom_command(OUTPUT ${always} COMMAND ${CMAKE_COMMAND} -E true COMMENT "" VERBATIM)
  set_source_files_properties(${always} PROPERTIES SYMBOLIC TRUE)
  set(${out_var} ${always} PARENT_SCOPE)
endfunction()

function(tarvik_installer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "COMPRESS;ALLOW_PATH_CONFLICTS"
                        "PAYLOAD_DIR;MANIFEST;STUB;VERSION"
                        "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvik_installer(${name}): unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  tarvik_payload_input(input "tarvik_installer(${name})" "${arg_PAYLOAD_DIR}" "${arg_MANIFEST}")
  if(NOT arg_STUB)
    set(arg_STUB TarvikStub)
  endif()
  set(version_args "")
  if(arg_VERSION)
    set(version_args --version ${arg_VERSION})
  endif()
  if(arg_COMPRESS)
    list(APPEND version_args --compress)
  endif()
  # Only for a test of how the installer meets such paths: the packer refuses them.
  if(arg_ALLOW_PATH_CONFLICTS)
    list(APPEND version_args --allow-path-conflicts)
  endif()

  set(tools ${CMAKE_SOURCE_DIR}/tools)
  set(image ${CMAKE_BINARY_DIR}/bin/${name}.exe)
  tarvik_always_out_of_date(always ${CMAKE_CURRENT_BINARY_DIR}/pack-${name})
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${TARVIK_PYTHON3} ${tools}/pack_installer.py --stub $<TARGET_FILE:${arg_STUB}>
            ${input_args} --out ${image} --stats-host ${TARVIK_STATS_HOST} ${version_args}
    DEPENDS ${always} ${arg_STUB} ${tools}/pack_installer.py ${tools}/pe_resources.py
            ${tools}/payload_records.py ${tools}/compressed_payload.py ${input_depends}
            ${arg_DEPENDS}
    COMMENT "Packing the payload of ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES TARVIK_IMAGE ${image})
endfunction()

function(tarvik_payload_resource out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;PAYLOAD_DIR;MANIFEST" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvik_payload_resource: unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NAME)
    message(FATAL_ERROR "tarvik_payload_resource: NAME is required")
  endif()
  tarvik_payload_input(input "tarvik_payload_resource(${arg_NAME})" "${arg_PAYLOAD_DIR}"
                       "${arg_MANIFEST}")

  set(script ${CMAKE_SOURCE_DIR}/tools/payload_records.py)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/payload-${arg_NAME})
  set(rc ${out_dir}/payload.rc)
  tarvik_always_out_of_date(always ${out_dir})
  add_custom_command(
    OUTPUT ${rc}
    COMMAND ${TARVIK_PYTHON3} ${script} ${input_args} --out-dir ${out_dir}
    DEPENDS ${always} ${script} ${input_depends} ${arg_DEPENDS}
    COMMENT "Checking the payload records of ${arg_NAME}"
    VERBATIM)
  set_source_files_properties(${rc} PROPERTIES GENERATED TRUE)
  set(${out_var} ${rc} PARENT_SCOPE)
endfunction()
