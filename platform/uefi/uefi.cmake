# The UEFI build: the same core objects, the UEFI backend and gnu-efi's start,
# linked into x86-64 UEFI Shell applications with Debian's g++, binutils and
# gnu-efi. Built on every build into build/uefi/.
set(UEFI_DIR ${CMAKE_BINARY_DIR}/uefi)
find_path(GNU_EFI_INCLUDE efi.h PATHS /usr/include/efi NO_DEFAULT_PATH)
find_file(GNU_EFI_CRT0 crt0-efi-x86_64.o PATHS /usr/lib /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
find_file(GNU_EFI_LDS elf_x86_64_efi.lds PATHS /usr/lib /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
find_library(GNU_EFI_LIBRARY gnuefi PATHS /usr/lib /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
if(NOT GNU_EFI_INCLUDE OR NOT GNU_EFI_CRT0 OR NOT GNU_EFI_LDS OR NOT GNU_EFI_LIBRARY)
  message(FATAL_ERROR "gnu-efi not found (Debian: gnu-efi; scripts/setup.sh installs it)")
endif()
get_filename_component(GNU_EFI_LIBDIR ${GNU_EFI_LIBRARY} DIRECTORY)

# The core too needs -mno-red-zone: firmware interrupts share the stack.
set(UEFI_CXXFLAGS -std=c++20 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -fno-stack-check -fno-threadsafe-statics -fno-use-cxa-atexit
    -fcf-protection=none -fpic -fvisibility=hidden -mno-red-zone -fshort-wchar
    -Wall -Wextra -Werror)
# The UEFI headers for the backend only; efi_main is called the System V way, firmware calls go through ms_abi.
set(UEFI_BACKEND_FLAGS -DGNU_EFI_USE_MS_ABI -I${GNU_EFI_INCLUDE} -I${GNU_EFI_INCLUDE}/x86_64)
set(UEFI_LIBC_FLAGS -fno-builtin -fno-tree-loop-distribute-patterns)
# Every allocated section the link makes must be one of these, or objcopy drops it silently.
set(UEFI_SECTIONS .text .sdata .data .dynamic .dynsym .rel .rela .rel.* .rela.* .reloc)
set(UEFI_CHECK ${CMAKE_SOURCE_DIR}/platform/uefi/check-image.sh)

find_program(UEFI_CXX NAMES g++ g++-12 REQUIRED)
find_program(UEFI_OBJCOPY objcopy REQUIRED)
find_program(UEFI_LD ld REQUIRED)

# Compiles one source for UEFI; the object's path goes into out_var.
function(uefi_object source out_var)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  string(REPLACE "/" "_" name ${rel})
  set(object ${UEFI_DIR}/obj/${name}.o)
  source_include_flags(${source} includes)  # a core source sees what its layer sees on the host
  set(flags ${UEFI_CXXFLAGS} ${includes})
  if(rel MATCHES "^platform/uefi/")
    list(APPEND flags ${UEFI_BACKEND_FLAGS})
  endif()
  if(rel STREQUAL "platform/dos/libc.cpp")
    list(APPEND flags ${UEFI_LIBC_FLAGS})
  endif()
  add_custom_command(OUTPUT ${object}
    COMMAND ${UEFI_CXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "UEFI: compiling ${rel}"
    VERBATIM)
  set(${out_var} ${object} PARENT_SCOPE)
endfunction()

# Links NAME.EFI from sources; the image is checked for its base relocations
# and for sections objcopy would have dropped.
function(uefi_program name)
  set(objects)
  foreach(source ${ARGN})
    uefi_object(${source} object)
    list(APPEND objects ${object})
  endforeach()
  set(so ${UEFI_DIR}/${name}.so)
  set(efi ${UEFI_DIR}/${name}.EFI)
  set(keep)
  foreach(section ${UEFI_SECTIONS})
    list(APPEND keep -j ${section})
  endforeach()
  add_custom_command(OUTPUT ${efi}
    COMMAND ${UEFI_LD} -nostdlib -znocombreloc -shared -Bsymbolic --no-undefined -z noexecstack -e _start
            -T ${GNU_EFI_LDS} -Map ${UEFI_DIR}/${name}.map -o ${so} ${GNU_EFI_CRT0} ${objects} -L${GNU_EFI_LIBDIR} -lgnuefi
    COMMAND ${UEFI_OBJCOPY} ${keep} --target efi-app-x86_64 --subsystem=10 ${so} ${efi}
    COMMAND sh ${UEFI_CHECK} ${so} ${efi} "${UEFI_SECTIONS}"
    DEPENDS ${objects} ${GNU_EFI_LDS} ${UEFI_CHECK}
    COMMENT "UEFI: linking ${name}.EFI"
    VERBATIM)
  set(UEFI_OUTPUTS ${UEFI_OUTPUTS} ${efi} PARENT_SCOPE)
endfunction()

file(GLOB UEFI_BACKEND CONFIGURE_DEPENDS platform/uefi/*.cpp)
set(UEFI_PLATFORM ${CMAKE_SOURCE_DIR}/platform/format.cpp ${CMAKE_SOURCE_DIR}/platform/console.cpp
    ${CMAKE_SOURCE_DIR}/platform/dos/libc.cpp ${UEFI_BACKEND})
set(UEFI_OUTPUTS)
uefi_program(ZORNAVEX ${FLASHER_SOURCES} ${UEFI_PLATFORM})
uefi_program(TALMOR ${VERREADER_SOURCES} ${UEFI_PLATFORM})
# The test helpers that run beside the programs in the Shell (tests/uefi).
set(UEFI_CORE_LIBRARY ${FLASHER_SOURCES})
list(FILTER UEFI_CORE_LIBRARY EXCLUDE REGEX "flasher/ZORNAVEX\\.cpp$")
uefi_program(BANKTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/banktest.cpp ${UEFI_CORE_LIBRARY} ${UEFI_PLATFORM})
uefi_program(TOOLTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/tooltest.cpp ${UEFI_PLATFORM})
uefi_program(OPENTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/opentest.cpp ${UEFI_PLATFORM})
uefi_program(SAVETEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/savetest.cpp ${UEFI_PLATFORM})
uefi_program(DELAYTST ${CMAKE_SOURCE_DIR}/tests/uefi/programs/delaytst.cpp ${UEFI_PLATFORM})

# The technician's stick: both programs, the sample image and an example startup.nsh.
find_program(MFORMAT mformat)
find_program(MCOPY mcopy)
if(MFORMAT AND MCOPY)
  set(UEFI_DISK ${UEFI_DIR}/ecflash-efi.img)
  add_custom_command(OUTPUT ${UEFI_DISK}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${UEFI_DISK}
    COMMAND ${MFORMAT} -C -f 1440 -v ECFLASH -i ${UEFI_DISK} ::
    COMMAND ${MCOPY} -i ${UEFI_DISK} ${UEFI_DIR}/ZORNAVEX.EFI ${UEFI_DIR}/TALMOR.EFI ::
    COMMAND ${MCOPY} -i ${UEFI_DISK} ${CMAKE_SOURCE_DIR}/samples/sample.rom ::SAMPLE.ROM
    COMMAND ${MCOPY} -i ${UEFI_DISK} ${CMAKE_SOURCE_DIR}/platform/uefi/startup.nsh ::startup.nsh
    DEPENDS ${UEFI_DIR}/ZORNAVEX.EFI ${UEFI_DIR}/TALMOR.EFI ${CMAKE_SOURCE_DIR}/samples/sample.rom
            ${CMAKE_SOURCE_DIR}/platform/uefi/startup.nsh
    COMMENT "UEFI: writing the FAT image ecflash-efi.img"
    VERBATIM)
  list(APPEND UEFI_OUTPUTS ${UEFI_DISK})
else()
  message(WARNING "mtools not found: no UEFI FAT image")
endif()

file(MAKE_DIRECTORY ${UEFI_DIR}/obj)
add_custom_target(uefi ALL DEPENDS ${UEFI_OUTPUTS})
