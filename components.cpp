#include "components.hpp"

namespace repo_layout {

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string versions_xml(const std::string& root) { return join(root, "versions.xml"); }

std::string version_dir(const std::string& root, const std::string& version) { return join(root, version); }

std::string component_dir(const std::string& root, const std::string& version, const std::string& c) {
  return join(version_dir(root, version), c);
}

std::string revisions_xml(const std::string& root, const std::string& version, const std::string& c) {
  return join(component_dir(root, version, c), "revisions.xml");
}

std::string revision_dir(const std::string& root, const std::string& version, const std::string& c,
                         uint64_t r) {
  return join(component_dir(root, version, c), std::to_string(r));
}

std::string revision_xml(const std::string& root, const std::string& version, const std::string& c,
                         uint64_t r) {
  return join(revision_dir(root, version, c, r), "revision.xml");
}

std::string new_revisions_xml(const std::string& root, const std::string& version, const std::string& c,
                              uint64_t ts) {
  return join(component_dir(root, version, c), std::to_string(ts) + ".xml");
}

std::string new_revision_xml(const std::string& root, const std::string& version, const std::string& c,
                             uint64_t r, uint64_t ts) {
  return join(revision_dir(root, version, c, r), std::to_string(ts) + ".xml");
}

}  // namespace repo_layout
