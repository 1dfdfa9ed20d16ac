# The DOS programs in a real DOS: FreeDOS booted in QEMU from the boot floppies
# in ../shared/dos beside the source tree (tests/qemu/). The FreeDOS boots
# run side by side inside one ctest entry (they mostly wait in the programs'
# real-time bounds, so they would hold a ctest -j slot each for little CPU);
# the stick, booted as a floppy and as a USB hard disk, is a second entry.
# Each is skipped, saying why, when the floppies are absent. The longest
# entries come first under ctest -j by their cost.
# ECFLASH_FREEDOS_DIR names another folder of the floppies (a worktree's).
set(ECFLASH_FREEDOS_DIR "${CMAKE_SOURCE_DIR}/../shared/dos" CACHE PATH "the FreeDOS boot floppies for the boots in QEMU")
find_program(QEMU_SYSTEM NAMES qemu-system-i386 qemu-system-x86_64)
if(QEMU_SYSTEM AND MCOPY)
  add_executable(qemu_test tests/qemu/freedos_test.cpp tests/qemu/qemu_pc.cpp)
  target_link_libraries(qemu_test PRIVATE run_support GTest::gtest_main)
  test_code(qemu_test)
  target_compile_definitions(qemu_test PRIVATE
    QEMU_BIN="${QEMU_SYSTEM}"
    MCOPY_BIN="${MCOPY}"
    ZORNAVEX_BIN="$<TARGET_FILE:zornavex>"
    DOSRUN_BIN="$<TARGET_FILE:dosrun>"
    DOS_BUILD_DIR="${DOS_DIR}"
    SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    FREEDOS_DIR="${ECFLASH_FREEDOS_DIR}")
  add_dependencies(qemu_test dos zornavex dosrun)
  add_test(NAME qemu/FreeDos COMMAND qemu_test --gtest_filter=FreeDos*)
  add_test(NAME qemu/Stick COMMAND qemu_test --gtest_filter=*/Stick.*)
  set_tests_properties(qemu/FreeDos qemu/Stick PROPERTIES LABELS emulator TIMEOUT 900
    SKIP_REGULAR_EXPRESSION "no FreeDOS boot floppies in")
  set_tests_properties(qemu/FreeDos PROPERTIES COST 150)
else()
  message(WARNING "qemu-system-x86 or mtools not found: the DOS programs are not tested under FreeDOS")
endif()
