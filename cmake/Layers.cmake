# The layers of src/: platform < config < updates, bridge, desktop < shell < lib.
#
# A library sees the headers of its own source folder and of the libraries it
# links, and no others, so an include that runs the wrong way does not compile.
# Each folder <f> of src/ gets an include root <build>/include/<f> that holds a
# single link, <f> -> src/<f>: "<f>/x.hpp" resolves through it and nothing
# else under src/ does. The libraries of a folder carry its root as a usage
# requirement; dependents inherit exactly their dependencies' folders.

# folder_include_root(<out_var> <folder>): the include root of src/<folder>, made once.
# A subfolder with a root of its own (platform/core) gets <build>/include/platform_core,
# holding platform/core -> src/platform/core and nothing else of src/platform.
function(folder_include_root out_var folder)
  string(REPLACE "/" "_" _name ${folder})
  set(_root ${CMAKE_BINARY_DIR}/include/${_name})
  if(NOT IS_SYMLINK ${_root}/${folder})
    get_filename_component(_parent ${_root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${_root}/${folder} SYMBOLIC)
  endif()
  set(${out_var} ${_root} PARENT_SCOPE)
endfunction()

# folder_headers(<target> [FOLDER <folder>]): <target> sees, and shows its
# dependents, the headers of its source folder (by default the top folder of
# src/ that the current CMakeLists.txt sits in; FOLDER names a subfolder with a
# root of its own, as platform/core). Executables and modules keep them to
# themselves.
function(folder_headers target)
  cmake_parse_arguments(H "" "FOLDER" "" ${ARGN})
  if(NOT H_FOLDER)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" H_FOLDER "${_rel}")
  endif()
  folder_include_root(_root ${H_FOLDER})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set(_scope INTERFACE)
  elseif(_type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$")
    set(_scope PUBLIC)
  else()
    set(_scope PRIVATE)
  endif()
  target_include_directories(${target} ${_scope} ${_root})
  set_property(TARGET ${target} PROPERTY FOLDER_INCLUDE_ROOT ${_root})
endfunction()
