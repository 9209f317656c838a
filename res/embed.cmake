# Writes the bytes of INPUT as the C++ array the program's resources link.
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
file(WRITE ${OUTPUT}
"#include <cstddef>\n\nnamespace res_data {\nextern const unsigned char kMainIconPng[] = {\n    ${body}\n};\nextern const size_t kMainIconPngSize = ${size};\n} // namespace res_data\n")
