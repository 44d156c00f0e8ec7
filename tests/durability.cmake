# The durability tests' full-disk case under Wine needs a small file system
# mounted before Wine starts (the test itself mounts one natively), and the
# cases of a folder that takes no new file need one closed before Wine
# starts, with the program bound by its permissions.
if(WIN32)
  add_test(NAME win_full_disk
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/durability/full-disk-under-wine ${CMAKE_SOURCE_DIR}/cmake/wine-run
            $<TARGET_FILE:veska_tests>)
  set_tests_properties(win_full_disk PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  add_test(NAME win_closed_folder
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/durability/closed-folder-under-wine ${CMAKE_SOURCE_DIR}/cmake/wine-run
            $<TARGET_FILE:veska_tests>)
  set_tests_properties(win_closed_folder PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
