# What the freestanding builds (the DOS and the UEFI programs) share: their
# byte and string functions, the compiling of a source into an object of
# their own and the disk image a technician carries.
set(FREESTANDING_LIBC ${CMAKE_SOURCE_DIR}/platform/freestanding/libc.cpp)
# Its loops must stay loops: the compiler would make them calls to themselves.
set(FREESTANDING_LIBC_FLAGS -fno-builtin -fno-tree-loop-distribute-patterns)
find_program(MFORMAT mformat)
find_program(MCOPY mcopy)

# freestanding_objects(OUT_VAR LABEL label DIR dir CXX compiler FLAGS flags...
#                      [OTHER_FLAGS flags...] [BACKEND folder BACKEND_FLAGS flags...]
#                      SOURCES sources...)
# Compiles each source into DIR/obj; the objects' paths go into OUT_VAR. A
# core source sees what its layer sees on the host; the C library takes its
# own flags, every other source OTHER_FLAGS, and the sources of the BACKEND
# folder BACKEND_FLAGS besides.
function(freestanding_objects out_var)
  cmake_parse_arguments(F "" "LABEL;DIR;CXX;BACKEND" "FLAGS;OTHER_FLAGS;BACKEND_FLAGS;SOURCES" ${ARGN})
  file(MAKE_DIRECTORY ${F_DIR}/obj)
  set(objects)
  foreach(source ${F_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" name ${rel})
    set(object ${F_DIR}/obj/${name}.o)
    source_include_flags(${source} includes)
    set(flags ${F_FLAGS} ${includes})
    if(F_BACKEND AND rel MATCHES "^${F_BACKEND}/")
      list(APPEND flags ${F_BACKEND_FLAGS})
    endif()
    if(source STREQUAL FREESTANDING_LIBC)
      list(APPEND flags ${FREESTANDING_LIBC_FLAGS})
    else()
      list(APPEND flags ${F_OTHER_FLAGS})
    endif()
    # Two programs share an object: its rule is made once.
    get_property(made GLOBAL PROPERTY FREESTANDING_MADE_${object})
    if(NOT made)
      add_custom_command(OUTPUT ${object}
        COMMAND ${F_CXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
        DEPENDS ${source}
        DEPFILE ${object}.d
        COMMENT "${F_LABEL}: compiling ${rel}"
        VERBATIM)
      set_property(GLOBAL PROPERTY FREESTANDING_MADE_${object} TRUE)
    endif()
    list(APPEND objects ${object})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# freestanding_disk(OUT_VAR LABEL label IMAGE image FILES file...)
# A 1.44 MB FAT image of the files (each FILE, or FILE::NAME for another name
# on the disk); its path goes into OUT_VAR, empty without mtools.
function(freestanding_disk out_var)
  cmake_parse_arguments(F "" "LABEL;IMAGE" "FILES" ${ARGN})
  if(NOT MFORMAT OR NOT MCOPY)
    message(WARNING "mtools not found: no ${F_LABEL} disk image")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(copies)
  set(depends)
  foreach(entry ${F_FILES})
    string(FIND ${entry} "::" at)
    if(at LESS 0)
      set(file ${entry})
      set(target ::)
    else()
      string(SUBSTRING ${entry} 0 ${at} file)
      string(SUBSTRING ${entry} ${at} -1 target)
    endif()
    list(APPEND copies COMMAND ${MCOPY} -i ${F_IMAGE} ${file} ${target})
    list(APPEND depends ${file})
  endforeach()
  get_filename_component(name ${F_IMAGE} NAME)
  add_custom_command(OUTPUT ${F_IMAGE}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${F_IMAGE}
    COMMAND ${MFORMAT} -C -f 1440 -v ECFLASH -i ${F_IMAGE} ::
    ${copies}
    DEPENDS ${depends}
    COMMENT "${F_LABEL}: writing the disk image ${name}"
    VERBATIM)
  set(${out_var} ${F_IMAGE} PARENT_SCOPE)
endfunction()
