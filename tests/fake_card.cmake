# The fake sound card: an ALSA external I/O plugin that test configurations
# load with pcm_type.fakecard { lib "<path>" }. Never installed.
add_library(fakecard MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fake_card.c)
set_target_properties(fakecard PROPERTIES
  PREFIX "lib" OUTPUT_NAME "asound_module_pcm_fakecard" C_STANDARD 11)
target_compile_definitions(fakecard PRIVATE PIC _GNU_SOURCE)
target_include_directories(fakecard PRIVATE ${ALSA_INCLUDE_DIRS})
target_link_libraries(fakecard PRIVATE ${ALSA_LIBRARIES})
target_compile_options(fakecard PRIVATE -Wall -Wextra)
target_compile_definitions(test_support PUBLIC FAKE_CARD_LIBRARY="$<TARGET_FILE:fakecard>")
add_dependencies(test_support fakecard)

# The built binary on the free-running card: configuration, xruns, free space, faults.
add_executable(fake_card_tests fake_card_test.cpp)
target_link_libraries(fake_card_tests PRIVATE test_support GTest::gtest_main)
target_compile_options(fake_card_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(fake_card_tests PROPERTIES TIMEOUT 300)

# Real-time runs on the paced card, a minute at most each: label "paced",
# left out of scripts/run-tests and run by scripts/run-paced-tests.
add_executable(paced_tests paced_test.cpp)
target_link_libraries(paced_tests PRIVATE test_support GTest::gtest_main)
gtest_discover_tests(paced_tests PROPERTIES TIMEOUT 240 LABELS paced RUN_SERIAL TRUE)
