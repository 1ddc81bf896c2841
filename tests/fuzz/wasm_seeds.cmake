# cmake -DSUITE=... -DWAST2JSON=... -DOUT=... -P wasm_seeds.cmake
# The modules of the core test scripts, as a seed corpus.
file(GLOB scripts ${SUITE}/*.wast)
file(MAKE_DIRECTORY ${OUT}/json)
foreach(wast ${scripts})
  get_filename_component(stem ${wast} NAME_WE)
  execute_process(COMMAND ${WAST2JSON} ${wast} -o ${OUT}/json/${stem}.json RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
endforeach()
file(GLOB modules ${OUT}/json/*.wasm)
file(COPY ${modules} DESTINATION ${OUT}/seeds)
file(REMOVE_RECURSE ${OUT}/json)
file(TOUCH ${OUT}/seeds.stamp)
