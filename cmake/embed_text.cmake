# cmake -DINPUT=file -DOUTPUT=file.cc -DHEADER=path.h -DNAMESPACE=ns -DFUNCTION=name -P embed_text.cmake
#
# Writes OUTPUT, a C++ source file that includes HEADER and defines
# `std::string_view NAMESPACE::FUNCTION()` returning the text of INPUT, so that a text file is
# compiled into the program. The text goes in as one raw string literal.
file(READ "${INPUT}" text)
set(end ")embed\"")
string(FIND "${text}" "${end}" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains ${end}, which would end the string literal early")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated from ${source} by embed_text.cmake.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  return R\"embed(${text}${end};\n"
  "}\n\n"
  "}  // namespace ${NAMESPACE}\n")
