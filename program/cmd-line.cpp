#include "program/cmd-line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "common/logger.hpp"
#include "common/own-files.hpp"

namespace fs = boost::filesystem;
namespace po = boost::program_options;

cmd_params_t g_cmd_params;

namespace {

const unsigned k_line_length = 80;
const unsigned k_min_description_length = 40;

const char* const k_param_help =
    "Additional script parameters that will be placed in global updater table. All parameters can be "
    "specified as positional. Format is name=value. ";
const char* const k_proxy_help = "Proxy-server for updater. <address>:<port>";
const char* const k_user_help = "Username for proxy server";
const char* const k_cpass_help = "Encrypted password for proxy server.";
const char* const k_password_help = "Password for proxy server";
const char* const k_ident_type_help =
    "Identification type for proxy.\nValids are: basic, digest, digest-ie, ntlm, ntlm-wb, negotiate.";
const char* const k_disable_checkrepo_help = "Disable checking repository.";
const char* const k_progress_help = "Print information about executing to console.";

const char* const k_secret_options[] = {"password", "cpass"};

po::typed_value<std::string>* str(std::string* field) { return po::value<std::string>(field); }
po::typed_value<cmd_params_t::strings_t>* list(cmd_params_t::strings_t* field) {
  return po::value<cmd_params_t::strings_t>(field);
}
po::typed_value<bool>* flag(bool* field) { return po::bool_switch(field); }

// Where the parser finds the value of an option: its long name, the token,
// the offset of the value in it (npos: not in this token) and the token that
// holds the value otherwise (npos: none). A name that the description does not
// resolve (unknown or ambiguous) is kept as typed, after a "?".
struct value_spot_t {
  std::string option;
  size_t token;
  size_t offset;
  size_t value_token;
};

bool looks_like_option(const std::string& token) { return token.size() > 1 && token[0] == '-'; }

typedef std::vector<std::string> names_t;

// The name `typed` stands for among `names`: itself when it is one, else the
// only name it is a prefix of; "" otherwise, with `candidates` receiving the
// names it is a prefix of.
std::string expand_long_name(const std::string& typed, const names_t& names, names_t* candidates = nullptr) {
  names_t found;
  for (const std::string& name : names) {
    if (name == typed) return name;
    if (!typed.empty() && name.compare(0, typed.size(), typed) == 0) found.push_back(name);
  }
  if (found.size() == 1) return found[0];
  if (candidates) *candidates = found;
  return std::string();
}

names_t long_names(const po::options_description& desc) {
  names_t names;
  for (const auto& od : desc.options()) names.push_back(od->long_name());
  return names;
}

// The long name `typed` stands for while the parser knows the names `scope`:
// an exact name of any command's option stays itself, so that "--script" is
// never taken for a prefix of "--scripts-dir" (the first pass would store a
// value there that the second cannot take back, and under any other command
// than exec the option is simply unknown); otherwise the name in `scope` that
// it is a prefix of, when there is only one.
std::string scoped_name(const std::string& typed, const names_t& vocabulary, const names_t& scope,
                        names_t* candidates = nullptr) {
  if (std::find(vocabulary.begin(), vocabulary.end(), typed) != vocabulary.end()) return typed;
  return expand_long_name(typed, scope, candidates);
}

// The arguments with every long option name written out in full for `scope`
// (see scoped_name). `ambiguous` receives the first name that is a prefix of
// several names of the scope, with those names.
cmd_params_t::strings_t expand_args(const cmd_params_t::strings_t& args, const names_t& vocabulary,
                                    const names_t& scope, std::string* ambiguous) {
  cmd_params_t::strings_t expanded = args;
  for (std::string& token : expanded) {
    if (token == "--") break;
    if (token.size() < 3 || token.compare(0, 2, "--") != 0) continue;
    const size_t eq = token.find('=');
    const std::string typed = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    names_t candidates;
    const std::string name = scoped_name(typed, vocabulary, scope, &candidates);
    if (!name.empty()) {
      token = "--" + name + (eq == std::string::npos ? std::string() : token.substr(eq));
    } else if (candidates.size() > 1 && ambiguous && ambiguous->empty()) {
      *ambiguous = "--" + typed + " (";
      for (size_t i = 0; i < candidates.size(); ++i) *ambiguous += (i ? ", --" : "--") + candidates[i];
      *ambiguous += ")";
    }
  }
  return expanded;
}

// Prefixes are matched by expand_args, never by the option library.
const int k_style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;

// What the parser makes of an option name ("-k" or a long name as typed)
// after expand_args; null for an unknown or ambiguous name.
const po::option_description* resolve(const po::options_description* desc, const names_t& vocabulary,
                                      const std::string& typed) {
  if (!desc) return nullptr;
  const bool is_short = typed.size() == 2 && typed[0] == '-';
  const std::string name = is_short ? typed : scoped_name(typed, vocabulary, long_names(*desc));
  if (name.empty()) return nullptr;
  return desc->find_nothrow(name, false);
}

bool is_secret(const value_spot_t& spot);

// Walks the arguments the way the parser reads them with `desc`; without a
// description every option is unknown.
std::vector<value_spot_t> find_values(const cmd_params_t::strings_t& args, const po::options_description* desc,
                                      const names_t& vocabulary) {
  const size_t npos = std::string::npos;
  // The option library takes the next token as an option's value whatever it
  // looks like ("--password -x"), unless it is a known short option.
  const auto value_follows = [&](size_t t) {
    return t + 1 < args.size() &&
           !(args[t + 1].size() == 2 && args[t + 1][0] == '-' && resolve(desc, vocabulary, args[t + 1]));
  };
  std::vector<value_spot_t> spots;
  for (size_t t = 0; t < args.size(); ++t) {
    const std::string& token = args[t];
    if (token == "--") break;  // the rest is positional
    if (!looks_like_option(token)) continue;
    // Records the spot; true when the next token is the value.
    const auto add = [&](value_spot_t spot, const po::option_description* od) {
      if (spot.offset == npos && t + 1 < args.size()) {
        // For an unknown name the next plain token may be meant as its value,
        // and any next token when the name could mean a password.
        if (od ? value_follows(t) : (!looks_like_option(args[t + 1]) || is_secret(spot))) spot.value_token = t + 1;
      }
      spots.push_back(spot);
      return od && spot.value_token != npos;
    };
    bool value_in_next = false;
    if (token[1] == '-') {
      const size_t eq = token.find('=');
      const std::string name = token.substr(2, eq == npos ? npos : eq - 2);
      const po::option_description* od = resolve(desc, vocabulary, name);
      if (od && od->semantic()->max_tokens() == 0) continue;
      value_in_next = add({od ? od->long_name() : "?" + name, t, eq == npos ? npos : eq + 1, npos}, od);
    } else {
      // Short options, several switches may share one dash: "-lkVALUE".
      for (size_t i = 1; i < token.size(); ++i) {
        const po::option_description* od = resolve(desc, vocabulary, std::string("-") + token[i]);
        if (od && od->semantic()->max_tokens() == 0) continue;
        value_in_next = add({od ? od->long_name() : std::string("?") + token[i], t, i + 1 < token.size() ? i + 1 : npos,
                             npos},
                            od);
        if (od || desc) break;  // the rest is the value, or the parser stops at an unknown one
      }
    }
    if (value_in_next) ++t;
  }
  return spots;
}

// The value a spot points at, or null when there is none.
const char* spot_value(const cmd_params_t::strings_t& args, const value_spot_t& spot) {
  if (spot.offset != std::string::npos) return args[spot.token].c_str() + spot.offset;
  if (spot.value_token != std::string::npos) return args[spot.value_token].c_str();
  return nullptr;
}

// Whether a spot may hold a password: a resolved password or cpass, or, for
// a name the parser would not resolve, anything that could be meant as one.
bool is_secret(const value_spot_t& spot) {
  for (const char* secret : k_secret_options) {
    if (spot.option == secret) return true;
  }
  if (spot.option.empty() || spot.option[0] != '?') return false;
  const std::string typed = spot.option.substr(1);
  if (typed == "k" || typed == "e") return true;
  if (typed.size() < 2) return false;
  for (const char* secret : k_secret_options) {
    if (std::strncmp(secret, typed.c_str(), typed.size()) == 0 && typed.size() <= std::strlen(secret)) return true;
  }
  return false;
}

// Whether a spot may hold a proxy address: the resolved proxy option, or a
// name the parser would not resolve that could be meant as it.
bool is_proxy(const value_spot_t& spot) {
  if (spot.option == "proxy") return true;
  if (spot.option.empty() || spot.option[0] != '?') return false;
  const std::string typed = spot.option.substr(1);
  return typed == "g" ||
         (typed.size() >= 2 && typed.size() <= 5 && std::strncmp("proxy", typed.c_str(), typed.size()) == 0);
}

// Whether masking could change any of these arguments: one holds an address,
// or an option could stand for password, cpass or proxy, resolved or not (a
// short cluster with k, e or g in it; a long name of one letter or that
// begins one of those names; anything after three dashes). Most command
// lines have none, and then the option set is not consulted.
bool may_need_masking(const cmd_params_t::strings_t& options) {
  // A "--" may be an option's value, so every token counts.
  for (const std::string& token : options) {
    if (token.find("://") != std::string::npos) return true;
    if (!looks_like_option(token) || token == "--") continue;
    if (token[1] != '-') {
      if (token.find_first_of("keg", 1) != std::string::npos) return true;
    } else {
      const size_t eq = token.find('=');
      const std::string typed = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      // "---k" is looked up as the short name "-k".
      if (typed.size() <= 1 || typed[0] == '-') return true;
      for (const char* name : {"password", "cpass", "proxy"}) {
        if (std::strncmp(name, typed.c_str(), typed.size()) == 0) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Every option group, bound to the fields of one cmd_params_t. A group gets
// its options when first used (built): a parse needs only the common
// options and its command's, and making an option costs about as much as
// reading one.
struct cmd_groups_t {
  po::options_description common{"Common options", k_line_length, k_min_description_length};
  po::options_description empty{k_line_length, k_min_description_length};
  po::options_description gcomp{"getcomponents command specific options", k_line_length, k_min_description_length};
  po::options_description grev{"getrevisions command specific options", k_line_length, k_min_description_length};
  po::options_description getinstalled{"getinstalled command specific options", k_line_length,
                                       k_min_description_length};
  po::options_description update{"update command specific options", k_line_length, k_min_description_length};
  po::options_description uninstall{"uninstall command specific options", k_line_length, k_min_description_length};
  po::options_description install{"install command specific options", k_line_length, k_min_description_length};
  po::options_description exec{"exec command specific options", k_line_length, k_min_description_length};
  po::options_description download{"download command specific options", k_line_length, k_min_description_length};
  po::options_description add_product{"add product from products.xml", k_line_length, k_min_description_length};
  po::options_description repodb{"Create file repodb.xml in repository", k_line_length, k_min_description_length};
  po::options_description clean_components{"Removing components not owned products", k_line_length,
                                           k_min_description_length};
  po::options_description update_info_all{k_line_length, k_min_description_length};
  po::options_description download_file{"Download file(s)", k_line_length, k_min_description_length};

  explicit cmd_groups_t(cmd_params_t& p) : params_(p) {}

  // The group with its options.
  const po::options_description& built(po::options_description& group);

  // The groups, positional option and validator of a command; false for a
  // command that does not exist.
  bool setup_for_command(const std::string& command, po::options_description& desc,
                         po::positional_options_description& positional, void (**validator)(const cmd_params_t&));

  // Every long option name of every command.
  names_t vocabulary();

  // After a failed first pass: the log's directories, file name and level
  // as far as the arguments name them (first occurrence wins).
  static void salvage(cmd_params_t& p, const po::options_description& common, const names_t& vocabulary,
                      const cmd_params_t::strings_t& args);

 private:
  void define(const po::options_description& group);

  cmd_params_t& params_;
  std::vector<const po::options_description*> built_;
};

namespace {

void validate_gcomp(const cmd_params_t& p) { p.gcomp().validate(); }
void validate_grev(const cmd_params_t& p) { p.grev().validate(); }
void validate_download(const cmd_params_t& p) { p.download().validate(); }
void validate_add_product(const cmd_params_t& p) { p.add_product().validate(); }
void validate_download_file(const cmd_params_t& p) { p.download_file().validate(); }

}  // namespace

namespace {

// Building the groups costs about as much as a parse with them, so one set
// serves every parse, the masking of the log header and the usage text. It
// is bound to a scratch object that each pass clears first and whose values
// are copied out; it lives to the end of the process.
struct shared_groups_t {
  cmd_params_t scratch;
  cmd_groups_t groups{scratch};
  const po::options_description& common = groups.built(groups.common);
  const names_t common_names = long_names(common);

  // The names of every command's options, made only for arguments that
  // name an option in long form: nothing else consults them.
  const names_t& vocabulary_for(const cmd_params_t::strings_t& args) {
    static const names_t none;
    const bool long_form = std::any_of(args.begin(), args.end(), [](const std::string& token) {
      return token.size() > 2 && token.compare(0, 2, "--") == 0;
    });
    if (!long_form) return none;
    if (vocabulary_.empty()) vocabulary_ = groups.vocabulary();
    return vocabulary_;
  }

  // The values of the last notify, taken into `p` (whose command-line text
  // stays); the scratch object is left clear.
  void take_into(cmd_params_t& p) {
    const std::string text = p.command_line();
    p = std::move(scratch);
    p.set_command_line(text);
    scratch = cmd_params_t();
  }

 private:
  names_t vocabulary_;
};

shared_groups_t& shared_groups() {
  static shared_groups_t* const shared = new shared_groups_t;
  return *shared;
}

}  // namespace

const po::options_description& cmd_groups_t::built(po::options_description& group) {
  if (std::find(built_.begin(), built_.end(), &group) == built_.end()) {
    built_.push_back(&group);
    define(group);
  }
  return group;
}

void cmd_groups_t::define(const po::options_description& group) {
  cmd_params_t& p = params_;
  cmd_params_t::update_params_t& u = p.update_;

  if (&group == &common) common.add_options()
      ("help,h", flag(&p.help_), "Read this message")
      ("verbosity,v", str(&p.verbosity_), "Log level. Can be one of following\nerror, info, debug\n")
      ("data-dir,d", str(&p.data_dir_str_)->default_value(""),
       "Data directory where repository and configuration are placed")
      ("tmp-dir", str(&p.tmp_dir_str_)->default_value(""), "Directory for temp files, by default <data-dir>/tmp")
      ("log-dir", str(&p.log_dir_str_)->default_value(""), "Directory for log")
      ("log-file", str(&p.log_file_)->default_value("vtupdater.log"), "logFile name")
      ("repo-dir,r", str(&p.repo_dir_str_)->default_value(""),
       "Repository directory, by default <data_dir>/repo, but can be specified separately")
      ("scripts-dir", str(&p.scripts_dir_str_)->default_value(""),
       "Directory that has scripts, by default <data_dir>/repo, but can be specified separately")
      ("trace,t", flag(&p.trace_), "Enable backtrace")
      ("command,c", str(&p.command_)->default_value("update"),
       "Command to execute:update, install, uninstall, exec, add-product, getinstalled, download, "
       "clean-components, postupdate, repodb, update-info, downgrade ")
      ("coutname", str(&p.coutname_)->default_value(""), "For internal usage only!")
      ("zone,z", list(&p.zones_),
       "Zone list which will be used instead of zones specified in configuration file. When specified with "
       "init command use them instead of that hardcoded by default")
      ("instsrv", flag(&p.instsrv_), "Install service")
      ("interactive,i", flag(&p.interactive_), "Permission to use more resources.")
      ("enable-runcopy", flag(&p.enable_runcopy_), "Allow run several copy of program.")
      ("silent", flag(&p.silent_), "Run application without console.")
      ("out-file,O", str(&p.out_file_), "Name file where write info progress.");

  if (&group == &gcomp) gcomp.add_options()
      ("version,s", str(&p.gcomp_.version), "Version you want to lookup")
      ("product,p", str(&p.gcomp_.product),
       "Specify product to see what components belongs to product. If not specified show all components in "
       "version");

  if (&group == &grev) grev.add_options()
      ("version,s", str(&p.grev_.version), "Version you want to lookup")
      ("component,n", str(&p.grev_.component), "Component name");

  if (&group == &getinstalled) getinstalled.add_options()
      ("product,p", list(&u.products), "Specify product to see what components belongs to product.")
      ("component,n", list(&u.components),
       "Specify component to see parameters component(timestamp, revision ...).")
      ("group,G", list(&u.groups), "Specify groups to see what product belongs to group.")
      ("all,A", flag(&p.getinstalled_all_),
       "See only installed products. If at least one component is not installed, the product is not printed. ")
      ("extension,E", flag(&p.getinstalled_extension_), "See all products with components.")
      ("progress-to-console,l", flag(&u.progress_to_console), k_progress_help);

  if (&group == &update) update.add_options()
      ("product,p", list(&u.products),
       "Product name. Update only this product if specified. If not specified and no components specified, "
       "update all products. If not specified and components specified, update only specified components. If "
       "specified and components are specified, update all components in product and add target revision for "
       "some components")
      ("component,n", list(&u.components),
       "Specify components if you want to update some components of product to explicit revision. In case when "
       "product not specified version parameter is required. Format must be <name>[,<target revision>] ")
      ("group,G", list(&u.groups), "Specify components if you want to update some group of components")
      ("geo-update", flag(&u.geo_update), "Trying to get list of IPs from the geo-update service before updating")
      ("type", str(&u.type)->default_value("normal"),
       "can be:normal,         update only component that are not failedreset-all,      reset-failed "
       "normal-failed or normal. reset-all,      reset revisions to 0 in all components, reset all failed "
       "states to ok\nreset-failed,   reset revision to 0 only for failed components\nnormal-failed,  try to "
       "update components even failed from current revision to newest or specified\nupdate-revision,try to "
       "update all components of current revision to newest if exists\n")
      ("proxy,g", str(&u.proxy), k_proxy_help)
      ("auth-type", str(&u.auth_type),
       "Authentification type for proxy.\nValids are: basic, digest, digest-ie, ntlm, ntlm-wb, negotiate.")
      ("user,u", str(&u.user), k_user_help)
      ("cpass,e", str(&u.cpass), k_cpass_help)
      ("password,k", str(&u.password), k_password_help)
      ("param", list(&u.params), k_param_help)
      ("disable-postupdate", flag(&u.disable_postupdate), "Disable postupdate.")
      ("disable-checkrepo", flag(&u.disable_checkrepo), k_disable_checkrepo_help)
      ("disable-update", flag(&u.disable_update), "Disable update.")
      ("selfrestart,x", str(&u.selfrestart)->default_value("yes"),
       "Restart after update 'updater' component. yes/no. Default is 'yes'\nIf not set updater return "
       "e_need_restart (6)")
      ("synchronization,S", flag(&u.synchronization),
       "Synchronize the local repository with the zone: fetch every file that differs.")
      ("progress-to-console,l", flag(&u.progress_to_console),
       "Print information about downloading and script executing to console. This can be helpfull if "
       "application want to show some progress bar whit current operation description.")
      ("only-geo-serv", flag(&u.only_geo_serv), "Trying update only from geo-update servers.")
      ("downgrade", flag(&u.downgrade), "Downgrade.")
      ("update-components", flag(&u.update_components), "Not change structure of products");

  if (&group == &uninstall) uninstall.add_options()
      ("product,p", list(&u.products), "Product name for uninstall.")
      ("component,n", list(&u.components), "Component name for uninstall.")
      ("group,G", list(&u.groups), "Specify components if you want to uninstall some group of components")
      ("param", list(&u.params), k_param_help)
      ("progress-to-console,l", flag(&u.progress_to_console), k_progress_help);

  if (&group == &install) install.add_options()
      ("product,p", list(&u.products), "Product name for install.")
      ("component,n", list(&u.components), "Component name for install.")
      ("group,G", list(&u.groups), "Specify components if you want to install some group of components")
      ("param", list(&u.params), k_param_help)
      ("add-to-exclude,e", flag(&u.add_to_exclude), "Append components to exclude")
      ("progress-to-console,l", flag(&u.progress_to_console), k_progress_help)
      ("disable-postupdate", flag(&u.disable_postupdate), "disable post_update call");

  if (&group == &exec) exec.add_options()
      ("script,s", str(&p.exec_.script), "Execute this script")
      ("func,f", str(&p.exec_.func), "If specified execute this function in script")
      ("param,p", list(&p.exec_.params), k_param_help)
      ("progress-to-console,l", flag(&p.exec_.progress_to_console),
       "Print information from script executing progress to console. This can be helpfull if application "
       "want to show some progress bar with current operation description.");

  if (&group == &download) download.add_options()
      ("zones", str(&p.download_.zones), "Zone description file")
      ("progress-to-console,l", flag(&u.progress_to_console), k_progress_help)
      ("proxy,g", str(&u.proxy), k_proxy_help)
      ("auth-type", str(&u.auth_type), k_ident_type_help)
      ("user,u", str(&u.user), k_user_help)
      ("cpass,e", str(&u.cpass), k_cpass_help)
      ("password,k", str(&u.password), k_password_help)
      ("disable-checkrepo", flag(&u.disable_checkrepo), k_disable_checkrepo_help)
      ("version,s", str(&p.add_product_.version), "Version name")
      ("product,p", list(&u.products), "Products name")
      ("group,G", list(&u.groups), "Specify components if you want to download some group of components");

  if (&group == &add_product) add_product.add_options()
      ("product,p", list(&p.add_product_.products), "Product name for add.")
      ("path,a", str(&p.add_product_.path),
       "Product directory path. This directory will be used as default directory for all components included "
       "in product.")
      ("version,s", str(&p.add_product_.version), "Version name. Set it if not exists")
      ("rev", str(&p.add_product_.rev), "Revision for new components. Warning! It can be dangerous")
      ("list", str(&p.add_product_.list), "Path to products.xml")
      ("exclude,e", list(&p.add_product_.excludes), "Component name that will be excluded from product")
      ("merge,M", flag(&p.add_product_.merge), "Allow change installed product");

  if (&group == &repodb) repodb.add_options()
      ("check-hash", flag(&u.check_hash), "Enable checking hash.")
      ("extract,e", flag(&u.extract), "Enabling decompress files");

  if (&group == &clean_components) clean_components.add_options()
      ("progress-to-console,l", flag(&u.progress_to_console),
       "Print information from script executing progress to console. This can be helpful if application want "
       "to show some progress bar with current operation description.")
      ("param", list(&u.params), k_param_help);

  if (&group == &update_info_all) update_info_all.add_options()("all,a", flag(&u.all), "Download full zone.");

  if (&group == &download_file) download_file.add_options()
      ("file,f", list(&p.download_file_.files), "Download files.")
      ("where-to-store,w", str(&p.download_file_.where_to_store), "Where download files.")
      ("zones", str(&p.download_.zones), "Zone description file")
      ("progress-to-console,l", flag(&u.progress_to_console), k_progress_help)
      ("proxy,g", str(&u.proxy), k_proxy_help)
      ("auth-type", str(&u.auth_type), k_ident_type_help)
      ("user,u", str(&u.user), k_user_help)
      ("cpass,e", str(&u.cpass), k_cpass_help)
      ("password,k", str(&u.password), k_password_help);
}

names_t cmd_groups_t::vocabulary() {
  names_t names;
  for (po::options_description* g :
       {&common, &empty, &gcomp, &grev, &getinstalled, &update, &uninstall, &install, &exec, &download,
        &add_product, &repodb, &clean_components, &update_info_all, &download_file}) {
    for (const auto& od : built(*g).options()) names.push_back(od->long_name());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool cmd_groups_t::setup_for_command(const std::string& command, po::options_description& desc,
                                     po::positional_options_description& positional,
                                     void (**validator)(const cmd_params_t&)) {
  struct row_t {
    const char* name;
    std::vector<po::options_description*> groups;
    const char* positional;
    void (*validator)(const cmd_params_t&);
  };
  const row_t table[] = {
      {"update", {&update}, "component", nullptr},
      {"postupdate", {&update}, "component", nullptr},
      {"uninstall", {&uninstall}, "component", nullptr},
      {"getversions", {&empty, &gcomp}, nullptr, nullptr},
      {"getcomponents", {&gcomp}, nullptr, &validate_gcomp},
      {"getrevisions", {&grev}, nullptr, &validate_grev},
      {"exec", {&exec}, "param", nullptr},
      {"install", {&install}, "component", nullptr},
      {"download", {&download}, nullptr, &validate_download},
      {"add-product", {&add_product}, nullptr, &validate_add_product},
      {"getinstalled", {&getinstalled}, nullptr, nullptr},
      {"getconfig", {&getinstalled}, nullptr, nullptr},
      {"repodb", {&repodb}, nullptr, nullptr},
      {"clean-components", {&clean_components}, nullptr, nullptr},
      {"update-info", {&update, &update_info_all}, nullptr, nullptr},
      {"download-file", {&download_file}, "file", &validate_download_file},
  };
  for (const row_t& row : table) {
    if (!boost::iequals(command, row.name)) continue;
    desc.add(built(common));
    for (po::options_description* g : row.groups) desc.add(built(*g));
    if (row.positional) positional.add(row.positional, -1);
    *validator = row.validator;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

void cmd_params_t::gcomp_params_t::validate() const {
  if (version.empty()) BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("version not specified"));
}

void cmd_params_t::grev_params_t::validate() const {
  if (version.empty()) BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("version not specified"));
  if (component.empty()) BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("component not specified"));
}

void cmd_params_t::add_product_params_t::validate() const {
  if (version.empty() && !merge)
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("version not specified"));
  if (products.empty()) BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("product not specified"));
  if (path.empty() && !merge)
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("product path not specified or incorrect "));
}

void cmd_params_t::download_params_t::validate() const {}

void cmd_params_t::download_file_params_t::validate() const {
  if (where_to_store.empty())
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("Destination file path not specified"));
  if (files.empty()) BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("Files not specified"));
}

// ---------------------------------------------------------------------------

cmd_params_t::cmd_params_t() = default;

void cmd_params_t::reset() {
  std::string text;
  text.swap(command_line_);
  *this = cmd_params_t();
  command_line_.swap(text);
}

int log_level_from_name(const std::string& name) {
  static const char* const names[] = {"NONE", "NONE", "ERROR", "WARNING", "INFO", "DEBUG_SHORT", "DEBUG"};
  for (int i = 0; i < static_cast<int>(sizeof names / sizeof names[0]); ++i) {
    if (boost::iequals(name, names[i])) return i;
  }
  return 4;
}

void cmd_params_t::apply_verbosity() { level_ = log_level_from_name(verbosity_); }

void cmd_params_t::parse(int argc, const char* const argv[]) {
  strings_t args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i] ? argv[i] : "");
  parse(args);
}

