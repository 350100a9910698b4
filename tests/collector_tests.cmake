# The statistics collector: a native program, tested natively (no Wine).
add_test(NAME test_collector_units COMMAND ${CMAKE_BINARY_DIR}/collector/collector_tests)
set_tests_properties(test_collector_units PROPERTIES TIMEOUT 300)
include(${CMAKE_CURRENT_SOURCE_DIR}/collector_server_tests.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/collector_store_tests.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/collector_outage_tests.cmake OPTIONAL)
# The installer under Wine pings the real collector; the collector's report counts the run.
add_test(NAME test_collector_installer
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/collector_installer_test.py
                 --build ${CMAKE_BINARY_DIR})
set_tests_properties(test_collector_installer PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600
                     ENVIRONMENT "${TARVIK_TEST_ENV}")
# The dashboard in a real headless browser, in a network namespace of its own (loopback only).
add_test(NAME test_collector_dashboard
         COMMAND unshare --net -- sh -c "ip link set lo up && exec python3 \"$0\" --collector \"$1\""
                 ${CMAKE_CURRENT_SOURCE_DIR}/collector_dashboard_test.py
                 ${CMAKE_BINARY_DIR}/collector/tarvik-collector)
set_tests_properties(test_collector_dashboard PROPERTIES TIMEOUT 300)
