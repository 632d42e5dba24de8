# The LV2 instrument plugin: the bundle quavelin.lv2 (the module, its
# descriptions, presets and the fonts-only configuration), built into the
# build tree's lv2/quavelin.lv2/ so that LV2_PATH may name build/lv2, and
# installed under the libdir's lv2/ as the component "plugin". It links the
# library's static archive and uses its public C API alone. Left out, with a
# note, where the LV2 headers are missing.
pkg_check_modules(LV2 lv2)
if(NOT LV2_FOUND)
  message(STATUS "LV2 headers not found (lv2-dev): the plugin is not built")
  return()
endif()

set(QUAVELIN_LV2_BUNDLE ${PROJECT_BINARY_DIR}/lv2/quavelin.lv2)
add_library(quavelin_lv2 MODULE ${PROJECT_SOURCE_DIR}/plugin/quavelin_lv2.cpp)
set_target_properties(quavelin_lv2 PROPERTIES PREFIX "" OUTPUT_NAME quavelin_lv2
  LIBRARY_OUTPUT_DIRECTORY ${QUAVELIN_LV2_BUNDLE}
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quavelin_lv2 SYSTEM PRIVATE ${LV2_INCLUDE_DIRS})
# The archive's symbols stay inside the module: a host loading two plugins
# built on different versions of the library never mixes them.
target_link_libraries(quavelin_lv2 PRIVATE quavelin_static)
target_link_options(quavelin_lv2 PRIVATE -Wl,--exclude-libs,ALL)
if(NOT QUAVELIN_SANITIZE AND NOT QUAVELIN_TSAN)
  target_link_options(quavelin_lv2 PRIVATE -Wl,--no-undefined)
endif()

configure_file(${PROJECT_SOURCE_DIR}/plugin/manifest.ttl.in ${QUAVELIN_LV2_BUNDLE}/manifest.ttl @ONLY)
foreach(bundle_file quavelin.ttl presets.ttl fonts_only.cfg)
  configure_file(${PROJECT_SOURCE_DIR}/plugin/${bundle_file} ${QUAVELIN_LV2_BUNDLE}/${bundle_file} COPYONLY)
endforeach()

install(TARGETS quavelin_lv2 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/lv2/quavelin.lv2 COMPONENT plugin)
install(FILES ${QUAVELIN_LV2_BUNDLE}/manifest.ttl ${QUAVELIN_LV2_BUNDLE}/quavelin.ttl
  ${QUAVELIN_LV2_BUNDLE}/presets.ttl ${QUAVELIN_LV2_BUNDLE}/fonts_only.cfg
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/lv2/quavelin.lv2 COMPONENT plugin)
