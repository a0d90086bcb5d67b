# Read by ctest after the discovered tests: those that compute rather than
# wait take more than one of ctest's slots, so that running four tests to a
# core (scripts/lib.sh, ctest_wide) never starves them.
foreach(entry
    "SendCommand.Rtl433DecodesEveryFrame=2"
    "Faults.TwoHundredCommandsAtOnce=2"     # two hundred processes at once
    "WebApi.FloodIsRefused=2")              # its requests must outrun a real-time rate
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 slots)
  set_tests_properties(${name} PROPERTIES PROCESSORS ${slots})
endforeach()