void cmd_params_t::parse(const strings_t& args) {
  reset();
  shared_groups_t& shared = shared_groups();
  const names_t& vocabulary = shared.vocabulary_for(args);
  std::string ambiguous;
  const strings_t first = expand_args(args, vocabulary, shared.common_names, &ambiguous);

  // Pass 1: only the common options, to learn the command.
  try {
    if (!ambiguous.empty()) throw std::invalid_argument("ambiguous option " + ambiguous);
    po::variables_map vm;
    po::store(po::command_line_parser(first).options(shared.common).style(k_style).allow_unregistered().run(), vm);
    shared.scratch = cmd_params_t();
    po::notify(vm);
    shared.take_into(*this);
  } catch (const std::exception& e) {
    shared.scratch = cmd_params_t();
    // The directories the command line names still take the log.
    cmd_groups_t::salvage(*this, shared.common, vocabulary, args);
    // The option library's text names the argument that was wrong.
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("Parsing command line failed")
                                      << common::tag_error_desc(e.what()));
  }

  // Pass 2: the common options with the command's own, into a fresh map, so
  // that nothing of pass 1 stands in for what the command's options say.
  po::options_description desc(k_line_length, k_min_description_length);
  po::positional_options_description positional;
  void (*validator)(const cmd_params_t&) = nullptr;
  if (!shared.groups.setup_for_command(command_, desc, positional, &validator)) {
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("Unknown action specified")
                                      << common::tag_error_desc(command_));
  }
  const strings_t second = expand_args(args, vocabulary, long_names(desc), &ambiguous);
  if (!ambiguous.empty()) {
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("Ambiguous option")
                                      << common::tag_error_desc(ambiguous));
  }
  po::variables_map vm;
  po::store(po::command_line_parser(second).options(desc).positional(positional).style(k_style).run(), vm);
  shared.scratch = cmd_params_t();
  po::notify(vm);
  shared.take_into(*this);

  apply_verbosity();
  if (validator) validator(*this);
  tmp_dir_ = tmp_dir_str_;
  data_dir_ = data_dir_str_;
  repo_dir_ = repo_dir_str_;
  log_dir_ = log_dir_str_;
  scripts_dir_ = scripts_dir_str_;
  set_default_dirs();
}

