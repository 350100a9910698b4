# The statistics collector: a native program, tested natively (no Wine).
add_test(NAME test_collector_units COMMAND ${CMAKE_BINARY_DIR}/collector/collector_tests)
set_tests_properties(test_collector_units PROPERTIES TIMEOUT 300)
include(${CMAKE_CURRENT_SOURCE_DIR}/collector_server_tests.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/collector_store_tests.cmake OPTIONAL)
