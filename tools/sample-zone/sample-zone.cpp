/*
 * Builds the sample zone in memory from fixed strings. revision_files gives the plain contents of
 * one revision. make calls it for each revision from 1 up to the newest, then adds the storage
 * hints and the install script. Both throw on a revision they do not have.
 */
#include "tools/sample-zone/sample-zone.hpp"

#include <stdexcept>

namespace sample_zone {

namespace {

// Long enough that the patch is much smaller than the file.
std::string program(const std::string& build) {
  std::string text = "#!/bin/sh\n# The sample component's program.\n";
  for (int i = 1; i <= 200; ++i) text += "# line " + std::to_string(i) + " of the program's long comment\n";
  return text + "echo 'Hello from the sample component, " + build + "'\n";
}

const char k_readme[] = "The sample component of the example host.\n";
const char k_notes[] = "Notes: the sample component keeps its notes here.\n";
const char k_news[] = "News of revision 2: a patched program, moved notes and this file.\n";

}  // namespace

std::map<std::string, std::string> revision_files(uint64_t revision) {
  if (revision == 1) {
    return {{"common/bin/hello", program("build 1")},
            {"common/doc/readme.txt", k_readme},
            {"common/share/notes.txt", k_notes}};
  }
  if (revision == 2) {
    return {{"common/bin/hello", program("build 2")},
            {"common/doc/readme.txt", k_readme},
            {"common/doc/notes.txt", k_notes},
            {"common/share/news.txt", std::string(k_news) + std::string(2000, '.') + "\n"}};
  }
  throw std::invalid_argument("the sample zone has revisions 1 and 2");
}

zone_builder::zone_t make(uint64_t newest_revision, const std::string& signed_script) {
  // Checked before anything is built, since a revision of 0 would skip the loop below and leave
  // "hello" without a revision.
  if (newest_revision != 1 && newest_revision != 2) {
    throw std::invalid_argument("the sample zone has revisions 1 and 2");
  }
  // The timestamp grows with the newest revision, and group "base" takes the same number.
  const std::string ts = newest_revision == 1 ? "1000" : "2000";
  zone_builder::zone_t zone;
  auto& version = zone.add_version("12", ts);
  version.products.push_back({"suite", {"hello"}});
  version.groups["base"] = std::stoull(ts);
  auto& hello = version.add_component("hello", "base");
  for (uint64_t r = 1; r <= newest_revision; ++r) {
    auto& revision = hello.add_revision(r);
    for (const auto& f : revision_files(r)) {
      revision.files.push_back({f.first, f.second});
      // The program is in both revisions with a different last line, so revision 1 can serve as
      // the patch base; the readme does not change and needs none.
      if (r == 2 && f.first == "common/bin/hello") revision.files.back().patch_from = {1};
      if (r == 2 && f.first == "common/share/news.txt") revision.files.back().packed = true;
    }
    revision.files.push_back({"script.lua", signed_script});
  }
  return zone;
}

}  // namespace sample_zone
