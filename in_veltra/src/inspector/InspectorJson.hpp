// The JSON texts of the inspector's routes and events: the components
// (GET /_/components), the counters (GET /_/status), a request's summary
// (the list, and every request event) and a whole captured request
// (GET /_/requests/<n>).
//
// Thread safety: pure functions over values the caller owns; any thread.
#pragma once

#include "detail/ComponentRegistry.hpp"
#include "inspector/Inspector.hpp"
#include "inspector/RequestHistory.hpp"

#include "json/Value.hpp"

#include <string>

namespace orv::in_veltra::detail {

// {"version", "port", "cors", "history": {...}, "components": [{"name",
// "functions", "working_directory", "path"}, ...]}: components sorted by
// name, functions as registered; absent working directory and path null.
json::Value components_json(const ComponentRegistry& registry, const InspectorSettings& settings);

// {"answered", "failed", "refused", "cancelled", "stopped", "in_flight",
// "waiting_for_host", "bytes_buffered", "history_requests",
// "history_bytes", "streams"}.
json::Value status_json(const RequestCounters& counters, std::size_t streams);

// Everything of a request but its bodies: number, run, names, request
// line, peer, sizes, classes and sizes of inputs and outputs, the error
// with its stack, the answer's status, code and reason, the outcome, times
// and durations (ms). While the request is not `over`, status and outcome
// are null and "" and there are no durations.
json::Value trace_summary_json(const RequestTrace& trace, bool over,
                               const boost::optional<std::uint64_t>& replay_of = boost::none);
// The same for a kept request.
json::Value record_summary_json(const KeptRequest& kept, bool over = true);

// The summary, and the bodies: "body_text" (a body that is not protobuf)
// or "body_view" (a protobuf body decoded, see BodyView.hpp), likewise
// "answer_text" or "answer_view", and the notes of what was not kept.
json::Value record_json(const KeptRequest& kept);

}  // namespace orv::in_veltra::detail
