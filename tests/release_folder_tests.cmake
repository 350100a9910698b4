# The release folder of tools/make-release, used from a copy far from the source tree
# with every compiler, linker and CMake on the PATH failing: pack, sign, stamp,
# inspect, and try under Wine (its own namespace and private prefix copy, as the
# demo's). make-release brings the stub and the try helper up to date itself.
add_test(NAME test_release_folder
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/release_folder_tests.py
                 --build ${CMAKE_BINARY_DIR})
set_tests_properties(test_release_folder PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900
                     ENVIRONMENT "${TARVIK_TEST_ENV}")
