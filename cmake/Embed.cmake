# ormi_embed(<out_var> NAMESPACE <ns> SYMBOL <name> FILE <path>)
# Generates a C++ source that defines `const std::string_view <ns>::<name>` holding
# the file's bytes, regenerated whenever the file changes.
function(ormi_embed out_var)
  cmake_parse_arguments(E "" "NAMESPACE;SYMBOL;FILE" "" ${ARGN})
  get_filename_component(_abs ${E_FILE} ABSOLUTE)
  set(_out ${CMAKE_BINARY_DIR}/generated/embed/${E_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${_abs} -DOUT=${_out} -DNS=${E_NAMESPACE} -DSYM=${E_SYMBOL}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${_abs} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${_out} PARENT_SCOPE)
endfunction()
