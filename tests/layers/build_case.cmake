# Builds one layer case and checks the outcome: EXPECT=compiles, or
# EXPECT=refused, where the build fails because HEADER is not found (and for
# no other reason).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "${HEADER}: No such file or directory" missing)
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be found from ${TARGET}:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "${HEADER} should not be found from ${TARGET}, but it compiled")
elseif(missing EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed for another reason than a missing ${HEADER}:\n${out}")
endif()
