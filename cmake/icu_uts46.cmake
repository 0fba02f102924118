# ICU's UTS #46 processor for the SoundCloud service's URL host step (soundcloud/catalog/idna.h), as
# the interface target vel_icu_uts46. Included from soundcloud/CMakeLists.txt (the main build and the
# fuzz build alike).
#
# ICU is linked from its static archive, as the other C++ libraries of the device programs are (see
# runtime/): the device then needs neither a C++ runtime nor an ICU of its own. ICU's common data is
# a 30 MB library, of which UTS #46 reads one item, uts46.nrm (the case, normalisation and bidi
# properties it also needs are compiled into ICU's code). So the build cuts a data package that holds
# only that item out of the very ICU data archive it links against (same version, same byte order),
# with ICU's own tools (icupkg, genccode), and links it in under the name ICU looks its data up by:
# about 60 KB in place of 30 MB. If the package ever lacked an item ICU wants, opening the processor
# would fail and every non-ASCII host would be refused; the URL conformance test would show it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEL_ICU REQUIRED icu-uc)
string(REGEX MATCH "^[0-9]+" vel_icu_major "${VEL_ICU_VERSION}")
find_library(VEL_ICU_UC_ARCHIVE NAMES libicuuc.a REQUIRED)
find_library(VEL_ICU_DATA_ARCHIVE NAMES libicudata.a REQUIRED)
# Host tools, also in a cross build (the data is the same for any little-endian target).
find_program(VEL_ICUPKG icupkg PATHS /usr/sbin /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(VEL_GENCCODE genccode PATHS /usr/sbin /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(NOT CMAKE_OBJCOPY OR NOT CMAKE_AR)
  message(FATAL_ERROR "icu_uts46: the toolchain has no objcopy or ar")
endif()

# ICU names its little-endian ASCII data "icudt<major>l"; the package keeps that name (its items are
# looked up as "icudt<major>l/uts46.nrm") and the C symbol is icudt<major>_dat.
set(vel_icu_package icudt${vel_icu_major}l)
set(vel_icu_dir ${CMAKE_CURRENT_BINARY_DIR}/icu_uts46)
set(vel_icu_source ${vel_icu_dir}/icudt${vel_icu_major}_dat.c)
file(MAKE_DIRECTORY ${vel_icu_dir}/full ${vel_icu_dir}/items ${vel_icu_dir}/package)
# Written only when its text changes, so that configuring again does not cut the data again.
file(CONFIGURE OUTPUT ${vel_icu_dir}/items.txt CONTENT "uts46.nrm\n")
add_custom_command(OUTPUT ${vel_icu_source}
  # The whole data package, as the archive's one object holds it, from the start of its .rodata.
  COMMAND ${CMAKE_AR} x ${VEL_ICU_DATA_ARCHIVE} ${vel_icu_package}_dat.o
  COMMAND ${CMAKE_OBJCOPY} -O binary --only-section=.rodata ${vel_icu_package}_dat.o ${vel_icu_package}.dat
  COMMAND ${VEL_ICUPKG} -x ${vel_icu_dir}/items.txt -d ${vel_icu_dir}/items ${vel_icu_package}.dat
  COMMAND ${VEL_ICUPKG} -tl -a ${vel_icu_dir}/items.txt -s ${vel_icu_dir}/items new
          ${vel_icu_dir}/package/${vel_icu_package}.dat
  # genccode names the symbol after the file: icudt<major>.dat gives icudt<major>_dat.
  COMMAND ${CMAKE_COMMAND} -E copy ${vel_icu_dir}/package/${vel_icu_package}.dat
          ${vel_icu_dir}/package/icudt${vel_icu_major}.dat
  COMMAND ${VEL_GENCCODE} -q -d ${vel_icu_dir} ${vel_icu_dir}/package/icudt${vel_icu_major}.dat
  WORKING_DIRECTORY ${vel_icu_dir}/full
  DEPENDS ${VEL_ICU_DATA_ARCHIVE} ${vel_icu_dir}/items.txt
  COMMENT "Cutting ICU's UTS #46 data (uts46.nrm) out of ${VEL_ICU_DATA_ARCHIVE}"
  VERBATIM)

add_library(vel_icu_uts46_data STATIC ${vel_icu_source})
target_include_directories(vel_icu_uts46_data PRIVATE ${VEL_ICU_INCLUDE_DIRS})

# The data library comes after ICU's archive on the link line, where ICU's reference to the data
# symbol is resolved.
add_library(vel_icu_uts46 INTERFACE)
target_include_directories(vel_icu_uts46 INTERFACE ${VEL_ICU_INCLUDE_DIRS})
target_link_libraries(vel_icu_uts46 INTERFACE ${VEL_ICU_UC_ARCHIVE} vel_icu_uts46_data
                      ${CMAKE_DL_LIBS} Threads::Threads m)
