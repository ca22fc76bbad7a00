# Writes the registry's Lua scripts into one C++ source, as string constants named after their
# files (register.lua -> kRegister), so that the scripts are edited as Lua and shipped inside
# the relay. Run by the build: cmake -DOUT=<file.cpp> -DDIR=<lua dir> -DNAMES=<a,b> -P embed_lua.cmake
set(body "// Generated from src/cluster/lua/*.lua by embed_lua.cmake; edit those files instead.\n")
string(APPEND body "#include \"cluster/scripts.hpp\"\n\nnamespace cluster::scripts {\n")
string(REPLACE "," ";" names "${NAMES}")
foreach(name IN LISTS names)
  set(path ${DIR}/${name}.lua)
  string(SUBSTRING ${name} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${name} 1 -1 rest)
  file(READ ${path} text)
  # Whole-line comments stay in the files: every EVAL sends the text again.
  string(REGEX REPLACE "(^|\n)--[^\n]*" "" text "${text}")
  if(text MATCHES "\\)lua\"")
    message(FATAL_ERROR "${path} holds the raw string's end marker )lua\"")
  endif()
  string(APPEND body "extern const std::string_view k${first}${rest} = R\"lua(${text})lua\";\n")
endforeach()
string(APPEND body "}  // namespace cluster::scripts\n")
# Written only when it changed, so that an unchanged script rebuilds nothing.
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
