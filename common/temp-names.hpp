// Temporary names: one made beside the file it stands for, and private
// folders. A model is a name in which each "%" stands for one random
// lowercase hexadecimal digit; the shapes the repository, the unpacker and
// the scripts' host recognise when they clear what a stopped run left are
// these models, so a caller passes its model unchanged.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace common {

// What a save writes beside its target before renaming it into place.
constexpr char save_temp_suffix[] = ".%%%%%%%%.tmp";

// The model with each "%" replaced by a random hexadecimal digit; the rest,
// "/" included, stays as it is.
std::string random_name(const std::string& model);

// The name beside the target: the target's own name followed by the suffix
// model expanded ("a/b.xml", ".%%%%.tmp" -> "a/b.xml.3f0c.tmp"). Only the
// suffix is expanded: a "%" in the target's folder or name stays.
boost::filesystem::path name_beside(const boost::filesystem::path& target, const char* suffix_model);

// Makes a new folder that only its owner may enter (mode 0700 whatever the
// umask) and returns its name. The model's last element either holds "%"
// digits or ends in "XXXXXX", which mkdtemp fills with letters and digits;
// the folder is never one that existed before. Throws sys_api_error
// "cannot create a temporary folder" with the model and the errno.
boost::filesystem::path make_private_folder(const boost::filesystem::path& model);

// The same without the throw: 0 and the folder in `made`, or the errno.
int try_make_private_folder(const boost::filesystem::path& model, boost::filesystem::path& made);

}  // namespace common
