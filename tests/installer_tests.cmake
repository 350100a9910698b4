# End-to-end tests of real installer images. Each image is a stub with its payload
# packed into it (tarvik_installer), as a distributor makes one, so every run under
# Wine also tests the packer.

# An installer whose records cannot all be written: a file "a", then "a\b". It has no
# setup program, so no version folder to take the version from.
set(conflict_manifest ${CMAKE_CURRENT_BINARY_DIR}/conflict.manifest)
file(GENERATE OUTPUT ${conflict_manifest}
     CONTENT ".\\a\t$<TARGET_FILE:fake_program>\n.\\a\\b\t$<TARGET_FILE:fake_program>\n")
tarvik_installer(conflict_installer MANIFEST ${conflict_manifest} VERSION 2.4.1739.5352
                 ALLOW_PATH_CONFLICTS DEPENDS fake_program)
tarvik_installer(conflict_installer_compressed MANIFEST ${conflict_manifest}
                 VERSION 2.4.1739.5352 COMPRESS ALLOW_PATH_CONFLICTS DEPENDS fake_program)

# Every installer run pings, so each runs in a network namespace of its own with
# the statistics server there.
tarvik_stats_test(test_installer_run test_installer_run.cpp)
add_dependencies(test_installer_run TarvikBootstrap conflict_installer TarvikBootstrap_compressed
                 conflict_installer_compressed)
# Once more with the same payloads packed with --compress: every case that checks the
# files, folders, order and results of an extraction then runs on the decoder.
add_test(NAME test_installer_run_compressed
         COMMAND ${CMAKE_SOURCE_DIR}/tools/in-netns ${CMAKE_SOURCE_DIR}/tools/wine-run
                 $<TARGET_FILE:test_installer_run>)

# The installer with a GUID source that always fails, for a run whose user id
# cannot be made.
set(two_programs_manifest ${CMAKE_CURRENT_BINARY_DIR}/two-programs.manifest)
file(GENERATE OUTPUT ${two_programs_manifest}
     CONTENT ".\\2.4.1739.5352\\TarvikUpdaterSetup.exe\t$<TARGET_FILE:fake_program>\n.\\TarvikUpdater.exe\t$<TARGET_FILE:fake_program>\n")
tarvik_stub(failing_guid_stub ${CMAKE_CURRENT_SOURCE_DIR}/failing_user_guid.cpp)
tarvik_installer(failing_guid_installer MANIFEST ${two_programs_manifest} STUB failing_guid_stub
                 DEPENDS fake_program)

tarvik_stats_test(test_installer_pings test_installer_pings.cpp)
add_dependencies(test_installer_pings TarvikBootstrap failing_guid_installer)
# The free space a ping reports is measured on a drive D: of the run's own, which
# nothing else writes to between the installer's reading and the test's.
set_property(TEST test_installer_pings APPEND PROPERTY ENVIRONMENT TARVIK_NETNS_DRIVE_D=8m)

# A %TEMP% too small for the payload: a tmpfs of its own for the length of the run.
set(small_temp ${CMAKE_BINARY_DIR}/small-temp)
add_test(NAME small_temp_mount
         COMMAND sh -c "mkdir -p '${small_temp}' && mount -t tmpfs -o size=1m tarvik-small-temp '${small_temp}'")
set_tests_properties(small_temp_mount PROPERTIES FIXTURES_SETUP small_temp)
add_test(NAME small_temp_unmount COMMAND sh -c "umount '${small_temp}' || true")
set_tests_properties(small_temp_unmount PROPERTIES FIXTURES_CLEANUP small_temp)
string(REPLACE "/" "\\" small_temp_windows "Z:${small_temp}")
# Both runs fill the one small file system.
set_tests_properties(test_installer_run test_installer_run_compressed PROPERTIES
                     FIXTURES_REQUIRED "wine;small_temp" RESOURCE_LOCK small_temp)
set_property(TEST test_installer_run APPEND PROPERTY ENVIRONMENT
             TARVIK_SMALL_TEMP=${small_temp_windows})
set_tests_properties(test_installer_run_compressed PROPERTIES TIMEOUT 1200 ENVIRONMENT
  "${TARVIK_TEST_ENV};TARVIK_NETNS_STATS=1;TARVIK_SMALL_TEMP=${small_temp_windows};TARVIK_PAYLOAD_FORM=compressed")

