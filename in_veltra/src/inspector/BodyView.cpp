#include "inspector/BodyView.hpp"

#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"
#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"
#include "veltrajson/frontend/hyArray_to_json.hpp"

#include "hyarray/hyArray.hpp"

#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

namespace orv::in_veltra::detail {
namespace {

json::Value unshown(std::string why) {
  json::Object note;
  note["unshown"] = json::Value(std::move(why));
  return json::Value(std::move(note));
}

json::Value array_view(const orv::in_veltra::VELTRA_Array& message) {
  hyArray* array = nullptr;
  try {
    array = orv::matrix_util::VELTRA_Array_to_hyArray(message);
    if (hyIsSparse(array)) {
      std::string why = std::string("sparse ") + hyGetClassName(array) + " " + std::to_string(hyGetM(array)) + "x" +
                        std::to_string(hyGetN(array)) + ": JSON has no form for sparse arrays";
      hyDestroyArray(array);
      return unshown(std::move(why));
    }
    json::Value view =
        veltra_json::hyArray_to_json(array, veltra_json::OutputMode::large, veltra_json::NanInfFormat::string);
    hyDestroyArray(array);
    return view;
  } catch (const std::exception& e) {
    hyDestroyArray(array);
    return unshown(e.what());
  }
}

template <class Message>
Message parsed(std::string_view body, const char* failure) {
  Message message;
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    throw std::runtime_error(failure);
  }
  return message;
}

}  // namespace

json::Value protobuf_params_view(std::string_view body) {
  const auto params = parsed<orv::in_veltra::VELTRA_Params>(body, "the body is not a VELTRA_Params message");
  json::Array rhs;
  for (const auto& input : params.rhs()) rhs.push_back(array_view(input));
  json::Object view;
  view["nargout"] = json::Value(params.nargout());
  view["rhs"] = json::Value(std::move(rhs));
  return json::Value(std::move(view));
}

json::Value protobuf_result_view(std::string_view body) {
  const auto result = parsed<orv::in_veltra::VELTRA_Result>(body, "the body is not a VELTRA_Result message");
  json::Object view;
  if (result.has_error()) {
    const auto& error = result.error();
    json::Array stack;
    for (const auto& frame : error.stack()) {
      json::Object f;
      f["file"] = json::Value(frame.file());
      f["name"] = json::Value(frame.name());
      f["line"] = json::Value(frame.line());
      stack.push_back(json::Value(std::move(f)));
    }
    json::Object e;
    e["id"] = json::Value(error.identifier());
    e["message"] = json::Value(error.message());
    e["stack"] = json::Value(std::move(stack));
    e["type"] = json::Value("veltraerror");
    view["error"] = json::Value(std::move(e));
  } else {
    json::Array lhs;
    for (const auto& output : result.lhs()) lhs.push_back(array_view(output));
    view["lhs"] = json::Value(std::move(lhs));
  }
  return json::Value(std::move(view));
}

}  // namespace orv::in_veltra::detail
