// The policy by which every kind of the engine's failures is sorted: one row
// per kind, matched in one place, read by the loader's translation into a
// result code, the zone loop, the component preparation and the
// synchronisation.
#include "engine/errors.hpp"

#include <new>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "upd-loader.h"

namespace {

using component = component_action_t;
using message = message_form_t;
using zone = zone_action_t;

// Whether the exception being handled is a Kind; call only inside a catch
// handler.
template <class Kind>
bool handling() noexcept {
  try {
    throw;
  } catch (const Kind&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool handling_anything() noexcept { return true; }

struct row_t {
  bool (*matches)() noexcept;
  error_policy_t policy;
};

// The rows in matching order, first match wins: a class stands before the
// classes it derives from.
const row_t k_rows[] = {
    {handling<http_error>, {"transfer", UPD_E_HTTP, message::what, zone::next_zone, component::skip_if_missing, false}},
    {handling<old_zone_error>, {"old zone", UPD_E_OLD_ZONE, message::what, zone::next_zone, component::fail_zone, false}},
    {handling<no_new_updates_error>,
     {"no new updates", UPD_E_NO_NEW_UPDATES, message::what, zone::next_zone, component::fail_zone, false}},
    {handling<zone_list_error>, {"zone list", UPD_E_ZONE_LIST, message::what, zone::pass_on, component::fail_zone, false}},
    {handling<zone_product_error>,
     {"version missing", UPD_E_ZONE_PRODUCT, message::diagnostic, zone::stop, component::fail_zone, false}},
    {handling<no_support_error>,
     {"not supported", UPD_E_NO_SUPPORT, message::diagnostic, zone::pass_on, component::fail_zone, false}},
    {handling<wrong_hash_error>,
     {"wrong hash", UPD_E_WRONG_HASH, message::diagnostic, zone::next_zone, component::skip, false}},
    {handling<xml_wrong_sign_error>,
     {"bad signature", UPD_E_WRONG_SIGN, message::diagnostic, zone::next_zone, component::skip, true}},
    {handling<common::lzma_error>,
     {"bad packed file", UPD_E_LZMA, message::diagnostic, zone::next_zone, component::skip, false}},
    {handling<bad_repo_error>,
     {"bad repository", UPD_E_BAD_REPO, message::diagnostic, zone::pass_on, component::fail_zone, false}},
    {handling<empty_script_error>,
     {"empty script", UPD_E_EMPTY_SCRIPT, message::diagnostic, zone::pass_on, component::fail_zone, false}},
    {handling<invalid_param_error>,
     {"invalid parameter", UPD_E_INVALID_PARAM, message::diagnostic, zone::pass_on, component::fail_zone, false}},
    {handling<common::xml_parse_error>,
     {"bad xml", UPD_E_XML, message::diagnostic, zone::next_zone, component::skip, true}},
    {handling<common::assert_error>,
     {"assertion", UPD_E_OTHER, message::diagnostic, zone::pass_on, component::fail_zone, true}},
    // Our own classes without a code of their own: their what() is the bare
    // "std::exception", what failed is in the tags.
    {handling<common::exception_base>,
     {"tagged", UPD_E_OTHER, message::diagnostic, zone::pass_on, component::fail_zone, false}},
    {handling<std::bad_alloc>, {"memory", UPD_E_NO_MEMORY, message::what, zone::pass_on, component::fail_zone, false}},
    {handling<std::out_of_range>,
     {"out of range", UPD_E_OUT_OF_RANGE, message::what, zone::pass_on, component::fail_zone, false}},
    {handling<boost::bad_lexical_cast>,
     {"bad number", UPD_E_OTHER, message::described, zone::pass_on, component::fail_zone, true}},
    {handling<boost::filesystem::filesystem_error>,
     {"file system", UPD_E_OTHER, message::described, zone::pass_on, component::skip_if_missing, false}},
    {handling<std::exception>,
     {"standard", UPD_E_OTHER, message::described, zone::pass_on, component::fail_zone, false}},
    {handling_anything, {"unknown", UPD_E_UNKNOWN, message::what, zone::pass_on, component::fail_zone, false}},
};

}  // namespace

const error_policy_t& current_error_policy() noexcept {
  for (const row_t& row : k_rows) {
    if (row.matches()) return row.policy;
  }
  // The last row takes anything.
  return k_rows[sizeof k_rows / sizeof k_rows[0] - 1].policy;
}
