# The collector on PostgreSQL while the database is stopped under load and started
# again: a private PostgreSQL, the real binary on 127.0.0.1, raw HTTP, the table read
# back with psql (Python's standard library only).
add_test(NAME test_collector_postgres_outage
         COMMAND python3 ${CMAKE_SOURCE_DIR}/collector/tests/postgres_outage_test.py
                 ${CMAKE_BINARY_DIR}/collector/tarvik-collector)
set_tests_properties(test_collector_postgres_outage PROPERTIES TIMEOUT 180)
