# The fake sound card: an ALSA external I/O plugin that test configurations
# load with pcm_type.fakecard { lib "<path>" }. Never installed.
add_library(fakecard MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fake_card.c)
set_target_properties(fakecard PROPERTIES
  PREFIX "lib" OUTPUT_NAME "asound_module_pcm_fakecard" C_STANDARD 11)
target_compile_definitions(fakecard PRIVATE PIC _GNU_SOURCE)
target_include_directories(fakecard PRIVATE ${ALSA_INCLUDE_DIRS})
target_link_libraries(fakecard PRIVATE ${ALSA_LIBRARIES} m)
target_compile_options(fakecard PRIVATE -Wall -Wextra)
target_compile_definitions(test_support PUBLIC FAKE_CARD_LIBRARY="$<TARGET_FILE:fakecard>")
add_dependencies(test_support fakecard)

# The built binary on the free-running card: configuration, xruns, free space, faults.
add_executable(fake_card_tests fake_card_test.cpp)
target_link_libraries(fake_card_tests PRIVATE test_support GTest::gtest_main)
target_compile_options(fake_card_tests PRIVATE -Wall -Wextra)
# The plug-layer case runs on the paced card (the plug layer takes a free-running
# capture for an over-run), so the machine's load can put an RX in it: it is
# "paced" too, run one at a time by scripts/run-paced-tests, not among the rest.
set(FAKE_CARD_PACED_CASES "FakeCardConfiguration.AccessOtherThanNonInterleavedGoesThroughThePlugLayer")
gtest_discover_tests(fake_card_tests TEST_FILTER "-${FAKE_CARD_PACED_CASES}"
  PROPERTIES TIMEOUT 300)
gtest_discover_tests(fake_card_tests TEST_FILTER "${FAKE_CARD_PACED_CASES}"
  TEST_LIST fake_card_paced_tests PROPERTIES TIMEOUT 240 LABELS paced RUN_SERIAL TRUE)

# Real-time runs on the paced card, a minute at most each: label "paced",
# left out of scripts/run-tests and run by scripts/run-paced-tests.
add_executable(paced_tests paced_test.cpp)
target_link_libraries(paced_tests PRIVATE test_support GTest::gtest_main)
gtest_discover_tests(paced_tests PROPERTIES TIMEOUT 240 LABELS paced RUN_SERIAL TRUE)

# Two clocks: capture and playback on two paced cards whose crystals differ.
# The one-clock run and the cards' own clocks are "paced" like the rest; the runs
# on two clocks also "drift" (ctest -L drift); the two-minute run at 20 ppm and
# the ten-minute one also "slow", which scripts/run-paced-tests leaves out.
add_executable(drift_tests drift_test.cpp)
target_link_libraries(drift_tests PRIVATE test_support GTest::gtest_main ${ALSA_LIBRARIES})
target_include_directories(drift_tests PRIVATE ${ALSA_INCLUDE_DIRS})
target_compile_options(drift_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(drift_tests TEST_FILTER "drift_card_clock/*:drift_one_clock/*"
  PROPERTIES TIMEOUT 240 LABELS paced RUN_SERIAL TRUE)
gtest_discover_tests(drift_tests TEST_FILTER "drift_two_clocks/*" TEST_LIST drift_two_clock_tests
  PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
gtest_discover_tests(drift_tests TEST_FILTER "slow_two_clocks/*" TEST_LIST drift_slow_tests
  PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
# Discovery passes properties on as one flat list, so a test cannot get two
# labels there; they are set after it, from the lists it leaves.
set(DRIFT_LABELS_FILE ${CMAKE_CURRENT_BINARY_DIR}/drift_labels.cmake)
file(WRITE ${DRIFT_LABELS_FILE}
  "if(drift_two_clock_tests)\n"
  "  set_tests_properties(\${drift_two_clock_tests} PROPERTIES LABELS \"paced;drift\")\n"
  "endif()\n"
  "if(drift_slow_tests)\n"
  "  set_tests_properties(\${drift_slow_tests} PROPERTIES LABELS \"paced;drift;slow\")\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${DRIFT_LABELS_FILE})