namespace {

// Makes a directory below the shared temporary directory owner-only: made
// so, or tightened when it is ours; refused when someone else could have put
// it there. The directories are made from the top down, each inside one that
// is already private, so nobody can swap one between its check and chmod.
void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("cannot create directory")
                                      << common::tag_error_desc(std::string("Cannot create directory: ") +
                                                                std::strerror(err))
                                      << common::tag_path(dir.string()) << common::tag_errno_code(err));
  }
  // The repository's rule for folders, but a default directory of ours that
  // is open to others is closed rather than refused.
  struct stat st;
  std::string problem;
  if (::lstat(dir.c_str(), &st) != 0) {
    problem = "cannot be examined";
  } else {
    problem = common::folder_refusal(st, true);
  }
  if (problem.empty() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    problem = "is open to other users and cannot be made owner-only";
  }
  if (!problem.empty()) {
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("unsafe default directory")
                                      << common::tag_error_desc("Default directory " + problem +
                                                                "; refusing to use it")
                                      << common::tag_path(dir.string()));
  }
}

// Every directory below `root` down to `dir`, made private.
void make_private_dirs(const fs::path& root, const fs::path& dir) {
  fs::path current = root;
  auto r = root.begin();
  auto d = dir.begin();
  for (; r != root.end() && d != dir.end() && *r == *d; ++r, ++d) {
  }
  for (; d != dir.end(); ++d) {
    if (d->empty() || *d == ".") continue;
    current /= *d;
    make_private_dir(current);
  }
}

