# Compiles a data file into a library as a byte array behind one function returning it:
#
#   vesk_embed_file(<target> <file> <namespace> <function>)
#
# adds a generated source to <target> that defines `std::string_view <namespace>::<function>()`
# with the file's bytes. The source is regenerated whenever the file changes. The library
# declares the function itself in one of its headers.
#
# Run as a script (cmake -DIN=... -DOUT=... -DNAMESPACE=... -DFUNCTION=... -P VeskEmbed.cmake)
# it writes the generated source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Sixteen bytes to a line, each written as 0xNN.
  string(REPEAT "[0-9a-f]" 32 sixteen_bytes)
  string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(name "${IN}" NAME)
  file(WRITE "${OUT}.new"
    "// Generated from ${name} by cmake/VeskEmbed.cmake; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace {\n"
    "// The file's bytes and a final 0, so that an empty file still gives an array.\n"
    "const unsigned char kBytes[] = {\n${bytes}0};\n"
    "}  // namespace\n\n"
    "namespace ${NAMESPACE} {\n"
    "std::string_view ${FUNCTION}() {\n"
    "  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});\n"
    "}\n"
    "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.new")
  return()
endif()

set(VESK_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(vesk_embed_file target file namespace function)
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" stem)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}_${stem}.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${file}" "-DOUT=${out}" "-DNAMESPACE=${namespace}"
            "-DFUNCTION=${function}" -P "${VESK_EMBED_SCRIPT}"
    DEPENDS "${file}" "${VESK_EMBED_SCRIPT}"
    COMMENT "Embedding ${name} in ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
