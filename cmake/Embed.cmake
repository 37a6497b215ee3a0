# Embeds files into a target as read-only data, without turning them into C arrays: the assembler
# includes the bytes directly, which keeps a multi-megabyte font cheap to build.
#
# embed_files(<target> <symbol-prefix> <name>=<absolute path> ...)
# generates, for the target, a header "<symbol-prefix>.h" declaring
#   struct EmbeddedFile { const char* name; const unsigned char* begin; const unsigned char* end; };
#   extern const EmbeddedFile <prefix>_files[]; extern const std::size_t <prefix>_count;
# with the entries sorted by name.
# Writes only when the text changed, so reconfiguring does not rebuild what embeds it.
function(_embed_write path text)
  file(WRITE "${path}.tmp" "${text}")
  configure_file("${path}.tmp" "${path}" COPYONLY)
  file(REMOVE "${path}.tmp")
endfunction()

function(embed_files target prefix)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded/${prefix}")
  file(MAKE_DIRECTORY "${out_dir}")
  # Sort by name alone (byte order, as the lookup bisects), not by the whole "name=path" text.
  set(names "")
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    list(APPEND names "${name}")
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 _embed_path_${name})
  endforeach()
  list(SORT names)
  set(asm "    .section .rodata.${prefix},\"a\",@progbits\n")
  set(decls "")
  set(rows "")
  set(deps "")
  set(index 0)
  foreach(name IN LISTS names)
    set(path "${_embed_path_${name}}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "embed_files: ${path} (for ${name}) does not exist")
    endif()
    set(sym "${prefix}_${index}")
    string(APPEND asm "    .balign 16\n    .global ${sym}_begin\n${sym}_begin:\n    .incbin \"${path}\"\n"
                      "    .global ${sym}_end\n${sym}_end:\n    .byte 0\n")
    string(APPEND decls "extern \"C\" const unsigned char ${sym}_begin[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
    string(APPEND rows "    {\"${name}\", ${sym}_begin, ${sym}_end},\n")
    list(APPEND deps "${path}")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  _embed_write("${out_dir}/${prefix}.S" "${asm}")
  _embed_write("${out_dir}/${prefix}.h"
"#pragma once
#include <cstddef>
#include \"embedded_file.h\"
extern const EmbeddedFile ${prefix}_files[];
extern const std::size_t ${prefix}_count;
")
  _embed_write("${out_dir}/${prefix}.cpp"
"#include \"${prefix}.h\"
${decls}
const EmbeddedFile ${prefix}_files[] = {
${rows}};
const std::size_t ${prefix}_count = ${index};
")
  if(NOT EXISTS "${CMAKE_BINARY_DIR}/embedded/embedded_file.h")
    file(WRITE "${CMAKE_BINARY_DIR}/embedded/embedded_file.h"
"#pragma once
// One file built into the program: its name and its bytes. The byte after end is a 0, so text files
// can also be handed to APIs that want a terminated string.
struct EmbeddedFile {
    const char* name;
    const unsigned char* begin;
    const unsigned char* end;
};
")
  endif()
  set_source_files_properties("${out_dir}/${prefix}.S" PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE "${out_dir}/${prefix}.S" "${out_dir}/${prefix}.cpp")
  # The table's header is the target's own business; the record type is shared (assets.h names it).
  target_include_directories(${target} PRIVATE "${out_dir}" PUBLIC "${CMAKE_BINARY_DIR}/embedded")
endfunction()

# embed_folder(<target> <symbol-prefix> <folder> <glob> [<name>=<absolute path> ...])
# Embeds every file of the folder matching the glob, named by its path relative to the folder, plus
# any extra name=path pairs.
function(embed_folder target prefix folder glob)
  file(GLOB_RECURSE _files RELATIVE "${folder}" CONFIGURE_DEPENDS "${folder}/${glob}")
  set(_pairs ${ARGN})
  foreach(_file IN LISTS _files)
    list(APPEND _pairs "${_file}=${folder}/${_file}")
  endforeach()
  embed_files(${target} ${prefix} ${_pairs})
endfunction()
