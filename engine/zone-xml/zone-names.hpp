// The names a zone gives its files and folders, judged in one place: the
// readers of zone documents, the repository database's stored paths, named
// downloads, placing, the script interface and the zone maker all ask here.
//
// A zone file name is relative, its elements joined with "/":
//   - no element is empty, "." or "..", so the name stays below its folder;
//   - no character is a control character (0x00-0x1f, 0x7f): a line feed
//     would end a log line and start a forged one, a NUL byte the name;
//   - no ';', which no signed zone document can hold (see zone-xml.hpp);
//   - no element is a name the repository makes for its own files (below):
//     a zone file there would replace the lock a run holds, the database
//     mid-run, or a download's temporary file.
// A component's file (revisions.xml, revision.xml, their packed variants and
// patches) also keeps clear of what the component's folders hold: its first
// element is none of "revisions.xml", "revision.xml", a newly fetched
// document ("1000.xml") or a revision folder ("3").
// A revision file as a host of one architecture reads it also lies below
// "common/", with architecture and platform folders before it
// ("x86/unix/common/lib/a.so"), or is a single element ("script.lua").
#pragma once

#include <cstddef>
#include <string>

// The names the repository makes for its own files, as models in which
// "%" stands for one hexadecimal digit and a leading "*" for the name the
// rest is appended to. Whoever makes one of them takes it from here.
namespace repository_names {
// The lock of the repository root.
extern const char lock[];
// The database at the repository root, and the temporary file of a save.
extern const char database[];
extern const char database_temp[];
// What a download writes beside its destination before it is checked:
// destination + download_mark + expected hash.
extern const char download_mark[];
// A zone document fetched beside its destination until it verified.
extern const char side_file_suffix[];
// The work name of one patch attempt in a revision folder: its files are
// that name, a dot and a suffix (earlier runs made a folder of the name).
extern const char patch_work_folder[];
// A placed file on its way into the host's folder: its name + the suffix.
extern const char place_suffix[];

// Whether the element is a name the model makes.
bool made_by(const std::string& element, const char* model);
// Whether the element is any of the repository's own names.
bool is_own_name(const std::string& element);
}  // namespace repository_names

enum class zone_name_use_t {
  // A global or version file, a stored path below the repository root.
  file,
  // A file of a component, its packed variant or a patch.
  component_file,
  // A file of a revision as a host of one architecture reads it.
  revision_file,
};

// Why the name may not be used, or nullptr when it may.
const char* zone_name_fault(const std::string& name, zone_name_use_t use = zone_name_use_t::file);
// The same for a version, component or group name, which names one folder.
const char* zone_folder_name_fault(const std::string& name);

// Where the last element "common" with an element after it starts in the
// name (the "common/" of a revision file), or npos.
size_t common_folder_position(const std::string& name);

// Install-script pieces are known by their name alone: it ends in
// "script.lua" ("script.lua", "install/new-script.lua"); a name that only
// holds it ("doc/myscript.lua.txt") is a plain file.
bool is_script_name(const std::string& name);

// The name as an error or a log line may show it: control characters and
// "\" written as \xHH, so that the line stays one line.
std::string printable_name(const std::string& name);

// Throws xml_parse_error "unsafe file name in zone document" with the
// fault (tag_error_desc) and the printable name (tag_path) when the name
// may not be used.
void check_zone_file_name(const std::string& name, zone_name_use_t use = zone_name_use_t::file);
// Throws xml_parse_error "unsafe folder name in zone document" likewise.
void check_zone_folder_name(const std::string& name);
