# What a host needs to build against the engine: the loader header, the
# engine library with the common library under it, and a pkg-config file.
#
#   cmake --install build --prefix /opt/vtupdater
#   PKG_CONFIG_PATH=/opt/vtupdater/lib/pkgconfig \
#     cc host.c $(pkg-config --cflags --libs vtupdater-engine)
#
# The libraries are static and written in C++, so the .pc file lists what
# they link (libcurl, libxml2, liblzma, Boost, the C++ runtime) for a host
# built by a C compiler.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/include/upd-loader.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vtupdater)
install(TARGETS vtupd_engine vtupd_common ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# A sanitizer build's libraries need the sanitizer runtimes in the host too.
set(VTUPD_PC_EXTRA_LIBS "")
if(VTUPD_SANITIZE)
  set(VTUPD_PC_EXTRA_LIBS " -fsanitize=address,undefined")
elseif(VTUPD_TSAN)
  set(VTUPD_PC_EXTRA_LIBS " -fsanitize=thread")
endif()
set(VTUPD_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VTUPD_PC_PREFIX_FROM_PCDIR /prefix/${VTUPD_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" VTUPD_PC_PREFIX_FROM_PCDIR "${VTUPD_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vtupdater-engine.pc.in
  ${CMAKE_BINARY_DIR}/vtupdater-engine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vtupdater-engine.pc DESTINATION ${VTUPD_PC_DIR})
