# The collector's stores and report: a private PostgreSQL started by the harness, the
# store's cases that need it, and the report command end to end on SQLite and PostgreSQL.
add_test(NAME test_collector_store
         COMMAND python3 ${CMAKE_SOURCE_DIR}/collector/tests/store_tests.py
                 --collector ${CMAKE_BINARY_DIR}/collector/tarvik-collector
                 --units ${CMAKE_BINARY_DIR}/collector/collector_tests)
set_tests_properties(test_collector_store PROPERTIES TIMEOUT 600)
