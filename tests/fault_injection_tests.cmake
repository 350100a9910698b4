# Fault injection: the installer with a module that makes chosen calls fail
# (support/fault_injection.cpp, docs/fault-injection.md), packed with the demo
# payload in both forms, and the test that runs it once per injection point.
tarvik_stub(fault_stub ${CMAKE_CURRENT_SOURCE_DIR}/support/fault_injection.cpp)
if(TARVIK_PAYLOAD_DIR)
  set(fault_payload ${TARVIK_PAYLOAD_DIR})
  set(fault_payload_depends "")
else()
  set(fault_payload ${CMAKE_BINARY_DIR}/demo-payload)
  set(fault_payload_depends demo_payload ${CMAKE_BINARY_DIR}/demo-payload.stamp)
endif()
tarvik_installer(fault_installer PAYLOAD_DIR ${fault_payload} STUB fault_stub
                 DEPENDS ${fault_payload_depends})
tarvik_installer(fault_installer_compressed PAYLOAD_DIR ${fault_payload} STUB fault_stub
                 COMPRESS DEPENDS ${fault_payload_depends})
tarvik_stats_test(test_fault_injection test_fault_injection.cpp)
add_dependencies(test_fault_injection fault_installer fault_installer_compressed fake_program)
set_tests_properties(test_fault_injection PROPERTIES TIMEOUT 1200)
