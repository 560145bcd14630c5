# Source lists of the three libraries. Keep each list sorted.

set(VTUPD_COMMON_SOURCES
  common/bigint.cpp
  common/exceptions.cpp
  common/file-hash.cpp
  common/file-io.cpp
  common/gost-curve.cpp
  common/gost-hash.cpp
  common/logger.cpp
  common/lzma.cpp
  common/platform.cpp
  common/sha2.cpp
  common/sha256-ni.cpp
  common/sign.cpp
  common/simple-xml-parser.cpp
  common/simple-xml-tree.cpp
  common/utilities.cpp
  common/xml-doc.cpp
  common/xml-xpath.cpp
)

set(VTUPD_ENGINE_SOURCES
  bspatch.cpp
  components.cpp
  context.cpp
  file-info.cpp
  http-zone.cpp
  upd-loader.cpp
  zone-xml/group_xml.cpp
  zone-xml/metafile_xml.cpp
  zone-xml/products_xml.cpp
  zone-xml/revisions_xml.cpp
  zone-xml/versions_xml.cpp
  zone-xml/zone-queries.cpp
  zone-xml/zone-xml.cpp
  zones.cpp
)

set(VTUPD_FRONTEND_SOURCES
  api/api.cpp
  api/files.cpp
  api/call-context.cpp
  cmd-line.cpp
  exec.cpp
  log-setup.cpp
  scripting.cpp
)
