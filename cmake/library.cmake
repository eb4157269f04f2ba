# parlivox_library(<folder> [<dependency>...])
#
# Makes the sources of a folder a library of the same name. Its headers are included as "<folder>/<file>.h".
function(parlivox_library folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${folder} STATIC ${sources})
  target_include_directories(${folder} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${folder} PUBLIC ${ARGN})
endfunction()
