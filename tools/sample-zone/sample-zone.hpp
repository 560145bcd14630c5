// The sample zone of the example host: product "suite" of version "12" with
// one component, "hello" of group "base", and an install script.
//
// Revision 1 holds a program, a readme and a notes file. Revision 2 changes
// the program (a patch from revision 1 is offered beside the whole file),
// keeps the readme, moves the notes file to another folder (same content,
// so an update reuses the stored copy) and adds a news file stored packed.
// A zone of revision 2 still lists revision 1, so it serves a fresh install
// as well as an update.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/zone-builder/zone-builder.hpp"

namespace sample_zone {

// The files of a revision of "hello" by their names in the zone
// ("common/bin/hello"), with their contents.
std::map<std::string, std::string> revision_files(uint64_t revision);

// The zone up to the revision (1 or 2). The install script is stored as the
// revision file "script.lua" with the given content, which must carry its
// signature trailer.
zone_builder::zone_t make(uint64_t newest_revision, const std::string& signed_script);

}  // namespace sample_zone
