# Builds one layer case and checks the outcome: EXPECT=compiles, or
# EXPECT=refused, where the build fails because HEADER is not found (and for
# no other reason). With REASON instead of HEADER, a refused build must print
# REASON (a static assertion's message, say).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT DEFINED REASON)
  set(REASON "${HEADER}: No such file or directory")
endif()
string(FIND "${out}" "${REASON}" missing)
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be found from ${TARGET}:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} should be refused (${REASON}), but it compiled")
elseif(missing EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed for another reason than \"${REASON}\":\n${out}")
endif()
