// The zone loop of the update context and the rules by which a zone's
// failure lets the next zone be tried.
//
//   int result = context.for_each_zone(zones, [&](if_zone_t& zone) { return context.update_from_zone(zone); });
//
// A transfer error, a zone without new updates or older than the local
// state, a wrong hash, a bad signature, a bad XML file, a bad packed file or
// a failed patch file is logged and the next zone is tried; at the last zone
// it is passed on. A zone that lacks the requested version, and every other
// failure, ends the loop at once. Passing on rethrows the very exception the
// step raised, so that the loader reports its code and message.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/zones.hpp"

// Call only inside a catch handler. Logs the exception in flight by its
// kind, then rethrows it unless it is of a kind that lets the next zone be
// tried and last_zone is false.
void dispatch_zone_error(bool last_zone);

// What a zone's attempt may change in the context that must not carry over
// into the next zone's attempt: the products with their removed and
// disabled marks, the group set, the removed components and the
// component-set flag.
class zone_attempt_snapshot_t {
 public:
  explicit zone_attempt_snapshot_t(const upd_context_t& context);
  // Puts the saved state back after a failed attempt.
  void restore(upd_context_t& context);

 private:
  std::vector<upd_product_t> products_;
  std::set<std::string> groups_;
  std::vector<upd_comp_t> removed_components_;
  bool component_set_changed_;
};

// The walk that every zone loop shares: attempt(i) for i from 0 to n - 1
// until one completes and gives the result. A failed attempt's changes to
// the context are put back; on_failure(last) runs first, inside the catch
// handler, then dispatch_zone_error decides whether the next zone is tried.
template <class Attempt, class OnFailure>
std::invoke_result_t<Attempt&, std::size_t> try_zones(upd_context_t& context, std::size_t n, Attempt attempt,
                                                      OnFailure on_failure) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    // The last zone's failure is passed on without a restore: its copy
    // would never be used.
    std::optional<zone_attempt_snapshot_t> snapshot;
    if (!last) snapshot.emplace(context);
    try {
      return attempt(i);
    } catch (...) {
      on_failure(last);
      dispatch_zone_error(last);
      snapshot->restore(context);
    }
  }
  // Unreachable with n > 0: the last zone's failure is passed on.
  BOOST_THROW_EXCEPTION(zone_list_error("No valid zone found for update!"));
}

template <class Step>
std::invoke_result_t<Step&, if_zone_t&> upd_context_t::for_each_zone(upd_zonelist_t& zones, Step step) {
  start_zone_loop(zones);
  return try_zones(
      *this, zones.size(),
      [&](std::size_t i) {
        if_zone_t& zone = zones[i];
        zone.bind(zone_settings());
        report_zone(zone);
        return step(zone);
      },
      [](bool) {});
}
