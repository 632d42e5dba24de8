# The library: libquavelin.so.0 and libquavelin.a with the C API of
# include/quavelin/quavelin.h, quavelin.pc and the CMake package Quavelin,
# installed as the component "library". Included by the top CMakeLists.txt, in
# its folder scope, so that the voice kernels keep their per-file flags.
#
# The library's objects are compiled apart from the core's: position
# independent and with every symbol hidden but the API's (the program and the
# tests keep linking the core as before). They are the folders below the front
# ends and the driver's configuration reader.
set(LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/library/quavelin.cpp ${PROJECT_SOURCE_DIR}/library/live_events.cpp
  ${PROJECT_SOURCE_DIR}/driver/config.cpp)
list(APPEND LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/library/song_control.cpp)
foreach(dir base platform output instruments midi engine)
  file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND LIBRARY_SOURCES ${dir_sources})
endforeach()
# A host renders into its own buffers, or into files through copies of the
# file modes: the mode registry, the sound device, the JACK client and the
# panel's media player stay out.
foreach(program_only output/mode_registry output/device_output output/jack_output platform/alsa_device platform/audio
    platform/jack_client platform/media_player platform/media_sound_device platform/player_queue
    platform/lazy_alsa)
  list(REMOVE_ITEM LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/${program_only}.cpp)
endforeach()

# The public header's version macros are the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/quavelin/quavelin.h header_version_lines
  REGEX "^#define QUAVELIN_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "QUAVELIN_VERSION_${part} ([0-9]+)" header_version_match "${header_version_lines}")
  if(NOT "${CMAKE_MATCH_1}" STREQUAL "${PROJECT_VERSION_${part}}")
    message(FATAL_ERROR "include/quavelin/quavelin.h: QUAVELIN_VERSION_${part} is '${CMAKE_MATCH_1}', "
      "the project's version is ${PROJECT_VERSION}")
  endif()
endforeach()

add_library(quavelin_objects OBJECT ${LIBRARY_SOURCES})
set_target_properties(quavelin_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quavelin_objects PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(quavelin_objects PRIVATE QUAVELIN_VERSION="${PROJECT_VERSION}"
  QUAVELIN_DATA_DIR="${QUAVELIN_DATA_DIR}")
target_link_libraries(quavelin_objects PRIVATE Threads::Threads)
# ALSA, sound files, JACK and Ogg Vorbis: their headers only, the libraries are opened when first used.
target_include_directories(quavelin_objects SYSTEM PRIVATE ${ALSA_INCLUDE_DIRS})
foreach(lazy SNDFILE VORBISFILE JACK)
  target_include_directories(quavelin_objects SYSTEM PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${lazy},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()

# What a static link needs besides the archive.
set(LIBRARY_PRIVATE_LIBS -lstdc++ -lm -lpthread)
# CMAKE_DL_LIBS is a library's name ("dl"), not a linker flag.
foreach(dl_library ${CMAKE_DL_LIBS})
  list(APPEND LIBRARY_PRIVATE_LIBS -l${dl_library})
endforeach()

add_library(quavelin_shared SHARED $<TARGET_OBJECTS:quavelin_objects>)
set_target_properties(quavelin_shared PROPERTIES OUTPUT_NAME quavelin EXPORT_NAME quavelin
  VERSION ${PROJECT_VERSION} SOVERSION 0 LINK_DEPENDS ${PROJECT_SOURCE_DIR}/library/quavelin.map)
target_link_libraries(quavelin_shared PRIVATE Threads::Threads m ${CMAKE_DL_LIBS})
target_link_options(quavelin_shared PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/library/quavelin.map)
if(NOT QUAVELIN_SANITIZE AND NOT QUAVELIN_TSAN)
  # Every symbol resolved at link time (the sanitizers' runtimes come with the program).
  target_link_options(quavelin_shared PRIVATE -Wl,--no-undefined)
endif()

add_library(quavelin_static STATIC $<TARGET_OBJECTS:quavelin_objects>)
set_target_properties(quavelin_static PROPERTIES OUTPUT_NAME quavelin EXPORT_NAME quavelin_static)
target_link_libraries(quavelin_static INTERFACE stdc++ m Threads::Threads ${CMAKE_DL_LIBS})

foreach(target quavelin_shared quavelin_static)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
# The names a user of the installed package writes, for the examples built here.
add_library(Quavelin::quavelin ALIAS quavelin_shared)
add_library(Quavelin::quavelin_static ALIAS quavelin_static)

install(TARGETS quavelin_shared quavelin_static EXPORT QuavelinTargets COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT library
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quavelin/quavelin.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quavelin COMPONENT library)

# pkg-config: the prefix is found from the file's own place, so that a tree
# installed with --prefix elsewhere works as well.
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
list(JOIN LIBRARY_PRIVATE_LIBS " " LIBRARY_PRIVATE_LIBS)
configure_file(${PROJECT_SOURCE_DIR}/library/quavelin.pc.in ${PROJECT_BINARY_DIR}/quavelin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quavelin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT library)

include(CMakePackageConfigHelpers)
set(QUAVELIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quavelin)
configure_package_config_file(${PROJECT_SOURCE_DIR}/library/QuavelinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuavelinConfig.cmake INSTALL_DESTINATION ${QUAVELIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuavelinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuavelinConfig.cmake ${PROJECT_BINARY_DIR}/QuavelinConfigVersion.cmake
  DESTINATION ${QUAVELIN_CMAKE_DIR} COMPONENT library)
install(EXPORT QuavelinTargets NAMESPACE Quavelin:: DESTINATION ${QUAVELIN_CMAKE_DIR}
  COMPONENT library)
