# Data files compiled into a library as byte arrays, found by file name through FindEmbeddedFile
# (drivers/heat/EmbeddedFiles.h).
#   orvik_embed_files(<target> <file>...)   adds the generated source to <target>
# Run as a script (cmake -DOUTPUT=... -DFILES=a;b -P EmbedFiles.cmake) it writes that source.
if(CMAKE_SCRIPT_MODE_FILE)
  set(body "// Generated from the data files; do not edit.\n#include \"drivers/heat/EmbeddedFiles.h\"\n\nnamespace orvik {\nnamespace {\n")
  set(table "")
  set(n 0)
  string(REPLACE "|" ";" FILES "${FILES}")
  foreach(file IN LISTS FILES)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" length)
    math(EXPR size "${length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    get_filename_component(name "${file}" NAME)
    string(APPEND body "constexpr char kFile${n}[] = {${bytes} 0};\n")
    string(APPEND table "    {\"${name}\", std::string_view(kFile${n}, ${size})},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  string(APPEND body "struct TEntry {\n    std::string_view Name, Data;\n};\nconstexpr TEntry kFiles[] = {\n${table}    {{}, {}}};\n}  // namespace\n\n")
  string(APPEND body "std::optional<std::string_view> FindEmbeddedFile(std::string_view name) {\n    for (const TEntry& entry : kFiles)\n        if (!entry.Name.empty() && entry.Name == name) return entry.Data;\n    return std::nullopt;\n}\n\n}  // namespace orvik\n")
  file(WRITE "${OUTPUT}.tmp" "${body}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(ORVIK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
function(orvik_embed_files target)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(paths "")
  foreach(file IN LISTS ARGN)
    get_filename_component(path "${file}" ABSOLUTE)
    list(APPEND paths "${path}")
  endforeach()
  # A list's semicolons do not survive the command line of a custom command; "|" joins the files.
  string(REPLACE ";" "|" files "${paths}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DFILES=${files}" -P ${ORVIK_EMBED_SCRIPT}
    DEPENDS ${paths} ${ORVIK_EMBED_SCRIPT}
    COMMENT "Embedding data files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
