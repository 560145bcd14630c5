// The zone loop of the update context and the rules by which a zone's
// failure lets the next zone be tried.
//
//   int result = context.for_each_zone(zones, [&](if_zone_t& zone, zone_attempt_state_t& attempt) {
//     return context.update_from_zone(zone, attempt);
//   });
//
// A transfer error, a zone without new updates or older than the local
// state, a wrong hash, a bad signature, a bad XML file, a bad packed file or
// a failed patch file is logged and the next zone is tried; at the last zone
// it is passed on. A zone that lacks the requested version, and every other
// failure, ends the loop at once. Passing on rethrows the very exception the
// step raised, so that the loader reports its code and message.
#pragma once

#include <cstddef>
#include <type_traits>

#include "engine/errors.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/zones.hpp"

// Call only inside a catch handler. Logs the exception in flight by its
// kind, then rethrows it unless it is of a kind that lets the next zone be
// tried and last_zone is false.
void dispatch_zone_error(bool last_zone);

// Runs step(state) over a zone attempt's own state, made from the context,
// and commits the state when the step completes. A failure drops it, unless
// the attempt is the last: then what it got to is committed before the
// failure goes on, as the operation leaves it.
template <class Step>
auto run_zone_attempt(upd_context_t& context, bool last, Step step) {
  zone_attempt_state_t state(context, context);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Step&, zone_attempt_state_t&>>) {
      step(state);
      state.commit(context, context);
    } else {
      auto result = step(state);
      state.commit(context, context);
      return result;
    }
  } catch (...) {
    if (last) state.commit(context, context);
    throw;
  }
}

// The walk that every zone loop shares: attempt(i) for i from 0 to n - 1
// until one completes and gives the result; on_failure(last) runs first,
// inside the catch handler, then dispatch_zone_error decides whether the
// next zone is tried. An attempt that takes a zone_attempt_state_t& as well
// works on a state of its own (run_zone_attempt); one that does not reads
// and writes the context as it is.
template <class Attempt, class OnFailure>
auto try_zones(upd_context_t& context, std::size_t n, Attempt attempt, OnFailure on_failure) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    try {
      if constexpr (std::is_invocable_v<Attempt&, std::size_t, zone_attempt_state_t&>) {
        return run_zone_attempt(context, last, [&](zone_attempt_state_t& state) { return attempt(i, state); });
      } else {
        return attempt(i);
      }
    } catch (...) {
      on_failure(last);
      dispatch_zone_error(last);
    }
  }
  // Unreachable with n > 0: the last zone's failure is passed on.
  BOOST_THROW_EXCEPTION(zone_list_error("No valid zone found for update!"));
}

template <class Step>
auto upd_context_t::for_each_zone(upd_zonelist_t& zones, Step step) {
  start_zone_loop(zones);
  const auto enter = [&](std::size_t i) -> if_zone_t& {
    if_zone_t& zone = zones[i];
    zone.bind(zone_settings());
    report_zone(zone);
    return zone;
  };
  if constexpr (std::is_invocable_v<Step&, if_zone_t&, zone_attempt_state_t&>) {
    return try_zones(
        *this, zones.size(), [&](std::size_t i, zone_attempt_state_t& state) { return step(enter(i), state); },
        [](bool) {});
  } else {
    return try_zones(
        *this, zones.size(), [&](std::size_t i) { return step(enter(i)); }, [](bool) {});
  }
}