# The real installer, signed with a throw-away key and then tagged by the release tool.
set(tagged_installers ${CMAKE_BINARY_DIR}/bin/tagged-installers)
set(tagged_installer_files ${tagged_installers}/signed-notag.exe
    ${tagged_installers}/signed-tag.exe ${tagged_installers}/signed-esc.exe)
add_custom_command(
  OUTPUT ${tagged_installer_files}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/make_tag_fixtures.py
          --image $<TARGET_PROPERTY:TarvikBootstrap,TARVIK_IMAGE> ${tagged_installers}
  DEPENDS TarvikBootstrap $<TARGET_PROPERTY:TarvikBootstrap,TARVIK_IMAGE>
          ${CMAKE_SOURCE_DIR}/tests/make_tag_fixtures.py
          ${CMAKE_SOURCE_DIR}/tools/installer-tag
  COMMENT "Signing and tagging copies of the installer")
add_custom_target(tagged_installers DEPENDS ${tagged_installer_files})
add_dependencies(test_installer_run tagged_installers)

# The error box once more, in German.
add_test(NAME test_installer_run_german
         COMMAND ${CMAKE_SOURCE_DIR}/tools/in-netns ${CMAKE_SOURCE_DIR}/tools/wine-run
                 $<TARGET_FILE:test_installer_run> "-tc=the error box speaks the user's language")
set_tests_properties(test_installer_run_german PROPERTIES
  FIXTURES_REQUIRED wine TIMEOUT 600
  ENVIRONMENT "${TARVIK_TEST_ENV};TARVIK_NETNS_STATS=1;LC_ALL=de_DE.UTF-8;TARVIK_BOX_LANGUAGE=de")

# The longest tag the release tool stamps, run with the longest work folder a run can
# reach. The installer carries just the two programs, whose paths fit under that
# folder as a payload's must on Windows; signed and stamped like a release.
tarvik_installer(tag_limit_installer MANIFEST ${two_programs_manifest} DEPENDS fake_program)
set(tag_limit_images ${CMAKE_BINARY_DIR}/bin/tag-limits)
# 1,823 characters once unescaped: 11 from the escapes, 1,812 "t".
string(REPEAT "t" 1812 tag_limit_padding)
add_custom_command(
  OUTPUT ${tag_limit_images}/at-limit.exe
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/make_tag_fixtures.py
          --image $<TARGET_PROPERTY:tag_limit_installer,TARVIK_IMAGE> ${tag_limit_images}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/installer-tag stamp
          --tag "{ESC}%2541%%41%4a%C3%A9%g0${tag_limit_padding}"
          ${tag_limit_images}/signed-notag.exe --out ${tag_limit_images}/at-limit.exe
  DEPENDS tag_limit_installer $<TARGET_PROPERTY:tag_limit_installer,TARVIK_IMAGE>
          ${CMAKE_SOURCE_DIR}/tests/make_tag_fixtures.py
          ${CMAKE_SOURCE_DIR}/tools/installer-tag
  COMMENT "Signing an installer and stamping the longest tag into it"
  VERBATIM)
add_custom_target(tag_limit_images DEPENDS ${tag_limit_images}/at-limit.exe)
tarvik_stats_test(test_tag_limits test_tag_limits.cpp)
add_dependencies(test_tag_limits tag_limit_images)

# The packer: the installer compiled with the same payload the old way (the records
# as compiled resources), only for the test that compares the packed image's
# resources with it; and the packer's own tests on the stub and the packed images.
if(TARVIK_PAYLOAD_DIR)
  set(compared_payload ${TARVIK_PAYLOAD_DIR})
  set(compared_payload_depends "")
else()
  set(compared_payload ${CMAKE_BINARY_DIR}/demo-payload)
  set(compared_payload_depends demo_payload ${CMAKE_BINARY_DIR}/demo-payload.stamp)
endif()
tarvik_payload_resource(compiled_payload_rc NAME TarvikBootstrapCompiled
                        PAYLOAD_DIR ${compared_payload} DEPENDS ${compared_payload_depends})
tarvik_stub(TarvikBootstrapCompiled ${compiled_payload_rc})
add_test(NAME test_pack_tools
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/pack_tests.py
                 --stub $<TARGET_FILE:TarvikStub>
                 --packed $<TARGET_PROPERTY:TarvikBootstrap,TARVIK_IMAGE>
                 --compiled $<TARGET_FILE:TarvikBootstrapCompiled>
                 --payload ${compared_payload} --stats-host ${TARVIK_STATS_HOST})
set_tests_properties(test_pack_tools PROPERTIES TIMEOUT 600)
