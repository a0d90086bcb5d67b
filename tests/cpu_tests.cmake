# Read by ctest after the discovered tests: those that need the CPU (to
# compute, or to outrun a real-time bound) take more than one of ctest's
# slots, so that four tests to a core (scripts/lib.sh, ctest_wide) never
# starve them.
foreach(entry
    "SendCommand.Rtl433DecodesEveryFrame=2" # rtl_433 decoding every train
    "Faults.TwoHundredCommandsAtOnce=2"     # two hundred processes at once
    "WebApi.FloodIsRefused=2")              # its requests must outrun a real-time rate
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 slots)
  set_tests_properties(${name} PROPERTIES PROCESSORS ${slots})
endforeach()
