# Reads cmake/layers.txt, the one written order of the source folders (bottom
# first), which scripts/check-includes.sh reads too.
#   halyx_read_layers(<layers-var>)
# sets <layers-var> to the folders in order (the second word of a line, the
# outside headers a folder alone may include, is the include check's).
function(halyx_read_layers layers_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/layers.txt lines)
  set(layers "")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(GET words 0 folder)
    list(APPEND layers ${folder})
  endforeach()
  set(${layers_var} ${layers} PARENT_SCOPE)
endfunction()

# The library of a folder: halyx_<folder> with "/" as "_" (gateway/ssh: halyx_gateway_ssh).
function(halyx_layer_target out folder)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} halyx_${name} PARENT_SCOPE)
endfunction()
