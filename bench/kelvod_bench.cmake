# The driver starts the programs themselves: Kelvod, and Ombrix as the sensors.
if(TARGET Kelvod AND TARGET Ombrix)
  target_compile_definitions(${bench} PRIVATE KELVOD_EXE="$<TARGET_FILE:Kelvod>"
    OMBRIX_EXE="$<TARGET_FILE:Ombrix>")
  add_dependencies(${bench} Kelvod Ombrix)
endif()
