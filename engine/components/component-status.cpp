// The status lines of a prepared component and its file lists in the log.
#include <string>

#include "common/logger.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"

namespace {

// Writes a component's state and its file lists to the log. print_status picks one set of
// bracketed fields from the flags, revisions and time stamps, logs it with the download size, then
// calls print_file_lists, which hands each list of references to print_list to be resolved into
// records. None of this changes the component, so its fields and lists have to be filled in
// beforehand.
const char k_loader[] = "[ Loader ] ";

// Text that already reaches the width comes back whole, never cut; that test also keeps the
// unsigned subtraction from wrapping.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Short names go three to a line in columns of 33; a longer name, and with
// `marked` an entry already in place, gets a line of its own.
void print_list(const upd_comp_t& comp, const file_refs_t& refs, const char* title, bool marked) {
  const auto list = comp.records_of(refs);
  if (list.empty()) return;
  VTLOG(debug_short) << k_loader << title << " [ " << list.size() << " file(s) ] :";
  std::string line;
  int in_line = 0;
  for (const file_info_t& f : list) {
    if (marked && f.status == file_status_t::present) {
      // Logged at once, while short names still wait in `line`, so this entry can appear above
      // short ones that precede it in the list.
      VTLOG(debug_short) << k_loader << "  " << f.name << "(already downloaded)";
    } else if (f.name.size() >= 33) {
      VTLOG(debug_short) << k_loader << "  " << f.name;
    } else {
      line += "  " + padded(f.name, 33);
      if (++in_line == 3) {
        VTLOG(debug_short) << k_loader << line;
        line.clear();
        in_line = 0;
      }
    }
  }
  // Writes the last, incomplete row: of four short names, three go out in the loop and the fourth
  // here.
  if (in_line != 0) VTLOG(debug_short) << k_loader << line;
}

}  // namespace

void upd_comp_t::print_status(const component_run_t& run) {
  const std::string head = "Component " + padded(name, 22);
  std::string fields;
  const bool checking = run.mode == run_mode_t::repository_check || check_repo;
  // The first match wins, so the order matters: an up-to-date component is reported as such even
  // when `force` is set.
  if (up_to_date) {
    VTLOG(debug_short) << k_loader << "Component " << name << " does not need to be updated.";
    fields = "[CurrentRev: " + std::to_string(current_rev) + "][TS: " + std::to_string(old_ts) + "][No NewRev]  ";
  } else if (force != 0 && current_rev != 0 && checking) {
    fields = "[CurrentRev: " + std::to_string(current_rev) + "][TS: " + std::to_string(old_ts) + "]" +
             "[Checking repo]  ";
  } else if (force != 0 && current_rev != 0) {
    fields = "[CurrentRev: " + std::to_string(current_rev) + "][TS: " + std::to_string(old_ts) + "]" +
             "[Next TS: " + std::to_string(new_ts) + "][Updating revision]  ";
  } else if (current_rev != 0) {
    // Reached only with `force` at 0, since the two branches above take every forced component
    // that has a current revision.
    fields = "[CurrentRev: " + std::to_string(current_rev) + "][NewRev: " + std::to_string(target_rev) + "]  ";
  } else if (run.options.only_download_files) {
    fields = "[ZoneRevision: " + std::to_string(target_rev) + "][Next TS: " + std::to_string(new_ts) + "]" +
             (bytes != 0 ? "[Uploading mirror]  " : "[Checking mirror ]  ");
  } else {
    fields = "[CurrentRev: No details][TS: " + std::to_string(old_ts) + "]" + "[Next TS: " +
             std::to_string(new_ts) + "][NewRew: " + std::to_string(target_rev) + "]  ";
  }
  VTLOG(info) << k_loader << head << fields;
  if (bytes != 0) {
    VTLOG(none) << "( " << bytes << " bytes )";
  } else {
    VTLOG(none) << "( Download is not required )";
  }
  print_file_lists();
  VTLOG(debug_short) << k_loader << "Component will loads " << bytes << " bytes";
}

void upd_comp_t::print_file_lists() {
  print_list(*this, changed_scripts, "CHANGED SCRIPTS", true);
  print_list(*this, new_scripts, "NEW SCRIPTS", true);
  print_list(*this, scripts, "SCRIPTS ADDED TO SCRIPTS FILE LIST", false);
  print_list(*this, exist_files, "EXIST FILES", false);
  print_list(*this, changed_files, "CHANGED FILES", true);
  print_list(*this, new_files, "NEW FILES", true);
  print_list(*this, miss_files, "MISS FILES", false);
  print_list(*this, removed_files, "REMOVED FILES", false);
  // This return ends the whole method, so a list printed after it would be lost whenever there are
  // no patches.
  if (patch_files.empty()) return;
  VTLOG(debug_short) << k_loader << "PATCH FILES TO DOWNLOAD" << " [ " << patch_files.size() << " patch(es) ] ";
  for (const patch_info_t& p : patch_files) VTLOG(debug_short) << k_loader << "  " << p.name;
}
