# installer-info against hostile and signed images, and a release pipeline that gates on its JSON.
# Signs with a throw-away key (openssl, osslsigncode), packs the payload the build's
# installers carry and makes the hostile images itself; each tool runs on those under
# a memory and a time limit.
if(TARVIK_PAYLOAD_DIR)
  set(installer_info_payload ${TARVIK_PAYLOAD_DIR})
else()
  set(installer_info_payload ${CMAKE_BINARY_DIR}/demo-payload)
endif()
add_test(NAME test_installer_info_tool
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/installer_info_tests.py
                 --stub $<TARGET_FILE:TarvikStub>
                 --packed $<TARGET_PROPERTY:TarvikBootstrap,TARVIK_IMAGE>
                 --compressed $<TARGET_PROPERTY:TarvikBootstrap_compressed,TARVIK_IMAGE>
                 --payload ${installer_info_payload})
set_tests_properties(test_installer_info_tool PROPERTIES TIMEOUT 600)
