# cmake -DINPUT=file.py -DOUTPUT=file.h -DNAME=symbol -P embed_source.cmake
# Writes a header holding INPUT's text as the constant NAME (a raw string
# literal), for the module to compile when it is imported.
file(READ "${INPUT}" text)
string(FIND "${text}" ")PY\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the literal's end marker )PY\"")
endif()
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated from ${source_name} by embed_source.cmake; edit that file.\n"
  "#pragma once\n"
  "inline constexpr char ${NAME}[] = R\"PY(${text})PY\";\n")
