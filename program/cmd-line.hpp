// The command line: every command of the suite with its option groups, parsed
// in two passes into the one global object g_cmd_params.
//
// Pass 1 reads only the common options, to learn the command; pass 2 reads the
// common options together with the command's own groups, its positional option
// and its validator. Only "exec" is carried out; the rest is parsed and
// validated so that a wrong command line fails alike whatever the command.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/exceptions.hpp"

// The front end's error; the script host's errors derive from it.
struct srv_error : virtual common::exception_base {};

class cmd_params_t {
 public:
  typedef std::vector<std::string> strings_t;

  // getcomponents (and getversions)
  struct gcomp_params_t {
    std::string version;
    std::string product;
    void validate() const;
  };

  // getrevisions
  struct grev_params_t {
    std::string version;
    std::string component;
    void validate() const;
  };

  // add-product; the download group fills its version too
  struct add_product_params_t {
    std::string version;
    std::string rev;
    strings_t products;
    std::string list;  // path to products.xml
    std::string path;
    strings_t excludes;
    bool merge = false;
    void validate() const;
  };

  // Shared by the update, uninstall, install, download, getinstalled, repodb,
  // clean-components, update-info and download-file groups.
  struct update_params_t {
    strings_t products;
    strings_t components;
    strings_t groups;
    strings_t params;  // name=value
    std::string selfrestart = "yes";
    std::string type = "normal";
    std::string proxy;
    std::string auth_type;
    std::string user;
    std::string password;
    std::string cpass;
    bool progress_to_console = false;
    bool geo_update = false;
    bool disable_postupdate = false;
    bool disable_update = false;
    bool disable_checkrepo = false;
    bool synchronization = false;
    bool only_geo_serv = false;
    bool update_components = false;
    bool downgrade = false;
    bool add_to_exclude = false;
    bool check_hash = false;
    bool extract = false;
    bool all = false;  // update-info: download the full zone
  };

  // exec
  struct exec_params_t {
    std::string script;
    std::string func;
    strings_t params;  // name=value, also every positional argument
    bool progress_to_console = false;
  };

  // download
  struct download_params_t {
    std::string zones;
    void validate() const;
  };

  // download-file
  struct download_file_params_t {
    strings_t files;
    std::string where_to_store;
    void validate() const;
  };

  cmd_params_t();

  // Parses the arguments (argv[0] is the program name) into this object and
  // makes the directories; throws on any error. The fields filled before a
  // failure stay.
  void parse(int argc, const char* const argv[]);
  void parse(const strings_t& args);

  // Writes `text` and a line break when given, then the usage of the shown
  // groups, to standard output.
  void print_usage(const char* text = nullptr) const;
  // The same usage text, for tests and for print_usage.
  std::string usage_text() const;

  // Fills the empty directory paths from their options or the defaults and
  // creates the missing directories. Default directories (below the shared
  // temporary directory) are made owner-only, and one that is a symbolic link
  // or belongs to another user is refused with srv_error.
  void set_default_dirs();
  // Whether set_default_dirs completed since the last reset.
  bool dirs_ready() const { return dirs_ready_; }

  // Sets the level from the verbosity text.
  void apply_verbosity();

  // Back to the state before any parse (the command-line text stays).
  void reset();

  // The command-line text for the log header: every argument followed by one
  // blank, with the values of password and cpass masked.
  const std::string& command_line() const { return command_line_; }
  void set_command_line(const std::string& text) { command_line_ = text; }

  // Common options
  bool help() const { return help_; }
  const std::string& verbosity() const { return verbosity_; }
  int level() const { return level_; }
  const std::string& log_file() const { return log_file_; }
  const boost::filesystem::path& data_dir() const { return data_dir_; }
  const boost::filesystem::path& log_dir() const { return log_dir_; }
  const boost::filesystem::path& repo_dir() const { return repo_dir_; }
  const boost::filesystem::path& tmp_dir() const { return tmp_dir_; }
  const boost::filesystem::path& scripts_dir() const { return scripts_dir_; }
  bool enable_runcopy() const { return enable_runcopy_; }
  bool silent() const { return silent_; }
  const std::string& command() const { return command_; }
  const std::string& coutname() const { return coutname_; }
  const strings_t& zones() const { return zones_; }
  const std::string& out_file() const { return out_file_; }
  bool trace() const { return trace_; }
  bool instsrv() const { return instsrv_; }
  bool interactive() const { return interactive_; }

  // Command groups
  const gcomp_params_t& gcomp() const { return gcomp_; }
  const grev_params_t& grev() const { return grev_; }
  bool getinstalled_all() const { return getinstalled_all_; }
  bool getinstalled_extension() const { return getinstalled_extension_; }
  const add_product_params_t& add_product() const { return add_product_; }
  const update_params_t& update() const { return update_; }
  const exec_params_t& exec() const { return exec_; }
  const download_params_t& download() const { return download_; }
  const download_file_params_t& download_file() const { return download_file_; }

  // exec's shortcuts: the script, its function, the name=value parameters for
  // the script (exec's list, or the update group's when that is empty) and
  // whether progress records go to standard output (either switch).
  const std::string& script() const { return exec_.script; }
  const std::string& func() const { return exec_.func; }
  const strings_t& script_params() const { return exec_.params.empty() ? update_.params : exec_.params; }
  bool progress_to_console() const { return exec_.progress_to_console || update_.progress_to_console; }

 private:
  friend struct cmd_groups_t;

  void fill_and_make_dirs();

  std::string command_line_;
  std::string verbosity_ = "INFO";
  int level_ = 4;
  std::string log_file_ = "vtupdater.log";
  boost::filesystem::path data_dir_;
  std::string data_dir_str_;
  boost::filesystem::path log_dir_;
  std::string log_dir_str_;
  boost::filesystem::path repo_dir_;
  std::string repo_dir_str_;
  boost::filesystem::path tmp_dir_;
  std::string tmp_dir_str_;
  boost::filesystem::path scripts_dir_;
  std::string scripts_dir_str_;
  bool enable_runcopy_ = false;
  bool silent_ = false;
  std::string command_ = "update";
  std::string coutname_;
  strings_t zones_;
  std::string out_file_;
  bool trace_ = false;
  bool help_ = false;
  bool instsrv_ = false;
  bool interactive_ = false;
  gcomp_params_t gcomp_;
  grev_params_t grev_;
  bool getinstalled_all_ = false;
  bool getinstalled_extension_ = false;
  add_product_params_t add_product_;
  update_params_t update_;
  exec_params_t exec_;
  download_params_t download_;
  download_file_params_t download_file_;
  bool dirs_ready_ = false;
};

extern cmd_params_t g_cmd_params;

// Keeps the command line for the log header (see cmd_params_t::command_line).
void store_command_line(int argc, const char* const argv[]);

// The command-line text of these arguments, each followed by one blank, with
// every spelling of a password or cpass value replaced by "***" and every
// address (a proxy value, anything with "://") without its user information.
std::string masked_command_line(const cmd_params_t::strings_t& args);

// The text with every password, cpass and address of these arguments masked
// as in masked_command_line; for error texts that quote an argument.
std::string masked_text(const std::string& text, const cmd_params_t::strings_t& args);

// Log level of a verbosity name, without regard to case; 4 for any other text.
int log_level_from_name(const std::string& name);

// Writes "vtupdater: " and the reason as one line on standard error, unless
// --silent asked for a run without console.
void report_on_console(const std::string& reason);
