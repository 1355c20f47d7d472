# The driver starts the programs themselves: Kelvod, and Ombrix as the sensors. Without
# them (NUV_APPS=OFF) the benchmark is left out of the default build.
if(TARGET Kelvod AND TARGET Ombrix)
  target_compile_definitions(${bench} PRIVATE KELVOD_EXE="$<TARGET_FILE:Kelvod>"
    OMBRIX_EXE="$<TARGET_FILE:Ombrix>")
  add_dependencies(${bench} Kelvod Ombrix)
else()
  set_target_properties(${bench} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
