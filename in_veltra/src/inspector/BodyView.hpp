// The JSON view of protobuf bodies, for the inspector: the same JSON that a
// JSON request or answer would carry (inputs and outputs in the large
// form, NaN and the infinities as strings), so that one view shows both
// formats. Decoded only when a page asks for a record, never on the
// request path.
//
// Thread safety: pure functions; any thread.
#pragma once

#include "json/Value.hpp"

#include <string_view>

namespace orv::in_veltra::detail {

// {"nargout": n, "rhs": [...]} of a VELTRA_Params body. An input that has
// no JSON form (a sparse array) or cannot be converted is shown as
// {"unshown": "<why>"}.
// Throws std::runtime_error "the body is not a VELTRA_Params message" when
// it does not parse.
json::Value protobuf_params_view(std::string_view body);

// {"lhs": [...]} or {"error": {"id", "message", "stack", "type"}} of a
// VELTRA_Result body, as the JSON answer would be.
// Throws std::runtime_error "the body is not a VELTRA_Result message".
json::Value protobuf_result_view(std::string_view body);

}  // namespace orv::in_veltra::detail
