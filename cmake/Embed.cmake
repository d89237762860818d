# embed_files(<target> <header> NAMESPACE <ns> NAME <name> FILES <file>...
#             [JOINED] [LINES] [MUST_CONTAIN <text>] [DEPENDS <file>...])
#
# Makes <header> (a relative path is taken under embedded/<target>/ in the
# binary folder, which <target> then has on its include path) at build time
# and adds it to <target>: the files' bytes as constants in namespace <ns>, so
# that scripts, pages, images and certificates stay real files in the tree.
#   by default   <ns>::<name>: std::array of {file name, bytes} (a std::pair of
#                std::string_view, the name without its folder), in the order given;
#   JOINED       <ns>::<name>: one std::string_view, the files one after another.
# Both are constexpr, so the code that includes the header can check them when
# it is compiled.
#   LINES         a file that does not end with a newline is given one;
#   MUST_CONTAIN  a file that does not hold this text stops the build;
#   DEPENDS       further files whose change makes the header again.
# The header is only rewritten when its text changed: unchanged files rebuild nothing.
function(embed_files target header)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files.cmake)
  cmake_parse_arguments(PARSE_ARGV 2 arg "JOINED;LINES" "NAMESPACE;NAME;MUST_CONTAIN" "FILES;DEPENDS")
  if(NOT arg_NAMESPACE OR NOT arg_NAME OR NOT arg_FILES)
    message(FATAL_ERROR "embed_files(${target} ${header}): NAMESPACE, NAME and FILES are required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "embed_files(${target} ${header}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT IS_ABSOLUTE "${header}")
    set(header ${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}/${header})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/embedded/${target})
  endif()
  set(form BY_NAME)
  if(arg_JOINED)
    set(form JOINED)
  endif()
  # The list travels as one argument: '|' cannot be mistaken for a list's ';' by a shell.
  string(REPLACE ";" "|" files "${arg_FILES}")
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${header} -DNAMESPACE=${arg_NAMESPACE} -DNAME=${arg_NAME}
            -DFORM=${form} -DLINES=${arg_LINES} "-DMUST_CONTAIN=${arg_MUST_CONTAIN}" "-DFILES=${files}"
            -P ${script}
    DEPENDS ${arg_FILES} ${arg_DEPENDS} ${script}
    COMMENT "Embedding ${arg_NAMESPACE}::${arg_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
endfunction()
