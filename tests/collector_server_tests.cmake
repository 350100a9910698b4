# The collector's serve command end to end: the real binary on 127.0.0.1, raw HTTP,
# the SQLite file read back (Python's standard library only).
add_test(NAME test_collector_serve
         COMMAND python3 ${CMAKE_SOURCE_DIR}/collector/tests/serve_tests.py
                 ${CMAKE_BINARY_DIR}/collector/tarvik-collector)
set_tests_properties(test_collector_serve PROPERTIES TIMEOUT 180)
