# Source lists of the three libraries. Keep each list sorted.

set(VTUPD_COMMON_SOURCES
  common/exceptions.cpp
  common/file-io.cpp
  common/logger.cpp
  common/lzma.cpp
  common/platform.cpp
  common/simple-xml-parser.cpp
  common/simple-xml-tree.cpp
  common/utilities.cpp
  common/xml-doc.cpp
  common/xml-xpath.cpp
)

set(VTUPD_ENGINE_SOURCES
  components.cpp
  upd-loader.cpp
)

set(VTUPD_FRONTEND_SOURCES
  frontend-placeholder.cpp
)
