# Source lists of the three libraries. Keep each list sorted.

set(VTUPD_COMMON_SOURCES
  common/exceptions.cpp
  common/file-io.cpp
  common/logger.cpp
  common/platform.cpp
  common/utilities.cpp
)

set(VTUPD_ENGINE_SOURCES
  components.cpp
  upd-loader.cpp
)

set(VTUPD_FRONTEND_SOURCES
  frontend-placeholder.cpp
)
