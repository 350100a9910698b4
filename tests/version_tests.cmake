# The tests whose behaviour depends on the Windows version run once more as XP and
# as Vista (the default prefix plays 7), and the installer end to end, with the
# identity and host facts, in a 64-bit prefix, where these 32-bit programs run
# under WOW64 as on 64-bit Windows. Each variant runs through tools/in-netns on a
# private copy of its prefix, which TARVIK_WINE_VERSION tells Wine to present as
# that version to every program of the run; the test reads the same variable for
# what to expect (tests/support/windows_under_test.h). Only what the version or
# the bitness changes runs again, so the suite stays within minutes.

# NAME runs TARGET under VERSION (winxp, vista) in the 32-bit prefix; ARGN are
# doctest options that pick the cases that depend on it.
function(tarvik_version_test name target version)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tools/in-netns ${CMAKE_SOURCE_DIR}/tools/wine-run
                   $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 1200
                       ENVIRONMENT "${TARVIK_TEST_ENV};TARVIK_WINE_VERSION=${version}")
endfunction()

# The cases that a version can change. The locks and the report-id store: the
# mutex made with CreateMutexW before Vista and CreateMutexExW from Vista on, and the
# integrity check that only Vista and later have. Host facts: the OS code and the
# administrator check. The run: the version gate's answer and a whole run behind
# it. The installer end to end: the whole run with both programs, the exit codes,
# the error box, and the pings with their "os=" value and the shared table. The
# version gate itself is tested for every version in the default run.
set(lock_cases "-tc=GLock*")
set(report_id_cases "-tc=Persisting: adders running at once add up exactly,Persisting: a low-integrity process persists nothing,Persisting: a mutex abandoned by a dead owner*")
set(host_fact_cases "-tc=GetOsCode*,IsUserAdmin*")
set(run_sequence_cases "-tc=a successful run starts setup*,argument strings and time-outs")
set(installer_run_cases
    "-tc=the setup program and the trampoline receive exactly the run's argument strings,outcomes of the stand-in programs become the exit code,a failing visible run shows the error box and goes on after it is closed")
set(installer_ping_cases
    "-tc=a successful run sends the start ping and the end ping,failed runs send the plain ping and the end ping with the result,a run whose user id cannot be made counts the failure in the shared table")

foreach(version winxp vista)
  tarvik_version_test(test_locks_${version} test_locks ${version} ${lock_cases})
  tarvik_version_test(test_report_ids_${version} test_report_ids ${version} ${report_id_cases})
  tarvik_version_test(test_host_facts_${version} test_host_facts ${version} ${host_fact_cases})
  tarvik_version_test(test_run_sequence_${version} test_run_sequence ${version}
                      ${run_sequence_cases})
  tarvik_version_test(test_installer_run_${version} test_installer_run ${version}
                      ${installer_run_cases})
  tarvik_version_test(test_installer_pings_${version} test_installer_pings ${version}
                      ${installer_ping_cases})
  set_property(TEST test_installer_pings_${version} test_installer_run_${version}
               APPEND PROPERTY ENVIRONMENT TARVIK_NETNS_STATS=1)
endforeach()

# The 64-bit prefix, made anew for every run like the 32-bit one.
set(wineprefix64 ${CMAKE_BINARY_DIR}/wineprefix64)
add_test(NAME wine_prefix64 COMMAND env WINEARCH=win64 WINEPREFIX=${wineprefix64}
                                    ${CMAKE_SOURCE_DIR}/tools/wine-prefix)
# Made after the 32-bit prefix, never beside its making: once, with both made at the
# same moment, the 32-bit prefix's start-up never finished (the cause was not found),
# and every test of the shared prefix waited out Wine's five minutes for it.
set_tests_properties(wine_prefix64 PROPERTIES FIXTURES_SETUP wine64 FIXTURES_REQUIRED wine
                     TIMEOUT 600 ENVIRONMENT "${TARVIK_TEST_ENV}")
add_test(NAME wine_shutdown64 COMMAND sh -c "WINEPREFIX=${wineprefix64} wineserver -k || true")
set_tests_properties(wine_shutdown64 PROPERTIES FIXTURES_CLEANUP wine64)

function(tarvik_wow64_test name target)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tools/in-netns ${CMAKE_SOURCE_DIR}/tools/wine-run
                   $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine64 TIMEOUT 1200
                       ENVIRONMENT "${TARVIK_TEST_ENV};WINEPREFIX=${wineprefix64};TARVIK_WINE_ARCH=win64")
endfunction()

tarvik_wow64_test(test_host_facts_wow64 test_host_facts)
# Program Files of a 32-bit program on 64-bit Windows is "Program Files (x86)".
add_test(NAME test_host_facts_free_space_wow64
         COMMAND ${CMAKE_SOURCE_DIR}/tools/in-netns sh -c ${with_small_drive_d}
                 free-space ${CMAKE_SOURCE_DIR}/tools/wine-run $<TARGET_FILE:test_host_facts_free_space>)
set_tests_properties(test_host_facts_free_space_wow64 PROPERTIES FIXTURES_REQUIRED wine64
                     TIMEOUT 600
                     ENVIRONMENT "${TARVIK_TEST_ENV};WINEPREFIX=${wineprefix64};TARVIK_WINE_ARCH=win64")
tarvik_wow64_test(test_identifiers_wow64 test_identifiers)
tarvik_wow64_test(test_logged_on_user_wow64 test_logged_on_user)
tarvik_wow64_test(test_system_library_wow64 test_system_library)
tarvik_wow64_test(test_installer_run_wow64 test_installer_run ${installer_run_cases})
tarvik_wow64_test(test_installer_pings_wow64 test_installer_pings
                  "${installer_ping_cases},error text left by the setup program goes into both end pings*,the updater's values come from the 32-bit registry view*")
set_property(TEST test_installer_pings_wow64 test_installer_run_wow64
             APPEND PROPERTY ENVIRONMENT TARVIK_NETNS_STATS=1)
set_property(TEST test_installer_pings_wow64 APPEND PROPERTY ENVIRONMENT TARVIK_NETNS_DRIVE_D=8m)