// A directory the command line named, made when missing. A failure says why
// and where, in the words a person reads ("Cannot create directory: PATH:
// Not a directory").
void make_dir(const fs::path& dir) {
  boost::system::error_code ec;
  if (fs::exists(fs::status(dir, ec))) return;
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) {
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("Cannot create directory")
                                      << common::tag_path(dir.string()) << common::tag_errno_code(ec.value()));
  }
}

}  // namespace

void cmd_params_t::set_default_dirs() {
  // A refused directory must be refused again on the next call: keep the
  // paths as they were until everything is made.
  const fs::path before[] = {tmp_dir_, data_dir_, repo_dir_, log_dir_, scripts_dir_};
  try {
    fill_and_make_dirs();
  } catch (...) {
    tmp_dir_ = before[0];
    data_dir_ = before[1];
    repo_dir_ = before[2];
    log_dir_ = before[3];
    scripts_dir_ = before[4];
    throw;
  }
  dirs_ready_ = true;
}

void cmd_params_t::fill_and_make_dirs() {
  // A path may still be empty when parsing stopped early: take the option
  // text first, so that a failed run logs where the command line said.
  const struct {
    fs::path* path;
    const std::string* option;
  } given[] = {{&tmp_dir_, &tmp_dir_str_}, {&data_dir_, &data_dir_str_}, {&repo_dir_, &repo_dir_str_},
               {&log_dir_, &log_dir_str_}, {&scripts_dir_, &scripts_dir_str_}};
  for (const auto& g : given) {
    if (g.path->empty()) *g.path = *g.option;
  }

  fs::path temp_root;
  const bool default_data = data_dir_.empty();
  if (default_data) {
    temp_root = fs::temp_directory_path();
    data_dir_ = temp_root / "vantu/updater";
  }
  const bool default_log = log_dir_.empty();
  if (default_log) log_dir_ = data_dir_ / "log";
  const bool default_tmp = tmp_dir_.empty();
  if (default_tmp) tmp_dir_ = data_dir_ / "tmp";
  const bool default_repo = repo_dir_.empty();
  if (default_repo) repo_dir_ = data_dir_ / "repo";
  const bool default_scripts = scripts_dir_.empty();
  if (default_scripts) scripts_dir_ = repo_dir_;

  // Only what lies below the shared temporary directory needs guarding;
  // directories the caller named are the caller's choice.
  const struct {
    const fs::path* path;
    bool guarded;
  } dirs[] = {
      {&data_dir_, default_data},
      {&tmp_dir_, default_data && default_tmp},
      {&log_dir_, default_data && default_log},
      {&repo_dir_, default_data && default_repo},
      {&scripts_dir_, default_data && default_repo && default_scripts},
  };
  for (const auto& d : dirs) {
    if (d.guarded) {
      make_private_dirs(temp_root, *d.path);
    } else {
      make_dir(*d.path);
    }
  }
}

