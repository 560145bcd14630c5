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

// The rows of the policy table, in matching order.
enum row_t {
  row_transfer,
  row_old_zone,
  row_no_new_updates,
  row_zone_list,
  row_version_missing,
  row_not_supported,
  row_wrong_hash,
  row_bad_signature,
  row_bad_packed_file,
  row_bad_repository,
  row_empty_script,
  row_invalid_parameter,
  row_bad_xml,
  row_patch_file,
  row_assertion,
  row_tagged,
  row_memory,
  row_out_of_range,
  row_bad_number,
  row_file_system,
  row_standard,
  row_unknown,
  row_count
};

// Indexed by row_t.
const error_policy_t k_policies[row_count] = {
    {"transfer", UPD_E_HTTP, message::what, zone::next_zone, component::skip_if_missing, false},
    {"old zone", UPD_E_OLD_ZONE, message::what, zone::next_zone, component::fail_zone, false},
    {"no new updates", UPD_E_NO_NEW_UPDATES, message::what, zone::next_zone, component::fail_zone, false},
    {"zone list", UPD_E_ZONE_LIST, message::what, zone::pass_on, component::fail_zone, false},
    {"version missing", UPD_E_ZONE_PRODUCT, message::diagnostic, zone::stop, component::fail_zone, false},
    {"not supported", UPD_E_NO_SUPPORT, message::diagnostic, zone::pass_on, component::fail_zone, false},
    {"wrong hash", UPD_E_WRONG_HASH, message::diagnostic, zone::next_zone, component::skip, false},
    {"bad signature", UPD_E_WRONG_SIGN, message::diagnostic, zone::next_zone, component::skip, true},
    {"bad packed file", UPD_E_LZMA, message::diagnostic, zone::next_zone, component::skip, false},
    {"bad repository", UPD_E_BAD_REPO, message::diagnostic, zone::pass_on, component::fail_zone, false},
    {"empty script", UPD_E_EMPTY_SCRIPT, message::diagnostic, zone::pass_on, component::fail_zone, false},
    {"invalid parameter", UPD_E_INVALID_PARAM, message::diagnostic, zone::pass_on, component::fail_zone, false},
    {"bad xml", UPD_E_XML, message::diagnostic, zone::next_zone, component::skip, true},
    {"patch file", UPD_E_OTHER, message::diagnostic, zone::next_zone, component::skip, false},
    {"assertion", UPD_E_OTHER, message::diagnostic, zone::pass_on, component::fail_zone, true},
    // Our own classes without a code of their own: their what() is the bare
    // "std::exception", what failed is in the tags.
    {"tagged", UPD_E_OTHER, message::diagnostic, zone::pass_on, component::fail_zone, false},
    {"memory", UPD_E_NO_MEMORY, message::what, zone::pass_on, component::fail_zone, false},
    {"out of range", UPD_E_OUT_OF_RANGE, message::what, zone::pass_on, component::fail_zone, false},
    {"bad number", UPD_E_OTHER, message::described, zone::pass_on, component::fail_zone, true},
    {"file system", UPD_E_OTHER, message::described, zone::pass_on, component::skip_if_missing, false},
    {"standard", UPD_E_OTHER, message::described, zone::pass_on, component::fail_zone, false},
    {"unknown", UPD_E_UNKNOWN, message::what, zone::pass_on, component::fail_zone, false},
};

row_t current_row() {
  row_t i = row_transfer;
  try {
    throw;
  } catch (const http_error&) {
  } catch (const old_zone_error&) {
    i = row_old_zone;
  } catch (const no_new_updates_error&) {
    i = row_no_new_updates;
  } catch (const zone_list_error&) {
    i = row_zone_list;
  } catch (const zone_product_error&) {
    i = row_version_missing;
  } catch (const no_support_error&) {
    i = row_not_supported;
  } catch (const wrong_hash_error&) {
    i = row_wrong_hash;
  } catch (const xml_wrong_sign_error&) {
    i = row_bad_signature;
  } catch (const common::lzma_error&) {
    i = row_bad_packed_file;
  } catch (const bad_repo_error&) {
    i = row_bad_repository;
  } catch (const empty_script_error&) {
    i = row_empty_script;
  } catch (const invalid_param_error&) {
    i = row_invalid_parameter;
  } catch (const common::xml_parse_error&) {
    i = row_bad_xml;
  } catch (const patch_file_error&) {
    i = row_patch_file;
  } catch (const common::assert_error&) {
    i = row_assertion;
  } catch (const common::exception_base&) {
    i = row_tagged;
  } catch (const std::bad_alloc&) {
    i = row_memory;
  } catch (const std::out_of_range&) {
    i = row_out_of_range;
  } catch (const boost::bad_lexical_cast&) {
    i = row_bad_number;
  } catch (const boost::filesystem::filesystem_error&) {
    i = row_file_system;
  } catch (const std::exception&) {
    i = row_standard;
  } catch (...) {
    i = row_unknown;
  }
  return i;
}

}  // namespace

const error_policy_t& current_error_policy() noexcept {
  return k_policies[current_row()];
}
