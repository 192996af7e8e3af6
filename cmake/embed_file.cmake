# Script mode: turns the file IN into a C++ source OUT defining NS::SYM.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX REPLACE "(('[^']*',){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT}
"// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace ${NS} {\nnamespace {\nconstexpr char data[${_size} + 1] = {\n${_bytes}'\\0'};\n}\nextern const std::string_view ${SYM};\nconst std::string_view ${SYM}{data, ${_size}};\n}\n")