std::string cmd_params_t::usage_text() const {
  cmd_groups_t& g = shared_groups().groups;
  po::options_description all(k_line_length, k_min_description_length);
  for (po::options_description* group : {&g.common, &g.update, &g.exec, &g.empty, &g.gcomp, &g.grev, &g.install,
                                         &g.uninstall, &g.download, &g.add_product, &g.getinstalled,
                                         &g.download_file, &g.clean_components}) {
    all.add(g.built(*group));
  }
  std::ostringstream os;
  os << all;
  return os.str();
}

void cmd_params_t::print_usage(const char* text) const {
  if (text) std::cout << text << "\n";
  std::cout << usage_text();
  std::cout.flush();
}

void cmd_groups_t::salvage(cmd_params_t& p, const po::options_description& common, const names_t& vocabulary,
                           const cmd_params_t::strings_t& args) {
  const struct {
    const char* option;
    std::string* field;
  } targets[] = {
      {"verbosity", &p.verbosity_},    {"data-dir", &p.data_dir_str_},   {"log-dir", &p.log_dir_str_},
      {"log-file", &p.log_file_},      {"tmp-dir", &p.tmp_dir_str_},     {"repo-dir", &p.repo_dir_str_},
      {"scripts-dir", &p.scripts_dir_str_},
  };
  // A switch takes no value, so no spot names it: any token that spells it
  // counts, as a console line too many is worse than one too few.
  for (const std::string& token : args) {
    if (token == "--") break;
    if (token.size() > 2 && token.compare(0, 2, "--") == 0 &&
        expand_long_name(token.substr(2), long_names(common)) == "silent") {
      p.silent_ = true;
    }
  }
  std::vector<bool> taken(sizeof targets / sizeof targets[0], false);
  for (const value_spot_t& spot : find_values(args, &common, vocabulary)) {
    const char* value = spot_value(args, spot);
    if (!value) continue;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (taken[i] || spot.option != targets[i].option) continue;
      *targets[i].field = value;
      taken[i] = true;
    }
  }
}

