# Real full disks during the extraction (test_full_disk.cpp): installers whose payload
# holds the two programs and one big file, stored, compressed and decoded ahead (3 MB
# of content), and compressed beyond what is decoded ahead (9 MB), run with %TEMP% on
# a drive D: of the test's own that the test fills to a chosen level before each run.
set(full_disk_dir ${CMAKE_CURRENT_BINARY_DIR}/full-disk)
add_custom_command(
  OUTPUT ${full_disk_dir}/big.bin ${full_disk_dir}/large.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${full_disk_dir}
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/make_pattern_file.py ${full_disk_dir}/big.bin 3000000
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/make_pattern_file.py ${full_disk_dir}/large.bin 9000000
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_pattern_file.py
  COMMENT "Making the big files of the full-disk installers"
  VERBATIM)
add_custom_target(full_disk_content DEPENDS ${full_disk_dir}/big.bin ${full_disk_dir}/large.bin)

foreach(size big large)
  set(manifest ${full_disk_dir}/${size}.manifest)
  file(GENERATE OUTPUT ${manifest}
       CONTENT ".\\TarvikUpdater.exe\t$<TARGET_FILE:fake_program>\n2.4.1739.5352\\TarvikUpdaterSetup.exe\t$<TARGET_FILE:fake_program>\n2.4.1739.5352\\${size}.bin\t${full_disk_dir}/${size}.bin\n")
  set(depends DEPENDS fake_program full_disk_content)
  if(size STREQUAL big)
    tarvik_installer(full_disk_big MANIFEST ${manifest} ${depends})
  endif()
  tarvik_installer(full_disk_${size}_compressed MANIFEST ${manifest} COMPRESS ${depends})
endforeach()

tarvik_stats_test(test_full_disk test_full_disk.cpp)
add_dependencies(test_full_disk full_disk_big full_disk_big_compressed full_disk_large_compressed)
# Room for the largest payload with a margin; nothing else writes to it.
set_property(TEST test_full_disk APPEND PROPERTY ENVIRONMENT TARVIK_NETNS_DRIVE_D=16m)
