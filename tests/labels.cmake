# Read by ctest after the GoogleTest suites' tests are listed (each suite
# leaves its names in <target>_TESTS): labels `dos` for the tests that run a
# .COM program (under dosrun, or dosrun's own tests), `host` for the rest,
# so `ctest -L host` is the host suite and `ctest -L dos` the DOS cases
# (`-L emulator`, set where the boots are added, is neither).
#
# A test runs a .COM when its name says Dos, or when it runs both builds in
# one test, as these do; found by running the suite without the dosrun
# binary: every test that failed is `dos`, every `host` one passed.
set(both_builds_in_one_test
  "^e2e/Notebook/BadMachineFiles\\."
  "^e2e/Notebook/PulledPlug\\."
  "^e2e/NotebookCommit\\."
  "^e2e/NotebookFiles\\.SecondRunOnAHeldMachineFile"
  "^e2e/OnATerminal\\.TheLiveView")
# The longest DOS cases, first in line when ctest -j runs them side by side
# in a fresh build; the other tests keep no cost of their own, so ctest's
# record of their past runs orders them.
set(long_dos_cases
  "SilentSecondEc\\.NeverPassesForSuccess/FlashStuckOnDos$"
  "AStuckKeyboardController.*/Dos$"
  "ElevenFailures.*/Dos$"
  "ElevenBadAttemptsOnDos$"
  "NeverVerifiedOnDos$"
  "FlashSilentOnDos$"
  "Lockstep\\..*/Zornavex(WaitsOnAStuckKeyboardController|RetriesABadAttempt|Flashes128KiB)$")

get_cmake_property(variables VARIABLES)
foreach(variable ${variables})
  if(NOT variable MATCHES "_test_TESTS$")
    continue()
  endif()
  foreach(name ${${variable}})
    set(label host)
    if(name MATCHES "^dosrun/|Dos|_on_dos")
      set(label dos)
    endif()
    foreach(pattern ${both_builds_in_one_test})
      if(name MATCHES "${pattern}")
        set(label dos)
      endif()
    endforeach()
    set_tests_properties("${name}" PROPERTIES LABELS ${label})
    foreach(pattern ${long_dos_cases})
      if(name MATCHES "${pattern}")
        set_tests_properties("${name}" PROPERTIES COST 15)
      endif()
    endforeach()
  endforeach()
endforeach()