namespace {

// The arguments with every spelling of a password or cpass value masked.
cmd_params_t::strings_t masked_arguments(const cmd_params_t::strings_t& args) {
  // Resolve the names as the parser will for this command; when the command
  // cannot be learnt, mask everything that could be meant as a password.
  const cmd_params_t::strings_t options(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (!may_need_masking(options)) return args;
  shared_groups_t& shared = shared_groups();
  po::options_description desc(k_line_length, k_min_description_length);
  po::positional_options_description positional;
  void (*validator)(const cmd_params_t&) = nullptr;
  bool known = false;
  const names_t& vocabulary = shared.vocabulary_for(options);
  try {
    std::string ambiguous;
    const cmd_params_t::strings_t first = expand_args(options, vocabulary, shared.common_names, &ambiguous);
    po::variables_map vm;
    po::store(po::command_line_parser(first).options(shared.common).style(k_style).allow_unregistered().run(), vm);
    shared.scratch = cmd_params_t();
    po::notify(vm);
    cmd_params_t learnt;
    shared.take_into(learnt);
    known = ambiguous.empty() && shared.groups.setup_for_command(learnt.command(), desc, positional, &validator);
  } catch (const std::exception&) {
    shared.scratch = cmd_params_t();
  }

  // For each token, where its masked part begins, and where a proxy address
  // begins (an address may come without a scheme there).
  std::vector<size_t> mask_from(options.size(), std::string::npos);
  std::vector<size_t> proxy_from(options.size(), std::string::npos);
  for (const value_spot_t& spot : find_values(options, known ? &desc : nullptr, vocabulary)) {
    if (!spot_value(options, spot)) continue;
    const size_t token = spot.offset != std::string::npos ? spot.token : spot.value_token;
    const size_t offset = spot.offset != std::string::npos ? spot.offset : 0;
    if (is_secret(spot)) mask_from[token] = std::min(mask_from[token], offset);
    if (is_proxy(spot)) proxy_from[token] = std::min(proxy_from[token], offset);
  }
  // Passwords go whole; addresses lose their user information.
  cmd_params_t::strings_t masked = args;
  for (size_t t = 0; t < options.size(); ++t) {
    const std::string& token = options[t];
    if (mask_from[t] != std::string::npos) {
      masked[t + 1] = token.substr(0, mask_from[t]) + "***";
    } else if (proxy_from[t] != std::string::npos) {
      masked[t + 1] = token.substr(0, proxy_from[t]) + common::address_for_log(token.substr(proxy_from[t]));
    } else if (token.find("://") != std::string::npos) {
      masked[t + 1] = common::address_for_log(token);
    }
  }
  return masked;
}

}  // namespace

std::string masked_command_line(const cmd_params_t::strings_t& args) {
  std::string text;
  for (const std::string& a : masked_arguments(args)) text += a + " ";
  return text;
}

std::string masked_text(const std::string& text, const cmd_params_t::strings_t& args) {
  const cmd_params_t::strings_t masked = masked_arguments(args);
  std::string result = text;
  for (size_t t = 0; t < args.size(); ++t) {
    if (masked[t] == args[t] || args[t].empty()) continue;
    for (size_t at = 0; (at = result.find(args[t], at)) != std::string::npos; at += masked[t].size()) {
      result.replace(at, args[t].size(), masked[t]);
    }
  }
  return result;
}

void report_on_console(const std::string& reason) {
  if (g_cmd_params.silent()) return;
  std::cerr << "vtupdater: " << reason << std::endl;
}

void store_command_line(int argc, const char* const argv[]) {
  cmd_params_t::strings_t args;
  for (int i = 0; i < argc; ++i) args.push_back(argv[i] ? argv[i] : "");
  g_cmd_params.set_command_line(masked_command_line(args));
}
