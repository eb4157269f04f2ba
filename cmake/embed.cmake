# parlivox_embed(<library> <function> <pattern>...)
#
# Compiles the matching files of the library's folder into it, behind
#   std::string_view parlivox::<function>(std::string_view name)
# The files of a subfolder are joined in name order: "console/*.js" becomes "console.js".
function(parlivox_embed library function)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${library})
  list(TRANSFORM ARGN PREPEND ${folder}/ OUTPUT_VARIABLE patterns)
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${patterns})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${library}_embedded.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files.cmake)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} "-DFILES=${files}" -DFUNCTION=${function} -DOUTPUT=${output} -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Embedding ${library}"
    VERBATIM)
  target_sources(${library} PRIVATE ${output})
endfunction()
